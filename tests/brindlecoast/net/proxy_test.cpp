// The client's CONNECT proxies and certificate locations, against a CONNECT
// proxy of our own on loopback, and the options the environment describes.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "brindlecoast/net/client.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/scratch.hpp"

namespace {

using namespace brindlecoast::net;
using namespace std::chrono_literals;
using test_support::FakeProvider;

// A CONNECT proxy on 127.0.0.1: it records the head of each CONNECT request
// and the first bytes the client sends through the tunnel, then relays both
// ways. With `refusal`, it answers that to every CONNECT and closes.
class ConnectProxy {
 public:
  // The address leaves its port at zero, so the kernel picks a free one and getsockname reads it
  // back. Listening starts before the thread does, so a client that connects as soon as the
  // constructor returns waits in the backlog.
  explicit ConnectProxy(std::string refusal = "") : refusal_(std::move(refusal)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Shutting the listener down wakes a blocked accept, and joining the acceptor
  // first means no new handler can be added while the loops below walk open_ and handlers_.
  // Shutting the client sockets down then ends handlers still blocked in recv.
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      // The guard's scope ends before the joins: a handler may still need lock_ to record its
      // head, and joining it with the lock held would deadlock.
      std::lock_guard guard(lock_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : handlers_) t.join();
  }
  // `userinfo` must bring its own trailing "@", since it is pasted straight in front of the host.
  std::string url(std::string userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }
  // Returns a copy, because handler threads may append while a test reads. Refused requests are
  // included.
  std::vector<std::string> heads() const {
    std::lock_guard guard(lock_);
    return heads_;
  }
  // One entry for each tunnel through which the client sent something; a refused CONNECT adds
  // none.
  std::vector<std::string> tunnelled() const {
    std::lock_guard guard(lock_);
    return first_bytes_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The lock is held until both the socket and its thread are stored. A handler that starts at
      // once simply waits when it comes to record its head.
      std::lock_guard guard(lock_);
      open_.push_back(fd);
      handlers_.emplace_back([this, fd] { handle(fd); });
    }
  }

  // Tries the resolved addresses in turn, as "localhost" may give both an IPv6 and an IPv4 one,
  // and returns the first socket that connects. The caller owns it; -1 means that the lookup or
  // all the attempts failed.
  static int dial(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
  }

  // Reads the head one byte at a time so that it stops exactly at the blank line. Whatever the
  // client sends next stays in the socket and becomes the first tunnelled bytes.
  void handle(int client) {
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &byte, 1, 0) == 1) head += byte;
    {
      // Recorded before any answer goes out, so a test that has its response, or its refusal,
      // already finds the head in heads().
      std::lock_guard guard(lock_);
      heads_.push_back(head);
    }
    if (!refusal_.empty() || head.rfind("CONNECT ", 0) != 0) {
      const std::string answer = refusal_.empty() ? "HTTP/1.1 400 Bad Request\r\n\r\n" : refusal_;
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
      return;
    }
    // "CONNECT " is 8 characters long, so "CONNECT localhost:443 HTTP/1.1" gives "localhost:443",
    // which the last colon splits into host and port.
    const std::string authority = head.substr(8, head.find(' ', 8) - 8);
    const std::size_t colon = authority.rfind(':');
    int upstream = dial(authority.substr(0, colon), authority.substr(colon + 1));
    if (upstream < 0) {
      ::send(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28, MSG_NOSIGNAL);
      ::close(client);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    bool first = true;
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      // The 100 ms limit lets an idle tunnel notice stop_. On a time-out both revents are zero and
      // the loop below skips both sockets.
      if (::poll(fds, 2, 100) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or an error counts as readable too, so that recv reports it and the tunnel
        // ends.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // The end of either side closes both directions; there is no half-closed state.
        if (n <= 0) {
          done = true;
          break;
        }
        // Noted before it is forwarded, so the entry exists by the time the origin can answer. It
        // holds what a single recv returned, at most 16384 bytes.
        if (i == 0 && first) {
          first = false;
          std::lock_guard guard(lock_);
          first_bytes_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      if (done) break;
    }
    ::close(upstream);
    ::close(client);
  }

  // Set before the acceptor starts and unchanged afterwards, so handlers read it without the lock.
  std::string refusal_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  // Guards open_, heads_ and first_bytes_ between the handlers, the acceptor and the test; mutable
  // so that the const getters can take it.
  mutable std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> heads_;
  std::vector<std::string> first_bytes_;
};

// After a success `error` is empty and `kind` keeps its default, Closed, so a test that expects
// Connect cannot pass on a request that worked.
struct Outcome {
  int status = 0;
  std::string body;
  std::string error;
  UpstreamError::Kind kind = UpstreamError::Kind::Closed;
};

// Each call builds its own loop and client, so no connection carries over and each proxied call
// costs one new CONNECT. The coroutine uses this function's locals by reference, which works
// because run finishes before they go.
Outcome get(const ClientOptions& options, std::string url) {
  Outcome out;
  EventLoop loop(1);
  HttpClient client(loop.executor(), options);
  loop.run([&]() -> Task<void> {
    ClientRequest request;
    request.url = url;
    try {
      auto response = co_await client.send(std::move(request));
      out.status = response->status;
      out.body = co_await response->read_all();
    } catch (const UpstreamError& e) {
      out.error = e.what();
      out.kind = e.kind();
    }
    client.close();
  }());
  return out;
}

ClientOptions quick() {
  ClientOptions options;
  options.connect_timeout = 5s;
  options.read_timeout = 5s;
  return options;
}

TEST(HttpClientProxy, TunnelsPlainAndTlsRequestsThroughConnect) {
  test_support::ScratchDir folder;
  const auto certs = test_support::make_test_certificates(folder.path());
  FakeProvider tls({.cert_file = certs.cert_file, .key_file = certs.key_file});
  FakeProvider plain;
  ConnectProxy proxy;
  ClientOptions options = quick();
  options.ca_file = certs.ca_file;
  options.http_proxy = proxy.url();
  // The escapes stand for "@" and ":", giving the user "u@x" and the password "p:ss"; a bare "@"
  // or ":" there would be taken for a separator.
  options.https_proxy = proxy.url("u%40x:p%3Ass@");

  const std::string plain_authority = "127.0.0.1:" + std::to_string(plain.port());
  Outcome direct_text = get(options, "http://" + plain_authority + "/missing");
  EXPECT_EQ(direct_text.status, 404) << direct_text.error;
  const std::string tls_authority = "localhost:" + std::to_string(tls.port());
  Outcome secure = get(options, "https://" + tls_authority + "/missing");
  EXPECT_EQ(secure.status, 404) << secure.error;

  const std::vector<std::string> heads = proxy.heads();
  // The two requests ran one after the other, so the plain one is at index 0 and the TLS one at
  // index 1.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0], "CONNECT " + plain_authority + " HTTP/1.1\r\nHost: " + plain_authority + "\r\n\r\n");
  // The proxy's credentials, decoded from the URL, go to the proxy alone.
  EXPECT_EQ(heads[1], "CONNECT " + tls_authority + " HTTP/1.1\r\nHost: " + tls_authority +
                          "\r\nProxy-Authorization: Basic dUB4OnA6c3M=\r\n\r\n");
  const std::vector<std::string> sent = proxy.tunnelled();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rfind("GET /missing HTTP/1.1\r\n", 0), 0u) << sent[0];
  EXPECT_EQ(sent[0].find("Proxy-Authorization"), std::string::npos);
  // Through the tunnel the client speaks TLS to the origin itself.
  EXPECT_EQ(sent[1].find("GET /missing"), std::string::npos);
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].header("proxy-authorization"), "");
}

TEST(HttpClientProxy, VerifiesTheOriginThroughTheTunnel) {
  test_support::ScratchDir folder;
  // The CA is the one the client is given; just the name is wrong, as the URL says localhost.
  const auto certs = test_support::make_test_certificates(folder.path(), "DNS:elsewhere.test");
  FakeProvider misnamed({.cert_file = certs.cert_file, .key_file = certs.key_file});
  ConnectProxy proxy;
  ClientOptions options = quick();
  options.ca_file = certs.ca_file;
  options.https_proxy = proxy.url();
  Outcome out = get(options, "https://localhost:" + std::to_string(misnamed.port()) + "/x");
  EXPECT_EQ(out.kind, UpstreamError::Kind::Connect);
  // The one recorded CONNECT shows that the request did reach the proxy and did not fail before
  // it.
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST(HttpClientProxy, RefusalsAndExemptions) {
  FakeProvider plain;
  const std::string url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  {
    ConnectProxy refusing("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
    ClientOptions options = quick();
    options.http_proxy = refusing.url();
    Outcome out = get(options, url);
    EXPECT_EQ(out.kind, UpstreamError::Kind::Connect);
    EXPECT_NE(out.error.find("407"), std::string::npos) << out.error;
    // The origin is up and reachable, so an empty list shows that the client did not fall back to
    // a direct connection.
    EXPECT_TRUE(plain.requests().empty());
  }
  ConnectProxy proxy;
  struct Case {
    const char* no_proxy;
    bool tunnelled;
  };
  const std::string port = std::to_string(plain.port());
  const std::string with_port = "127.0.0.1:" + port;
  const std::string other_port = "127.0.0.1:1";
  const Case cases[] = {{"", true},
                        {"*", false},
                        {"example.com, 127.0.0.1", false},
                        {with_port.c_str(), false},
                        {other_port.c_str(), true},
                        {".0.0.1", false},
                        {"27.0.0.1", true}};
  // The proxy outlives the cases and its heads add up, so the expected count runs 1, 1, 1, 1, 2,
  // 2, 3.
  std::size_t expected = 0;
  for (const Case& c : cases) {
    ClientOptions options = quick();
    options.http_proxy = proxy.url();
    options.no_proxy = c.no_proxy;
    Outcome out = get(options, url);
    // Both routes end in the same 404; the head count below is what tells them apart.
    EXPECT_EQ(out.status, 404) << c.no_proxy << ": " << out.error;
    if (c.tunnelled) ++expected;
    EXPECT_EQ(proxy.heads().size(), expected) << c.no_proxy;
  }
  // Only plain http proxies: a TLS proxy or a bad port fails rather than
  // going around the proxy.
  for (const char* bad : {"https://127.0.0.1:3128", "socks5://127.0.0.1:1080", "http://127.0.0.1:99999"}) {
    ClientOptions options = quick();
    options.http_proxy = bad;
    // A direct request to this URL would succeed and leave `kind` at Closed, so Connect proves
    // that the bad proxy setting was not skipped.
    EXPECT_EQ(get(options, url).kind, UpstreamError::Kind::Connect) << bad;
  }
}

// Restores one environment variable when it goes.
class EnvVar {
 public:
  // A null `value` unsets the variable. The old value is copied first, since setenv may invalidate
  // the pointer from getenv. `name` is kept as a pointer and must outlive the object, as literals
  // do.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  // Empty when the variable was not set at all, which differs from set to an empty string; the
  // destructor then unsets it again.
  std::optional<std::string> old_;
};

TEST(HttpClientProxy, EnvironmentOptionsAndNothingElseReadTheEnvironment) {
  test_support::ScratchDir folder;
  const auto certs = test_support::make_test_certificates(folder.path());
  FakeProvider tls({.cert_file = certs.cert_file, .key_file = certs.key_file});
  ConnectProxy proxy;
  const std::string url = "https://localhost:" + std::to_string(tls.port()) + "/missing";
  {
    EnvVar file("SSL_CERT_FILE", certs.ca_file.c_str());
    EnvVar dir("SSL_CERT_DIR", nullptr);
    // The two spellings disagree on purpose: the lower-case one must win. NO_PROXY below shows
    // that the upper-case one is used when the other is unset.
    EnvVar upper("HTTPS_PROXY", "http://127.0.0.1:1");
    EnvVar lower("https_proxy", proxy.url().c_str());
    EnvVar no("NO_PROXY", "example.com");
    EnvVar no_lower("no_proxy", nullptr);
    EnvVar http("HTTP_PROXY", nullptr);
    EnvVar http_lower("http_proxy", nullptr);
    const ClientOptions options = environment_options(quick());
    EXPECT_EQ(options.ca_file, certs.ca_file.string());
    EXPECT_EQ(options.https_proxy, proxy.url());
    EXPECT_EQ(options.no_proxy, "example.com");
    EXPECT_EQ(options.http_proxy, "");
    // Needs both settings at once: the CA file to accept the certificate and the proxy to raise
    // the head count to one.
    EXPECT_EQ(get(options, url).status, 404);
    EXPECT_EQ(proxy.heads().size(), 1u);
    // A client built from its own options ignores all of it: no proxy, and
    // the system's authorities, which do not know the test CA.
    Outcome plain = get(quick(), url);
    EXPECT_EQ(plain.kind, UpstreamError::Kind::Connect);
    EXPECT_EQ(proxy.heads().size(), 1u);
  }
  {
    // A folder of hashed certificates, as SSL_CERT_DIR names one.
    test_support::ScratchDir hashed;
    FILE* in = std::fopen(certs.ca_file.c_str(), "r");
    ASSERT_NE(in, nullptr);
    X509* ca = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_NE(ca, nullptr);
    char name[32];
    // OpenSSL looks in such a folder for the subject's hash as eight hex digits plus a counter,
    // ".0" for the first certificate with that hash.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::copy_file(certs.ca_file, hashed.path() / name);
    // Unset so that the folder alone can supply the test CA.
    EnvVar file("SSL_CERT_FILE", nullptr);
    EnvVar dir("SSL_CERT_DIR", hashed.path().c_str());
    EnvVar upper("HTTPS_PROXY", nullptr);
    EnvVar lower("https_proxy", nullptr);
    const ClientOptions options = environment_options(quick());
    EXPECT_EQ(options.ca_file, "");
    EXPECT_EQ(options.ca_dir, hashed.path().string());
    EXPECT_EQ(get(options, url).status, 404);
  }
  const ClientOptions defaults = environment_options();
  EXPECT_EQ(defaults.ca_file, ClientOptions{}.ca_file);
}

}  // namespace
