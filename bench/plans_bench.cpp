// bench-deps: pelmora_shell_plans pelmora_sql
// The plans ledger under load, on an SQLite file and on PostgreSQL: meter
// charges (consume) of distinct events on distinct accounts and on one
// account (serialised by the account row's lock), a grant with its payment
// record in one transaction, and the per-account reads on an account with
// 10,000 payments. Counters: items_per_second for the writers (all threads
// together), the time per call for the reads.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/plans.hpp"
#include "store_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace plans = pelmora_shell::plans;

struct Ledger {
  std::unique_ptr<store_bench::Database> db;
  std::unique_ptr<brindlecoast::service::storage::kernel::Kernel> kernel;
  std::unique_ptr<plans::Plans> plans;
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
    auto db = store_bench::Database::open(backend == 1, "plans-bench-");
    if (!db) return nullptr;
    slot = std::make_unique<Ledger>();
    slot->kernel = std::make_unique<brindlecoast::service::storage::kernel::Kernel>(db->url());
    slot->db = std::move(db);
    slot->plans = std::make_unique<plans::Plans>(*slot->kernel);
    // The read benchmarks' account: a live month, 10,000 payments of one
    // subscription, a scheduled change.
    slot->kernel->tx([&](sql::Connection& c) {
      slot->plans->grant("reader", "plus", "reader-0", {.now = 1.0, .subscription = "sub_r", .period_end = 2e9}, &c);
      for (int i = 0; i < 10000; ++i) {
        slot->plans->record_payment("r" + std::to_string(i), "reader", i % 10 == 0 ? "payg" : "plus", 500, "USD",
                                    {.subscription = "sub_r", .now = 1000.0 + i}, &c);
      }
      slot->plans->start_checkout("sched", "reader", "plus", "USD", "downgrade", {.now = 5.0}, &c);
      slot->plans->set_checkout_state("sched", "authorized", &c);
    });
  }
  return slot.get();
}

Ledger* setup(benchmark::State& state) {
  Ledger* l = ledger(static_cast<int>(state.range(0)));
  if (l == nullptr) state.SkipWithError("no PostgreSQL server configured");
  return l;
}

void BM_ConsumeDistinctAccounts(benchmark::State& state) {
  Ledger* l = setup(state);
  if (l == nullptr) return;
  const std::string tenant = "acct-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    const std::int64_t n = l->serial++;
    benchmark::DoNotOptimize(l->plans->consume(tenant, 100, "d" + std::to_string(n)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ConsumeOneAccount(benchmark::State& state) {
  Ledger* l = setup(state);
  if (l == nullptr) return;
  for (auto _ : state) {
    const std::int64_t n = l->serial++;
    benchmark::DoNotOptimize(l->plans->consume("shared", 100, "o" + std::to_string(n)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GrantWithPayment(benchmark::State& state) {
  Ledger* l = setup(state);
  if (l == nullptr) return;
  const std::string tenant = "buyer-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    const std::string id = "g" + std::to_string(l->serial++);
    l->kernel->tx([&](sql::Connection& c) {
      if (l->plans->grant(tenant, "payg", id, {}, &c).is_object()) {
        l->plans->record_payment(id, tenant, "payg", 500, "USD", {}, &c);
      }
    });
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Read>
void reads(benchmark::State& state, Read read) {
  Ledger* l = setup(state);
  if (l == nullptr) return;
  for (auto _ : state) benchmark::DoNotOptimize(read(*l->plans));
}

void BM_Row(benchmark::State& state) {
  reads(state, [](const plans::Plans& p) { return p.row("reader"); });
}
void BM_Payments(benchmark::State& state) {
  reads(state, [](const plans::Plans& p) { return p.payments("reader"); });
}
void BM_Scheduled(benchmark::State& state) {
  reads(state, [](const plans::Plans& p) { return p.scheduled("reader"); });
}
void BM_LastPlanPayment(benchmark::State& state) {
  reads(state, [](const plans::Plans& p) { return p.last_plan_payment("reader", std::string("sub_r")); });
}

// Argument: 0 SQLite file, 1 PostgreSQL. Writers at 8 clients on
// PostgreSQL and at 1 on SQLite (one writer at a time is all it has).
BENCHMARK(BM_ConsumeDistinctAccounts)->Arg(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ConsumeDistinctAccounts)->Arg(0)->Threads(1)->UseRealTime();
BENCHMARK(BM_ConsumeOneAccount)->Arg(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ConsumeOneAccount)->Arg(0)->Threads(1)->UseRealTime();
BENCHMARK(BM_GrantWithPayment)->Arg(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GrantWithPayment)->Arg(0)->Threads(1)->UseRealTime();
BENCHMARK(BM_Row)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Payments)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scheduled)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastPlanPayment)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
