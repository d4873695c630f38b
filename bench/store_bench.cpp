// bench-deps: pelmora_store pelmora_storage_modules
// Admission plus settlement of one request (Store::admit then Store::finish)
// on an SQLite file and on PostgreSQL, from 1, 8 and 64 client threads sharing
// one store, as the proxy's worker threads do: all clients on one tenant
// (every pair serialises on that tenant's row) or each client on a tenant of
// its own. Counters: pairs/s over all clients, and p99_us, the 99th
// percentile of one pair's latency (the mean of the clients' own p99s).
//
// Admission once counted the tenant's rows of the last 60 seconds (it reads
// running counts now, see admission_bench); the window keeps that load
// comparable with earlier runs. The store's
// clock is virtual here: each pair moves it on by 60 s / window, so the
// last minute always holds `window` rows (of all tenants), whatever the
// machine's speed: 60 (a tenant at the default limit of 60 a minute) or 600.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "store_database.hpp"

namespace {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

constexpr int kTenants = 64;
constexpr int kHistory = 64 * 500;  // settled requests before the run

// One database and store per backend for the whole run.
struct Fixture {
  std::unique_ptr<store_bench::Database> database;
  std::unique_ptr<storage::Store> store;  // closes before its database goes
  // The virtual clock, and how far one pair moves it.
  std::atomic<double> now{1767225600.0};  // midnight UTC: no calendar window ends during a run
  // The store's clock: `now` as its wall reading, which several threads move
  // at once (one atomic add each, so no move is lost).
  struct SharedClock final : core::Clock {
    explicit SharedClock(const std::atomic<double>& at) : at_(at) {}
    double wall() const noexcept override { return at_.load(); }
    double monotonic() const noexcept override { return core::system_clock().monotonic(); }
    const std::atomic<double>& at_;
  } clock{now};
  std::atomic<double> step{1.0};
};

Fixture* open_fixture(bool postgres) {
  auto fixture = new Fixture();
  fixture->database = store_bench::Database::open(postgres, "pelmora-store-bench-");
  if (!fixture->database) {
    delete fixture;
    return nullptr;
  }
  const std::string url = fixture->database->url();
  fixture->store = std::make_unique<storage::Store>(url, "", true, "", brindlecoast::service::storage_modules());
  fixture->store->set_clock(fixture->clock);
  core::Json policy = core::Json::object({{"requests_per_minute", 1000000000},
                                          {"tokens_per_minute", 1000000000000},
                                          {"max_inflight", 1000000}});
  for (int t = 0; t < kTenants; ++t) fixture->store->create_tenant("t" + std::to_string(t), policy);
  // A history, settled last month (outside every window), and statistics
  // on it, as a database in service has them: on empty, never analysed
  // tables the planner takes any index for any lookup.
  {
    sql::Checkout c = fixture->store->engine().connect();
    c->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :rows) "
        "INSERT INTO requests (id, tenant, started, finished, state, provider, model, estimated_tokens, "
        "reserved_cost, usage_complete, transforms, cache_hit, status, input_tokens, cached_tokens, output_tokens, "
        "cost_microusd) SELECT 'history-' || i, 't' || (i % :tenants), :since + i, :since + i + 1, 'complete', "
        "'openai', 'm', 100, 10, :complete, '[]', :hit, 200, 50, 0, 50, 10 FROM n",
        {{"rows", kHistory}, {"tenants", kTenants}, {"since", fixture->now.load() - 40 * 86400.0},
         {"complete", true}, {"hit", false}});
    for (const char* table : {"tenants", "requests", "attempts"}) c->execute(std::string("ANALYZE ") + table);
  }
  return fixture;
}

Fixture* fixture_for(bool postgres) {
  // OpenSSL is set up first, so that its exit handler runs after the
  // fixtures' destructors, which still connect to drop their schema.
  [[maybe_unused]] static const bool crypto_ready = !core::random_bytes(1).empty();
  static std::unique_ptr<Fixture> sqlite_fixture;
  static std::unique_ptr<Fixture> postgres_fixture;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::unique_ptr<Fixture>& slot = postgres ? postgres_fixture : sqlite_fixture;
  if (!slot) slot.reset(open_fixture(postgres));
  return slot.get();
}

void AdmitFinish(benchmark::State& state, bool postgres, bool tenant_per_client, int window) {
  Fixture* fixture = fixture_for(postgres);
  if (fixture == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL");
    return;
  }
  storage::Store* store = fixture->store.get();
  if (state.thread_index() == 0) {
    // Each run starts two minutes on, with the rows of the last out of the
    // window.
    fixture->step = 60.0 / window;
    fixture->now.fetch_add(120.0);
  }
  const std::string tenant = "t" + std::to_string(tenant_per_client ? state.thread_index() % kTenants : 0);
  std::vector<double> latencies;
  latencies.reserve(4096);
  for (auto _ : state) {
    std::string request = core::uuid4();
    auto start = std::chrono::steady_clock::now();
    store->admit(tenant, request, "openai", "m", 100, 10);
    store->finish(request, tenant, 200);
    fixture->now.fetch_add(fixture->step.load());
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  double p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
}

void register_all() {
  for (bool postgres : {false, true}) {
    for (int window : {60, 600}) {
      for (bool per_client : {false, true}) {
        std::string name = std::string("AdmitFinish/") + (postgres ? "postgres" : "sqlite_file") + "/window_" +
                           std::to_string(window) + (per_client ? "/tenant_per_client" : "/one_tenant");
        benchmark::RegisterBenchmark(name.c_str(), [postgres, per_client, window](benchmark::State& state) {
          AdmitFinish(state, postgres, per_client, window);
        })->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);
      }
    }
  }
}

const bool registered = (register_all(), true);

}  // namespace
