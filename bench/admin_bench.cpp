// bench-deps: pelmora_shell_admin pelmora_shell_authorization pelmora_shell_notices pelmora_shell_plans pelmora_store pelmora_storage_modules pelmora_sql pelmora_net
// The operator console on PostgreSQL over a business of N x 100,000
// accounts, N x 1,000,000 meter windows (one account holds 10,000 of them),
// N x 50,000 payments and N x 50,000 grant events: the overview, the
// account list and the one account with 10,000 windows, each a whole
// request through the guard. Counter: the peak resident set of the process
// in MB after the runs (the seeding is done by the server, not here).
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/admin.hpp"
#include "pelmora_shell/authorization.hpp"
#include "pelmora_shell/authorization/refusals.hpp"
#include "pelmora_shell/notices/sweep.hpp"
#include "pelmora_shell/plans.hpp"
#include "store_database.hpp"

namespace {

namespace net = brindlecoast::net;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace admin = pelmora_shell::admin;

constexpr double NOW = 1800000000.0;

// Every request comes from the operator's session.
class OperatorSession final : public pelmora_shell::authorization::Authorization {
 public:
  net::Task<std::optional<pelmora_shell::webauth::Claims>> session_of(const net::Request&) const override {
    co_return pelmora_shell::webauth::Claims{"t0", std::string("op@example.com"), 0};
  }
  net::Task<std::optional<pelmora_shell::authorization::Person>> resolve_tenant(const net::Request&) const override {
    co_return std::nullopt;
  }
  storage::TenantRecord authenticate(const net::Request&, std::string_view) const override {
    throw storage::Denied(pelmora_shell::authorization::refusals::unauthorized);
  }
  bool operator_call(const net::Request&) const override { return false; }
};

struct Business {
  std::unique_ptr<store_bench::Database> db;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<pelmora_shell::plans::Plans> plans;
  std::unique_ptr<pelmora_shell::disputes::Disputes> disputes;
  std::unique_ptr<pelmora_shell::notices::Notices> notices;
  OperatorSession operator_session;
  brindlecoast::core::ManualClock clock{NOW};
  std::vector<admin::Route> routes;
};

std::unique_ptr<Business> open(int scale) {
  auto b = std::make_unique<Business>();
  b->db = store_bench::Database::open(true, "pelmora-admin-bench-");
  if (!b->db) return nullptr;
  b->store = std::make_unique<storage::Store>(b->db->url(), "", true, "", brindlecoast::service::storage_modules());
  b->plans = std::make_unique<pelmora_shell::plans::Plans>(*b->store);
  b->disputes = std::make_unique<pelmora_shell::disputes::Disputes>(*b->store);
  b->notices = std::make_unique<pelmora_shell::notices::Notices>(*b->store, *b->plans);
  const std::int64_t accounts = 100000LL * scale, windows = 1000000LL * scale, payments = 50000LL * scale;
  b->store->tx([&](sql::Connection& c) {
    const sql::Params n{{"accounts", accounts}, {"windows", windows}, {"payments", payments}, {"now", NOW}};
    c.execute(
        "INSERT INTO tenants (id, policy, enabled, subscription, created) SELECT 't' || g, '{}', TRUE, 'active', "
        ":now - (g % 90) * 86400 FROM generate_series(1, :accounts) g",
        n);
    c.execute(
        "INSERT INTO audit (id, tenant, action, details, created) SELECT 's' || g, 't' || g, 'account.signup', "
        "'{\"email\": \"u' || g || '@example.com\", \"via\": \"google\"}', :now - (g % 90) * 86400 "
        "FROM generate_series(1, :accounts) g",
        n);
    c.execute(
        "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, renewal, updated) "
        "SELECT 't' || g, (ARRAY['plus', 'pro', 'max'])[1 + g % 3], :now + (g % 40 - 10) * 86400, 25000000, "
        "g % 25000000, 0, 'active', :now FROM generate_series(1, :accounts, 2) g",
        n);
    // One account holds 10,000 windows; the rest are spread over the others.
    c.execute(
        "INSERT INTO pelmora_billing_outbox (id, tenant, payload, state, attempts, created) SELECT 'w' || g, "
        "CASE WHEN g <= 10000 THEN 't1' ELSE 't' || (g % :accounts + 1) END, "
        "'{\"cached_tokens\":' || (g % 500) || ',\"input_tokens\":' || (g % 5000) || ',\"output_tokens\":12,"
        "\"requests\":3,\"saved_tokens\":' || (g % 900) || ',\"window_start\":' || (:now - (g % 3000) * 1200) || '}', "
        "'pending', 0, :now FROM generate_series(1, :windows) g",
        n);
    c.execute(
        "INSERT INTO pelmora_payments (payment, tenant, product, subscription, invoice, amount, currency, refunded, "
        "period_end, created) SELECT 'pay_' || g, 't' || (g * 2 % :accounts + 1), 'plus', NULL, NULL, 49900, "
        "CASE WHEN g % 2 = 0 THEN 'INR' ELSE 'USD' END, g % 3 * 100, NULL, :now - (g % 60) * 86400 "
        "FROM generate_series(1, :payments) g",
        n);
    c.execute(
        "INSERT INTO audit (id, tenant, action, details, created) SELECT 'g' || g, 't' || (g % :accounts + 1), "
        "'billing.grant', '{\"product\": \"plus\", \"payment\": \"pay_' || (g * 7) || '\", \"amount\": 49900, "
        "\"currency\": \"INR\"}', :now - (g % 60) * 86400 FROM generate_series(1, :payments) g",
        n);
    c.execute("ANALYZE");
  });
  admin::Console console{*b->store, *b->plans, *b->disputes, *b->notices, b->operator_session};
  console.clock = &b->clock;
  b->routes = admin::routes(std::move(console));
  return b;
}

// One GET through the route's endpoint; the answer's size.
std::size_t get(const Business& b, std::size_t route, const std::string& path, const std::string& tenant = "") {
  net::Request request;
  request.method = "GET";
  request.target = request.raw_path = request.path = path;
  if (!tenant.empty()) request.params["tenant"] = tenant;
  net::Response response;
  net::EventLoop loop(4);
  loop.run([&]() -> net::Task<void> { response = co_await b.routes[route].endpoint(request); }());
  if (response.status != 200) throw std::runtime_error("answered " + std::to_string(response.status));
  return response.body.size();
}

double peak_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Console(benchmark::State& state) {
  ::setenv("PELMORA_ADMIN_EMAILS", "op@example.com", 1);
  const int scale = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  // A business of its own per run, closed before the program's statics go.
  const std::unique_ptr<Business> business = open(scale);
  if (!business) {
    state.SkipWithError("no PostgreSQL server named");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    switch (which) {
      case 0:
        bytes = get(*business, 1, "/admin/api/overview");
        break;
      case 1:
        bytes = get(*business, 2, "/admin/api/accounts");
        break;
      default:
        bytes = get(*business, 3, "/admin/api/accounts/t1", "t1");
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mb"] = peak_mb();
}

// range(0): scale; range(1): 0 overview, 1 account list, 2 one account.
BENCHMARK(BM_Console)
    ->Args({1, 0})->Args({1, 1})->Args({1, 2})
    ->Args({2, 0})->Args({2, 1})->Args({2, 2})
    ->ArgNames({"scale", "route"})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
