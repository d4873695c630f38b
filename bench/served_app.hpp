#pragma once
// The proxy application served on a free loopback port from a thread of its
// own, for benchmarks that drive it over real connections. Stopping it joins
// the thread, then the application goes, then its scratch folder (if any).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "brindlecoast/net/server.hpp"
#include "brindlecoast/standalone/server/app.hpp"

namespace brindlecoast::bench {

class ServedApp {
 public:
  // `options` carries the caller's time-outs; the port, signals, start-up
  // and shut-down are set here.
  ServedApp(std::unique_ptr<standalone::server::Application> app, net::ServerOptions options = {},
            std::filesystem::path folder = {}, std::size_t loop_workers = 8)
      : folder_(std::move(folder)), loop_(loop_workers), app_(std::move(app)) {
    options.port = 0;
    options.handle_signals = false;
    auto* served = app_.get();
    options.startup = [served] { return served->startup(); };
    options.shutdown = [served] { return served->shutdown(); };
    std::promise<std::uint16_t> bound;
    auto ready = bound.get_future();
    options.on_listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    server_ = std::make_unique<net::Server>(loop_, served->handler(), options);
    thread_ = std::thread([this] { server_->run(); });
    port_ = ready.get();
  }
  ~ServedApp() {
    server_->request_stop();
    thread_.join();
    server_.reset();
    app_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return server_->connections(); }

 private:
  std::filesystem::path folder_;
  net::EventLoop loop_;
  std::unique_ptr<standalone::server::Application> app_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Server options with head and keep-alive time-outs long enough for a
// benchmark's idle connections.
inline net::ServerOptions patient_options() {
  net::ServerOptions options;
  options.head_timeout = std::chrono::seconds(120);
  options.keep_alive_timeout = std::chrono::seconds(120);
  return options;
}

}  // namespace brindlecoast::bench
