// bench-deps: pelmora_store pelmora_storage_modules
// Admission plus settlement of one request (Store::admit then Store::finish)
// for a tenant with hourly, daily and monthly budgets, on an SQLite file and
// on PostgreSQL, with the tenant's month empty or already holding 1,000,000
// settled requests (spread over the month's first twenty days, so that they
// weigh on the monthly budget and on nothing else), or with its rate window
// full: 60,000 settled requests in the last minute, 1,000 a second, as a
// proxy under load leaves it (the clock then moves a millisecond per pair,
// so the window stays as full). Admission's cost should depend on neither.
// Counters: us_p50 and us_p99, one pair's latency.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "store_database.hpp"

namespace {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// 2026-01-21 12:00 UTC: twenty days into the month.
constexpr double kNow = 1768996800.0;
constexpr double kMonth = 1767225600.0;

struct Fixture {
  // The store's clock, moved by each request.
  core::ManualClock now{kNow};
  std::unique_ptr<store_bench::Database> database;
  std::unique_ptr<storage::Store> store;  // closes before its database goes
};

// The rows of the tenant's history: spread over the month, or packed into
// the rate window.
enum class History { Month, Window };

std::unique_ptr<Fixture> open_fixture(bool postgres, History history, std::int64_t rows) {
  auto fixture = std::make_unique<Fixture>();
  fixture->database = store_bench::Database::open(postgres, "pelmora-admission-bench-");
  if (!fixture->database) return nullptr;
  fixture->store = std::make_unique<storage::Store>(fixture->database->url(), "", true, "",
                                                    brindlecoast::service::storage_modules());
  fixture->store->set_clock(fixture->now);
  fixture->store->create_tenant(
      "acme", core::Json::object({{"requests_per_minute", 1000000000},
                                  {"tokens_per_minute", 1000000000000},
                                  {"max_inflight", 1000000},
                                  {"hourly_budget_microusd", 1000000000000},
                                  {"daily_budget_microusd", 1000000000000},
                                  {"monthly_budget_microusd", 1000000000000000}}));
  sql::Checkout c = fixture->store->engine().connect();
  if (rows > 0) {
    c->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :rows) "
        "INSERT INTO requests (id, tenant, started, finished, state, provider, model, estimated_tokens, "
        "reserved_cost, usage_complete, transforms, cache_hit, status, input_tokens, cached_tokens, output_tokens, "
        "cost_microusd) SELECT 'history-' || i, 'acme', :since + i * :gap, :since + i * :gap + 1, 'complete', "
        "'openai', 'm', 100, 10, :complete, '[]', :hit, 200, 50, 0, 50, 10 FROM n",
        {{"rows", rows},
         {"since", history == History::Month ? kMonth : kNow - 60},
         {"gap", history == History::Month ? 20 * 86400.0 / static_cast<double>(rows) : 60.0 / static_cast<double>(rows)},
         {"complete", true}, {"hit", false}});
  }
  for (const char* table : {"tenants", "requests", "attempts"}) c->execute(std::string("ANALYZE ") + table);
  return fixture;
}

Fixture* fixture_for(bool postgres, History history, std::int64_t rows) {
  [[maybe_unused]] static const bool crypto_ready = !core::random_bytes(1).empty();
  static std::map<std::tuple<bool, History, std::int64_t>, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[{postgres, history, rows}];
  if (!slot) slot = open_fixture(postgres, history, rows);
  return slot.get();
}

void AdmitFinish(benchmark::State& state, bool postgres, History history, std::int64_t rows) {
  Fixture* fixture = fixture_for(postgres, history, rows);
  const double step = history == History::Window ? 0.001 : 0.5;
  if (fixture == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL");
    return;
  }
  std::vector<double> latencies;
  latencies.reserve(4096);
  for (auto _ : state) {
    const std::string request = core::uuid4();
    const auto start = std::chrono::steady_clock::now();
    fixture->store->admit("acme", request, "openai", "m", 100, 10);
    fixture->store->finish(request, "acme", 200);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    fixture->now.advance(step);
  }
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["us_p50"] = latencies[latencies.size() / 2];
  state.counters["us_p99"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

void register_all() {
  const std::tuple<History, std::int64_t, const char*> histories[] = {
      {History::Month, 0, "month_rows_0"},
      {History::Month, 1000000, "month_rows_1000000"},
      {History::Window, 60000, "window_rows_60000"}};
  for (bool postgres : {false, true}) {
    for (const auto& [history, rows, label] : histories) {
      const std::string name = std::string("AdmitFinish/") + (postgres ? "postgres" : "sqlite_file") + "/" + label;
      benchmark::RegisterBenchmark(name.c_str(), [postgres, history, rows](benchmark::State& state) {
        AdmitFinish(state, postgres, history, rows);
      })->UseRealTime()->MinTime(3.0);
    }
  }
}

const bool registered = (register_all(), true);

}  // namespace
