#pragma once
// Helpers of the kit's tests: a server on its own thread, and plain blocking
// loopback sockets for speaking HTTP by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "brindlecoast/net/server.hpp"

namespace net_test {

using namespace brindlecoast::net;

// A server on a free loopback port, stopped when the object goes.
class RunningServer {
 public:
  RunningServer(Handler handler, ServerOptions options = {}) {
    options.port = 0;
    options.handle_signals = false;
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto ready = listening->get_future();
    auto user_callback = options.on_listening;
    options.on_listening = [listening, user_callback](std::uint16_t port) {
      if (user_callback) user_callback(port);
      listening->set_value(port);
    };
    server_ = std::make_unique<Server>(loop_, std::move(handler), std::move(options));
    thread_ = std::thread([this, listening] {
      status_ = server_->run();
      try {
        listening->set_value(0);  // never bound
      } catch (const std::future_error&) {
      }
    });
    port_ = ready.get();
  }
  ~RunningServer() { stop(); }
  int stop() {
    if (thread_.joinable()) {
      server_->request_stop();
      thread_.join();
    }
    return status_;
  }
  std::uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  EventLoop& loop() { return loop_; }

 private:
  EventLoop loop_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  int status_ = -1;
};

// A blocking loopback connection with a receive time-out.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, int timeout_ms = 5000) {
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
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // What arrives until the peer closes or the time-out passes.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Reads until `marker` has arrived (or the peer closes / time-out).
  std::string read_until(std::string_view marker) {
    char buffer[4096];
    while (pending_.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    auto at = pending_.find(marker);
    std::size_t end = at == std::string::npos ? pending_.size() : at + marker.size();
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }
  // Reads exactly `size` bytes (fewer when the peer closes or the time-out
  // passes).
  std::string read_exactly(std::size_t size) {
    char buffer[65536];
    while (pending_.size() < size) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    std::string out = pending_.substr(0, std::min(size, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }
  // True when the peer closed the connection (reads nothing more).
  bool peer_closed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline std::string get_request(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nhost: localhost\r\n" + std::string(extra) + "\r\n";
}

}  // namespace net_test
