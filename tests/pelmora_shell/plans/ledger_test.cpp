/*
 * Pins down what the ledger does call by call, on one thread: table creation, claims, grants,
 * metering, renewals, credit, payments, checkouts, tasks and the Razorpay plan cache. Most tests
 * put an account into a given state with set_row(), make a ledger call with an explicit time and
 * compare the stored row or the returned JSON. Each test has a database of its own, so ids such as
 * "acme" or "p1" can recur between tests. Two rules run through many cases: an id takes effect
 * once, and a refused call leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/sql/sqlite_settings.hpp"
#include "pelmora_shell/plans.hpp"
#include "ledger_fixture.hpp"
#include "support/database/test_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace plans = pelmora_shell::plans;
using brindlecoast::core::InvalidValue;
using brindlecoast::core::Json;
using test_support::Backend;

// Adds direct access to the tables to the shared fixture, for states that would take many ledger
// calls to reach and for counts that the ledger does not offer.
class PlansLedger : public plans_test::LedgerTest {
 protected:
  // The table name is joined into the text because SQL cannot bind a name as a parameter; callers
  // pass fixed names.
  std::int64_t count(const std::string& table) {
    auto c = engine->connect();
    return c->execute("SELECT count(*) FROM " + table).scalar().as_int();
  }
  // Puts an account into an exact state. The plan is set to plus in every case, and omitted
  // subscription and renewal values are stored as null.
  void set_row(const std::string& tenant, double paid_until, std::int64_t allowance, std::int64_t used,
               std::int64_t credit, plans::Text subscription = {}, plans::Text renewal = {}) {
    auto c = engine->connect();
    sql::Transaction tx(*c);
    // Creates the account's row if it is missing; without it the UPDATE would match nothing and
    // the test would run on an empty account.
    ledger->_row(*c, tenant, 1.0);
    c->execute(
        "UPDATE pelmora_plans SET plan = 'plus', paid_until = :p, allowance = :a, used = :u, credit = :c, "
        "subscription = :s, renewal = :r WHERE tenant = :t",
        {{"p", paid_until}, {"a", allowance}, {"u", used}, {"c", credit}, {"s", subscription}, {"r", renewal},
         {"t", tenant}});
    // A transaction that ends without a commit is rolled back, so the state would be lost without
    // this call.
    tx.commit();
  }
  Json row(const std::string& tenant) { return ledger->row(tenant); }
};

TEST_P(PlansLedger, ConstructionCreatesEveryTableOnceAndKeepsRows) {
  auto c = engine->connect();
  std::set<std::string> names;
  for (const auto& n : c->table_names()) names.insert(n);
  for (const char* t : {"pelmora_plans", "pelmora_plan_events", "pelmora_checkouts", "pelmora_orders",
                        "pelmora_payments", "pelmora_billing_tasks", "pelmora_razorpay_plans", "pelmora_disputes",
                        "pelmora_dispute_events"}) {
    EXPECT_TRUE(names.count(t)) << t;
  }
  ledger->grant("acme", "payg", "p1", {.now = 5.0});
  // A second ledger on the same kernel has to find everything in place: no new table, no second
  // module entry and the credit granted just before.
  plans::Plans again(*kernel);
  EXPECT_EQ(c->table_names().size(), names.size());
  std::map<std::string, std::int64_t> recorded;
  for (const auto& r : c->execute("SELECT module, version FROM schema_modules").rows) {
    recorded[r.at(0).as_text()] = r.at(1).as_int();
  }
  // Building Plans registers two modules, and the second construction must leave both at version
  // 1.
  EXPECT_EQ(recorded, (std::map<std::string, std::int64_t>{{"disputes", 1}, {"plans", 1}}));
  EXPECT_EQ(again.row("acme")["credit"], Json(20000000));
}

TEST_P(PlansLedger, RowsAndClaimsLiveAndDieWithTheirTransaction) {
  {
    auto c = engine->connect();
    sql::Transaction tx(*c);
    // _row() makes a missing account with zero balances, no plan and the given time as its
    // `updated` value.
    Json r = ledger->_row(*c, "acme", 42.5);
    EXPECT_TRUE(r.identical(Json::object({{"tenant", "acme"}, {"plan", nullptr}, {"paid_until", 0.0},
                                          {"allowance", 0}, {"used", 0}, {"credit", 0}, {"subscription", nullptr},
                                          {"renewal", nullptr}, {"updated", 42.5}})))
        << brindlecoast::core::dumps(r);
    EXPECT_TRUE(ledger->_claim(*c, "x:1", "acme", 1.0));
    // The id alone is the key, so a claim by another tenant is refused as well.
    EXPECT_FALSE(ledger->_claim(*c, "x:1", "other", 1.0));
    // The in-memory database has one connection, which sees its own changes.
    if (GetParam() != Backend::SqliteMemory) EXPECT_FALSE(ledger->claimed("x:1"));  // not committed yet
    // rolled back by the destructor
  }
  // The rollback took the claim and the account row with it, so the id is free again.
  EXPECT_FALSE(ledger->claimed("x:1"));
  EXPECT_TRUE(row("acme").is_null());
  EXPECT_TRUE(ledger->_claim_once("x:1", "acme", 3.0));
  EXPECT_FALSE(ledger->_claim_once("x:1", "acme", 3.0));
  ledger->release_claim("x:1");
  // Releasing an id that was never claimed does nothing and does not throw.
  ledger->release_claim("never");
  EXPECT_FALSE(ledger->claimed("x:1"));
  EXPECT_TRUE(ledger->_claim_once("x:1", "acme"));
  // One id space: a meter event's claim is seen by a one-time claim.
  EXPECT_TRUE(ledger->consume("acme", 0, "m1", 1.0));
  // Metering stores its ids with the prefix "meter:", in the same table as all other claims. Even
  // the event of 0 tokens above took its id.
  EXPECT_FALSE(ledger->_claim_once("meter:m1", "acme"));
}

TEST_P(PlansLedger, GrantAppliesEachPaymentOnce) {
  Json first = ledger->grant("acme", "plus", "comp-1", {.now = 1000.0});
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["plan"], Json("plus"));
  // With no period end given, a plan runs 30 days: 1000 + 2592000 = 2593000.
  EXPECT_EQ(first["paid_until"], Json(2593000.0));
  EXPECT_EQ(first["allowance"], Json(25000000));
  EXPECT_EQ(first["used"], Json(0));
  EXPECT_TRUE(first["replaced"].is_null());
  // The payment id decides, not what it pays for: another product or another tenant under the same
  // id gets null. The refused tenant gets no row either.
  EXPECT_TRUE(ledger->grant("acme", "max", "comp-1", {.now = 1001.0}).is_null());
  EXPECT_TRUE(ledger->grant("other", "payg", "comp-1").is_null());
  EXPECT_TRUE(row("other").is_null());

  Json payg = ledger->grant("acme", "payg", "p2", {.now = 2000.0});
  EXPECT_EQ(payg["credit"], Json(20000000));
  // Pay-as-you-go adds 20000000 tokens of credit and leaves the running plan and its end as they
  // are.
  EXPECT_EQ(payg["plan"], Json("plus"));
  EXPECT_EQ(payg["paid_until"], Json(2593000.0));

  try {
    ledger->grant("acme", "gold", "p3");
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "unknown product 'gold'");
  }
  // The failed grant must not keep the payment id, or a later grant with a valid product would be
  // taken for a repeat.
  EXPECT_FALSE(ledger->claimed("pay:p3"));
}

TEST_P(PlansLedger, GrantCasesForSubscriptions) {
  const double now = 1000000.0;
  struct Case {
    const char* what;
    double paid_until;
    std::int64_t allowance, used;
    plans::Text row_subscription, row_renewal;
    plans::GrantArgs args;
    const char* product;
    double want_until;
    std::int64_t want_allowance;
    Json want_subscription, want_renewal, want_replaced;
  };
  // A period end gets 86400 seconds of grace, and without one the month is 30 days. A live month
  // is not shortened: in the renewal case now + 10 + 86400 is earlier than now + 900000, so the
  // later end stays. Unused tokens carry over when the subscription differs or there is none, so
  // 25000000 - 5000000 + 25000000 = 45000000, while a renewal of the same subscription starts at
  // the plain allowance. `fresh` drops both the old end and the old tokens.
  const Case cases[] = {
      {"over, no subscription", 0.0, 0, 0, {}, {}, {.now = now}, "plus", now + 2592000, 25000000, nullptr, nullptr,
       nullptr},
      {"period end plus grace", 0.0, 0, 0, {}, {}, {.now = now, .subscription = "s1", .period_end = now + 100},
       "pro", now + 100 + 86400, 75000000, "s1", "active", nullptr},
      {"zero period end counts as none", 0.0, 0, 0, {}, {}, {.now = now, .period_end = 0.0}, "plus",
       now + 2592000, 25000000, nullptr, nullptr, nullptr},
      {"renewal keeps a stopped state and the later end", now + 900000, 25000000, 20000000, "s1", "cancelling",
       {.now = now, .subscription = "s1", .period_end = now + 10}, "plus", now + 900000, 25000000, "s1",
       "cancelling", nullptr},
      {"renewal of a halted one becomes active", now + 10, 25000000, 1, "s1", "halted",
       {.now = now, .subscription = "s1", .period_end = now + 500}, "plus", now + 500 + 86400, 25000000, "s1",
       "active", nullptr},
      {"new subscription while a month runs carries what is left", now + 5000000, 25000000, 30000000, "s1",
       "active", {.now = now, .subscription = "s2", .period_end = now + 100}, "pro", now + 5000000, 75000000, "s2",
       "active", "s1"},
      {"carry-over of unused tokens", now + 10, 25000000, 5000000, {}, {}, {.now = now}, "plus", now + 2592000,
       45000000, nullptr, nullptr, nullptr},
      {"fresh cuts a longer month", now + 9000000, 75000000, 0, "s1", "active",
       {.now = now, .subscription = "s2", .period_end = now + 100, .fresh = true}, "max", now + 100 + 86400,
       250000000, "s2", "active", nullptr},
      {"after the month ended nothing carries", now - 1, 25000000, 0, "s1", "active",
       {.now = now, .subscription = "s2", .period_end = now + 100}, "plus", now + 100 + 86400, 25000000, "s2",
       "active", nullptr},
  };
  int i = 0;
  // Every case has its own tenant and payment id, so no case can be refused as a repeat of an
  // earlier one.
  for (const Case& c : cases) {
    const std::string tenant = "t" + std::to_string(i++);
    // The 7 tokens of credit are a marker: buying a plan must leave bought credit as it was.
    set_row(tenant, c.paid_until, c.allowance, c.used, 7, c.row_subscription, c.row_renewal);
    Json got = ledger->grant(tenant, c.product, "pay-" + tenant, c.args);
    ASSERT_TRUE(got.is_object()) << c.what;
    EXPECT_EQ(got["paid_until"], Json(c.want_until)) << c.what;
    EXPECT_EQ(got["allowance"], Json(c.want_allowance)) << c.what;
    EXPECT_EQ(got["used"], Json(0)) << c.what;
    EXPECT_EQ(got["credit"], Json(7)) << c.what;
    EXPECT_EQ(got["subscription"], c.want_subscription) << c.what;
    EXPECT_EQ(got["renewal"], c.want_renewal) << c.what;
    // `replaced` names the old subscription just when another one takes over a month that is still
    // running, as with s1 and s2. It is null for a renewal, for a `fresh` grant and once the month
    // has ended.
    EXPECT_EQ(got["replaced"], c.want_replaced) << c.what;
    Json stored = row(tenant);
    // row() adds bought_credit and grant() adds replaced, neither of which the other has. With
    // both removed, the returned value must equal the stored row in every field.
    stored.as_object().erase("bought_credit");
    got.as_object().erase("replaced");
    EXPECT_TRUE(stored.identical(got)) << c.what << ": " << brindlecoast::core::dumps(stored);
  }
}

TEST_P(PlansLedger, ConsumeCountsAgainstTheMonthThenTheCredit) {
  struct Case {
    const char* what;
    double paid_until;
    std::int64_t allowance, used, credit;
    Json tokens;
    std::int64_t want_used, want_credit;
  };
  const double now = 5000.0;
  // While the month runs, all tokens go into `used` and the part beyond the allowance also comes
  // off the credit. In the first case 500000 of the 1000000 still fit, so the credit drops from
  // 2000000 to 1500000. Credit stops at 0: with room for 10 of 50 tokens and a credit of 5, the
  // other 35 are not kept as debt. A month whose end equals `now` is already over, so `used` stays
  // put and the credit pays for everything.
  const Case cases[] = {
      {"spills into credit", now + 1, 25000000, 24500000, 2000000, 1000000, 25500000, 1500000},
      {"already over", now + 1, 100, 150, 1000, 40, 190, 960},
      {"credit runs out, no debt", now + 1, 100, 90, 5, 50, 140, 0},
      {"month ended now", now, 100, 0, 1000, 40, 0, 960},
      {"fraction", 0.0, 0, 0, 10, 2.9, 0, 8},
      {"numeric text", 0.0, 0, 0, 20, "12", 0, 8},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string tenant = "t" + std::to_string(i++);
    set_row(tenant, c.paid_until, c.allowance, c.used, c.credit);
    EXPECT_TRUE(ledger->consume(tenant, c.tokens, "e-" + tenant, now)) << c.what;
    Json r = row(tenant);
    EXPECT_EQ(r["used"], Json(c.want_used)) << c.what;
    EXPECT_EQ(r["credit"], Json(c.want_credit)) << c.what;
    EXPECT_EQ(r["updated"], Json(now)) << c.what;
    // The resend has another token count but the same id, so it is refused and the balance stays.
    EXPECT_FALSE(ledger->consume(tenant, 5, "e-" + tenant, now)) << c.what;
    EXPECT_EQ(row(tenant)["credit"], Json(c.want_credit)) << c.what;
  }
  // Nothing to count: claimed, no row made; a resend with tokens counts nothing.
  for (const Json& none : {Json(0), Json(nullptr), Json(-5), Json("")}) {
    // The id is built from the value, so the number 0 claims "z-0", which the resend with 100
    // tokens below then runs into.
    EXPECT_TRUE(ledger->consume("fresh", none, "z-" + brindlecoast::core::dumps(none), now));
  }
  EXPECT_TRUE(row("fresh").is_null());
  EXPECT_FALSE(ledger->consume("fresh", 100, "z-0", now));
  EXPECT_TRUE(ledger->consume("fresh", 100, "z-1", now));
  // Real tokens do make a row, but with no month and no credit there is nothing to take them from,
  // and the credit stays at 0.
  EXPECT_EQ(row("fresh")["credit"], Json(0));
}

TEST_P(PlansLedger, RenewalAndPlanEnd) {
  struct Case {
    plans::Text row_renewal;
    plans::Text subscription;
    const char* renewal;
    bool explicit_resume;
    bool written;
  };
  // A plain update cannot turn "cancelling" back into "active"; that takes an explicit resume.
  // "cancelled" cannot go back to "cancelling" even with one, though it may become "halted". An
  // update for another subscription, or for none, is refused. Writing the state that is already
  // there still counts as written.
  const Case cases[] = {
      {"cancelling", "S", "active", false, false}, {"cancelling", "S", "active", true, true},
      {"cancelled", "S", "cancelling", true, false}, {"cancelling", "S", "cancelled", false, true},
      {"cancelled", "S", "halted", false, true},     {"active", "T", "halted", false, false},
      {"active", {}, "halted", false, false},        {"active", "S", "active", false, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string tenant = "t" + std::to_string(i++);
    set_row(tenant, 0.0, 0, 0, 0, "S", c.row_renewal);
    EXPECT_EQ(ledger->set_renewal(tenant, c.subscription, c.renewal, 77.0, c.explicit_resume), c.written) << tenant;
    // A refused change must leave the old state in the row, not just return false.
    EXPECT_EQ(row(tenant)["renewal"], Json(c.written ? c.renewal : c.row_renewal->c_str())) << tenant;
  }
  EXPECT_FALSE(ledger->set_renewal("nobody", "S", "active"));
  // The refusal for an unknown tenant must not create an account as a side effect.
  EXPECT_TRUE(row("nobody").is_null());

  set_row("live", 9000.0, 100, 10, 5, "S", "active");
  // The month belongs to subscription S, so an ending reported for T must not cut it short.
  EXPECT_FALSE(ledger->end_plan("live", "T", 100.0));
  EXPECT_TRUE(ledger->end_plan("live", "S", 100.0));
  Json r = row("live");
  // Ending moves paid_until from 9000 down to the given time and marks the renewal as cancelled.
  // The allowance stays.
  EXPECT_EQ(r["paid_until"], Json(100.0));
  EXPECT_EQ(r["renewal"], Json("cancelled"));
  EXPECT_EQ(r["allowance"], Json(100));
  EXPECT_TRUE(ledger->end_plan("live", "S", 200.0));
  // Ending again at 200 still returns true but cannot move the end later: the earlier value, 100,
  // stays.
  EXPECT_EQ(row("live")["paid_until"], Json(100.0));
  EXPECT_FALSE(ledger->end_plan("nobody", {}));
}

TEST_P(PlansLedger, CreditComesOffNeverBelowZeroAndGoesBack) {
  set_row("acme", 0.0, 0, 0, 1000);
  // The return value is what was really taken, which can be less than what was asked for: 1000 -
  // 400 - 2 leaves 598, so a request for 5000 returns 598.
  EXPECT_EQ(ledger->remove_credit("acme", 400, 10.0), 400);
  EXPECT_EQ(ledger->remove_credit("acme", 2.9, 11.0), 2);
  EXPECT_EQ(ledger->remove_credit("acme", -5, 12.0), 0);
  // Taking a negative number removes nothing, yet the call still stamps the row with its time.
  EXPECT_EQ(row("acme")["updated"], Json(12.0));
  EXPECT_EQ(ledger->remove_credit("acme", 5000), 598);
  ledger->add_credit("acme", 598);
  EXPECT_EQ(row("acme")["credit"], Json(598));
  // A negative amount is ignored, so add_credit() cannot be used to take credit away.
  ledger->add_credit("acme", -5);
  EXPECT_EQ(row("acme")["credit"], Json(598));
  EXPECT_EQ(ledger->remove_credit("new", 10), 0);
  // An account without a row gets one with zero credit, even though there was nothing to take.
  EXPECT_EQ(row("new")["credit"], Json(0));
  ledger->add_credit("new2", 300);
  EXPECT_EQ(row("new2")["credit"], Json(300));
}

TEST_P(PlansLedger, PaymentsRefundsAndDisputes) {
  {
    auto c = engine->connect();
    // Disputes can arrive before the payment they are about, and then have an empty tenant. d1 is
    // such a case, d2 already has an owner and d3 is about another payment.
    c->execute(
        "INSERT INTO pelmora_disputes (id, tenant, payment, amount, currency, state, event_time, updated) VALUES "
        "('d1', '', 'pay_X', 500, 'USD', 'created', 1, 1.0), ('d2', 'else', 'pay_X', 500, 'USD', 'created', 1, 1.0), "
        "('d3', '', 'pay_Y', 500, 'USD', 'created', 1, 1.0)");
  }
  EXPECT_TRUE(ledger->record_payment("pay_X", "acme", "plus", 500.7, "USD", {.now = 10.0}));
  // The first record of a payment stands; a second one under the same id returns false and changes
  // neither owner nor amount.
  EXPECT_FALSE(ledger->record_payment("pay_X", "evil", "max", 1, "INR", {.now = 11.0}));
  {
    auto c = engine->connect();
    auto r = c->execute("SELECT id, tenant FROM pelmora_disputes ORDER BY id");
    // Recording pay_X gave d1 its owner. d2 keeps the tenant it had, and d3 still waits for pay_Y.
    EXPECT_EQ(r.rows[0].at(1).as_text(), "acme");
    EXPECT_EQ(r.rows[1].at(1).as_text(), "else");
    EXPECT_EQ(r.rows[2].at(1).as_text(), "");
  }
  Json p = ledger->payment("pay_X");
  // The amount 500.7 was cut to 500, and fields that were not passed are null.
  EXPECT_TRUE(p.identical(Json::object({{"payment", "pay_X"}, {"tenant", "acme"}, {"product", "plus"},
                                        {"subscription", nullptr}, {"invoice", nullptr}, {"amount", 500},
                                        {"currency", "USD"}, {"refunded", 0}, {"period_end", nullptr},
                                        {"created", 10.0}})))
      << brindlecoast::core::dumps(p);

  ledger->record_payment("big", "acme", "plus", 49900, "INR", {.subscription = "s1", .now = 20.0});
  EXPECT_EQ(ledger->refunded("big", 20000)["refunded"], Json(20000));
  // Refunds add up and stop at the amount paid: 20000 + 40000 would be 60000, so 49900 is stored.
  // The next call adds the largest 64-bit value, which must reach the same cap without
  // overflowing.
  EXPECT_EQ(ledger->refunded("big", 40000)["refunded"], Json(49900));
  EXPECT_EQ(ledger->refunded("big", Json(9223372036854775807LL))["refunded"], Json(49900));
  EXPECT_EQ(ledger->payment("big")["refunded"], Json(49900));
  EXPECT_TRUE(ledger->refunded("none", 5).is_null());
  // A refund of an unknown payment returns null and makes no row, so just pay_X and big exist
  // here.
  EXPECT_EQ(count("pelmora_payments"), 2);

  ledger->record_payment("s1-later", "acme", "plus", 49900, "INR", {.subscription = "s1", .now = 30.0});
  ledger->record_payment("s1-other", "else", "plus", 49900, "INR", {.subscription = "s1", .now = 40.0});
  ledger->record_payment("credit", "acme", "payg", 500, "USD", {.now = 5.0});
  // Tenant and subscription must both match: s1-other is newer but belongs to another tenant, and
  // big is older than s1-later.
  EXPECT_EQ(ledger->last_plan_payment("acme", "s1")["payment"], Json("s1-later"));
  // No subscription means payments that have none, not payments of any subscription; otherwise the
  // newer s1-later would be returned.
  EXPECT_EQ(ledger->last_plan_payment("acme", std::nullopt)["payment"], Json("pay_X"));
  EXPECT_TRUE(ledger->last_plan_payment("acme", "s9").is_null());
  Json list = ledger->payments("acme");
  ASSERT_EQ(list.size(), 4u);
  // Newest first by creation time: 30, 20, 10, 5.
  EXPECT_EQ(list.at(0).at("payment"), Json("s1-later"));
  EXPECT_EQ(list.at(3).at("payment"), Json("credit"));
  EXPECT_EQ(ledger->payments("acme", 0).size(), 0u);
  EXPECT_EQ(ledger->payments("nobody").size(), 0u);

  EXPECT_TRUE(ledger->row("acme").is_null());  // payments alone make no plans row
  ledger->grant("acme", "payg", "credit");
  EXPECT_EQ(ledger->row("acme")["bought_credit"], Json(true));
}

TEST_P(PlansLedger, PayingSubscriptions) {
  // The tenants are named after their states, so a wrong entry in the result shows which state was
  // let through.
  const char* states[] = {"cancelling", "halted", "pending", "active", "cancelled", "paused"};
  for (const char* s : states) set_row(s, 0.0, 0, 0, 0, std::string("sub-") + s, std::string(s));
  // Both parts are needed: a subscription without a renewal state is left out, and so is an active
  // state without a subscription.
  set_row("no-state", 0.0, 0, 0, 0, "sub-x", {});
  set_row("no-sub", 0.0, 0, 0, 0, {}, "active");
  std::set<std::pair<std::string, std::string>> got;
  for (auto& pair : ledger->paying_subscriptions()) got.insert(pair);
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"cancelling", "sub-cancelling"},
                                                                  {"halted", "sub-halted"},
                                                                  {"pending", "sub-pending"},
                                                                  {"active", "sub-active"}}));
}

TEST_P(PlansLedger, CheckoutsAndOrders) {
  ledger->start_checkout("s1", "acme", "plus", "USD", "new", {.now = 100.0});
  // Starting a checkout twice is an error for the caller, unlike record_order(), which quietly
  // keeps the first order.
  EXPECT_THROW(ledger->start_checkout("s1", "acme", "max", "INR", "upgrade"), sql::IntegrityError);
  Json c = ledger->checkout("s1");
  EXPECT_TRUE(c.identical(Json::object({{"subscription", "s1"}, {"tenant", "acme"}, {"product", "plus"},
                                        {"currency", "USD"}, {"intent", "new"}, {"replaces", nullptr},
                                        {"starts", nullptr}, {"state", "created"}, {"created", 100.0}})))
      << brindlecoast::core::dumps(c);
  EXPECT_TRUE(ledger->checkout("none").is_null());
  EXPECT_TRUE(ledger->move_checkout("s1", "created", "authorized"));
  // The move happens just when the stored state is the expected one. The state is now
  // "authorized", so a repeat returns false, as does an unknown id.
  EXPECT_FALSE(ledger->move_checkout("s1", "created", "authorized"));
  EXPECT_FALSE(ledger->move_checkout("none", "created", "authorized"));

  // The creation times 50 to 400 drive the checks below, which filter by age and pick the latest.
  ledger->start_checkout("d1", "acme", "plus", "USD", "downgrade", {.replaces = "s0", .starts = 900.0, .now = 200.0});
  ledger->start_checkout("d2", "acme", "plus", "USD", "resume", {.now = 300.0});
  ledger->start_checkout("old", "acme", "plus", "USD", "new", {.now = 50.0});
  ledger->start_checkout("b1", "else", "plus", "USD", "new", {.now = 400.0});
  EXPECT_TRUE(ledger->scheduled("acme").is_null());  // not authorised yet
  ledger->set_checkout_state("d1", "authorized");
  ledger->set_checkout_state("d2", "authorized");
  // Both changes are authorised now, and the later one wins: d2 from 300 over d1 from 200. s1 is
  // authorised too, but its intent "new" did not make it a scheduled change above.
  EXPECT_EQ(ledger->scheduled("acme")["subscription"], Json("d2"));
  ledger->set_checkout_state("d2", "withdrawn");
  EXPECT_EQ(ledger->scheduled("acme")["subscription"], Json("d1"));
  EXPECT_EQ(ledger->scheduled("acme")["replaces"], Json("s0"));
  // Setting the state of an unknown checkout does nothing; no row is made, as the counts below
  // confirm.
  ledger->set_checkout_state("none", "charged");

  std::set<std::string> open;
  const Json open_list = ledger->open_checkouts("acme");
  for (const Json& j : open_list.as_array()) open.insert(j.at("subscription").as_string());
  // Both "created" and "authorized" count as open. The withdrawn d2 drops out, and b1 belongs to
  // another tenant.
  EXPECT_EQ(open, (std::set<std::string>{"s1", "d1", "old"}));
  std::set<std::string> all;
  const Json all_list = ledger->all_open_checkouts(100.0);
  for (const Json& j : all_list.as_array()) all.insert(j.at("subscription").as_string());
  // The limit is inclusive, so s1 from exactly 100 is in, while old from 50 is not.
  EXPECT_EQ(all, (std::set<std::string>{"s1", "d1", "b1"}));
  EXPECT_EQ(ledger->all_open_checkouts().size(), 4u);
  // This count ignores the state: d1 from 200 and the withdrawn d2 from 300 make two.
  EXPECT_EQ(ledger->recent_checkouts("acme", 200.0), 2);
  EXPECT_EQ(ledger->recent_checkouts("acme", 1000.0), 0);
  EXPECT_EQ(ledger->recent_checkouts("nobody", 0.0), 0);

  ledger->record_order("o1", "acme", "payg", "INR", 49900.0, 10.0);
  // The repeated order is ignored, so amount 49900 and time 10 from the first call remain.
  ledger->record_order("o1", "acme", "payg", "INR", 1, 20.0);
  ledger->record_order("o2", "else", "payg", "USD", 500, 30.0);
  EXPECT_TRUE(ledger->order("o1").identical(Json::object({{"order_id", "o1"}, {"tenant", "acme"},
                                                           {"product", "payg"}, {"currency", "INR"},
                                                           {"amount", 49900}, {"created", 10.0}})));
  EXPECT_TRUE(ledger->order(std::string()).is_null());
  EXPECT_TRUE(ledger->order(std::nullopt).is_null());
  // The start time is included, so the order from exactly 10 is counted, and the one from exactly
  // 30 below.
  EXPECT_EQ(ledger->orders_since(10.0).size(), 2u);
  EXPECT_EQ(ledger->orders_since(30.0).size(), 1u);
}

TEST_P(PlansLedger, TaskQueueLeasesAndAttempts) {
  EXPECT_TRUE(ledger->queue_task("t1", "acme", "refund", {.payment = "p1", .currency = "USD", .now = 0.0}));
  // A task id queues one task, whatever tenant, kind or amount the second call brings.
  EXPECT_FALSE(ledger->queue_task("t1", "else", "cancel", {.amount = 9, .now = 5.0}));
  Json t = ledger->task("t1");
  EXPECT_EQ(t["state"], Json("pending"));
  EXPECT_EQ(t["amount"], Json(0));
  EXPECT_EQ(t["kind"], Json("refund"));
  EXPECT_TRUE(t["leased_until"].is_null());
  EXPECT_EQ(t.size(), 14u);

  EXPECT_TRUE(ledger->lease_task("t1", 0.0));
  EXPECT_FALSE(ledger->lease_task("t1", 0.0));
  // The first lease runs to 300 and still holds at that moment. At 300.5 it has run out, and the
  // new one lasts 300 seconds more, to 600.5.
  EXPECT_FALSE(ledger->lease_task("t1", 300.0));
  EXPECT_TRUE(ledger->lease_task("t1", 300.5));
  t = ledger->task("t1");
  EXPECT_EQ(t["leased_until"], Json(600.5));
  // Taking a lease is not an attempt and does not touch `updated`; finish_task() does the
  // counting.
  EXPECT_EQ(t["attempts"], Json(0));
  EXPECT_EQ(t["updated"], Json(0.0));
  EXPECT_EQ(ledger->pending_tasks().size(), 1u);  // leased or not

  Json f = ledger->finish_task("t1", false, std::string(300, 'e'), 700.0);
  // Error texts are cut to 200 characters, so a long message cannot make the failure itself
  // impossible to record.
  EXPECT_EQ(f["error"], Json(std::string(200, 'e')));
  EXPECT_EQ(f["state"], Json("pending"));
  // A failed attempt gives the lease back, which lets another worker take the task before the old
  // lease would have run out.
  EXPECT_TRUE(f["leased_until"].is_null());
  EXPECT_TRUE(ledger->lease_task("t1", 701.0));
  // One failure is already counted, so these 18 bring the total to 19, the last count at which the
  // task is still pending.
  for (int i = 2; i <= 19; ++i) f = ledger->finish_task("t1", false, std::nullopt, 800.0);
  EXPECT_EQ(f["error"], Json("failed"));
  EXPECT_EQ(f["attempts"], Json(19));
  EXPECT_EQ(f["state"], Json("pending"));
  f = ledger->finish_task("t1", false, std::string(), 900.0);
  // The twentieth failure is final: the task leaves the pending list, moves to the failed one and
  // can no longer be leased.
  EXPECT_EQ(f["state"], Json("failed"));
  EXPECT_EQ(f["attempts"], Json(20));
  EXPECT_TRUE(f.identical(ledger->task("t1")));
  EXPECT_FALSE(ledger->lease_task("t1", 5000.0));
  EXPECT_EQ(ledger->failed_tasks().size(), 1u);
  EXPECT_EQ(ledger->pending_tasks().size(), 0u);
  // Success still counts after a final failure. It clears the old error and ignores the text
  // passed with it.
  f = ledger->finish_task("t1", true, std::string("ignored"), 1000.0);
  EXPECT_EQ(f["state"], Json("done"));
  EXPECT_TRUE(f["error"].is_null());
  EXPECT_EQ(ledger->failed_tasks().size(), 0u);

  EXPECT_TRUE(ledger->finish_task("none", true).is_null());
  EXPECT_FALSE(ledger->lease_task("none"));
  EXPECT_TRUE(ledger->task("none").is_null());
  // The times run backwards, 10, 9, 8, so the order of insertion and the order of age differ, and
  // q2 is the oldest.
  for (int i = 0; i < 3; ++i) ledger->queue_task("q" + std::to_string(i), "acme", "cancel", {.now = 10.0 - i});
  Json oldest = ledger->pending_tasks(2);
  ASSERT_EQ(oldest.size(), 2u);
  EXPECT_EQ(oldest.at(0).at("id"), Json("q2"));
  EXPECT_EQ(oldest.at(1).at("id"), Json("q1"));
  EXPECT_EQ(ledger->pending_tasks(0).size(), 0u);
}

TEST_P(PlansLedger, ProviderPlanCache) {
  EXPECT_FALSE(ledger->razorpay_plan("plus:49900:INR"));
  ledger->remember_razorpay_plan("plus:49900:INR", "plan_A");
  // The first id for a key stays. Another amount makes another key, so plan_C does not disturb
  // plan_A.
  ledger->remember_razorpay_plan("plus:49900:INR", "plan_B");
  ledger->remember_razorpay_plan("plus:59900:INR", "plan_C");
  EXPECT_EQ(ledger->razorpay_plan("plus:49900:INR"), "plan_A");
  EXPECT_EQ(ledger->razorpay_plan("plus:59900:INR"), "plan_C");
  using Triple = std::tuple<std::string, std::int64_t, std::string>;
  // plan_amount() goes the other way: it finds the key stored for an id and splits it into
  // product, amount and currency.
  EXPECT_EQ(ledger->plan_amount("plan_A"), (Triple{"plus", 49900, "INR"}));
  // Any text can be stored as a key, but just product:amount:currency with a whole amount can be
  // read back. A decimal amount, too few or too many parts, a missing amount and one beyond 64
  // bits all give no result instead of throwing.
  for (const char* key : {"plus:499.00:INR", "plus:49900", "a:1:b:c", "plus::INR", "plus:99999999999999999999:INR"}) {
    ledger->remember_razorpay_plan(key, std::string("id-") + key);
    EXPECT_FALSE(ledger->plan_amount(std::string("id-") + key)) << key;
  }
  EXPECT_FALSE(ledger->plan_amount("unknown"));
  EXPECT_FALSE(ledger->plan_amount(std::string()));
}

TEST_P(PlansLedger, HostileArgumentsAreRefusedBeforeAnyWrite) {
  // The credit sits 807 below the largest 64-bit value, so adding 1000 or a grant of 20000000
  // would overflow.
  set_row("acme", 0.0, 0, 0, 9223372036854775000LL);
  const Json bad_counts[] = {Json(1e300), Json("x"), Json("9223372036854775808"), Json(std::nan(""))};
  for (const Json& n : bad_counts) {
    EXPECT_THROW(ledger->consume("acme", n, "m-bad"), InvalidValue);
    EXPECT_THROW(ledger->remove_credit("acme", n), InvalidValue);
    EXPECT_THROW(ledger->add_credit("acme", n), InvalidValue);
    EXPECT_THROW(ledger->record_payment("p-bad", "acme", "plus", n, "USD"), InvalidValue);
    // No payment p-bad exists, and for a valid number this call would return null. The exception
    // shows that the number is checked before the lookup.
    EXPECT_THROW(ledger->refunded("p-bad", n), InvalidValue);
    EXPECT_THROW(ledger->queue_task("t-bad", "acme", "refund", {.amount = n}), InvalidValue);
    EXPECT_THROW(ledger->record_order("o-bad", "acme", "payg", "USD", n), InvalidValue);
  }
  // Sums that would leave 64 bits.
  EXPECT_THROW(ledger->add_credit("acme", 1000), InvalidValue);
  EXPECT_THROW(ledger->grant("acme", "payg", "p-over"), InvalidValue);
  // Too long for their columns.
  const std::string id61(61, 'p');
  const std::string id221(221, 'e');
  EXPECT_THROW(ledger->record_payment(id61, "acme", "plus", 1, "USD"), InvalidValue);
  EXPECT_THROW(ledger->_claim_once(id221, "acme"), InvalidValue);
  // The stored id includes its prefix: "meter:" and 215 characters make 221, one more than fits.
  // "pay:" and 217 in the next call reach the same length.
  EXPECT_THROW(ledger->consume("acme", 5, std::string(215, 'm')), InvalidValue);
  EXPECT_THROW(ledger->grant("acme", "plus", std::string(217, 'g')), InvalidValue);
  EXPECT_THROW(ledger->grant(std::string(101, 't'), "plus", "g"), InvalidValue);
  EXPECT_THROW(ledger->start_checkout(id61, "acme", "plus", "USD", "new"), InvalidValue);
  EXPECT_THROW(ledger->record_payment("p", "acme", "plus", 1, "USDX"), InvalidValue);
  EXPECT_THROW(ledger->queue_task(id221, "acme", "refund"), InvalidValue);
  EXPECT_THROW(ledger->remember_razorpay_plan(id61, "x"), InvalidValue);
  // 220 characters fit, counted as characters, not bytes.
  std::string wide;
  // Each round adds one character of two bytes in UTF-8, so the id has 220 characters but 440
  // bytes.
  for (int i = 0; i < 220; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(ledger->_claim_once(wide, "acme"));

  EXPECT_EQ(count("pelmora_payments"), 0);
  EXPECT_EQ(count("pelmora_billing_tasks"), 0);
  EXPECT_EQ(count("pelmora_orders"), 0);
  EXPECT_EQ(count("pelmora_checkouts"), 0);
  // The one event is the long claim just made. Not one of the refused calls left a claim, so each
  // could be repeated with correct arguments.
  EXPECT_EQ(count("pelmora_plan_events"), 1);
  EXPECT_EQ(row("acme")["credit"], Json(9223372036854775000LL));
}

TEST_P(PlansLedger, WritesJoinTheCallersTransaction) {
  {
    auto c = engine->connect();
    sql::Transaction tx(*c);
    // Given a connection, the ledger writes through it and leaves the commit to the caller.
    ASSERT_TRUE(ledger->grant("acme", "payg", "p1", {.now = 1.0}, c.get()).is_object());
    // The payment row shares the fate of the grant, so a crash or rollback cannot keep one without
    // the other.
    ASSERT_TRUE(ledger->record_payment("p1", "acme", "payg", 500, "USD", {.now = 1.0}, c.get()));
    // rolled back: neither the claim nor its bookkeeping stays
  }
  EXPECT_FALSE(ledger->claimed("pay:p1"));
  EXPECT_TRUE(ledger->payment("p1").is_null());
  EXPECT_TRUE(row("acme").is_null());
  {
    auto c = engine->connect();
    sql::Transaction tx(*c);
    // The same id works again because the rollback above released its claim too.
    ledger->grant("acme", "payg", "p1", {.now = 1.0}, c.get());
    ledger->record_payment("p1", "acme", "payg", 500, "USD", {.now = 1.0}, c.get());
    tx.commit();
  }
  EXPECT_TRUE(ledger->claimed("pay:p1"));
  EXPECT_EQ(row("acme")["credit"], Json(20000000));
  auto c = engine->connect();
  // This connection has no open transaction to join, so the call is refused instead of writing
  // without one.
  EXPECT_THROW(ledger->grant("acme", "payg", "p2", {}, c.get()), InvalidValue);
}

// These tests run on one thread, so the in-memory database with its single connection can take
// part too.
INSTANTIATE_TEST_SUITE_P(Backends, PlansLedger,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
