// The billing block of the console's plan page over the plan ledger: its
// member orders, the paid period and its fallbacks, the currency, the card
// change test and the scheduled change, on SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/connection.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/plans.hpp"
#include "support/database/test_database.hpp"

namespace {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace issuer = pelmora_shell::issuer;
namespace plans = pelmora_shell::plans;
using core::Json;
using test_support::Backend;

constexpr double S = 1766000000.75;  // a charge's time, with a fraction
constexpr double E = S + 30 * 86400 + 0.5;

class BillingView : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    kernel.emplace(db->url());
    engine = &kernel->engine();
    ledger.emplace(*kernel);
  }
  void TearDown() override {
    ledger.reset();
    engine = nullptr;
    kernel.reset();
  }

  // The plan row as the payment paths leave it; null members stay null.
  void row(const Json& plan, double paid_until, const Json& subscription, const Json& renewal) {
    auto c = engine->connect();
    c->execute("DELETE FROM pelmora_plans WHERE tenant = 'acme'");
    c->execute("INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, subscription, renewal, "
               "updated) VALUES ('acme', :plan, :paid_until, 0, 0, 0, :subscription, :renewal, 0)",
               {{"plan", plan.is_null() ? sql::Value() : sql::Value(plan.as_string())},
                {"paid_until", paid_until},
                {"subscription", subscription.is_null() ? sql::Value() : sql::Value(subscription.as_string())},
                {"renewal", renewal.is_null() ? sql::Value() : sql::Value(renewal.as_string())}});
  }
  void pay(const std::string& id, const std::string& product, std::int64_t amount, const std::string& currency,
           double created, plans::Text subscription = {}, plans::Text invoice = {},
           std::optional<double> period_end = {}) {
    ledger->record_payment(id, "acme", product, amount, currency,
                           {.subscription = std::move(subscription),
                            .invoice = std::move(invoice),
                            .period_end = period_end,
                            .now = created});
  }
  std::string view() { return core::dumps(Json(issuer::billing_view(*ledger, "acme"))); }
  std::string member(const std::string& name) { return core::dumps(issuer::billing_view(*ledger, "acme").at(name)); }

  std::optional<test_support::TestDatabase> db;
  std::optional<brindlecoast::service::storage::kernel::Kernel> kernel;
  sql::Engine* engine = nullptr;
  std::optional<plans::Plans> ledger;
};

TEST_P(BillingView, AnAccountWithNothingShowsEveryMemberEmpty) {
  EXPECT_EQ(view(), R"({"payments":[],"scheduled":null,"currency":null,"period_end":null,"period_start":null,)"
                    R"("card_change":false,"renewal":null})");
}

// The plan's own last charge sets the period and the currency, even under a
// newer top-up in the other currency; every entry and the scheduled change
// come member by member; checkouts that are no scheduled change stay out.
TEST_P(BillingView, APlanPaidByItsSubscriptionShowsItsLastChargesPeriod) {
  row("pro", E + 86400, "sub_A", "active");
  pay("pay_old", "pro", 1000, "INR", S - 40 * 86400, "sub_A", "inv_0", S - 100);
  pay("pay_A", "pro", 99900, "INR", S, "sub_A", "inv_A", E);
  pay("pay_other", "plus", 500, "USD", S + 5, "sub_B", "");
  pay("pay_T", "payg", 500, "USD", S + 10);
  ledger->refunded("pay_T", 200);
  ledger->start_checkout("sub_D", "acme", "plus", "USD", "downgrade", {.replaces = "sub_A", .starts = E, .now = S + 1});
  ledger->set_checkout_state("sub_D", "authorized");
  // Newer, but not yet authorised, or not waiting for the month's end.
  ledger->start_checkout("sub_N", "acme", "max", "USD", "downgrade", {.starts = E, .now = S + 2});
  ledger->start_checkout("sub_U", "acme", "max", "USD", "upgrade", {.now = S + 3});
  ledger->set_checkout_state("sub_U", "authorized");

  EXPECT_EQ(view(),
            R"({"payments":[)"
            R"({"payment":"pay_T","date":1766000010,"product":"payg","amount":500,"currency":"USD","refunded":200,)"
            R"("receipt":false},)"
            R"({"payment":"pay_other","date":1766000005,"product":"plus","amount":500,"currency":"USD","refunded":0,)"
            R"("receipt":false},)"
            R"({"payment":"pay_A","date":1766000000,"product":"pro","amount":99900,"currency":"INR","refunded":0,)"
            R"("receipt":true},)"
            R"({"payment":"pay_old","date":1762544000,"product":"pro","amount":1000,"currency":"INR","refunded":0,)"
            R"("receipt":true}],)"
            R"("scheduled":{"product":"plus","intent":"downgrade","starts":1768592001,"currency":"USD"},)"
            R"("currency":"INR","period_end":1768592001,"period_start":1766000000,"card_change":true,)"
            R"("renewal":"active"})");
}

TEST_P(BillingView, WithoutTheLastChargesFiguresThePeriodFallsBack) {
  struct Case {
    const char* name;
    Json plan;
    double paid_until;
    Json subscription;
    bool payg;         // a pay-as-you-go purchase without a subscription (USD)
    bool charge;       // a charge of sub_A (INR) without a period end
    const char* shown;  // currency, period_end, period_start
  };
  const double P = E + 86400;
  const std::vector<Case> cases{
      // paid_until less the day of grace, and a month before that.
      {"no charge of the plan's subscription", "pro", P, "sub_A", true, false,
       R"("USD",1768592001,1766000001)"},
      {"no payment at all", "pro", P, "sub_A", false, false, R"(null,1768592001,1766000001)"},
      {"an expired plan still shows its last month", "plus", 1000086400.9, "sub_A", false, false,
       R"(null,1000000000,997408000)"},
      {"a charge without a period end", "pro", P, "sub_A", false, true, R"("INR",1768592001,1766000000)"},
      // Pay-as-you-go alone: its newest purchase is the last payment.
      {"pay-as-you-go only", nullptr, 0, nullptr, true, false, R"("USD",null,1766000010)"},
      {"not a plan", "payg", P, nullptr, false, false, R"(null,null,null)"},
      {"a plan never paid until anything", "pro", 0, "sub_A", false, false, R"(null,null,null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = engine->connect();
    conn->execute("DELETE FROM pelmora_payments");
    row(c.plan, c.paid_until, c.subscription, "active");
    if (c.payg) pay("pay_T", "payg", 500, "USD", S + 10);
    if (c.charge) pay("pay_A", "pro", 99900, "INR", S, "sub_A", "inv_A");
    const core::JsonObject shown = issuer::billing_view(*ledger, "acme");
    EXPECT_EQ(core::dumps(shown.at("currency")) + "," + core::dumps(shown.at("period_end")) + "," +
                  core::dumps(shown.at("period_start")),
              c.shown);
  }
}

// Only the 50 newest payments are read: a plan charged before them has no
// last payment, and the period comes from the plan row.
TEST_P(BillingView, OnlyTheFiftyNewestPaymentsCount) {
  row("pro", E + 86400, "sub_A", "active");
  pay("pay_A", "pro", 1000, "USD", S - 100, "sub_A", "inv_A", S + 7 * 86400);
  for (int i = 0; i < 60; ++i) pay("pay_" + std::to_string(i), "payg", 500, "INR", S + i);
  const core::JsonObject shown = issuer::billing_view(*ledger, "acme");
  const core::JsonArray& payments = shown.at("payments").as_array();
  ASSERT_EQ(payments.size(), 50u);
  EXPECT_EQ(payments.front().at("payment"), Json("pay_59"));
  EXPECT_EQ(payments.back().at("payment"), Json("pay_10"));
  EXPECT_EQ(core::dumps(shown.at("period_end")), "1768592001");
  EXPECT_EQ(core::dumps(shown.at("currency")), R"("INR")");
}

TEST_P(BillingView, TheCardChangesExactlyWhileTheSubscriptionRenews) {
  struct Case {
    Json subscription;
    Json renewal;
    bool card_change;
  };
  const std::vector<Case> cases{
      {"sub_A", "active", true},      {"sub_A", "pending", true},   {"sub_A", "halted", true},
      {"sub_A", "cancelling", false}, {"sub_A", "cancelled", false}, {"sub_A", nullptr, false},
      {nullptr, "halted", false},     {"", "active", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dumps(c.subscription) + " " + core::dumps(c.renewal));
    row("pro", E, c.subscription, c.renewal);
    const core::JsonObject shown = issuer::billing_view(*ledger, "acme");
    EXPECT_EQ(shown.at("card_change"), Json(c.card_change));
    EXPECT_EQ(shown.at("renewal"), c.renewal);
  }
}

// A receipt needs an invoice id; a scheduled change without a start shows 0;
// times beyond 64 bits come out whole and exact.
TEST_P(BillingView, ReceiptsStartsAndVeryLargeTimes) {
  row("pro", 0, "sub_A", "active");
  pay("pay_1", "pro", 1000, "USD", S, "sub_X", "");
  pay("pay_2", "pro", 1000, "USD", S + 1, "sub_X");
  pay("pay_3", "pro", 1000, "USD", S + 2, "sub_A", "inv_3", 1e20);
  ledger->start_checkout("sub_R", "acme", "pro", "USD", "resume", {.now = S});
  ledger->set_checkout_state("sub_R", "authorized");
  const core::JsonObject shown = issuer::billing_view(*ledger, "acme");
  std::string receipts;
  for (const Json& p : shown.at("payments").as_array()) receipts += core::dumps(p.at("receipt")) + ",";
  EXPECT_EQ(receipts, "true,false,false,");
  EXPECT_EQ(core::dumps(shown.at("scheduled")), R"({"product":"pro","intent":"resume","starts":0,"currency":"USD"})");
  EXPECT_EQ(core::dumps(shown.at("period_end")), "100000000000000000000");
  EXPECT_EQ(core::dumps(shown.at("period_start")), "1766000002");
  // With the charge's time unknown, the start is counted back exactly.
  auto conn = engine->connect();
  conn->execute("UPDATE pelmora_payments SET created = 0 WHERE payment = 'pay_3'");
  EXPECT_EQ(member("period_start"), "99999999999997408000");
}

INSTANTIATE_TEST_SUITE_P(Databases, BillingView, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
