#pragma once
// Servers on a free loopback port, each on a thread of its own, for
// benchmarks that drive them over real connections: a bare handler (a fake
// upstream) or the proxy application.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "brindlecoast/net/server.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "loopback.hpp"

namespace brindlecoast::bench {

// `handler` served on a free loopback port from its own thread and event
// loop; stopping it joins the thread.
class LoopbackServer {
 public:
  // `options` carries the caller's time-outs and hooks; the port, signals
  // and the listening notice are set here.
  LoopbackServer(net::Handler handler, net::ServerOptions options = {}, std::size_t loop_workers = 2)
      : loop_(loop_workers) {
    options.port = 0;
    options.handle_signals = false;
    std::promise<std::uint16_t> bound;
    auto ready = bound.get_future();
    options.on_listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    server_ = std::make_unique<net::Server>(loop_, std::move(handler), options);
    thread_ = std::thread([this] { server_->run(); });
    port_ = ready.get();
  }
  ~LoopbackServer() { stop(); }

  // Stops serving and drops the server; the event loop stays until the
  // LoopbackServer goes, for whatever still refers to it.
  void stop() {
    if (!server_) return;
    server_->request_stop();
    thread_.join();
    server_.reset();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return server_->connections(); }

 private:
  net::EventLoop loop_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// The proxy application served by a LoopbackServer; its scratch folder (if
// any) is removed when it goes.
class ServedApp {
 public:
  ServedApp(std::unique_ptr<standalone::server::Application> app, net::ServerOptions options = {},
            std::filesystem::path folder = {}, std::size_t loop_workers = 8)
      : folder_(std::move(folder)), app_(std::move(app)) {
    auto* served = app_.get();
    options.startup = [served] { return served->startup(); };
    options.shutdown = [served] { return served->shutdown(); };
    server_ = std::make_unique<LoopbackServer>(served->handler(), std::move(options), loop_workers);
  }
  ~ServedApp() {
    // The application goes after the server but before the loop it ran on.
    server_->stop();
    app_.reset();
    server_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::size_t connections() const { return server_->connections(); }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<standalone::server::Application> app_;
  std::unique_ptr<LoopbackServer> server_;
};

// One keep-alive connection speaking HTTP/1.1 by hand, for requests with an
// API key whose answers carry a content-length.
class KeepAliveConnection {
 public:
  explicit KeepAliveConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~KeepAliveConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status of one request, its body read and dropped.
  int call(const std::string& method, const std::string& path, const std::string& key, const std::string& body) {
    return exchange(method, path, key, body).first;
  }
  // The status and the body of one request; status 0 when the connection
  // broke. `headers`: more header lines, each ending in CRLF; an empty key
  // sends no key header.
  std::pair<int, std::string> exchange(const std::string& method, const std::string& path, const std::string& key,
                                       const std::string& body = "", const std::string& headers = "") {
    const std::string request = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" +
                                (key.empty() ? "" : "x-pelmora-key: " + key + "\r\n") + headers +
                                "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::string_view rest = request; !rest.empty();) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return {0, ""};
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {0, ""};
    }
    const std::string head = pending_.substr(0, end);
    std::size_t length = 0;
    const std::size_t at = head.find("content-length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (pending_.size() < end + 4 + length) {
      if (!fill()) return {0, ""};
    }
    std::string reply = pending_.substr(end + 4, length);
    pending_.erase(0, end + 4 + length);
    return {std::stoi(head.substr(9, 3)), std::move(reply)};
  }

 private:
  bool fill() { return read_some(fd_, pending_); }
  int fd_ = -1;
  std::string pending_;
};

// Server options with head and keep-alive time-outs long enough for a
// benchmark's idle connections.
inline net::ServerOptions patient_options() {
  net::ServerOptions options;
  options.head_timeout = std::chrono::seconds(120);
  options.keep_alive_timeout = std::chrono::seconds(120);
  return options;
}

// An Anthropic Messages and OpenAI Responses provider on loopback that
// answers every request with a short reply and keeps every body it is sent.
class KeepingUpstream {
 public:
  KeepingUpstream()
      : server_([this](net::Request& request) -> net::Task<net::Response> {
          std::string body = co_await request.read_body();
          const bool stream = body.find("\"stream\":true") != std::string::npos;
          const bool responses = request.target.find("/responses") != std::string::npos;
          {
            std::lock_guard guard(lock_);
            bodies_.push_back(std::move(body));
          }
          co_return reply(responses, stream);
        }, patient_options()) {}
  std::uint16_t port() const { return server_.port(); }
  // The bodies received since the last call.
  std::vector<std::string> take() {
    std::lock_guard guard(lock_);
    return std::exchange(bodies_, {});
  }

 private:
  // "done" as an Anthropic Message or an OpenAI Response, in JSON or as the
  // event stream a request with "stream": true asks for.
  static net::Response reply(bool responses, bool stream) {
    static const std::string response =
        R"({"id":"resp","object":"response","status":"completed","model":"m","output":[{"type":"message",)"
        R"("role":"assistant","content":[{"type":"output_text","text":"done"}]}],)"
        R"("usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":0},"output_tokens":1,"total_tokens":6}})";
    if (responses && !stream) return net::Response::text(200, response, "application/json");
    if (responses) {
      return net::Response::text(
          200, "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" + response + "}\n\n",
          "text/event-stream");
    }
    if (!stream) {
      return net::Response::text(
          200,
          R"({"id":"msg","type":"message","role":"assistant","content":[{"type":"text","text":"done"}],)"
          R"("stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":1}})",
          "application/json");
    }
    return net::Response::text(
        200,
        "event: message_start\ndata: "
        R"({"type":"message_start","message":{"id":"msg","type":"message","role":"assistant","model":"m",)"
        R"("content":[],"stop_reason":null,"usage":{"input_tokens":5,"output_tokens":1}}})"
        "\n\nevent: content_block_start\ndata: "
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\nevent: content_block_delta\ndata: "
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"done"}})"
        "\n\nevent: content_block_stop\ndata: "
        R"({"type":"content_block_stop","index":0})"
        "\n\nevent: message_delta\ndata: "
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})"
        "\n\nevent: message_stop\ndata: "
        R"({"type":"message_stop"})"
        "\n\n",
        "text/event-stream");
  }

  std::mutex lock_;
  std::vector<std::string> bodies_;
  LoopbackServer server_;
};

// Sends one POST of `path` with the header lines `headers` ("name:
// value\r\n" each) on a new connection; the reply's status, 0 without one.
inline int post_to(std::uint16_t port, const std::string& path, const std::string& headers, const std::string& body) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  const std::string text = "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + headers +
                           "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// post_to of /v1/messages.
inline int post_messages(std::uint16_t port, const std::string& headers, const std::string& body) {
  return post_to(port, "/v1/messages", headers, body);
}

}  // namespace brindlecoast::bench
