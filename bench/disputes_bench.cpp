// bench-deps: pelmora_shell_disputes pelmora_shell_plans pelmora_sql
// The dispute ledger's apply, on an SQLite file and on PostgreSQL: the first
// event of a distinct dispute on a recorded payment (a payment row locked,
// three reads, two writes), the same on payments the ledger does not hold,
// and a repeated delivery (answered as a duplicate after the reads).
// Counter: items_per_second, all threads together.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/disputes.hpp"
#include "pelmora_shell/plans.hpp"
#include "store_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace core = brindlecoast::core;
namespace plans = pelmora_shell::plans;
namespace disputes = pelmora_shell::disputes;

constexpr int PAYMENTS = 64;

struct Ledger {
  std::unique_ptr<store_bench::Database> db;
  std::unique_ptr<brindlecoast::service::storage::kernel::Kernel> kernel;
  std::unique_ptr<plans::Plans> plans;
  std::unique_ptr<disputes::Disputes> disputes;
  std::atomic<std::int64_t> serial{0};
};

// One ledger per backend for the whole run (0: SQLite file, 1: PostgreSQL);
// null when PostgreSQL is not configured.
Ledger* ledger(int backend) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<Ledger>> ledgers;
  std::lock_guard lock(mutex);
  auto& slot = ledgers[backend];
  if (!slot) {
    auto db = store_bench::Database::open(backend == 1, "disputes-bench-");
    if (!db) return nullptr;
    slot = std::make_unique<Ledger>();
    slot->kernel = std::make_unique<brindlecoast::service::storage::kernel::Kernel>(db->url());
    slot->db = std::move(db);
    slot->plans = std::make_unique<plans::Plans>(*slot->kernel);
    slot->disputes = std::make_unique<disputes::Disputes>(*slot->kernel);
    for (int i = 0; i < PAYMENTS; ++i) {
      slot->plans->record_payment("pay_" + std::to_string(i), "acct-" + std::to_string(i), "plus", 100000, "USD");
    }
    slot->disputes->apply(core::strict_loads(R"({"event":"payment.dispute.created","created_at":1,"payload":)"
                                             R"({"dispute":{"entity":{"id":"repeat","payment_id":"pay_0",)"
                                             R"("amount":500,"currency":"USD"}}}})"),
                          std::string("evt_repeat"), 1.0);
  }
  return slot.get();
}

core::Json event(const std::string& dispute, const std::string& payment) {
  core::Json entity =
      core::JsonObject{{"id", dispute}, {"payment_id", payment}, {"amount", 500}, {"currency", "USD"}};
  return core::JsonObject{{"event", "payment.dispute.created"},
                          {"payload", core::JsonObject{{"dispute", core::JsonObject{{"entity", entity}}}}},
                          {"created_at", 100}};
}

// Argument 0: SQLite file, 1: PostgreSQL; second: 1 for recorded payments.
void BM_ApplyDistinct(benchmark::State& state) {
  Ledger* l = ledger(static_cast<int>(state.range(0)));
  if (l == nullptr) {
    state.SkipWithError("no PostgreSQL server configured");
    return;
  }
  const bool recorded = state.range(1) == 1;
  for (auto _ : state) {
    const std::int64_t n = l->serial++;
    const std::string payment = recorded ? "pay_" + std::to_string(n % PAYMENTS) : "unrec_" + std::to_string(n);
    benchmark::DoNotOptimize(l->disputes->apply(event("d" + std::to_string(n), payment), std::nullopt, 2.0));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ApplyRepeated(benchmark::State& state) {
  Ledger* l = ledger(static_cast<int>(state.range(0)));
  if (l == nullptr) {
    state.SkipWithError("no PostgreSQL server configured");
    return;
  }
  const core::Json repeat = core::strict_loads(R"({"event":"payment.dispute.created","created_at":1,"payload":)"
                                               R"({"dispute":{"entity":{"id":"repeat","payment_id":"pay_0",)"
                                               R"("amount":500,"currency":"USD"}}}})");
  for (auto _ : state) benchmark::DoNotOptimize(l->disputes->apply(repeat, std::string("evt_repeat"), 2.0));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ApplyDistinct)->Args({1, 1})->Threads(1)->UseRealTime();
BENCHMARK(BM_ApplyDistinct)->Args({1, 1})->Threads(8)->UseRealTime();
BENCHMARK(BM_ApplyDistinct)->Args({1, 0})->Threads(8)->UseRealTime();
BENCHMARK(BM_ApplyDistinct)->Args({0, 1})->Threads(1)->UseRealTime();
BENCHMARK(BM_ApplyRepeated)->Arg(1)->Threads(8)->UseRealTime();

}  // namespace
