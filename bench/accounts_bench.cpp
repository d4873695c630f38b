// bench-deps: pelmora_shell_issuer pelmora_shell_webauth pelmora_store pelmora_storage_modules pelmora_net
// The account service's web session: read_session of a valid cookie (one
// HMAC-SHA-256, one base64url decoding, one JSON parse), and GET
// /auth/session signed in, served by the account service's application on
// the kit over an SQLite file and over PostgreSQL, from 64 keep-alive
// connections at once. Counters of the load: req_per_s, ms_p50, ms_p99.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/net/server.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/webauth.hpp"
#include "store_database.hpp"

namespace {

namespace net = brindlecoast::net;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
namespace webauth = pelmora_shell::webauth;

const std::string kSecret = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

void BM_ReadSession(benchmark::State& state) {
  const std::string token = webauth::issue_session("g-000000000001", "someone@example.com", kSecret,
                                                   webauth::SESSION_TTL, std::nullopt, 3);
  for (auto _ : state) {
    auto claims = webauth::read_session(token, kSecret);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_ReadSession);

// The application serving on a loop of its own.
class Running {
 public:
  explicit Running(issuer::App& app) {
    net::ServerOptions options;
    options.port = 0;
    options.handle_signals = false;
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto bound = listening->get_future();
    options.on_listening = [listening](std::uint16_t port) { listening->set_value(port); };
    server_ = std::make_unique<net::Server>(loop_, app.handler(), options);
    thread_ = std::thread([this] { server_->run(); });
    port_ = bound.get();
  }
  ~Running() {
    server_->request_stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  net::EventLoop loop_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One keep-alive exchange; false when the answer was not the signed-in one.
bool exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  char chunk[4096];
  while (true) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = buffer.find("content-length: ");
      if (at != std::string::npos && at < end) {
        const std::size_t length = std::stoul(buffer.substr(at + 16));
        if (buffer.size() >= end + 4 + length) {
          return buffer.compare(end + 4, std::string::npos, R"({"signed_in":true,"email":"someone@example.com"})") ==
                 0;
        }
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void BM_AuthSessionSignedIn(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  auto database = store_bench::Database::open(postgres, "pelmora-accounts-bench-");
  if (!database) {
    state.SkipWithError("no PostgreSQL server (PELMORA_BENCH_POSTGRES_URL)");
    return;
  }
  ::setenv("PELMORA_SESSION_SECRET", kSecret.c_str(), 1);
  std::vector<double> latencies;
  double seconds = 0;
  std::size_t requests = 0;
  std::atomic<int> failures{0};
  {
    auto store = std::make_shared<storage::Store>(database->url(), "", true, "",
                                                  brindlecoast::service::storage_modules());
    store->create_tenant("g-000000000001");
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{});
    Running running(*app);
    const std::string request = "GET /auth/session HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(running.port()) +
                                "\r\ncookie: pelmora_session=" +
                                webauth::issue_session("g-000000000001", "someone@example.com", kSecret) + "\r\n\r\n";
    constexpr int kConnections = 64;
    constexpr int kPerConnection = 100;
    for (auto _ : state) {
      std::vector<std::vector<double>> per(kConnections);
      std::vector<std::thread> clients;
      const auto began = std::chrono::steady_clock::now();
      for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, c] {
          const int fd = connect_to(running.port());
          std::string buffer;
          per[c].reserve(kPerConnection);
          for (int i = 0; i < kPerConnection; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!exchange(fd, request, buffer)) ++failures;
            per[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          }
          ::close(fd);
        });
      }
      for (auto& t : clients) t.join();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      for (auto& p : per) latencies.insert(latencies.end(), p.begin(), p.end());
      requests += kConnections * kPerConnection;
    }
  }
  if (failures.load() != 0) state.SkipWithError("answers that were not the signed-in session");
  std::sort(latencies.begin(), latencies.end());
  state.counters["req_per_s"] = static_cast<double>(requests) / seconds;
  state.counters["ms_p50"] = latencies[latencies.size() / 2];
  state.counters["ms_p99"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_AuthSessionSignedIn)->ArgName("postgres")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
