/*
 * Drives HttpClient against a scripted fake provider, two small raw-socket servers and an
 * in-process transport, then checks the fake provider's prompt cache. A typical test queues
 * replies, which the provider hands out in the order requests arrive, and runs one coroutine that
 * sends the requests one after another. Results go into locals captured by reference and are
 * examined once loop.run() has returned. fetch() turns an upstream failure into a value, so one
 * coroutine can go through several failing exchanges. Connection counts and the requests recorded
 * by the servers show whether a connection was reused or a request repeated.
 */
#include "brindlecoast/net/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "brindlecoast/net/http.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/scratch.hpp"

namespace {

using namespace brindlecoast::net;
using namespace std::chrono_literals;
using test_support::FakeChunk;
using test_support::FakeProvider;
using test_support::FakeReply;

// The outcome of one exchange, successful or not. A status of 0 means that no reply head arrived;
// a failure in the middle of the body keeps the status, headers and chunks received before it.
// Closed is also the initial kind, so the kind tells something only together with the status or
// the error text.
struct Fetched {
  int status = 0;
  Headers headers;
  std::vector<std::string> chunks;
  std::string error;
  UpstreamError::Kind kind = UpstreamError::Kind::Closed;
};

// The client is held by reference and must outlive the task, while the request is taken by value
// so that the coroutine owns it. UpstreamError is the one exception caught here; anything else,
// such as InvalidValue for an unusable URL, reaches the awaiting coroutine.
Task<Fetched> fetch(HttpClient& client, ClientRequest request) {
  Fetched out;
  try {
    auto response = co_await client.send(std::move(request));
    // Status and headers are copied before the body is read, so they are still there when the body
    // fails.
    out.status = response->status;
    out.headers = response->headers;
    while (auto chunk = co_await response->next()) out.chunks.push_back(*chunk);
  } catch (const UpstreamError& failure) {
    out.error = failure.what();
    out.kind = failure.kind();
  }
  co_return out;
}

// For checks on content alone, which should not depend on where the reads happened to split the
// body.
std::string joined(const Fetched& fetched) {
  std::string out;
  for (const auto& chunk : fetched.chunks) out += chunk;
  return out;
}

// Built outside co_await expressions: GCC 12 mishandles string literals in
// braced initialisers there.
ClientRequest request(std::string method, std::string url, std::string body = "", Headers headers = {}) {
  ClientRequest out;
  out.method = std::move(method);
  out.url = std::move(url);
  out.body = std::move(body);
  out.headers = std::move(headers);
  return out;
}

// Short limits keep the failure tests quick. Tests that depend on a particular limit override it
// on the returned copy.
ClientOptions quick() {
  ClientOptions options;
  options.read_timeout = 2s;
  options.connect_timeout = 2s;
  // Shorter than the time for which the pool test's first reply keeps the single connection busy,
  // so the waiting request gives up first.
  options.pool_timeout = 300ms;
  return options;
}

TEST(HttpClient, StreamsRawChunksReusesConnectionsAndFollowsNoRedirect) {
  FakeProvider provider;
  FakeReply streamed;
  streamed.chunked = true;
  // The delay before the second piece lets the client read the first one alone; sent back to back,
  // both could arrive in a single read.
  streamed.chunks = {{"data: 1\n\n", 0}, {"data: 2\n\n", 150}};
  provider.script(streamed);
  FakeReply compressed;
  compressed.chunks = {{"plain text that stays compressed", 0}};
  compressed.gzip = true;
  provider.script(compressed);
  // Nothing is expected to listen at the target, so a client that followed the redirect would
  // report a connection failure and not the 302.
  provider.script(FakeReply{.status = 302, .headers = {{"location", "http://127.0.0.1:1/elsewhere"}}});
  EventLoop loop(1);
  HttpClient client(loop.executor(), quick());
  Fetched stream, gz, redirect, head;
  ClientRequest first = request("POST", provider.url() + "/v1/messages?beta=true", "{}",
                                {{"x-api-key", "k"}, {"accept-encoding", "identity"}});
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this full expression. The coroutine must therefore be finished by the time run()
  // returns.
  loop.run([&]() -> Task<void> {
    stream = co_await fetch(client, first);
    gz = co_await fetch(client, request("GET", provider.url() + "/gz"));
    redirect = co_await fetch(client, request("GET", provider.url() + "/moved"));
    head = co_await fetch(client, request("HEAD", provider.url() + "/v1/messages"));
  }());
  // Each upstream read is its own chunk: the delayed event comes apart.
  EXPECT_EQ(stream.status, 200);
  // Comparing the vectors checks the boundaries between chunks as well as the bytes.
  EXPECT_EQ(stream.chunks, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
  // Bodies are not decoded.
  EXPECT_EQ(gz.headers.get("content-encoding"), "gzip");
  // These are the two bytes that open a gzip stream, so the body has arrived still compressed.
  EXPECT_EQ(joined(gz).substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(redirect.status, 302);
  // The three scripted replies are used up by now, so the provider answers this request by its own
  // rules.
  EXPECT_EQ(head.status, 404);
  // A reply to HEAD has no body, whatever its headers announce. A client that waited for one would
  // stall until the read timeout.
  EXPECT_TRUE(head.chunks.empty());
  // Every request went over one kept-alive connection.
  EXPECT_EQ(provider.connections(), 1u);
  auto requests = provider.requests();
  // Fatal, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(provider.port()));
  EXPECT_EQ(requests[0].header("content-length"), "2");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[2].target, "/moved");
}

// A request body in pieces; `knows_end` makes finished() true as soon as
// the last piece has been handed out (as a body read to its end does),
// otherwise only once next() has said there is nothing more.
class Pieces : public BodyStream {
 public:
  Pieces(std::vector<std::string> pieces, bool knows_end) : pieces_(std::move(pieces)), knows_end_(knows_end) {}
  // An empty piece is handed out like any other, and only nullopt means the end. The sender must
  // not frame an empty piece as a chunk, since a chunk of length zero ends a chunked body: "ab",
  // "", "cde" has to arrive as "abcde".
  Task<std::optional<std::string>> next() override {
    if (next_ == pieces_.size()) {
      done_ = true;
      co_return std::nullopt;
    }
    co_return pieces_[next_++];
  }
  // With the one piece "x" and knows_end false, this is still false after "x" has been handed out
  // and turns true after one more next(). With knows_end true it is true right after "x", and from
  // the very start when there are no pieces.
  bool finished() const noexcept override { return done_ || (knows_end_ && next_ == pieces_.size()); }

 private:
  std::vector<std::string> pieces_;
  bool knows_end_;
  // Index of the piece to hand out next; it stops at pieces_.size(), so asking past the end again
  // is harmless.
  std::size_t next_ = 0;
  bool done_ = false;
};

// A streamed request body reaches the upstream whole, with chunked
// framing, on a new connection and on a reused one, whether or not the
// stream knows its end before it is asked past it; the reply then says it
// has been read to its end.
// Bytes whose every position differs from its neighbours': a piece sent
// twice, skipped or out of place shows.
std::string patterned(std::size_t size, std::size_t salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The multiplication comes before the shift, and the remainder picks one of 26 letters. For i
    // + salt = 1, 2654435761 >> 13 is 324027, which leaves 15 and gives 'p'; for 2 it is 648055,
    // which leaves 5 and gives 'f'. A different salt starts the sequence elsewhere, so large
    // pieces can be told apart.
    out[i] = static_cast<char>('a' + ((i + salt) * 2654435761u >> 13) % 26);
  }
  return out;
}

// Bodies in pieces, some far larger than the socket takes at once (what
// the first send leaves goes out afterwards, in order), and a whole body of
// that size after them on the same connection.
TEST(HttpClient, SendsAStreamedBodyWholeWithChunkedFraming) {
  struct Case {
    std::vector<std::string> pieces;
    bool knows_end;
  };
  // The rows cover an empty piece in the middle, a body with no pieces at all, and sizes from one
  // byte to several megabytes. The first four come in pairs that differ only in knows_end, so both
  // ways of learning the end must produce the same bytes.
  const std::vector<Case> cases = {
      {{"ab", "", "cde"}, true},
      {{"ab", "", "cde"}, false},
      {{}, true},
      {{}, false},
      {{std::string(70000, 'q')}, true},
      {{"x"}, false},
      {{patterned(9 * 1024 * 1024 + 3, 1), "z", patterned(4 * 1024 * 1024, 2)}, true},
  };
  const std::string whole_body = patterned(10 * 1024 * 1024 + 7, 3);
  FakeProvider provider;
  EventLoop loop(1);
  HttpClient client(loop.executor(), quick());
  std::vector<bool> ended;
  loop.run([&]() -> Task<void> {
    for (const Case& c : cases) {
      ClientRequest outgoing = request("POST", provider.url() + "/v1/messages");
      // Each case gets a fresh stream, because a Pieces object can be read through only once.
      outgoing.stream = std::make_shared<Pieces>(c.pieces, c.knows_end);
      auto response = co_await client.send(std::move(outgoing));
      co_await response->read_all();
      // Recorded inside the coroutine, while the response still exists, and checked after the loop
      // has ended.
      ended.push_back(response->at_end() && response->ready());
    }
    auto response = co_await client.send(request("POST", provider.url() + "/v1/messages", whole_body));
    co_await response->read_all();
  }());
  auto requests = provider.requests();
  // One request for each case, plus the whole body sent last.
  ASSERT_EQ(requests.size(), cases.size() + 1);
  EXPECT_EQ(requests.back().header("content-length"), std::to_string(whole_body.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print both ten-megabyte strings.
  EXPECT_TRUE(requests.back().body == whole_body);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string whole;
    for (const std::string& piece : cases[i].pieces) whole += piece;
    EXPECT_EQ(requests[i].body, whole);
    EXPECT_EQ(requests[i].header("transfer-encoding"), "chunked");
    EXPECT_TRUE(ended[i]);
  }
  // Every body was framed to its end: the connection stayed usable.
  EXPECT_EQ(provider.connections(), 1u);
}

// Unread bytes of an abandoned reply would be taken for the start of the next one if its
// connection were reused.
TEST(HttpClient, AReplyClosedEarlyNeverGoesBackToThePool) {
  FakeProvider provider;
  FakeReply big;
  big.chunked = true;
  big.chunks = {{"first", 0}, {"second", 100}};
  provider.script(big);
  EventLoop loop(1);
  HttpClient client(loop.executor(), quick());
  Fetched after;
  loop.run([&]() -> Task<void> {
    auto response = co_await client.send(request("GET", provider.url() + "/big"));
    EXPECT_EQ(co_await response->next(), std::optional<std::string>("first"));
    // The delayed second piece is still outstanding here, so the body has not been read to its
    // end.
    response->close();
    after = co_await fetch(client, request("GET", provider.url() + "/after"));
  }());
  EXPECT_EQ(after.status, 404);
  // One connection for the abandoned reply and a new one for the request after it.
  EXPECT_EQ(provider.connections(), 2u);
}

// One kept-alive reply on one accepted connection, then the time until the
// client closes it (nothing when it stays open for `patience`).
class OneReplyServer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns. The checks are EXPECT ones because the ASSERT macros return from the
  // function, which a constructor does not allow.
  explicit OneReplyServer(std::chrono::milliseconds patience) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // The address was bound with port 0, which lets the system pick a free one; getsockname() has
    // written the choice back in network byte order.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, patience] {
      const int peer = ::accept(listener_, nullptr, nullptr);
      char buffer[4096];
      std::string head;
      // The end of the head may be split across reads, so the search covers everything received so
      // far.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
      ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      const auto sent = std::chrono::steady_clock::now();
      pollfd watch{peer, POLLIN, 0};
      // poll() also wakes up for ordinary data, so the zero from recv() is what identifies a close
      // by the client. On a timeout closed_after_ stays empty.
      if (::poll(&watch, 1, static_cast<int>(patience.count())) == 1 && ::recv(peer, buffer, sizeof buffer, 0) == 0) {
        closed_after_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      }
      ::close(peer);
    });
  }
  ~OneReplyServer() {
    // The thread has already been joined if closed_after() was called. Otherwise this waits for
    // it, and accept() inside it does not return until a client connects.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Once the server is done.
  std::optional<std::chrono::milliseconds> closed_after() {
    // After the join the thread's write to closed_after_ can be read without a lock. A second call
    // would try to join again and throw, so the result may be fetched once.
    thread_.join();
    return closed_after_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::optional<std::chrono::milliseconds> closed_after_;
};

// Answers each request on a kept-alive connection except the second one it
// reads, which it takes whole and then closes the connection on without a
// reply, as a server that acted on a request and went away does.
class ClosesOnTheSecondRequest {
 public:
  // The request count runs across connections. The second request gets the close, and a repeat of
  // it on a new connection is the third, which is answered again.
  ClosesOnTheSecondRequest() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int peer = ::accept(listener_, nullptr, nullptr);
        // accept() fails once the destructor has shut the listener down, and this ends the thread.
        if (peer < 0) return;
        serve(peer);
        ::close(peer);
      }
    });
  }
  ~ClosesOnTheSecondRequest() {
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the descriptor is closed, so that accept() cannot be working on a number that
    // has been given out again. The join also waits while serve() is reading from an open
    // connection, so the client has to let go of its connections first; the test declares it after
    // the server and it is destroyed earlier.
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> methods() {
    // The server thread appends to the list while the test may be reading it, so a copy is made
    // under the lock.
    std::lock_guard guard(lock_);
    return methods_;
  }

 private:
  void serve(int peer) {
    // Carries bytes from one request to the next, since one read may take in more than the current
    // request.
    std::string pending;
    char buffer[4096];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      std::size_t body = 0;
      // The header name is matched in lower case and only ahead of the blank line, so the same
      // text in a body does not count. The 16 is the length of "content-length: ", and a request
      // without the header has a body of 0 bytes.
      if (const std::size_t at = pending.find("content-length: "); at != std::string::npos && at < end) {
        body = std::stoul(pending.substr(at + 16));
      }
      // The 4 is the blank line's "\r\n\r\n". For the body "{}" the request is complete at end + 4
      // + 2 bytes.
      while (pending.size() < end + 4 + body) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      std::size_t count;
      {
        std::lock_guard guard(lock_);
        // Recorded before any reply is sent, so a client that has its answer also finds its method
        // in the list.
        methods_.push_back(pending.substr(0, pending.find(' ')));
        count = methods_.size();
      }
      pending.erase(0, end + 4 + body);
      // The request has been taken out of the socket completely, so the caller's close() ends the
      // connection in an orderly way; closing with unread data could reset it.
      if (count == 2) return;
      const std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
      ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> methods_;
};

// A request the server took whole on a reused connection and closed on
// without answering is sent again only where repeating it is harmless.
TEST(HttpClient, OnlyARepeatableRequestIsSentAgainAfterAServerClosedOnIt) {
  for (const std::string method : {"GET", "PUT", "POST", "PATCH"}) {
    SCOPED_TRACE(method);
    // A new server for each method, because the close depends on a count that starts at zero.
    ClosesOnTheSecondRequest server;
    EventLoop loop(1);
    HttpClient client(loop.executor(), quick());
    Fetched first, second;
    // Leaves a kept-alive connection behind, so that the request under test travels on a reused
    // one and is the second the server reads.
    ClientRequest warm = request("GET", server.url() + "/warm");
    ClientRequest again = request(method, server.url() + "/act", method == "GET" ? "" : "{}");
    loop.run([&]() -> Task<void> {
      first = co_await fetch(client, warm);
      second = co_await fetch(client, again);
    }());
    EXPECT_EQ(first.status, 200);
    const bool repeatable = method == "GET" || method == "PUT";
    if (repeatable) {
      EXPECT_EQ(second.status, 200) << second.error;
      // The warm-up, the attempt that was closed on, and its repeat on another connection.
      EXPECT_EQ(server.methods(), (std::vector<std::string>{"GET", method, method}));
    } else {
      // No reply head was received, and the server's list below shows that the request was not
      // sent a second time.
      EXPECT_EQ(second.status, 0);
      EXPECT_EQ(second.kind, UpstreamError::Kind::Closed) << second.error;
      EXPECT_EQ(server.methods(), (std::vector<std::string>{"GET", method}));
    }
  }
}

// An idle connection past its keep-alive is closed by close_expired(), with
// no further request; one still within it stays open.
TEST(HttpClient, IdleConnectionsPastTheirKeepAliveCloseWithoutFurtherTraffic) {
  // The second pass is the control: with a ten-second keep-alive the same steps must leave the
  // connection open.
  for (const bool expired : {true, false}) {
    OneReplyServer server(600ms);
    EventLoop loop(1);
    ClientOptions options = quick();
    // Less than the 200ms pause before close_expired(), so the connection is overdue by then.
    options.keep_alive = 100ms;
    if (!expired) options.keep_alive = 10s;
    HttpClient client(loop.executor(), options);
    Fetched reply;
    loop.run([&]() -> Task<void> {
      reply = co_await fetch(client, request("GET", server.url() + "/"));
      co_await sleep_for(200ms);
      client.close_expired();
      // Held open past the server's patience unless it was closed.
      co_await sleep_for(700ms);
    }());
    EXPECT_EQ(reply.status, 200);
    const std::optional<std::chrono::milliseconds> closed = server.closed_after();
    EXPECT_EQ(closed.has_value(), expired);
    if (closed) {
      // The close is due about 200ms after the reply. The bound leaves room for a slow machine and
      // still lies below the server's 600ms patience.
      EXPECT_LT(closed->count(), 500);
    }
    // Comes after closed_after(), because closing earlier would look to the server like an expired
    // connection being dropped.
    client.close();
  }
}

TEST(HttpClient, ReportsTimeoutsResetsAndCutStreamsByKind) {
  FakeProvider provider;
  // The replies are queued in the order of the requests below; moving one without the other would
  // pair a request with the wrong failure.
  provider.script(FakeReply{.silence = true});
  FakeReply reset;
  reset.chunked = true;
  reset.chunks = {{"a", 0}, {"b", 0}, {"c", 0}};
  reset.reset_after = 2;
  provider.script(reset);
  FakeReply cut;
  cut.chunks = {{"partial", 0}};
  cut.cut_short = true;
  provider.script(cut);
  EventLoop loop(1);
  ClientOptions options = quick();
  // The silent reply costs this whole timeout, so it is made shorter than the default of quick().
  options.read_timeout = 300ms;
  HttpClient client(loop.executor(), options);
  Fetched silent, reset_reply, cut_reply, refused;
  loop.run([&]() -> Task<void> {
    silent = co_await fetch(client, request("GET", provider.url() + "/silent"));
    reset_reply = co_await fetch(client, request("GET", provider.url() + "/reset"));
    cut_reply = co_await fetch(client, request("GET", provider.url() + "/cut"));
    refused = co_await fetch(client, request("GET", "http://127.0.0.1:1/nothing-listens"));
  }());
  EXPECT_EQ(silent.kind, UpstreamError::Kind::ReadTimeout) << silent.error;
  EXPECT_EQ(reset_reply.kind, UpstreamError::Kind::Read) << reset_reply.error;
  // The two pieces delivered before the reset are kept, although the exchange ends in an error.
  EXPECT_EQ(reset_reply.chunks.size(), 2u);
  EXPECT_EQ(cut_reply.kind, UpstreamError::Kind::Read) << cut_reply.error;
  EXPECT_EQ(refused.kind, UpstreamError::Kind::Connect) << refused.error;
}

TEST(HttpClient, WaitsForAFreeConnectionOnlyAsLongAsThePoolTimeout) {
  FakeProvider provider;
  FakeReply slow;
  slow.chunked = true;
  slow.chunks = {{"x", 0}, {"y", 1000}};
  provider.script(slow);
  EventLoop loop(1);
  ClientOptions options = quick();
  // With a single connection allowed, the unfinished first reply leaves the second request nothing
  // to use.
  options.max_connections = 1;
  HttpClient client(loop.executor(), options);
  Fetched second;
  loop.run([&]() -> Task<void> {
    auto held = co_await client.send(request("GET", provider.url() + "/held"));
    second = co_await fetch(client, request("GET", provider.url() + "/second"));
    // Released only after the second request has given up; closing before it would free a place in
    // the pool.
    held->close();
  }());
  EXPECT_EQ(second.kind, UpstreamError::Kind::PoolTimeout) << second.error;
}

TEST(HttpClient, VerifiesTlsPeersAgainstTheConfiguredAuthority) {
  test_support::ScratchDir folder;
  auto good = test_support::make_test_certificates(folder.path());
  test_support::ScratchDir other_folder;
  // This server's own authority is trusted by other_client, so the name in the certificate is the
  // one thing left to fail on.
  auto wrong_name = test_support::make_test_certificates(other_folder.path(), "DNS:elsewhere.test");
  FakeProvider trusted({.cert_file = good.cert_file, .key_file = good.key_file});
  FakeProvider misnamed({.cert_file = wrong_name.cert_file, .key_file = wrong_name.key_file});
  EventLoop loop(1);
  ClientOptions options = quick();
  options.ca_file = good.ca_file;
  HttpClient client(loop.executor(), options);
  ClientOptions other = quick();
  other.ca_file = wrong_name.ca_file;
  HttpClient other_client(loop.executor(), other);
  // No ca_file is set here, so the freshly made test authority is unknown to this client.
  ClientOptions system = quick();
  HttpClient system_client(loop.executor(), system);
  Fetched ok, by_name, mismatch, untrusted;
  loop.run([&]() -> Task<void> {
    ok = co_await fetch(client, request("POST", trusted.url() + "/v1/chat/completions", R"({"model":"m"})"));
    by_name = co_await fetch(client, request("GET", "https://localhost:" + std::to_string(trusted.port()) + "/x"));
    mismatch = co_await fetch(other_client, request("GET", misnamed.url() + "/x"));
    untrusted = co_await fetch(system_client, request("GET", trusted.url() + "/x"));
  }());
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_NE(joined(ok).find("chatcmpl-fake"), std::string::npos);
  // A 404 is enough: an HTTP status can arrive only after the TLS handshake has accepted the name
  // "localhost".
  EXPECT_EQ(by_name.status, 404) << by_name.error;
  EXPECT_EQ(mismatch.kind, UpstreamError::Kind::Connect);
  EXPECT_FALSE(mismatch.error.empty());
  EXPECT_EQ(untrusted.kind, UpstreamError::Kind::Connect);
  EXPECT_FALSE(untrusted.error.empty());
}

// Answers without a network. It notes each request's method and URL and returns a reply with one
// fixed chunk, which lets a test see exactly what the client passed on.
class CannedTransport : public Transport {
 public:
  class Reply : public ClientResponse {
   public:
    Task<std::optional<std::string>> next() override {
      // The one flag covers both ways to finish, so after the chunk has been read or close()
      // called, next() reports the end.
      if (done_) co_return std::nullopt;
      done_ = true;
      co_return std::string("canned");
    }
    void close() noexcept override { done_ = true; }

   private:
    bool done_ = false;
  };
  Task<std::unique_ptr<ClientResponse>> send(ClientRequest request) override {
    seen.push_back(request.method + " " + request.url);
    auto reply = std::make_unique<Reply>();
    reply->status = 201;
    co_return reply;
  }
  std::vector<std::string> seen;
};

TEST(HttpClient, HandsEveryRequestToAnInjectedTransport) {
  auto transport = std::make_shared<CannedTransport>();
  EventLoop loop(1);
  ClientOptions options;
  // The test keeps its own shared pointer so that it can read `seen` after the exchange.
  options.transport = transport;
  HttpClient client(loop.executor(), options);
  Fetched fetched;
  loop.run([&]() -> Task<void> { fetched = co_await fetch(client, request("PUT", "https://api.example/v1/x", "b")); }());
  EXPECT_EQ(fetched.status, 201);
  EXPECT_EQ(joined(fetched), "canned");
  EXPECT_EQ(transport->seen, (std::vector<std::string>{"PUT https://api.example/v1/x"}));
}

TEST(HttpClient, RefusesUrlsItCannotUse) {
  EventLoop loop(1);
  HttpClient client(loop.executor(), quick());
  // In order: a scheme other than HTTP, a missing host, a raw space, and a port above 65535.
  for (std::string url : {"ftp://host/x", "http:///nohost", "http://host/a b", "http://host:99999/"}) {
    bool refused = false;
    // Uses send() directly because the refusal is an InvalidValue, which fetch() does not catch.
    // The flag starts false, so a URL that is accepted fails the check.
    loop.run([&]() -> Task<void> {
      try {
        (void)co_await client.send(request("GET", url));
      } catch (const brindlecoast::core::InvalidValue&) {
        refused = true;
      }
    }());
    EXPECT_TRUE(refused) << url;
  }
}

// ---- The fake provider's prompt cache ------------------------------------------------

using brindlecoast::core::Json;

// Counts the serialized text of the value, so the expected figures depend on the form in which it
// is written out.
std::int64_t tokens_of(const Json& value) { return test_support::PromptCache::tokens(brindlecoast::core::dumps(value)); }

TEST(FakePromptCache, ReadsTheUnchangedLeadAndWritesTheRest) {
  const Json system = Json::array({Json::object({{"type", "text"}, {"text", std::string(400, 's')}})});
  const Json tools = Json::array({Json::object({{"name", "Bash"}, {"description", std::string(200, 'd')}})});
  const auto message = [](const char* role, char fill) {
    return Json::object({{"role", role}, {"content", std::string(120, fill)}});
  };
  // A null argument selects the default: without a thinking value the key is left out altogether,
  // and without a system value the shared one is used.
  const auto body = [&](Json messages, Json thinking = Json(), Json sys = Json()) {
    Json out = Json::object({{"model", "m"}, {"system", sys.is_null() ? system : sys}, {"tools", tools},
                             {"messages", std::move(messages)}});
    if (!thinking.is_null()) out["thinking"] = std::move(thinking);
    return out;
  };
  // The part of the bill that stands ahead of the messages; it is read again as long as system and
  // tools are unchanged.
  const std::int64_t beside = tokens_of(system) + tokens_of(tools);
  const Json a = message("user", 'a');
  const Json b = message("assistant", 'b');
  const Json c = message("user", 'c');
  // As long as b but with other text, so a comparison by length alone would not notice the change.
  const Json b2 = message("assistant", 'B');
  const Json on = Json::object({{"type", "enabled"}, {"budget_tokens", 1024}});
  // A breakpoint on the newest message, which the next request moves on.
  Json c_marked = c;
  c_marked["cache_control"] = Json::object({{"type", "ephemeral"}});
  struct Step {
    const char* what;
    Json body;
    std::int64_t read;
    std::int64_t written;
  };
  // The order matters, since each step is billed against what earlier ones left in the cache.
  // After a, b, c, the history a, b2, c reads system, tools and a, then writes b2 and also c: an
  // item behind a change is written again even if it was seen before. The step with c in place of
  // c_marked reads it in full, so the marker does not count as a difference.
  const std::vector<Step> steps = {
      {"the first request writes everything", body(Json::array({a})), 0, beside + tokens_of(a)},
      {"a grown history reads its old lead", body(Json::array({a, b, c_marked})), beside + tokens_of(a),
       tokens_of(b) + tokens_of(c_marked)},
      {"a moved breakpoint still reads", body(Json::array({a, b, c})), beside + tokens_of(a) + tokens_of(b) + tokens_of(c),
       0},
      {"a changed item ends the read", body(Json::array({a, b2, c})), beside + tokens_of(a),
       tokens_of(b2) + tokens_of(c)},
      {"a changed thinking reads no message", body(Json::array({a, b2, c}), on), beside,
       tokens_of(a) + tokens_of(b2) + tokens_of(c)},
      {"the same thinking reads them again", body(Json::array({a, b2, c}), on),
       beside + tokens_of(a) + tokens_of(b2) + tokens_of(c), 0},
      {"a changed system reads nothing",
       body(Json::array({a, b2, c}), on, Json::array({Json::object({{"type", "text"}, {"text", "other"}})})), 0,
       test_support::PromptCache::tokens(R"([{"type":"text","text":"other"}])") + tokens_of(tools) + tokens_of(a) +
           tokens_of(b2) + tokens_of(c)},
  };
  test_support::PromptCache cache;
  for (const Step& step : steps) {
    // Billing also records the request, so each step must be billed exactly once.
    const test_support::CacheBill bill = cache.bill(step.body);
    EXPECT_EQ(bill.read, step.read) << step.what;
    EXPECT_EQ(bill.written, step.written) << step.what;
  }
  // The latest recorded history is a, b2, c. Adding an item keeps it as a lead; b in place of b2
  // breaks it, although an earlier step sent that history, and a shorter list does not contain it.
  // The system value differs from the last step's and does not matter, because only "messages" is
  // asked about.
  EXPECT_TRUE(cache.kept_prefix(body(Json::array({a, b2, c, a})), "messages"));
  EXPECT_FALSE(cache.kept_prefix(body(Json::array({a, b, c, a})), "messages"));
  EXPECT_FALSE(cache.kept_prefix(body(Json::array({a, b2})), "messages"));
}

TEST(FakePromptCache, CannedUsageReportsTheBillOnlyWhenAskedFor) {
  const std::string first = R"({"model":"m","instructions":")" + std::string(400, 'i') +
                            R"(","input":[{"role":"user","content":")" + std::string(200, 'u') + R"("}]})";
  // Cuts the closing "]}" off, appends one more input item and closes the text again, so
  // everything before the cut stays byte for byte the same.
  const std::string second = first.substr(0, first.size() - 2) + R"(,{"role":"user","content":"more"}]})";
  const std::string anthropic = R"({"model":"m","system":")" + std::string(400, 's') +
                                R"(","messages":[{"role":"user","content":"hi"}]})";
  const auto usage_of = [](const Fetched& fetched) { return brindlecoast::core::loads(joined(fetched)).at("usage"); };
  for (const bool cached : {false, true}) {
    test_support::FakeProviderOptions options;
    options.prompt_cache = cached;
    // A new provider for each pass, so that the cached pass starts with nothing remembered.
    FakeProvider provider(options);
    EventLoop loop(1);
    HttpClient client(loop.executor(), quick());
    Fetched r1, r2, m1, m2;
    loop.run([&]() -> Task<void> {
      r1 = co_await fetch(client, request("POST", provider.url() + "/v1/responses", first));
      r2 = co_await fetch(client, request("POST", provider.url() + "/v1/responses", second));
      m1 = co_await fetch(client, request("POST", provider.url() + "/v1/messages", anthropic));
      m2 = co_await fetch(client, request("POST", provider.url() + "/v1/messages", anthropic));
    }());
    const Json u1 = usage_of(r1);
    const Json u2 = usage_of(r2);
    const Json a2 = usage_of(m2);
    if (!cached) {
      // With the cache off the usage is a fixed figure that does not follow the size of the
      // request.
      EXPECT_EQ(u2.at("input_tokens").as_int(), 12);
      EXPECT_EQ(u2.at("input_tokens_details").at("cached_tokens").as_int(), 0);
      EXPECT_EQ(a2.at("cache_read_input_tokens").as_int(), 0);
      continue;
    }
    EXPECT_EQ(u1.at("input_tokens_details").at("cached_tokens").as_int(), 0);
    const std::int64_t lead = u1.at("input_tokens").as_int();
    // Makes sure the first request is of real size, so that the comparisons below cannot hold
    // merely because everything is near zero.
    EXPECT_GT(lead, 150);
    // The second reads all of the first and writes only its new item.
    EXPECT_EQ(u2.at("input_tokens_details").at("cached_tokens").as_int(), lead);
    // In this reply shape input_tokens includes the cached ones, so the total is the lead plus the
    // new item.
    EXPECT_EQ(u2.at("input_tokens").as_int(), lead + test_support::PromptCache::tokens(R"({"role":"user","content":"more"})"));
    // A request of another shape after them reads nothing; the same one again reads it all.
    EXPECT_EQ(usage_of(m1).at("cache_read_input_tokens").as_int(), 0);
    EXPECT_EQ(a2.at("cache_creation_input_tokens").as_int(), 0);
    // In this shape input_tokens leaves cached tokens out. The repeated request is read
    // completely, so it shows 0 here, and the full amount the first one wrote appears as read.
    EXPECT_EQ(a2.at("input_tokens").as_int(), 0);
    EXPECT_EQ(a2.at("cache_read_input_tokens").as_int(), usage_of(m1).at("cache_creation_input_tokens").as_int());
  }
}

}  // namespace
