// bench-deps: pelmora_server pelmora_store pelmora_storage_modules pelmora_scim
// The SCIM endpoint served on loopback by the hosted application on
// PostgreSQL, 8 tenants with a manage key each, driven by 8 and 64 clients
// on keep-alive connections (client i acts for tenant i % 8): "create" (POST
// of a new user: the tenant lock, both uniqueness checks, the identity
// provisioning and its audit row, one sealed row) and "filtered_get" (GET
// with a userName filter that finds one user among the tenant's). Counters:
// requests per second over all clients (req_per_s) and one call's latency
// (ms_p50, ms_p99: each client's, averaged).
//
// Scim/filter/users:N: one client's userName-filtered GET in a tenant of N
// users (10 and 10,000); the filter is an index lookup, so the two should be
// within a small factor.
//
// PostgreSQL: PELMORA_TEST_POSTGRES_URL; a schema of the run's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/net/server.hpp"
#include "brindlecoast/service/scim.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/standalone/server/app.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace config = brindlecoast::service::config;
namespace scim = brindlecoast::service::scim;
namespace server = brindlecoast::standalone::server;
namespace storage = brindlecoast::service::storage;

constexpr int kTenants = 8;
const std::string kIssuer = "https://idp.example";

std::string user_body(const std::string& name) {
  return R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":")" + name +
         R"(","externalId":")" + name + R"("})";
}

// One keep-alive connection speaking HTTP/1.1 by hand.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd_ = -1;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status of one request, its body read and dropped.
  int send(const std::string& method, const std::string& path, const std::string& key, const std::string& body = "") {
    const std::string request = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " +
                                key + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::string_view rest = request; !rest.empty();) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return 0;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const std::string head = pending_.substr(0, end);
    std::size_t length = 0;
    const std::size_t at = head.find("content-length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (pending_.size() < end + 4 + length) {
      if (!fill()) return 0;
    }
    pending_.erase(0, end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }

 private:
  bool fill() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string pending_;
};

// The application on its own loop and thread, over a schema of its own;
// tenants t0..t7 for the clients, "small" with 10 users and "large" with
// 10,000.
struct Service {
  std::string base_url;
  std::string schema;
  std::unique_ptr<server::Application> app;
  std::unique_ptr<net::EventLoop> loop;
  std::unique_ptr<net::Server> http;
  std::thread thread;
  std::uint16_t port = 0;
  std::vector<std::string> keys;
  std::string small_key;
  std::string large_key;

  static Service* get() {
    static Service* service = []() -> Service* {
      const char* url = std::getenv("PELMORA_TEST_POSTGRES_URL");
      if (url == nullptr || *url == '\0') return nullptr;
      auto* s = new Service;
      s->base_url = url;
      s->schema = "bench_" + core::sha256_hex(core::uuid4()).substr(0, 12);
      {
        storage::Store base(url, "", false, "", brindlecoast::service::storage_modules());
        base.engine().connect()->execute("CREATE SCHEMA " + s->schema);
      }
      config::Config c;
      c.database_url = std::string(url) + (std::string(url).find('?') == std::string::npos ? "?" : "&") +
                       "options=-csearch_path%3D" + s->schema;
      c.hosted = true;
      c.auto_migrate = true;
      c.public_url = "https://proxy.example";
      c.durable_state_enabled = true;
      c.encryption_key = core::base64url_encode(std::string(32, 'e'), true);
      c.oidc_issuer = kIssuer;
      c.oidc_jwks_url = kIssuer + "/jwks";
      c.oidc_audience = "pelmora";
      c.max_inflight = 64;
      c.optimize = false;
      c.optimizer_workers = 0;
      c.optimizer_warmup_ms = 0;
      s->app = server::create_app(c, nullptr, nullptr);
      storage::Store& store = *s->app->services().store;
      const core::Json policy = core::Json::object({{"idp_provisioning_required", true}});
      for (int i = 0; i < kTenants; ++i) {
        const std::string tenant = "t" + std::to_string(i);
        store.create_tenant(tenant, policy);
        s->keys.push_back(store.create_key(tenant, "scim", core::Json::array({"manage"})).key);
      }
      store.create_tenant("small", policy);
      store.create_tenant("large", policy);
      s->small_key = store.create_key("small", "scim", core::Json::array({"manage"})).key;
      s->large_key = store.create_key("large", "scim", core::Json::array({"manage"})).key;
      // The users, written through the store by 8 threads.
      std::atomic<int> next{0};
      std::vector<std::thread> writers;
      for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&store, &next] {
          for (int i; (i = next++) < 10'010;) {
            const std::string tenant = i < 10 ? "small" : "large";
            scim::of(store).write(tenant, kIssuer, core::loads(user_body("user" + std::to_string(i))));
          }
        });
      }
      for (std::thread& t : writers) t.join();
      s->loop = std::make_unique<net::EventLoop>(16);
      net::ServerOptions options;
      options.port = 0;
      options.handle_signals = false;
      server::Application* application = s->app.get();
      options.startup = [application] { return application->startup(); };
      options.shutdown = [application] { return application->shutdown(); };
      auto listening = std::make_shared<std::promise<std::uint16_t>>();
      auto ready = listening->get_future();
      options.on_listening = [listening](std::uint16_t port) { listening->set_value(port); };
      s->http = std::make_unique<net::Server>(*s->loop, application->handler(), std::move(options));
      s->thread = std::thread([s] { s->http->run(); });
      s->port = ready.get();
      // One user per client tenant for the filtered reads.
      Connection setup(s->port);
      for (int i = 0; i < kTenants; ++i) setup.send("POST", "/scim/v2/Users", s->keys[static_cast<std::size_t>(i)], user_body("known"));
      return s;
    }();
    return service;
  }
  static void stop() {
    Service* s = get();
    if (s == nullptr) return;
    s->http->request_stop();
    s->thread.join();
    s->http.reset();
    s->app.reset();
    storage::Store base(s->base_url, "", false, "", brindlecoast::service::storage_modules());
    base.engine().connect()->execute("DROP SCHEMA " + s->schema + " CASCADE");
  }
};

void report(benchmark::State& state, std::vector<double>& mine) {
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Each client's own percentiles, averaged over the clients.
  std::sort(mine.begin(), mine.end());
  if (!mine.empty()) {
    state.counters["ms_p50"] = benchmark::Counter(mine[mine.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["ms_p99"] =
        benchmark::Counter(mine[std::min(mine.size() - 1, mine.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
  }
}

enum class Action { Create, FilteredGet };

void Run(benchmark::State& state, Action action) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  const std::string& key = service->keys[static_cast<std::size_t>(state.thread_index() % kTenants)];
  const std::string own = "c" + std::to_string(state.thread_index()) + "-" + core::uuid4().substr(0, 8) + "-";
  Connection connection(service->port);
  std::vector<double> mine;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = action == Action::Create
                           ? connection.send("POST", "/scim/v2/Users", key, user_body(own + std::to_string(n++)))
                           : connection.send("GET", "/scim/v2/Users?filter=userName%20eq%20%22KNOWN%22", key);
    mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (status != (action == Action::Create ? 201 : 200)) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      break;
    }
  }
  report(state, mine);
}

void Filter(benchmark::State& state) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  const bool large = state.range(0) > 10;
  const std::string path = "/scim/v2/Users?filter=userName%20eq%20%22USER" + std::string(large ? "5005" : "5") + "%22";
  Connection connection(service->port);
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = connection.send("GET", path, large ? service->large_key : service->small_key);
    mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (status != 200) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      break;
    }
  }
  report(state, mine);
}

void register_all() {
  const std::pair<Action, const char*> actions[] = {{Action::Create, "create"}, {Action::FilteredGet, "filtered_get"}};
  for (const auto& [action, label] : actions) {
    const std::string name = std::string("Scim/postgres/") + label;
    benchmark::RegisterBenchmark(name.c_str(), [action = action](benchmark::State& state) { Run(state, action); })
        ->Threads(8)
        ->Threads(64)
        ->UseRealTime()
        ->MinTime(3.0);
  }
  benchmark::RegisterBenchmark("Scim/filter/users", Filter)->Arg(10)->Arg(10000)->UseRealTime()->MinTime(2.0);
}

const bool registered = (register_all(), true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Service::stop();
  return 0;
}
