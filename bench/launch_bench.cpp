// bench-deps: pelmora_shell_launch
// What `pelmora run` costs before its agent runs: launch to exec with an
// optimizer given by PELMORA_OPTIMIZER_URL, and the launcher's own time past
// its optimizer's readiness (a session whose start has already answered);
// and the health probe on a closed port and against a silent listener.
//
// The agent is /bin/true, so a run is the launcher's work (resolve, the
// health probe, the plan, the spawn, the watch's first slice) plus one
// short process; a stand-in HTTP server answers /health as an optimizer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pelmora_shell/launch.hpp"

namespace {

namespace launch = pelmora_shell::launch;
using Clock = std::chrono::steady_clock;

// A loopback listener on its own thread; answers each connection as a ready
// optimizer, or holds it without a word when silent.
class Listener {
 public:
  explicit Listener(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const std::string body = R"({"status":"ok","product":"Pelmora"})";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (silent_) {
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
      } else {
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A session whose optimizer is already up: start() answers at once.
class Ready : public launch::Session {
 public:
  explicit Ready(std::string url) : url_(std::move(url)) {}
  std::string start() override { return url_; }
  void stop() override {}
  bool optimizer_exited() override { return false; }
  int optimizer_port() override { return 0; }
  void restart_on(int) override {}
  void report_meters() override {}
  std::chrono::seconds meter_interval() const override { return std::chrono::seconds(120); }

 private:
  std::string url_;
};

launch::RunContext context() {
  launch::RunContext out;
  out.environ = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"PELMORA_HOME", "/nonexistent/p"}};
  out.retire_local_route = nullptr;
  out.watch.interval = std::chrono::milliseconds(1000);
  return out;
}

void run_once(benchmark::State& state, const launch::RunRequest& request, const launch::RunContext& ctx) {
  // The launcher's routing line goes to standard error on every run.
  for (auto _ : state) {
    const auto begin = Clock::now();
    const int code = launch::run(request, ctx);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (code != 0) state.SkipWithError("the agent failed");
  }
}

void BM_LaunchToExecWithGivenOptimizer(benchmark::State& state) {
  Listener optimizer(false);
  launch::RunRequest request{"--", {"/bin/true"}};
  request.url = optimizer.url();
  run_once(state, request, context());
}
BENCHMARK(BM_LaunchToExecWithGivenOptimizer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)
    ->Repetitions(5);

void BM_LaunchPastOptimizerReadiness(benchmark::State& state) {
  Listener optimizer(false);
  launch::RunContext ctx = context();
  const std::string url = optimizer.url();
  ctx.sessions = [url](const std::optional<std::filesystem::path>&) { return std::make_shared<Ready>(url); };
  run_once(state, {"--", {"/bin/true"}}, ctx);
}
BENCHMARK(BM_LaunchPastOptimizerReadiness)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)
    ->Repetitions(5);

void BM_HealthyClosedPort(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ::close(fd);  // bound once, not listening: refused
  for (auto _ : state) {
    if (launch::healthy(url)) state.SkipWithError("a closed port answered");
  }
}
BENCHMARK(BM_HealthyClosedPort)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_HealthySilentListener(benchmark::State& state) {
  Listener silent(true);
  for (auto _ : state) {
    if (launch::healthy(silent.url())) state.SkipWithError("a silent listener answered");
  }
}
BENCHMARK(BM_HealthySilentListener)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

}  // namespace
