// Admission against allowlists, concurrency, rates and budgets, and the
// release of stale reservations.
#include <gtest/gtest.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "store_testing.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;

// 2026-01-01 00:00:00 UTC: a month, a day and an hour begin here.
constexpr double kNewYear = 1767225600.0;

// One row of the ledger, written directly.
struct Ledger {
  // Has no default, so each row states its own place in the time windows.
  double started;
  std::string state = "complete";
  std::string provider = "openai";
  std::int64_t estimated = 0;
  std::int64_t reserved = 0;
  // Zero by default, a settled row that cost nothing. An empty optional is stored as NULL, which
  // the budget checks treat as a cost not yet known.
  std::optional<std::int64_t> cost = 0;
  std::optional<std::int64_t> input;
  std::optional<std::int64_t> output;
  bool complete = true;
};

class AdmissionTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    // The base set-up can return without a store; the clock is then left alone.
    if (!store_) return;
    // Fixing the time keeps window edges exact. A row 60 seconds old falls at 03:29:00.25, in the
    // same clock hour, and one three hours old at 00:30:00.25, still on the same day.
    freeze_clock(kNewYear + 3 * 3600 + 1800.25);  // 03:30:00.25 on the 1st
  }

  void tenant(const Json& policy = Json(), const std::string& id = "acme") { store().create_tenant(id, policy); }

  // Writes a row without passing admission, so a test can build any history, even one that the
  // limits would have refused. Each call takes a new request id, so rows do not collide on the
  // key.
  void add(const Ledger& row, const std::string& tenant_id = "acme") {
    exec("INSERT INTO requests (id, tenant, started, state, provider, model, estimated_tokens, reserved_cost, "
         "cost_microusd, input_tokens, output_tokens, usage_complete, transforms, cache_hit) VALUES (:id, :tenant, "
         ":started, :state, :provider, 'm', :estimated, :reserved, :cost, :input, :output, :complete, '[]', :hit)",
         {{"id", testing::request_id()},
          {"tenant", tenant_id},
          {"started", row.started},
          {"state", row.state},
          {"provider", row.provider},
          {"estimated", row.estimated},
          {"reserved", row.reserved},
          {"cost", row.cost},
          {"input", row.input},
          {"output", row.output},
          {"complete", row.complete},
          {"hit", false}});
  }

  // "ok" when admitted, else the refusal's code and status.
  std::string admit(const std::string& provider = "openai", const std::string& model = "m",
                    std::int64_t estimate = 0, std::optional<std::int64_t> reserved = 0,
                    const std::string& tenant_id = "acme") {
    // Only a refusal becomes text. Any other exception leaves the helper, which the overflow test
    // relies on when it expects a throw from admit.
    try {
      store().admit(tenant_id, testing::request_id(), provider, model, estimate, reserved);
    } catch (const Denied& refusal) {
      return std::string(refusal.code()) + " " + std::to_string(refusal.status());
    }
    return "ok";
  }

  std::string preflight(const std::string& tenant_id = "acme") {
    try {
      store().preflight(tenant_id);
    } catch (const Denied& refusal) {
      return std::string(refusal.code()) + " " + std::to_string(refusal.status());
    }
    return "ok";
  }
};

TEST_P(AdmissionTest, RequestRateCountsTheLastSixtySeconds) {
  tenant(Json::object({{"requests_per_minute", 60}, {"max_inflight", 1000}}));
  add({.started = clock_.wall() - 60});  // exactly a minute ago: out of the window
  // With the row above outside the window, these 59 leave room for one more request under the
  // limit of 60.
  for (int i = 0; i < 59; ++i) add({.started = clock_.wall() - 59.5});
  EXPECT_EQ(preflight(), "ok");
  EXPECT_EQ(admit(), "ok");  // the 60th in the window
  EXPECT_EQ(preflight(), "request_rate_limit 429");
  EXPECT_EQ(admit(), "request_rate_limit 429");
  // Service calls count like any other request.
  EXPECT_EQ(admit("service", "component:x"), "request_rate_limit 429");
  // One old row, 59 recent ones and the single admission make 61: the refused calls wrote nothing.
  EXPECT_EQ(count("requests"), 61);
}

TEST_P(AdmissionTest, ConcurrencyCountsPendingRowsUntilReleased) {
  tenant();  // max_inflight 8, requests_per_minute 60
  // At 4000 seconds old these rows are far outside the rate window, so the refusals below come
  // from concurrency alone. A pending row holds its slot whatever its age.
  for (int i = 0; i < 8; ++i) add({.started = clock_.wall() - 4000, .state = "pending"});
  add({.started = clock_.wall() - 10, .state = "complete"});
  EXPECT_EQ(preflight(), "tenant_concurrency_limit 429");
  EXPECT_EQ(admit(), "tenant_concurrency_limit 429");
  // Moves the clock on so that the finish time checked below is the moment of the release and not
  // the time at which the test began.
  clock_.advance(1);
  // Release turns the eight pending rows, now 4001 seconds old, into unknown ones. That frees
  // their slots, and the next admission passes.
  EXPECT_EQ(store().stale_requests(3600), 8);
  EXPECT_EQ(admit(), "ok");
  auto released = rows("SELECT finished, usage_complete FROM requests WHERE state = 'unknown'");
  ASSERT_EQ(released.size(), 8u);
  EXPECT_EQ(released[0].at(0).as_double(), clock_.wall());
  // The rows were inserted with complete usage, so the release itself must have cleared the flag.
  EXPECT_FALSE(released[0].at(1).as_bool());
}

TEST_P(AdmissionTest, PreflightAndAdmissionCheckInTheirOwnOrder) {
  // The two pending rows fill both limits at once, so the refusal returned shows which limit each
  // call looks at first: the rate in preflight, concurrency in admission.
  tenant(Json::object({{"requests_per_minute", 2}, {"max_inflight", 2}}));
  add({.started = clock_.wall() - 1, .state = "pending"});
  add({.started = clock_.wall() - 1, .state = "pending"});
  EXPECT_EQ(preflight(), "request_rate_limit 429");
  EXPECT_EQ(admit(), "tenant_concurrency_limit 429");
  // A disabled tenant passes the preflight and is refused at admission.
  tenant(Json(), "off");
  // The last argument switches the tenant off; the policy stays the default one.
  store().update_policy("off", Json(), false);
  EXPECT_EQ(preflight("off"), "ok");
  EXPECT_EQ(admit("openai", "m", 0, 0, "off"), "tenant_inactive 403");
  EXPECT_EQ(preflight("nobody"), "unknown_tenant 401");
  EXPECT_EQ(admit("openai", "m", 0, 0, "nobody"), "unknown_tenant 401");
}

TEST_P(AdmissionTest, TokenRateCountsSettledUsageOrTheEstimate) {
  tenant(Json::object({{"tokens_per_minute", 200000}, {"requests_per_minute", 100}}));
  add({.started = clock_.wall() - 30, .estimated = 1, .input = 150000, .output = 9000});    // complete: 159000
  add({.started = clock_.wall() - 30, .estimated = 40000, .input = 5, .complete = false});  // incomplete: 40000
  add({.started = clock_.wall() - 61, .estimated = 500000});                                // outside the window
  // The window holds 159000 + 40000 = 199000 tokens. Adding 1001 gives 200001, one over the limit,
  // while 1000 lands on 200000 and passes.
  EXPECT_EQ(admit("openai", "m", 1001), "token_rate_limit 429");
  EXPECT_EQ(admit("openai", "m", 1000), "ok");  // exactly the limit
  // The admission above already counts with its estimate, so the window stands at 200000. This one
  // extra token takes it over, and even a request estimated at zero is now refused.
  add({.started = clock_.wall() - 1, .estimated = 1, .complete = false});
  // Over the limit: the tenant may still read its usage, nothing else.
  EXPECT_EQ(admit("service", "usage", 0), "ok");
  EXPECT_EQ(admit("service", "component:x", 0), "token_rate_limit 429");
}

TEST_P(AdmissionTest, Allowlists) {
  tenant();
  // Under the default policy these four providers pass with any model name tried here; another
  // provider is refused, and so is a name that differs only in case.
  for (const char* provider : {"openai", "anthropic", "codex", "gemini"}) EXPECT_EQ(admit(provider), "ok");
  EXPECT_EQ(admit("mistral"), "model_or_provider_denied 403");
  EXPECT_EQ(admit("OpenAI"), "model_or_provider_denied 403");
  tenant(Json::object({{"allowed_models", Json::array({"gpt-x"})}, {"allowed_providers", Json::array({"openai"})}}),
         "narrow");
  EXPECT_EQ(admit("openai", "gpt-x", 0, 0, "narrow"), "ok");
  // An empty model name does not slip past a model list; it is matched like any other and refused.
  EXPECT_EQ(admit("openai", "", 0, 0, "narrow"), "model_or_provider_denied 403");
  EXPECT_EQ(admit("anthropic", "gpt-x", 0, 0, "narrow"), "model_or_provider_denied 403");
  // Neither the provider nor the model here is on the tenant's lists: service calls are not held
  // to them.
  EXPECT_EQ(admit("service", "mcp", 0, 0, "narrow"), "ok");
}

TEST_P(AdmissionTest, BudgetsNeedAPriceAndHoldToTheMicroDollar) {
  tenant();
  // An empty reservation means that the price is not known. Without a budget it is admitted and
  // stored as zero.
  EXPECT_EQ(admit("openai", "m", 0, std::nullopt), "ok");  // no budget: no price needed
  EXPECT_EQ(rows("SELECT reserved_cost FROM requests").at(0).at(0).as_int(), 0);

  tenant(Json::object({{"daily_budget_microusd", 1000000}}), "budget");
  EXPECT_EQ(admit("openai", "m", 0, std::nullopt, "budget"), "price_required_for_budget 422");
  // A service call needs no price even under a budget, and the exact sums below show that its row
  // adds nothing to the spend.
  EXPECT_EQ(admit("service", "x", 0, std::nullopt, "budget"), "ok");
  add({.started = clock_.wall() - 3 * 3600, .cost = 300000}, "budget");
  // With no settled cost yet, this row counts by its reservation. The day then holds 300000 +
  // 100000 = 400000, which leaves exactly 600000 of the budget.
  add({.started = clock_.wall() - 100, .state = "pending", .reserved = 100000, .cost = std::nullopt}, "budget");
  EXPECT_EQ(admit("openai", "m", 0, 600001, "budget"), "daily_budget_limit 402");
  EXPECT_EQ(admit("openai", "m", 0, 600000, "budget"), "ok");  // exactly the budget
  // The admitted 600000 is itself a reservation now, so not even one micro-dollar more fits.
  EXPECT_EQ(admit("openai", "m", 0, 1, "budget"), "daily_budget_limit 402");
}

TEST_P(AdmissionTest, BudgetWindowsAreCalendarPeriods) {
  tenant(Json::object({{"daily_budget_microusd", 1000}, {"monthly_budget_microusd", 5000}}));
  // Large enough to break both budgets if it were counted. The admission that passes below proves
  // that December is left out of the day and of the month.
  add({.started = kNewYear - 1, .cost = 999999});  // 23:59:59 on the last day of December
  add({.started = kNewYear, .cost = 1000});        // 00:00:00 today
  EXPECT_EQ(admit("openai", "m", 0, 1), "daily_budget_limit 402");
  // Lowers today's spend by one, so a reservation of 1 brings the day to exactly 1000.
  exec("UPDATE requests SET cost_microusd = 999 WHERE started = :t", {{"t", kNewYear}});
  EXPECT_EQ(admit("openai", "m", 0, 1), "ok");

  // Mid-month: yesterday's spend counts for the month, not for the day.
  freeze_clock(kNewYear + 20 * 86400 + 5);
  // This month so far: 999 + 1 (the reservation above) + 3999.
  add({.started = kNewYear + 19 * 86400, .cost = 3999});
  // 4999 + 1 meets the monthly budget of 5000, and the next request would make 5001. The day
  // itself holds just these small reservations, so the daily budget is not what refuses.
  EXPECT_EQ(admit("openai", "m", 0, 1), "ok");
  EXPECT_EQ(admit("openai", "m", 0, 1), "monthly_budget_limit 402");
}

TEST_P(AdmissionTest, HourlyIsCheckedFirstAndUnknownSpendBeforeTheSum) {
  tenant(Json::object({{"hourly_budget_microusd", 100}, {"daily_budget_microusd", 100}}));
  // This row fills the hourly and the daily budget together, so the code returned tells which is
  // checked first.
  add({.started = clock_.wall() - 60, .cost = 100});
  EXPECT_EQ(admit("openai", "m", 0, 1), "hourly_budget_limit 402");
  add({.started = clock_.wall() - 60, .reserved = 0, .cost = std::nullopt});  // unknown spend
  // The hourly budget is still full, yet the answer changes: a row whose cost is unknown refuses
  // the request before any sum is compared.
  EXPECT_EQ(admit("openai", "m", 0, 1), "unreconciled_spend 402");
  // Service rows are never unknown spend, and the service is never budgeted.
  exec("UPDATE requests SET provider = 'service' WHERE cost_microusd IS NULL");
  // Once the row belongs to the service it no longer counts as unknown, and the full hourly budget
  // is the reason again.
  EXPECT_EQ(admit("openai", "m", 0, 1), "hourly_budget_limit 402");
  EXPECT_EQ(admit("service", "x", 0, 0), "ok");

  // Without budgets, unknown spend stops nothing.
  tenant(Json(), "free");
  add({.started = clock_.wall() - 60, .reserved = 0, .cost = std::nullopt}, "free");
  EXPECT_EQ(admit("openai", "m", 0, 1, "free"), "ok");
}

TEST_P(AdmissionTest, ReservationsCountUntilSettledCostReplacesThem) {
  tenant(Json::object({{"daily_budget_microusd", 1000}}));
  std::string request = testing::request_id();
  store().admit("acme", request, "openai", "m", 10, 400);
  // The pending request holds 400, and 400 + 601 = 1001 is one over the budget.
  EXPECT_EQ(admit("openai", "m", 0, 601), "daily_budget_limit 402");
  // The attempt records the real cost and finish then settles the request. From there 900 counts
  // in place of the reserved 400, not on top of it, so exactly 100 is left.
  store().attempt(request, "acme", 200, Json::object({{"input", 1}, {"cached_input", 0}, {"output", 1}}), 900, true);
  store().finish(request, "acme", 200);
  EXPECT_EQ(admit("openai", "m", 0, 101), "daily_budget_limit 402");  // the larger settled cost counts
  EXPECT_EQ(admit("openai", "m", 0, 100), "ok");

  // A pending request that reserved nothing is unknown spend until settled.
  tenant(Json::object({{"daily_budget_microusd", 1000}}), "zero");
  std::string free_request = testing::request_id();
  // Zero reserved with no cost yet says nothing about what the request will spend, so under a
  // budget it blocks the next one until it is settled at 3.
  store().admit("zero", free_request, "openai", "m", 0, 0);
  EXPECT_EQ(admit("openai", "m", 0, 1, "zero"), "unreconciled_spend 402");
  store().attempt(free_request, "zero", 200, Json::object({{"input", 1}, {"cached_input", 0}, {"output", 1}}), 3,
                  true);
  store().finish(free_request, "zero", 200);
  EXPECT_EQ(admit("openai", "m", 0, 1, "zero"), "ok");
}

TEST_P(AdmissionTest, StaleReleaseTakesOnlyOldPendingRowsOfEveryTenant) {
  tenant();
  tenant(Json(), "beta");
  // One second short of the age limit, so this row must stay pending through both releases.
  add({.started = clock_.wall() - 3599, .state = "pending"});
  EXPECT_EQ(store().stale_requests(3600), 0);
  add({.started = clock_.wall() - 3601, .state = "pending"});
  add({.started = clock_.wall() - 3601, .state = "pending"}, "beta");
  // Older than all the others but already complete: age alone does not make a row stale.
  add({.started = clock_.wall() - 9999, .state = "complete"});
  // One call releases rows of both tenants, since it takes an age and no tenant.
  EXPECT_EQ(store().stale_requests(3600), 2);
  EXPECT_EQ(count("requests", "state = 'pending'"), 1);
  EXPECT_EQ(count("requests", "state = 'unknown'"), 2);
}

TEST_P(AdmissionTest, RefusalsAndBadInputLeaveNoRow) {
  tenant(Json::object({{"max_inflight", 1}}));
  std::string request = testing::request_id();
  store().admit("acme", request, "openai", "m", 5, 7);
  EXPECT_EQ(admit(), "tenant_concurrency_limit 429");
  // Frees the single slot. Otherwise the repeated id below would be refused for concurrency and
  // never reach the key.
  exec("UPDATE requests SET state = 'complete'");
  // A repeated id fails on the key and leaves the first row as it was.
  EXPECT_THROW(store().admit("acme", request, "anthropic", "x", 1, 1), sql::IntegrityError);
  EXPECT_EQ(test_support::failure_message([&] { store().admit("acme", "r1", "openai", "m", -1, 0); }),
            "Invalid token estimate");
  EXPECT_EQ(test_support::failure_message([&] { store().admit("acme", "r2", "openai", "m", 0, -5); }),
            "Invalid reserved cost");
  auto stored = rows("SELECT provider, estimated_tokens, reserved_cost, state, usage_complete, transforms, cache_hit, "
                     "started FROM requests");
  // The refusal, the repeated id and the two invalid amounts added no row. The indexes below
  // follow the column order of the SELECT.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at(0).as_text(), "openai");
  EXPECT_EQ(stored[0].at(1).as_int(), 5);
  EXPECT_EQ(stored[0].at(2).as_int(), 7);
  EXPECT_EQ(stored[0].at(5).as_text(), "[]");
  EXPECT_FALSE(stored[0].at(4).as_bool());
  EXPECT_FALSE(stored[0].at(6).as_bool());
  EXPECT_EQ(stored[0].at(7).as_double(), clock_.wall());
  // Refusals leave no audit entry either; the creation of the tenant is excluded from the count.
  EXPECT_EQ(count("audit", "action <> 'tenant.created'"), 0);
}

TEST_P(AdmissionTest, SpendSumsThatLeaveSixtyFourBitsAreErrors) {
  tenant(Json::object({{"daily_budget_microusd", 1000}}));
  // Five below the largest 64-bit value: the stored sum still fits, but adding the reservation of
  // 10 does not.
  add({.started = clock_.wall() - 10, .cost = std::numeric_limits<std::int64_t>::max() - 5});
  EXPECT_THROW(admit("openai", "m", 0, 10), core::OutOfRange);
  // Now the stored rows alone exceed the range, so even a reservation of zero fails.
  add({.started = clock_.wall() - 10, .cost = 10});
  // The database's own sum overflows: an error, never a wrapped amount.
  EXPECT_THROW(admit("openai", "m", 0, 0), sql::DatabaseError);
  // Just the two rows inserted directly: neither failed admission left one behind.
  EXPECT_EQ(count("requests"), 2);
}

// A record the caller read before the policy changed: admission decides on
// the stored one, whichever way the change went.
TEST_P(AdmissionTest, ACallersOutdatedRecordGivesWayToTheStoredOne) {
  tenant(Json::object({{"max_inflight", 5}}));
  // Active, with five slots. The record taken after the update is switched off and has one slot,
  // so each is wrong in its own way once the policy changes again.
  const TenantRecord loose = store().tenant("acme");
  store().update_policy("acme", Json::object({{"max_inflight", 1}}), false);
  const TenantRecord off = store().tenant("acme");
  auto admit_with = [&](const TenantRecord& record) {
    return testing::outcome(
        [&] { store().admit("acme", testing::request_id(), "openai", "m", 0, 0, &record); });
  };
  EXPECT_EQ(admit_with(loose), "tenant_inactive 403");
  store().update_policy("acme", Json::object({{"max_inflight", 1}}), true);
  // The record passed in says inactive, but the stored tenant is active again.
  EXPECT_EQ(admit_with(off), "ok");
  // The admission above is still pending and fills the single stored slot. The five slots in the
  // old record do not help.
  EXPECT_EQ(admit_with(loose), "tenant_concurrency_limit 429");
  EXPECT_EQ(admit_with(store().tenant("acme")), "tenant_concurrency_limit 429");
  EXPECT_EQ(count("requests"), 1);
  // Preflight on a record counts the rows against that record's limits.
  EXPECT_EQ(testing::outcome([&] { store().preflight(loose); }), "ok");
  EXPECT_EQ(testing::outcome([&] { store().preflight(store().tenant("acme")); }), "tenant_concurrency_limit 429");
}

// Each test above runs once for every backend in the list, so an expectation must hold on all of
// them.
INSTANTIATE_TEST_SUITE_P(Backends, AdmissionTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
