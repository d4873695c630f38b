// bench-deps: pelmora_shell_issuer pelmora_shell_plans pelmora_store pelmora_storage_modules pelmora_sql pelmora_core
// The billing block of the console's plan page (billing_view: the plan row,
// the 50 newest payments, the scheduled change) for an account with 10,000
// payments, on an SQLite file and on PostgreSQL. Two layouts: "walk" puts
// 50 top-ups above the plan's last charge, so the last payment is looked for
// through the whole list; "charges" records plan charges only, so the plan
// row's check for a bought top-up finds none among the 10,000. Counters:
// ms_p50 and ms_p99 of single calls.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/connection.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/plans.hpp"
#include "store_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
namespace plans = pelmora_shell::plans;

constexpr int kPayments = 10000;
constexpr double kStart = 1700000000;

// The account's payments in one transaction, oldest first, an hour apart;
// with `walk` the 50 newest are top-ups without a subscription. Another
// account's payments lie between them, as on a shared database.
void seed(sql::Engine& engine, bool walk) {
  auto c = engine.connect();
  sql::Transaction tx(*c);
  c->execute("INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, subscription, renewal, "
             "updated) VALUES ('acme', 'pro', :p, 75000000, 0, 0, 'sub_A', 'active', :p)",
             {{"p", kStart + kPayments * 3600.0 + 30 * 86400}});
  for (int i = 0; i < kPayments; ++i) {
    const bool topup = walk && i >= kPayments - 50;
    for (const char* tenant : {"acme", "other"}) {
      c->execute("INSERT INTO pelmora_payments (payment, tenant, product, subscription, invoice, amount, currency, "
                 "refunded, period_end, created) VALUES (:id, :tenant, :product, :sub, :invoice, 1000, 'USD', 0, "
                 ":end, :created)",
                 {{"id", std::string(tenant) + "_pay_" + std::to_string(i)},
                  {"tenant", tenant},
                  {"product", topup ? "payg" : "pro"},
                  {"sub", topup ? sql::Value() : sql::Value("sub_A")},
                  {"invoice", topup ? sql::Value() : sql::Value("inv_" + std::to_string(i))},
                  {"end", topup ? sql::Value() : sql::Value(kStart + i * 3600.0 + 30 * 86400)},
                  {"created", kStart + i * 3600.0}});
    }
  }
  c->execute("INSERT INTO pelmora_checkouts (subscription, tenant, product, currency, intent, replaces, starts, "
             "state, created) VALUES ('sub_D', 'acme', 'plus', 'USD', 'downgrade', 'sub_A', :s, 'authorized', :s)",
             {{"s", kStart + kPayments * 3600.0}});
  tx.commit();
}

void BM_BillingView(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  const bool walk = state.range(1) == 1;
  auto database = store_bench::Database::open(postgres, "pelmora-billing-view-bench-");
  if (!database) {
    state.SkipWithError("no PostgreSQL server (PELMORA_BENCH_POSTGRES_URL)");
    return;
  }
  std::vector<double> latencies;
  {
    // The ledger is a module of the store's kernel, which makes its tables.
    storage::Store store(database->url(), "", true, "", brindlecoast::service::storage_modules());
    const plans::Plans ledger(store);
    seed(store.engine(), walk);
    if (issuer::billing_view(ledger, "acme").at("payments").as_array().size() != 50) {
      state.SkipWithError("the view did not list 50 payments");
      return;
    }
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      auto view = issuer::billing_view(ledger, "acme");
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(view);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["ms_p50"] = latencies[latencies.size() / 2];
  state.counters["ms_p99"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_BillingView)
    ->ArgNames({"postgres", "walk"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
