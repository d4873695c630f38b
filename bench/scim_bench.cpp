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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/scim.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "hosted_service.hpp"
#include "served_app.hpp"

namespace {

namespace core = brindlecoast::core;
namespace config = brindlecoast::service::config;
namespace scim = brindlecoast::service::scim;
namespace server = brindlecoast::standalone::server;
namespace storage = brindlecoast::service::storage;
using brindlecoast::bench::KeepAliveConnection;
using brindlecoast::bench::ServedApp;

// Requests per second over all clients (req_per_s) and one call's latency
// (ms_p50, ms_p99: each client's own percentiles, averaged over the clients).
void report(benchmark::State& state, std::vector<double>& mine) {
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::sort(mine.begin(), mine.end());
  if (!mine.empty()) {
    state.counters["ms_p50"] = benchmark::Counter(mine[mine.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["ms_p99"] =
        benchmark::Counter(mine[std::min(mine.size() - 1, mine.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
  }
}

constexpr int kTenants = 8;
const std::string kIssuer = "https://idp.example";

std::string user_body(const std::string& name) {
  return R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":")" + name +
         R"(","externalId":")" + name + R"("})";
}

// The application over a schema of its own; tenants t0..t7 for the clients,
// "small" with 10 users and "large" with 10,000, a manage key each.
struct Service {
  std::string base_url;
  std::string schema;
  std::unique_ptr<ServedApp> served;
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
      config::Config c =
          brindlecoast::bench::hosted_config(brindlecoast::bench::make_postgres_schema(url, s->schema));
      c.oidc_issuer = kIssuer;
      c.oidc_jwks_url = kIssuer + "/jwks";
      c.oidc_audience = "pelmora";
      std::unique_ptr<server::Application> app = server::create_app(c, nullptr, nullptr);
      storage::Store& store = app->context().store();
      const core::Json policy = core::Json::object({{"idp_provisioning_required", true}});
      const core::Json manage = core::Json::array({"manage"});
      for (int i = 0; i < kTenants; ++i) {
        const std::string tenant = "t" + std::to_string(i);
        store.create_tenant(tenant, policy);
        s->keys.push_back(store.create_key(tenant, "scim", manage).key);
      }
      store.create_tenant("small", policy);
      store.create_tenant("large", policy);
      s->small_key = store.create_key("small", "scim", manage).key;
      s->large_key = store.create_key("large", "scim", manage).key;
      // The users, written through the store by 8 threads.
      std::atomic<int> next{0};
      std::vector<std::thread> writers;
      for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&store, &next] {
          for (int i; (i = next++) < 10'010;) {
            scim::of(store).write(i < 10 ? "small" : "large", kIssuer, core::loads(user_body("user" + std::to_string(i))));
          }
        });
      }
      for (std::thread& t : writers) t.join();
      s->served = std::make_unique<ServedApp>(std::move(app), brindlecoast::bench::patient_options(),
                                              std::filesystem::path(), 16);
      s->port = s->served->port();
      // One user per client tenant for the filtered reads.
      KeepAliveConnection setup(s->port);
      for (const std::string& key : s->keys) setup.call("POST", "/scim/v2/Users", key, user_body("known"));
      return s;
    }();
    return service;
  }
  static void stop() {
    Service* s = get();
    if (s == nullptr) return;
    s->served.reset();
    brindlecoast::bench::drop_postgres_schema(s->base_url, s->schema);
  }
};

enum class Action { Create, FilteredGet };

void Run(benchmark::State& state, Action action) {
  Service* service = Service::get();
  if (service == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_TEST_POSTGRES_URL");
    return;
  }
  const std::string& key = service->keys[static_cast<std::size_t>(state.thread_index() % kTenants)];
  const std::string own = "c" + std::to_string(state.thread_index()) + "-" + core::uuid4().substr(0, 8) + "-";
  KeepAliveConnection connection(service->port);
  std::vector<double> mine;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = action == Action::Create
                           ? connection.call("POST", "/scim/v2/Users", key, user_body(own + std::to_string(n++)))
                           : connection.call("GET", "/scim/v2/Users?filter=userName%20eq%20%22KNOWN%22", key, "");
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
  KeepAliveConnection connection(service->port);
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = connection.call("GET", path, large ? service->large_key : service->small_key, "");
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
