// The self-serve refund in process, on SQLite and on the test PostgreSQL
// server, against the fake provider: the policy's offer at its edges, and
// taking it when the provider refuses, loses its answer, cannot be read or
// is asked twice at once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/disputes.hpp"
#include "pelmora_shell/issuer/billing_world.hpp"
#include "pelmora_shell/issuer/refunds.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace sql = brindlecoast::service::sql;
namespace issuer = pelmora_shell::issuer;
namespace plans = pelmora_shell::plans;
using core::Json;
using test_support::Backend;
using test_support::FakeReply;

// The instant at which the worlds' clock stands, in seconds. Payments are dated backwards from it,
// so the age of a charge is exact: N - 604800 is seven days old to the second.
constexpr double N = 1766000000;
// A million tokens, the scale for allowances and credit. In these cases one "payg" purchase, 500
// USD cents or 49900 paise, stands for 20 * M of credit, and the expected amounts follow from that
// rate.
constexpr std::int64_t M = 1000000;

// The columns of the tenant's plan row that a case may set. A field left out keeps its default
// here and is written all the same, so a case states only what matters to it.
struct Row {
  std::optional<std::string> plan;
  double paid_until = 0;
  std::int64_t allowance = 0;
  std::int64_t used = 0;
  std::int64_t credit = 0;
  std::optional<std::string> subscription;
};

// One tenant, "acme", with the services a self-serve refund needs. Call build first and teardown
// last; between them a case fills the ledger, the audit table, the disputes and the fake provider,
// then asks for the offer or takes it.
struct SelfRefundWorld : billing_testing::BillingWorld {
  void build(Backend backend, std::shared_ptr<net::Transport> transport = nullptr) {
    open(backend);
    // Without a store there is nothing to build the services on, so they stay empty. teardown may
    // still run then, because resetting an empty optional does nothing.
    if (!store) return;
    // The runner's leases on the offer's clock.
    billing.emplace(*store, *ledger, config, issuer::BillingLog{}, std::move(transport), clock);
    disputes.emplace(*store);
    // Built last, since it takes both the billing and the disputes made above. It also gets the
    // clock the billing got, so the offer and the task leases agree on what "now" is.
    refunds.emplace(*billing, *disputes, clock);
  }
  // The offer's clock, standing still.
  const brindlecoast::core::ManualClock clock{N};
  void teardown() {
    // The reverse of the order in build: the refunds go before the disputes they were given, and
    // both go before close ends the world beneath them.
    refunds.reset();
    disputes.reset();
    close();
  }

  // Overwrites every listed column, so a second call replaces the first one whole. After plus(w,
  // 3600), a row without .used sets the usage back to 0 rather than keeping 2,499,999. An absent
  // plan or subscription is stored as SQL NULL.
  void row(const Row& r) {
    ledger->add_credit("acme", Json(0));  // makes the row
    auto c = store->engine().connect();
    c->execute(
        "UPDATE pelmora_plans SET plan = :plan, paid_until = :paid_until, allowance = :allowance, used = :used, "
        "credit = :credit, subscription = :subscription WHERE tenant = 'acme'",
        {{"plan", r.plan ? sql::Value(*r.plan) : sql::Value()},
         {"paid_until", r.paid_until},
         {"allowance", r.allowance},
         {"used", r.used},
         {"credit", r.credit},
         {"subscription", r.subscription ? sql::Value(*r.subscription) : sql::Value()}});
  }
  // Enters the payment on both sides, in the ledger and as a captured payment at the fake
  // provider. The offer needs the first; a refund request also needs the second, as it names the
  // payment by its id.
  void paid(const std::string& payment, const std::string& product, std::int64_t amount, const std::string& currency,
            double when, std::optional<std::string> subscription = std::nullopt) {
    ledger->record_payment(payment, "acme", product, amount, currency, {.subscription = subscription, .now = when});
    fake.put("payments", payment, core::JsonObject{{"amount", amount}, {"currency", currency}, {"status", "captured"}});
  }
  // Writes an audit entry directly, so that a case can give details no real refund would write,
  // such as text that is not JSON. The counter keeps the ids apart when one case adds several
  // entries.
  void noted(const std::string& action, const std::string& details) {
    auto c = store->engine().connect();
    c->execute("INSERT INTO audit (id, tenant, action, details, created) VALUES (:id, 'acme', :action, :details, 0)",
               {{"id", "note-" + std::to_string(++notes_made)}, {"action", action}, {"details", details}});
  }
  // The dispute is stored with an empty tenant, so the cases that expect it to count also show
  // that it is found by its payment and not by its account.
  void disputed(const std::string& payment, const std::string& state) {
    auto c = store->engine().connect();
    c->execute(
        "INSERT INTO pelmora_disputes (id, tenant, payment, amount, currency, state, event_time, updated) VALUES "
        "(:id, '', :payment, 1, 'USD', :state, 0, 0)",
        {{"id", "disp_" + payment}, {"payment", payment}, {"state", state}});
  }
  // The public form of the offer as JSON text. The tests compare the text whole, so an extra
  // field, a missing one or a changed key order fails them too.
  std::string offer() { return core::dumps(Json(issuer::public_offer(refunds->refund_offer("acme")))); }
  issuer::Refunds::Answer take() {
    return run<issuer::Refunds::Answer>([this] { return refunds->refund_now("acme"); });
  }
  static std::string body(const issuer::Refunds::Answer& answer) { return core::dumps(Json(answer.body)); }
  // The targets of the refund requests, in the order the provider received them. Reading the list
  // at "/refunds" contains the same text, and the check for POST keeps those reads out.
  std::vector<std::string> refund_posts() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.method == "POST" && r.target.find("/refund") != std::string::npos) out.push_back(r.target);
    }
    return out;
  }
  // Reads the ledger anew at each call, so a test can compare the balance before and after a step.
  std::int64_t credit() { return ledger->row("acme")["credit"].as_int(); }
  // A credit of 20 and a pay-as-you-go payment of 500 whose refund's answer
  // is lost: the provider's listing cannot be read before and after the
  // refund, which answers 504.
  void a_refund_whose_answer_is_lost() {
    // The 20 * M is exactly what the one purchase is worth, so the whole 500 is offered and taking
    // it brings the credit to 0.
    row({.credit = 20 * M});
    paid("pay_1", "payg", 500, "USD", N - 100);
    const FakeReply unreadable = FakeReply::json(503, Json::object({}));
    // A scripted reply answers one request and is then used up. The first covers the look before
    // the refund, and the one scripted at the end covers the look after it. Later requests get the
    // fake's own answers, which the sweep tests count on.
    fake.script("/v1/payments/pay_1/refunds", unreadable);
    fake.script("/v1/payments/pay_1/refund", FakeReply::json(504, Json::object({})));
    fake.script("/v1/payments/pay_1/refunds", unreadable);
  }

  std::optional<pelmora_shell::disputes::Disputes> disputes;
  std::optional<issuer::Refunds> refunds;
  int notes_made = 0;
};

// ---- The offer ----------------------------------------------------------------

struct OfferCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits only.
  const char* name;
  std::function<void(SelfRefundWorld&)> given;
  // Takes three forms: null expects the refusal "nothing_to_refund", text starting with a brace is
  // the whole expected offer, and other text is the reason of a refusal.
  const char* offer;
};

// A plan is offered back at its full price, 500, although nearly a tenth of its allowance may be
// used.
const char* const kPlanOffer = R"({"eligible":true,"reason":"plan_within_7_days","amount":500,"currency":"USD"})";

// Plus on sub_A, `used` of its 25,000,000 tokens, charged `ago` seconds
// before now by pay_A (500 USD cents).
void plus(SelfRefundWorld& w, double ago, std::int64_t used = 2499999) {
  // The default usage is one token below a tenth of the allowance, 2,500,000, so a case that gives
  // only an age meets the usage rule. The plan runs 20 more days whatever the age of the charge,
  // which keeps it live in the cases about the window.
  w.row({.plan = "plus", .paid_until = N + 20 * 86400, .allowance = 25 * M, .used = used, .subscription = "sub_A"});
  w.paid("pay_A", "plus", 500, "USD", N - ago, "sub_A");
}

// Only the reason differs between refusals: the amount is 0 and the currency null in each of them.
std::string refusal(const std::string& reason) {
  return R"({"eligible":false,"amount":0,"currency":null,"reason":")" + reason + R"("})";
}

// The cases come in pairs at the edges. The window includes its last second, so 604,800 seconds (7
// * 86,400) still qualify and 604,801 do not; usage has to stay below a tenth, so 2,499,999
// qualifies and 2,500,000 does not.
const OfferCase kOffers[] = {
    {"NoRowNoCredit", [](SelfRefundWorld&) {}, nullptr},
    {"PlanSixDaysTwentyThreeHours", [](SelfRefundWorld& w) { plus(w, 6 * 86400 + 23 * 3600); }, kPlanOffer},
    {"PlanAtTheWindowsEnd", [](SelfRefundWorld& w) { plus(w, 604800); }, kPlanOffer},
    {"PlanOneSecondAfter", [](SelfRefundWorld& w) { plus(w, 604801); }, "refund_window_passed"},
    {"PlanATenthUsed", [](SelfRefundWorld& w) { plus(w, 3600, 2500000); }, "allowance_used"},
    {"ProWithoutAllowanceTakesItsCatalogue",
     [](SelfRefundWorld& w) {
       // With an allowance of 0 in the row the limit comes from the catalogue's 75,000,000 for
       // this plan. A tenth of that is 7,500,000, which this usage just reaches.
       w.row({.plan = "pro", .paid_until = N + 86400, .allowance = 0, .used = 7500000, .subscription = "sub_A"});
       w.paid("pay_A", "pro", 1000, "USD", N - 3600, "sub_A");
     },
     "allowance_used"},
    {"ProJustUnderItsTenth",
     [](SelfRefundWorld& w) {
       w.row({.plan = "pro", .paid_until = N + 86400, .allowance = 0, .used = 7499999, .subscription = "sub_A"});
       w.paid("pay_A", "pro", 1000, "USD", N - 3600, "sub_A");
     },
     R"({"eligible":true,"reason":"plan_within_7_days","amount":1000,"currency":"USD"})"},
    {"PartlyRefundedCharge",
     [](SelfRefundWorld& w) {
       plus(w, 3600);
       // One cent back out of 500 is enough: a plan's charge is refunded whole or not at all, so
       // there is no offer for the remaining 499.
       w.ledger->refunded("pay_A", Json(1));
     },
     "already_refunded"},
    {"ClaimedCharge",
     [](SelfRefundWorld& w) {
       plus(w, 3600);
       // The claim alone blocks the offer, although the ledger shows nothing refunded. This is the
       // state while another request is still at work on the same charge.
       w.ledger->_claim_once("selfrefund:pay_A", "acme");
     },
     "already_refunded"},
    {"EarlierPlanRefundMade",
     [](SelfRefundWorld& w) {
       plus(w, 3600);
       // The plan refund is given once per account. The note names no payment, so an earlier
       // refund counts against a new charge as well.
       w.noted("billing.self_refund", R"({"kind":"plan","ok":true,"pending":false})");
     },
     "contact_support"},
    {"EarlierPlanRefundOwed",
     [](SelfRefundWorld& w) {
       plus(w, 3600);
       // A refund still owed counts like one that was made, since it may yet go through.
       w.noted("billing.self_refund", R"({"kind":"plan","ok":false,"pending":true})");
     },
     "contact_support"},
    {"EarlierAttemptsThatCountForNothing",
     [](SelfRefundWorld& w) {
       plus(w, 3600);
       // Neither made nor owed, so it does not use up the one plan refund. The next note concerns
       // credit and the last cannot be read; both are passed over without failing the offer.
       w.noted("billing.self_refund", R"({"kind":"plan","ok":false,"pending":false})");
       w.noted("billing.self_refund", R"({"kind":"credit","ok":true,"pending":false})");
       w.noted("billing.self_refund", "not json");
     },
     kPlanOffer},
    {"ChargeUnderAWonDispute",
     [](SelfRefundWorld& w) {
       plus(w, 3600);
       // Even a dispute that was won keeps its payment out of self-serve refunds.
       w.disputed("pay_A", "won");
     },
     "disputed"},
    {"PaidUntilNowIsNoLivePlan",
     [](SelfRefundWorld& w) {
       plus(w, 3600);
       // A plan is live only while paid_until lies after now; equal to now, it has ended. The row
       // has no credit either, so nothing is left to offer.
       w.row({.plan = "plus", .paid_until = N, .allowance = 25 * M, .subscription = "sub_A"});
     },
     nullptr},
    {"PlanWithoutSubscription",
     [](SelfRefundWorld& w) {
       // Neither the row nor the payment names a subscription, so the fresh charge is not taken
       // for a plan's refund.
       w.row({.plan = "plus", .paid_until = N + 86400, .allowance = 25 * M});
       w.paid("pay_A", "plus", 500, "USD", N - 3600);
     },
     nullptr},
    {"WindowPassedButCreditBought",
     [](SelfRefundWorld& w) {
       plus(w, 10 * 86400);
       // The plan's charge is ten days old and cannot be offered, so the offer falls through to
       // the credit: 20 * M, covered by the purchase below.
       w.row({.plan = "plus", .paid_until = N + 86400, .allowance = 25 * M, .credit = 20 * M,
              .subscription = "sub_A"});
       w.paid("pay_P", "payg", 500, "USD", N - 100);
     },
     R"({"eligible":true,"reason":"unused_credit","amount":500,"currency":"USD"})"},
    {"CreditOverTwoPurchases",
     [](SelfRefundWorld& w) {
       // Credit is matched with the newest purchase first. Of the 30 * M, pay_2 accounts for 20 *
       // M and 500 cents, and the remaining 10 * M is half of pay_1, 250 cents, which makes 750.
       w.row({.credit = 30 * M});
       w.paid("pay_1", "payg", 500, "USD", N - 200);
       w.paid("pay_2", "payg", 500, "USD", N - 100);
     },
     R"({"eligible":true,"reason":"unused_credit","amount":750,"currency":"USD"})"},
    {"NewestCurrencyWins",
     [](SelfRefundWorld& w) {
       // An offer has one currency, that of the newest purchase. pay_2 takes 20 * M for 49900
       // paise; the other 10 * M would fall on a purchase in USD and is left out of the amount.
       w.row({.credit = 30 * M});
       w.paid("pay_1", "payg", 500, "USD", N - 200);
       w.paid("pay_2", "payg", 49900, "INR", N - 100);
     },
     R"({"eligible":true,"reason":"unused_credit","amount":49900,"currency":"INR"})"},
    {"PartlyRefundedPurchase",
     [](SelfRefundWorld& w) {
       w.row({.credit = 8 * M});
       w.paid("pay_1", "payg", 49900, "INR", N - 100);
       // A quarter of the 49900 is already back, which leaves 15 * M of the purchase's credit. The
       // 8 * M held is below that, so the offer is 8/20 of the full price, 19960.
       w.ledger->refunded("pay_1", Json(12475));
     },
     R"({"eligible":true,"reason":"unused_credit","amount":19960,"currency":"INR"})"},
    {"CreditTooSmallForACent",
     [](SelfRefundWorld& w) {
       // One cent is 20,000,000 / 500 = 40,000 tokens. Amounts are rounded down, so one token less
       // is worth nothing and there is no offer.
       w.row({.credit = 39999});
       w.paid("pay_1", "payg", 500, "USD", N - 100);
     },
     "no_unused_credit"},
    {"CreditOfOneCent",
     [](SelfRefundWorld& w) {
       w.row({.credit = 40000});
       w.paid("pay_1", "payg", 500, "USD", N - 100);
     },
     R"({"eligible":true,"reason":"unused_credit","amount":1,"currency":"USD"})"},
    {"CreditOfOnePaisa",
     [](SelfRefundWorld& w) {
       // One paisa is 20,000,000 / 49,900, about 400.8 tokens, so 401 is the smallest credit that
       // is worth one.
       w.row({.credit = 401});
       w.paid("pay_1", "payg", 49900, "INR", N - 100);
     },
     R"({"eligible":true,"reason":"unused_credit","amount":1,"currency":"INR"})"},
    {"DisputedAndRefundedPurchasesSkipped",
     [](SelfRefundWorld& w) {
       w.row({.credit = 40 * M});
       w.paid("pay_1", "payg", 500, "USD", N - 300);
       w.paid("pay_2", "payg", 500, "USD", N - 200);
       w.paid("pay_3", "payg", 500, "USD", N - 100);
       // Of three purchases the newest is disputed and the middle one fully refunded. The 40 * M
       // held would cover two, but only pay_1 can still be returned, so the offer stops at its
       // 500.
       w.disputed("pay_3", "lost");
       w.ledger->refunded("pay_2", Json(500));
     },
     R"({"eligible":true,"reason":"unused_credit","amount":500,"currency":"USD"})"},
    {"GrantedCreditIsNoMoney",
     [](SelfRefundWorld& w) {
       w.row({.credit = 40 * M});
       w.paid("pay_1", "payg", 500, "USD", N - 200);
       w.paid("pay_2", "payg", 500, "USD", N - 100);
       // A granted purchase put 20 * M into the balance without a payment. That is taken off
       // first: 40 * M less 20 * M leaves one purchase, 500. The grant of "plus" in the next note
       // gave no credit and takes nothing off.
       w.noted("admin.grant", R"({"product":"payg","payment":"manual-1","by":"admin-token","note":""})");
       w.noted("admin.grant", R"({"product":"plus","payment":"manual-2","by":"admin-token","note":""})");
     },
     R"({"eligible":true,"reason":"unused_credit","amount":500,"currency":"USD"})"},
    {"OnlyGrantedCredit",
     [](SelfRefundWorld& w) {
       w.row({.credit = 20 * M});
       w.paid("pay_1", "payg", 500, "USD", N - 200);
       // The grant accounts for all of the 20 * M, so nothing is left to set against pay_1,
       // although that payment was never refunded.
       w.noted("admin.grant", R"({"product":"payg","payment":"manual-1","by":"admin-token","note":""})");
     },
     "no_unused_credit"},
};

class RefundOffers : public ::testing::TestWithParam<std::tuple<Backend, OfferCase>>, protected SelfRefundWorld {
 protected:
  void SetUp() override { build(std::get<0>(GetParam())); }
  void TearDown() override { teardown(); }
};

TEST_P(RefundOffers, FollowThePolicy) {
  const OfferCase& c = std::get<1>(GetParam());
  c.given(*this);
  const std::string expected = c.offer == nullptr ? refusal("nothing_to_refund")
                               : c.offer[0] == '{' ? std::string(c.offer)
                                                   : refusal(c.offer);
  EXPECT_EQ(offer(), expected);
  // An offer is worked out from the store alone. Showing it must not cost a call to the provider.
  EXPECT_TRUE(fake.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, RefundOffers,
                         ::testing::Combine(::testing::Values(Backend::SqliteFile, Backend::Postgres),
                                            ::testing::ValuesIn(kOffers)),
                         [](const auto& info) {
                           // The backend's name is added because each case runs once on each
                           // backend and test names must differ.
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<0>(info.param) == Backend::Postgres ? "_Postgres" : "_Sqlite");
                         });

TEST(RefundUsage, ComparesTheIntegerWithTheDoubleExactly) {
  // The first rows form the threshold as a tenth of the allowance in floating point and check that
  // the exact edge still counts as reached. INT64_MAX is the hardest row: converted to a double it
  // becomes 2^63 and would equal the threshold, while it is really one below.
  struct Case {
    std::int64_t used;
    double threshold;
    bool at_least;
  } cases[] = {
      {2500000, 0.1 * 25000000.0, true},
      {2499999, 0.1 * 25000000.0, false},
      {7500000, 0.1 * 75000000.0, true},
      {3, 2.5, true},
      {2, 2.5, false},
      // Beyond 2^53 the integer is not rounded to the double's grid.
      {9007199254740993, 9007199254740992.0, true},
      {9007199254740991, 9007199254740992.0, false},
      {INT64_MAX, 9223372036854775808.0, false},
      {0, -1.0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(issuer::at_least(c.used, c.threshold), c.at_least) << c.used;
}

// ---- Taking it -------------------------------------------------------------------

class SelfRefund : public ::testing::TestWithParam<Backend>, protected SelfRefundWorld {
 protected:
  void SetUp() override { build(GetParam()); }
  void TearDown() override { teardown(); }
};

TEST_P(SelfRefund, APlanRefundedInFullWithdrawsItsScheduledChange) {
  plus(*this, 3600);
  // A change to another plan is waiting: sub_D is to replace sub_A a day from now. If it stayed
  // authorized, the refunded customer would still move to a new subscription.
  ledger->start_checkout("sub_D", "acme", "pro", "USD", "downgrade", {.replaces = "sub_A", .starts = N + 86400});
  ledger->move_checkout("sub_D", "created", "authorized");
  fake.put("subscriptions", "sub_A", core::JsonObject{{"status", "active"}});
  fake.put("subscriptions", "sub_D", core::JsonObject{{"status", "authenticated"}});

  const auto answer = take();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body(answer),
            R"({"eligible":true,"reason":"plan_within_7_days","amount":500,"currency":"USD","refunded":true})");
  EXPECT_EQ(refund_posts(), std::vector<std::string>{"/v1/payments/pay_A/refund"});
  EXPECT_EQ(ledger->checkout("sub_D")["state"], Json("withdrawn"));
  // The withdrawal is a task of its own, so it could be tried again if the provider failed. Here
  // it is done within the request, and the provider shows both subscriptions cancelled.
  EXPECT_EQ(ledger->task("cancel:withdrawn:sub_D")["state"], Json("done"));
  EXPECT_EQ((*fake.object("subscriptions", "sub_D"))["status"], Json("cancelled"));
  EXPECT_EQ((*fake.object("subscriptions", "sub_A"))["status"], Json("cancelled"));
  // After a success the task stays in the ledger as done; after a refusal it is removed, together
  // with its claim.
  EXPECT_EQ(ledger->task("selfrefund:pay_A")["state"], Json("done"));
  const auto audit = notes("billing.self_refund");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(core::dumps(audit[0]),
            R"({"kind":"plan","amount":500,"currency":"USD","offered":500,"ok":true,"pending":false})");
}

TEST_P(SelfRefund, ARefusalPutsEverythingBackAndANewRequestMayTryAgain) {
  row({.credit = 20 * M});
  paid("pay_1", "payg", 500, "USD", N - 100);
  fake.script("/v1/payments/pay_1/refund", FakeReply::json(400, Json::object({{"error", Json::object({})}})));

  const auto refused = take();
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(body(refused),
            R"({"eligible":true,"reason":"refund_failed","amount":500,"currency":"USD","refunded":false})");
  // The credit is taken before the provider is asked, so a refusal has to give back all 20 * M.
  // Claim and task go too, since a claim left behind would block the next attempt on the same tag.
  EXPECT_EQ(credit(), 20 * M);
  EXPECT_FALSE(ledger->claimed("selfrefund:pay_1:0"));
  EXPECT_TRUE(ledger->task("selfrefund:pay_1:0").is_null());
  EXPECT_EQ(core::dumps(notes("billing.self_refund").at(0)),
            R"({"kind":"credit","amount":0,"currency":"USD","offered":500,"ok":false,"pending":false})");

  // The scripted 400 is used up, so the same request now reaches the fake's normal answer. Exactly
  // one refund exists at the end, from this second attempt.
  const auto again = take();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(credit(), 0);
  EXPECT_EQ(ledger->payment("pay_1")["refunded"], Json(500));
  EXPECT_EQ(fake.ids("refunds").size(), 1u);
}

TEST_P(SelfRefund, ALostAnswerIsFoundByItsTagAndNeverMadeTwice) {
  plus(*this, 3600);
  // The refund went through but its answer was lost: listed on the second
  // look only.
  fake.put("refunds", "rfnd_seen",
           core::JsonObject{{"payment_id", "pay_A"}, {"amount", 500},
                            {"notes", core::JsonObject{{"pelmora_reason", "self_serve"},
                                                       {"pelmora_task", "selfrefund:pay_A"}}}});
  // The look before the refund finds nothing, so the request goes on to ask for it. After the 504
  // the second look reads the fake's real list and finds "rfnd_seen" by the task's name in its
  // notes.
  fake.script("/v1/payments/pay_A/refunds", FakeReply::json(200, Json::object({{"items", core::JsonArray{}}})));
  fake.script("/v1/payments/pay_A/refund", FakeReply::json(504, Json::object({})));
  const auto answer = take();
  EXPECT_EQ(answer.status, 200);
  // No refund was added beside the one already listed. The ledger books that one, and the plan's
  // renewal ends as after a plain success.
  EXPECT_EQ(fake.ids("refunds"), std::vector<std::string>{"rfnd_seen"});
  EXPECT_EQ(ledger->payment("pay_A")["refunded"], Json(500));
  EXPECT_EQ(ledger->row("acme")["renewal"], Json("cancelled"));
}

TEST_P(SelfRefund, AnUnknownOutcomeStaysOwedUntilTheSweepRefundsOnce) {
  a_refund_whose_answer_is_lost();

  const auto answer = take();
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(body(answer),
            R"({"eligible":true,"reason":"refund_pending","amount":500,"currency":"USD","refunded":false})");
  // The credit stays taken while the outcome is unknown. If it were returned now, the customer
  // could spend it and still receive the money.
  EXPECT_EQ(credit(), 0);
  Json task = ledger->task("selfrefund:pay_1:0");
  EXPECT_EQ(task["state"], Json("pending"));
  EXPECT_EQ(task["attempts"], Json(1));
  EXPECT_EQ(task["amount"], Json(500));
  EXPECT_EQ(offer(), refusal("nothing_to_refund"));
  // The request's lease stands: no sweep tries the refund before the
  // provider had the time to list it.
  run<core::JsonObject>([this] { return billing->retry_owed(); });
  EXPECT_EQ(refund_posts().size(), 1u);
  EXPECT_TRUE(fake.ids("refunds").empty());
  {
    auto c = store->engine().connect();
    c->execute("UPDATE pelmora_billing_tasks SET leased_until = NULL");  // the lease has run out
  }
  // The first pass lists the refunds, finds none under the tag and makes it. The second must find
  // the task done and change nothing.
  for (int pass = 0; pass < 2; ++pass) run<core::JsonObject>([this] { return billing->retry_owed(); });
  EXPECT_EQ(fake.ids("refunds").size(), 1u);
  EXPECT_EQ(ledger->payment("pay_1")["refunded"], Json(500));
  EXPECT_EQ(ledger->task("selfrefund:pay_1:0")["state"], Json("done"));
  EXPECT_EQ(credit(), 0);
}

TEST_P(SelfRefund, ARefusalTheSweepFindsAfterALostAnswerReturnsTheCreditOnce) {
  a_refund_whose_answer_is_lost();
  ASSERT_EQ(take().status, 502);
  ASSERT_EQ(credit(), 0);

  // The request's refund never went through, and asked again the provider
  // refuses it: nothing is listed under the tag.
  fake.script("/v1/payments/pay_1/refund", FakeReply::json(400, Json::object({{"error", Json::object({})}})));
  {
    auto c = store->engine().connect();
    c->execute("UPDATE pelmora_billing_tasks SET leased_until = NULL");  // the request's lease has run out
  }
  // The sweep's look finds an empty list, so it asks again and gets the 400. That settles the
  // outcome: the credit returns, claim and task are gone, and the offer is back as it was at the
  // start.
  run<core::JsonObject>([this] { return billing->retry_owed(); });
  EXPECT_EQ(credit(), 20 * M);
  EXPECT_FALSE(ledger->claimed("selfrefund:pay_1:0"));
  EXPECT_TRUE(ledger->task("selfrefund:pay_1:0").is_null());
  EXPECT_EQ(ledger->payment("pay_1")["refunded"], Json(0));
  EXPECT_EQ(offer(), R"({"eligible":true,"reason":"unused_credit","amount":500,"currency":"USD"})");

  // With the task removed, another sweep has no reason to call the provider and must not return
  // the credit a second time.
  const std::size_t asked = fake.requests().size();
  run<core::JsonObject>([this] { return billing->retry_owed(); });
  EXPECT_EQ(fake.requests().size(), asked);
  EXPECT_EQ(credit(), 20 * M);

  // The tag may be claimed again, and what it takes then is what a later
  // refusal returns.
  fake.script("/v1/payments/pay_1/refund", FakeReply::json(400, Json::object({{"error", Json::object({})}})));
  EXPECT_EQ(take().status, 502);
  EXPECT_EQ(credit(), 20 * M);
  EXPECT_EQ(take().status, 200);
  EXPECT_EQ(credit(), 0);
  EXPECT_EQ(fake.ids("refunds").size(), 1u);
}

TEST_P(SelfRefund, CreditPartsStopAtTheFirstRefusal) {
  row({.credit = 60 * M});
  paid("pay_1", "payg", 500, "USD", N - 300);
  paid("pay_2", "payg", 500, "USD", N - 200);
  paid("pay_3", "payg", 500, "USD", N - 100);
  // Parts are refunded newest first, so pay_3 succeeds, pay_2 is refused and pay_1 is never asked
  // for.
  fake.script("/v1/payments/pay_2/refund", FakeReply::json(400, Json::object({})));

  const auto answer = take();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body(answer),
            R"({"eligible":true,"reason":"unused_credit","amount":500,"currency":"USD","refunded":true})");
  EXPECT_EQ(refund_posts(), (std::vector<std::string>{"/v1/payments/pay_3/refund", "/v1/payments/pay_2/refund"}));
  // Only pay_3's share is gone: 60 * M less 20 * M. The answer is still a success, with the 500
  // that went back; the audit note keeps the 1500 offered beside it.
  EXPECT_EQ(credit(), 40 * M);
  EXPECT_FALSE(ledger->claimed("selfrefund:pay_2:0"));
  EXPECT_EQ(core::dumps(notes("billing.self_refund").at(0)),
            R"({"kind":"credit","amount":500,"currency":"USD","offered":1500,"ok":true,"pending":false})");
}

TEST_P(SelfRefund, TheRunnerRetiresASelfServeRefundWhoseClaimIsGone) {
  paid("pay_1", "payg", 500, "USD", N - 100);
  // A queued refund without its claim, as if the claim had been released. The runner must drop the
  // task without asking the provider, because nothing was set aside for this refund.
  ledger->queue_task("selfrefund:pay_1:0", "acme", "refund",
                     {.payment = "pay_1", .amount = 500, .currency = "USD", .reason = "self_serve"});
  run<core::JsonObject>([this] { return billing->retry_owed(); });
  EXPECT_TRUE(ledger->task("selfrefund:pay_1:0").is_null());
  EXPECT_TRUE(fake.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, SelfRefund, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

// Holds every refund request back until `open` is set, over the network.
class Gate : public net::Transport {
 public:
  std::atomic<bool> open{false};

  net::Task<std::unique_ptr<net::ClientResponse>> send(net::ClientRequest request) override {
    // Only requests that make a refund wait. Listings and the rest pass at once, so the winner
    // gets as far as its refund and then stops with the claim in hand.
    if (request.method == "POST" && request.url.find("/refund") != std::string::npos) {
      while (!open.load()) co_await net::sleep_for(std::chrono::milliseconds(2));
    }
    auto inner = net::network_transport(co_await net::current_executor(), issuer::provider_options(20));
    // Keeps each transport for as long as the gate lives, beyond the end of this call, when the
    // local pointer is gone.
    inners_.push_back(inner);
    co_return co_await inner->send(std::move(request));
  }

 private:
  std::vector<std::shared_ptr<net::Transport>> inners_;
};

class SelfRefundConcurrent : public ::testing::TestWithParam<Backend>, protected SelfRefundWorld {
 protected:
  void SetUp() override {
    // Made before build, which hands it to the billing as the way to the provider.
    gate = std::make_shared<Gate>();
    build(GetParam(), gate);
  }
  void TearDown() override { teardown(); }
  std::shared_ptr<Gate> gate;
};

// The winner cannot reach the provider before the other request has been
// answered, so the other one always meets the claim.
TEST_P(SelfRefundConcurrent, TwoRequestsAtOnceMakeOneRefund) {
  plus(*this, 3600);
  std::vector<issuer::Refunds::Answer> answers;
  loop.run([](SelfRefundWorld* w, Gate* g, std::vector<issuer::Refunds::Answer>* out) -> net::Task<void> {
    // What the coroutine needs is passed as parameters, because those are copied into its frame.
    // Captures would live in the lambda object and could be gone when the coroutine resumes.
    auto one = [](SelfRefundWorld* world, Gate* gate, std::vector<issuer::Refunds::Answer>* sink,
                  std::atomic<int>* finished) -> net::Task<void> {
      issuer::Refunds::Answer answer = co_await world->refunds->refund_now("acme");
      sink->push_back(std::move(answer));
      // Opened only after the answer is stored. The first to finish is the one that met the claim,
      // so its answer is at index 0, and the winner, released here, adds its own afterwards.
      gate->open = true;
      ++*finished;
    };
    const net::Executor executor = co_await net::current_executor();
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i) {
      net::spawn(executor, one(w, g, out, &done), [&done](std::exception_ptr) { ++done; });
    }
    while (done.load() < 2) co_await net::sleep_for(std::chrono::milliseconds(2));
  }(this, gate.get(), &answers));
  ASSERT_EQ(answers.size(), 2u);
  Json loser(answers[0].body);
  EXPECT_EQ(answers[0].status, 409) << body(answers[0]);
  EXPECT_EQ(loser["eligible"], Json(false));
  EXPECT_EQ(loser["reason"], Json("already_refunded"));
  EXPECT_EQ(loser["refunded"], Json(false));
  EXPECT_EQ(answers[1].status, 200) << body(answers[1]);
  EXPECT_EQ(refund_posts().size(), 1u);
  EXPECT_EQ(ledger->payment("pay_A")["refunded"], Json(500));
  // The request that met the claim leaves no audit note, so the single note is the winner's.
  EXPECT_EQ(notes("billing.self_refund").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, SelfRefundConcurrent, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
