#pragma once
// The proxy application served on loopback in front of a fake provider,
// with a blocking HTTP/1.1 client that reads replies byte for byte
// (chunked framing decoded and checked) and the request rows of its store.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/net_support.hpp"
#include "brindlecoast/service/sql/connection.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/scratch.hpp"

namespace proxy_test {

using brindlecoast::core::Json;
namespace net = brindlecoast::net;
namespace config = brindlecoast::service::config;
namespace server = brindlecoast::standalone::server;
namespace sql = brindlecoast::service::sql;

struct Reply {
  int status = 0;
  net::Headers headers;
  std::string body;
  // The body's framing ended properly (last chunk, or all announced bytes).
  bool complete = false;
};

// "<METHOD> <target> HTTP/1.1" with host, the extra header lines and, for a
// body or a method that carries one, content-length.
inline std::string request_text(const std::string& method, const std::string& target, const std::string& headers = "",
                                const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + headers;
  if (!body.empty() || method == "POST") text += "content-length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// One client connection speaking HTTP/1.1 by hand.
class Client {
 public:
  explicit Client(std::uint16_t port, int timeout_ms = 10000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads the head of one reply.
  Reply head() {
    Reply reply;
    const std::string text = until("\r\n\r\n");
    if (text.size() < 12) return reply;
    reply.status = std::stoi(text.substr(9, 3));
    std::size_t pos = text.find("\r\n") + 2;
    while (pos + 2 < text.size()) {
      const std::size_t end = text.find("\r\n", pos);
      const std::string line = text.substr(pos, end - pos);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.add(line.substr(0, colon), value);
      pos = end + 2;
    }
    return reply;
  }

  // The next chunk of a chunked body: its data, or nothing at the last
  // chunk or when the connection ended first (then `broken`).
  std::optional<std::string> chunk(bool* broken = nullptr) {
    if (broken) *broken = false;
    const std::string size_line = until("\r\n");
    if (size_line.size() < 3) {
      if (broken) *broken = true;
      return std::nullopt;
    }
    const std::size_t size = std::stoul(size_line, nullptr, 16);
    const std::string data = exactly(size + 2);
    if (data.size() < size + 2) {
      if (broken) *broken = true;
      return std::nullopt;
    }
    if (size == 0) return std::nullopt;
    return data.substr(0, size);
  }

  // Reads one whole reply; a HEAD reply, 204 and 304 carry no body.
  Reply read(bool head_request = false) {
    Reply reply = head();
    if (reply.status == 0) return reply;
    if (head_request || reply.status == 204 || reply.status == 304 || reply.status < 200) {
      reply.complete = true;
      return reply;
    }
    if (net::iequals(reply.headers.get("transfer-encoding"), "chunked")) {
      bool broken = false;
      while (std::optional<std::string> data = chunk(&broken)) reply.body += *data;
      reply.complete = !broken;
    } else if (auto length = reply.headers.find("content-length")) {
      const std::size_t size = std::stoul(std::string(*length));
      reply.body = exactly(size);
      reply.complete = reply.body.size() == size;
    } else {
      while (fill()) {
      }
      reply.body = std::move(pending_);
      pending_.clear();
      reply.complete = true;
    }
    return reply;
  }

  // The server closed the connection: nothing more arrives.
  bool closed() { return pending_.empty() && !fill(); }

  // Ends the connection with a reset, as a killed process's socket does.
  void kill() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  std::string until(std::string_view marker) {
    while (pending_.find(marker) == std::string::npos && fill()) {
    }
    const std::size_t at = pending_.find(marker);
    const std::size_t end = at == std::string::npos ? pending_.size() : at + marker.size();
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }
  std::string exactly(std::size_t size) {
    while (pending_.size() < size && fill()) {
    }
    std::string out = pending_.substr(0, std::min(size, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline config::Config base_config(const test_support::FakeProvider& fake, const std::string& database) {
  config::Config c;
  c.openai_url = fake.url();
  c.anthropic_url = fake.url();
  c.gemini_url = fake.url();
  c.codex_url = fake.url() + "/backend-api/codex";
  c.optimize = false;
  c.optimizer_workers = 0;
  c.optimizer_warmup_ms = 0;
  c.database_url = "sqlite:///" + database;
  return c;
}

// An application on a free port, its store in a file of a scratch folder,
// every provider pointing at the fake.
class Proxy {
 public:
  using Adjust = std::function<void(config::Config&)>;
  using Prepare = std::function<void(server::Application&)>;

  // `clock`, when given, replaces the system's clocks (a test moves it by
  // hand instead of waiting for time to pass).
  explicit Proxy(const Adjust& adjust = {}, const Prepare& prepare = {},
                 std::shared_ptr<const brindlecoast::core::Clock> clock = nullptr) {
    config::Config c = base_config(fake, (dir / "s.db").string());
    if (adjust) adjust(c);
    app = server::create_app(c, nullptr, std::move(clock));
    if (prepare) prepare(*app);
    server::Application* application = app.get();
    net::ServerOptions options;
    options.startup = [application] { return application->startup(); };
    options.shutdown = [application] { return application->shutdown(); };
    options.on_drain = [application] { application->drain(); };
    options.graceful_timeout = std::chrono::seconds(5);
    running = std::make_unique<net_test::RunningServer>(application->handler(), options);
  }
  ~Proxy() { stop(); }

  std::uint16_t port() const { return running->port(); }
  void stop() { running.reset(); }

  // One exchange on a fresh connection.
  Reply call(const std::string& method, const std::string& target, const std::string& headers = "",
             const std::string& body = "") {
    Client client(port());
    client.send(request_text(method, target, headers, body));
    return client.read(method == "HEAD");
  }

  // The process counters, as the status route shows them (the metrics
  // route when `admin_key` is set, for hosted mode).
  Json stats() {
    if (admin_key.empty()) return brindlecoast::core::loads(call("GET", "/stats").body).at("stats");
    const std::string text = call("GET", "/metrics", "x-pelmora-admin-key: " + admin_key + "\r\n").body;
    brindlecoast::core::JsonObject counters;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      const std::size_t space = line.find(' ');
      counters.set(line.substr(8, space - 8), brindlecoast::core::loads(line.substr(space + 1)));
      start = end + 1;
    }
    return Json(std::move(counters));
  }

  std::vector<sql::Row> rows(const std::string& query) {
    return app->context().store().tx([&](sql::Connection& c) { return c.execute(query).rows; });
  }

  // Polls `done` every 10 ms for at most `limit`. What it waits for is work
  // of the server's threads (a settlement, a clean-up) that no signal
  // announces, not time passing, so it polls rather than moves a clock;
  // the limit only ends a wait for something that never comes, and is
  // long enough for a machine under any load to get there.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string admin_key;
  test_support::ScratchDir dir{"pelmora-proxy-"};
  test_support::FakeProvider fake;
  std::unique_ptr<server::Application> app;
  std::unique_ptr<net_test::RunningServer> running;
};

// A chat request of the smallest kind.
inline const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

// Hosted mode on the test's own database, migrated at start, with the admin
// key of 32 "a" and a public URL.
inline void hosted(config::Config& c) {
  c.hosted = true;
  c.auto_migrate = true;
  c.admin_token = std::string(32, 'a');
  c.public_url = "https://proxy.example";
}

// A local policy generous enough that only what a test sets binds.
inline Json policy(brindlecoast::core::JsonObject extra = {}) {
  brindlecoast::core::JsonObject settings{
      {"requests_per_minute", 100000}, {"tokens_per_minute", 2000000000}, {"max_inflight", 64}};
  for (auto& [name, value] : extra) settings.set(name, value);
  return Json(std::move(settings));
}

// No request in flight.
inline bool idle(Proxy& proxy) { return proxy.stats().at("active").as_int() == 0; }

// The "n" of a counting query's one row.
inline std::int64_t count(Proxy& proxy, const std::string& query) { return proxy.rows(query)[0]["n"].as_int(); }

}  // namespace proxy_test
