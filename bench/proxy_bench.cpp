// bench-deps: pelmora_server pelmora_net
// The proxy application's /health under many keep-alive connections, and
// the memory an idle connection costs the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "brindlecoast/net/server.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "served_app.hpp"

namespace {

using namespace brindlecoast;

// The local application (no worker pool, no warm-up) on a free port.
class ProxyUnderTest {
 public:
  ProxyUnderTest() {
    service::config::Config config;
    config.optimizer_workers = 0;
    config.optimizer_warmup_ms = 0;
    auto made = standalone::server::create_app(config);
    served_ = std::make_unique<bench::ServedApp>(std::move(made), bench::patient_options(), std::filesystem::path{}, 2);
  }
  std::uint16_t port() const { return served_->port(); }
  std::size_t connections() const { return served_->connections(); }

 private:
  std::unique_ptr<bench::ServedApp> served_;
};

// HTTP/1.1 keeps a connection open unless told otherwise, so without a Connection header the same
// socket can carry this request again.
constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";

// Reads one whole /health reply (its size is fixed).
bool read_reply(int fd, std::size_t size) {
  char buffer[1024];
  std::size_t got = 0;
  // Each recv is capped at what is still missing, so bytes of a later reply stay in the socket.
  // For a size of 1500 the first call asks for 1024 bytes and, if it gets them, the next asks for
  // 476.
  while (got < size) {
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - got), 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Learns the length of a whole reply from one request on a connection of its own, so that
// read_reply can count bytes instead of parsing. With the blank line at offset 120 and a
// content-length of 15, the result is 120 + 4 + 15 = 139.
std::size_t reply_size(std::uint16_t port) {
  int fd = bench::connect_loopback(port);
  ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[1024];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // The search is case-sensitive and skips the 16 characters of the name, colon and space; stoul
  // stops at the carriage return.
  const std::size_t length = std::stoul(reply.substr(reply.find("content-length: ") + 16));
  ::close(fd);
  return reply.find("\r\n\r\n") + 4 + length;
}

// Client and server share this process, so each connection takes two descriptors. The soft limit
// is raised to the hard limit, which needs no privilege.
void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages: 5,000 resident pages of 4,096 bytes give 20,480,000.
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Each iteration sends one request on every connection, then reads every
// reply: requests/s over `connections` keep-alive connections.
void BM_HealthKeepAlive(benchmark::State& state) {
  raise_descriptor_limit();
  ProxyUnderTest proxy;
  const std::size_t size = reply_size(proxy.port());
  std::vector<int> sockets;
  for (int i = 0; i < state.range(0); ++i) sockets.push_back(bench::connect_loopback(proxy.port()));
  for (auto _ : state) {
    // All requests go out before any reply is read, so the server has work pending on many
    // connections at once.
    for (int fd : sockets) ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    for (int fd : sockets) {
      if (!read_reply(fd, size)) state.SkipWithError("reply lost");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (int fd : sockets) ::close(fd);
}
BENCHMARK(BM_HealthKeepAlive)->Arg(64)->Arg(512)->UseRealTime()->Unit(benchmark::kMillisecond);

// Server memory per idle connection: 10,000 connections opened, each idle
// after one answered request (a kept-alive connection waiting for its next).
void BM_IdleConnectionMemory(benchmark::State& state) {
  raise_descriptor_limit();
  for (auto _ : state) {
    ProxyUnderTest proxy;
    const std::size_t size = reply_size(proxy.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int64_t before = resident_bytes();
    std::vector<int> sockets;
    for (int i = 0; i < state.range(0); ++i) {
      int fd = bench::connect_loopback(proxy.port());
      if (fd < 0) break;
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
      // Waiting for the reply here leaves the connection idle before the next one is opened.
      read_reply(fd, size);
      sockets.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t after = resident_bytes();
    state.counters["connections"] = static_cast<double>(proxy.connections());
    // Divides by the sockets really opened, as the loop may stop early; the floor of 1 avoids
    // dividing by zero. Growth of 80,000,000 bytes over 10,000 sockets gives 8,000.
    state.counters["bytes_per_connection"] =
        static_cast<double>(after - before) / static_cast<double>(std::max<std::size_t>(1, sockets.size()));
    for (int fd : sockets) ::close(fd);
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
