/*
 * Drives the billing object's queue of owed refunds and cancellations against a fake payment
 * provider, then checks both what the provider was asked and what the ledger recorded. The
 * fixture's helpers build an owed item and hand it to billing, which files it as a task under an
 * id of the form kind:reason:target, such as "refund:proration:pay_1". The tests then read that
 * task's state and attempt count back by the same id. Requests, notes and log lines pile up over a
 * test, so the expected counts cover all that has happened in it so far. The suite is instantiated
 * over two storage backends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/issuer/billing_world.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
namespace plans = pelmora_shell::plans;
using core::Json;
using test_support::Backend;

// One payment of 1000 USD, recorded and known to the fake provider.
class OwedTasks : public ::testing::TestWithParam<Backend>, protected billing_testing::BillingWorld {
 protected:
  void SetUp() override {
    // The callback holds this, and each log line is stored as its level, a space and the text, so
    // a test can search the last one.
    open(GetParam(), [this](std::string_view level, const std::string& line) {
      logged.push_back(std::string(level) + " " + line);
    });
    // A skip or fatal failure inside open returns only from open, so without this check the lines
    // below would go on to use a fake and a ledger that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    fake.put("payments", "pay_1", core::JsonObject{{"amount", 1000}, {"currency", "USD"}, {"status", "captured"}});
    fake.put("subscriptions", "sub_1", core::JsonObject{{"status", "active"}});
    ledger->record_payment("pay_1", "acme", "plus", 1000, "USD", {.subscription = "sub_1"});
  }
  void TearDown() override { close(); }

  bool owe(issuer::Owed owed) {
    return run<bool>([&]() { return billing->owe(owed); });
  }
  // Runs one attempt at a task that is already queued, going round owe. The task is read from the
  // ledger afresh each time, so the attempt count it carries is current. The result is held in a
  // local so that the client can be closed before returning.
  bool run_task(const std::string& id) {
    return run<bool>([&]() -> net::Task<bool> {
      auto client = co_await billing->open_client(2);
      const bool ok = co_await billing->run_task(ledger->task(id), *client);
      client->close();
      co_return ok;
    });
  }
  // The payment serves twice, as the item's target (the last part of the task id) and as the
  // payment to refund, so it is copied, while the reason is moved.
  static issuer::Owed refund(std::string reason, std::int64_t amount = 300, std::string payment = "pay_1") {
    issuer::Owed owed{"acme", "refund", payment};
    owed.payment = payment;
    owed.amount = amount;
    owed.currency = "USD";
    owed.reason = std::move(reason);
    return owed;
  }
  // The kind is a parameter because an immediate cancellation and one at the period's end are
  // different kinds, and so get different task ids for the same subscription.
  static issuer::Owed cancel(std::string kind, std::string subscription = "sub_1", std::string reason = "upgrade") {
    issuer::Owed owed{"acme", std::move(kind), subscription};
    owed.subscription = subscription;
    owed.reason = std::move(reason);
    return owed;
  }
  std::vector<std::string> targets(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.method == method) out.push_back(r.target);
    }
    return out;
  }
  // Joins state and attempt count so that one comparison checks both: "done|1" is a task settled
  // at its first attempt.
  std::string state_of(const std::string& id) {
    Json task = ledger->task(id);
    return task["state"].as_string() + "|" + std::to_string(task["attempts"].as_int());
  }

  std::vector<std::string> logged;
};

TEST_P(OwedTasks, OwingOneThingTwiceRefundsOncePerTag) {
  EXPECT_TRUE(owe(refund("proration")));
  EXPECT_TRUE(owe(refund("proration", 999)));  // done already: the first values stand, nothing asked
  EXPECT_TRUE(owe(refund("replaced", 200)));   // another reason, another tag
  // An empty reason is still a reason of its own: it leaves the middle of the id empty, giving
  // "refund::pay_1".
  EXPECT_TRUE(owe(refund("", 100)));
  const auto posts = targets("POST");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0], "/v1/payments/pay_1/refund");
  const std::vector<std::string> ids{"refund:proration:pay_1", "refund:replaced:pay_1", "refund::pay_1"};
  for (const auto& id : ids) EXPECT_EQ(state_of(id), "done|1") << id;
  EXPECT_EQ(ledger->task("refund:proration:pay_1")["amount"], Json(300));
  // 300 + 200 + 100; the repeated call's 999 is not in the sum.
  EXPECT_EQ(ledger->payment("pay_1")["refunded"], Json(600));
  // Entering a refund in the ledger is claimed under the task's id, which is what keeps it from
  // being counted a second time.
  for (const auto& id : ids) EXPECT_TRUE(ledger->claimed("applied:" + id)) << id;
  // The refund carries its task's id as its tag.
  std::vector<std::string> tags;
  for (const auto& r : fake.requests()) {
    if (r.method == "POST") tags.push_back(core::loads(r.body)["notes"]["pelmora_task"].as_string());
  }
  EXPECT_EQ(tags, ids);
  auto attempts = notes("billing.refund_attempt");
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(core::dumps(attempts[0]),
            R"({"task":"refund:proration:pay_1","payment":"pay_1","subscription":null,"amount":300,)"
            R"("currency":"USD","reason":"proration","ok":true,"attempt":1})");
}

TEST_P(OwedTasks, AttemptsCountUpToFailedAndAFailedTaskStaysOwed) {
  // One scripted refusal for each of the 20 attempts: owe uses the first and the loop from 1 to 19
  // uses the rest.
  for (int i = 0; i < 20; ++i) {
    fake.script("/v1/payments/pay_1/refund", test_support::FakeReply::json(400, core::JsonObject{
                                                                                  {"error", core::JsonObject{}}}));
  }
  EXPECT_FALSE(owe(refund("proration")));
  const std::string id = "refund:proration:pay_1";
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(run_task(id));
  EXPECT_EQ(state_of(id), "failed|20");
  EXPECT_EQ(ledger->task(id)["error"], Json("razorpay_refused"));
  auto attempts = notes("billing.refund_attempt");
  ASSERT_EQ(attempts.size(), 20u);
  EXPECT_EQ(attempts.back()["attempt"], Json(20));
  EXPECT_EQ(attempts.back()["ok"], Json(false));
  // Taken before the further tries, so that an equal count afterwards proves they sent no request
  // at all.
  const std::size_t asked = fake.requests().size();
  // Failed for good is not settled, and nothing tries it again.
  EXPECT_FALSE(owe(refund("proration")));
  EXPECT_FALSE(run_task(id));
  EXPECT_EQ(fake.requests().size(), asked);
  EXPECT_EQ(ledger->payment("pay_1")["refunded"], Json(0));
}

TEST_P(OwedTasks, CancellationsSettleWhenAcceptedOrAlreadyOver) {
  struct Case {
    const char* name;
    std::string kind;
    std::string subscription;
    int cancel_status;           // 0: the fake's own answer
    std::optional<Json> status;  // what the subscription reads as afterwards (nullopt: unknown id)
    bool ok;
    const char* renewal;
  };
  // Gives acme a plan row tied to sub_1, so that the cancellation at the period's end has a
  // renewal to change.
  ledger->grant("acme", "plus", "pay_g", {.subscription = "sub_1", .period_end = 2e9});
  const std::vector<Case> cases{
      {"at_end_accepted", "cancel_at_end", "sub_1", 0, Json("active"), true, "cancelling"},
      {"refused_but_expired", "cancel", "sub_2", 400, Json("expired"), true, nullptr},
      {"refused_and_unreadable", "cancel", "sub_3", 400, std::nullopt, false, nullptr},
      {"refused_and_live", "cancel", "sub_4", 500, Json("active"), false, nullptr},
  };
  for (const Case& c : cases) {
    // With no status the subscription is never put into the fake, so reading sub_3 after its
    // refused cancellation finds nothing.
    if (c.status) fake.put("subscriptions", c.subscription, core::JsonObject{{"status", *c.status}});
    if (c.cancel_status != 0) {
      fake.script("/v1/subscriptions/" + c.subscription + "/cancel",
                  test_support::FakeReply::json(c.cancel_status, core::JsonObject{}));
    }
    EXPECT_EQ(owe(cancel(c.kind, c.subscription)), c.ok) << c.name;
    const std::string id = c.kind + ":upgrade:" + c.subscription;
    // One unsuccessful attempt leaves a task pending, to be tried again; it does not make it
    // failed.
    EXPECT_EQ(ledger->task(id)["state"], Json(c.ok ? "done" : "pending")) << c.name;
  }
  EXPECT_EQ(ledger->row("acme")["renewal"], Json("cancelling"));
  auto attempts = notes("billing.cancel_attempt");
  ASSERT_EQ(attempts.size(), cases.size());
  // A cancellation has no payment, so the note carries null for payment and currency and 0 for the
  // amount.
  EXPECT_EQ(core::dumps(attempts[0]),
            R"({"task":"cancel_at_end:upgrade:sub_1","payment":null,"subscription":"sub_1","amount":0,)"
            R"("currency":null,"reason":"upgrade","ok":true,"attempt":1})");
  // A plain cancellation records no renewal.
  EXPECT_EQ(owe(cancel("cancel", "sub_1", "withdrawn")), true);
  EXPECT_EQ(ledger->row("acme")["renewal"], Json("cancelling"));
}

TEST_P(OwedTasks, ATaskHeldByAnotherRunnerIsLeftAlone) {
  ledger->queue_task("refund:proration:pay_1", "acme", "refund",
                     {.payment = "pay_1", .amount = 300, .currency = "USD", .reason = "proration"});
  // Takes the lease straight from the ledger, as another runner would, and does not give it back
  // during the test.
  ASSERT_TRUE(ledger->lease_task("refund:proration:pay_1"));
  EXPECT_FALSE(owe(refund("proration")));
  // The sweep counts the held task as owed but cannot settle it, and being turned away uses up no
  // attempt: the count stays at 0.
  const Json counts = run<core::JsonObject>([&] { return billing->retry_owed(); });
  EXPECT_EQ(core::dumps(counts), R"({"owed":1,"settled":0})");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(notes("billing.refund_attempt").empty());
  EXPECT_EQ(state_of("refund:proration:pay_1"), "pending|0");
}

// A 2xx answer that is no JSON raises in the provider client: that attempt
// is recorded as failed and the pass goes on with the next task; after its
// attempts the poisoned task is "failed" instead of holding its lease.
TEST_P(OwedTasks, APoisonedTaskFailsAfterItsAttemptsWhileTheOthersSettle) {
  fake.put("payments", "pay_2", core::JsonObject{{"amount", 1000}, {"currency", "USD"}, {"status", "captured"}});
  // The poisoned task has the earlier time, 1.0 against 2.0.
  ledger->queue_task("refund:proration:pay_1", "acme", "refund",
                     {.payment = "pay_1", .amount = 300, .currency = "USD", .reason = "proration", .now = 1.0});
  ledger->queue_task("refund:proration:pay_2", "acme", "refund",
                     {.payment = "pay_2", .amount = 300, .currency = "USD", .reason = "proration", .now = 2.0});
  for (int i = 0; i < 20; ++i) {
    test_support::FakeReply html;
    html.headers = {{"content-type", "text/html"}};
    html.chunks = {{"<html>", 0}};
    fake.script("/v1/payments/pay_1/refund", html);
  }
  const Json first = run<core::JsonObject>([&] { return billing->retry_owed(); });
  EXPECT_EQ(core::dumps(first), R"({"owed":2,"settled":1})");
  EXPECT_EQ(state_of("refund:proration:pay_2"), "done|1");
  EXPECT_EQ(state_of("refund:proration:pay_1"), "pending|1");
  EXPECT_TRUE(ledger->task("refund:proration:pay_1")["error"].as_string().starts_with("error: "));
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("refund:proration:pay_1"), std::string::npos) << logged.back();
  // Nineteen more passes after the first make 20 attempts. No clock is moved between them, so an
  // attempt that raised must have given up its lease for the next pass to take the task.
  for (int i = 1; i < 20; ++i) run<core::JsonObject>([&] { return billing->retry_owed(); });
  EXPECT_EQ(state_of("refund:proration:pay_1"), "failed|20");
  // A failed task no longer counts as owed to a sweep.
  EXPECT_EQ(core::dumps(run<core::JsonObject>([&] { return billing->retry_owed(); })),
            R"({"owed":0,"settled":0})");
}

// A refund whose answer was lost may have gone through: it stays owed until
// a listing shows it under its tag, and it is never made twice. Here the
// provider made it and lists it only 30 s later: owed again by a later
// hearing 10 s on and retried by a sweep 20 s on, neither asks for it again,
// since no listing could show it yet; the sweep after the lease has run out
// finds it under its tag, and the one after that has nothing left to do.
TEST_P(OwedTasks, ARefundWhoseAnswerWasLostIsMadeOnceThoughListedLate) {
  // The fake's listing delay and the billing object's time both read this one clock, so each
  // advance moves them together.
  core::ManualClock clock(1.8e9);
  test_support::FakeRazorpay late({.refund_lag_seconds = 30, .clock = &clock, .lost_refund_answers = 1});
  late.put("payments", "pay_1", core::JsonObject{{"amount", 1000}, {"currency", "USD"}, {"status", "captured"}});
  // Sends provider calls to this fake instead of the fixture's for the rest of the test.
  test_support::ScopedEnv api_base("PELMORA_RAZORPAY_API", late.api());
  // Shares the fixture's store and ledger, so state_of and notes see what this second billing
  // object does.
  issuer::Billing timed(*store, *ledger, config, {}, nullptr, clock);
  const std::string id = "refund:proration:pay_1";
  auto owe_again = [&] { return run<bool>([&] { return timed.owe(refund("proration")); }); };
  auto sweep = [&] { return core::dumps(Json(run<core::JsonObject>([&] { return timed.retry_owed(); }))); };
  // Counts on the late fake, since targets reads the fixture's own, and takes only refund requests
  // so that listings do not add to the number.
  auto refunds_asked = [&] {
    const auto requests = late.requests();
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.method == "POST" && r.target == "/v1/payments/pay_1/refund";
    });
  };

  EXPECT_FALSE(owe_again());
  EXPECT_EQ(refunds_asked(), 1);
  EXPECT_EQ(state_of(id), "pending|1");
  clock.advance(10);
  EXPECT_FALSE(owe_again());
  clock.advance(10);
  EXPECT_EQ(sweep(), R"({"owed":1,"settled":0})");
  EXPECT_EQ(refunds_asked(), 1);
  // The clock now stands at 20 s plus LEASE after the refund. The listing needs 30 s, so the next
  // sweep relies on LEASE covering the remaining 10.
  clock.advance(static_cast<double>(plans::LEASE));
  EXPECT_EQ(sweep(), R"({"owed":1,"settled":1})");
  EXPECT_EQ(sweep(), R"({"owed":0,"settled":0})");
  EXPECT_EQ(refunds_asked(), 1);
  // Two attempts: the one whose answer was lost and the one that found the refund listed.
  EXPECT_EQ(state_of(id), "done|2");
  EXPECT_EQ(ledger->payment("pay_1")["refunded"], Json(300));
  // One note per attempt made, none for the tries the lease turned away.
  const auto attempts = notes("billing.refund_attempt");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].at("ok"), Json(false));
  EXPECT_EQ(attempts[1].at("ok"), Json(true));
}

TEST_P(OwedTasks, RefundTaggedSettlesOnlyAClearRefusal) {
  struct Case {
    const char* name;
    std::optional<int> refund_status;  // scripted answer to the refund request
    bool listing_fails;
    bool settled;
  };
  const std::vector<Case> cases{
      {"refused_with_400", 400, false, true},
      {"lost_with_502", 502, false, false},
      {"refused_listing_unreadable", 400, true, false},
  };
  for (const Case& c : cases) {
    // All cases refund the same payment, so a tag of its own keeps each from matching another's
    // refund.
    const std::string tag = std::string("selfrefund:") + c.name;
    fake.script("/v1/payments/pay_1/refund", test_support::FakeReply::json(*c.refund_status, core::JsonObject{}));
    if (c.listing_fails) {
      // Scripted twice, so that a second read of the listing would fail as well.
      fake.script("/v1/payments/pay_1/refunds", test_support::FakeReply::json(500, core::JsonObject{}));
      fake.script("/v1/payments/pay_1/refunds", test_support::FakeReply::json(500, core::JsonObject{}));
    }
    const issuer::TaggedRefund out = run<issuer::TaggedRefund>([&]() -> net::Task<issuer::TaggedRefund> {
      auto client = co_await billing->open_client(2);
      auto tagged = co_await issuer::refund_tagged("pay_1", 100, "self_serve", tag, config, *client);
      client->close();
      co_return tagged;
    });
    EXPECT_TRUE(out.refund.is_null()) << c.name;
    // No case yields a refund, so settled alone tells them apart. A 400 with a readable listing
    // that lacks the tag is a sure refusal; a 502 may hide a refund that was made, and an
    // unreadable listing cannot rule one out.
    EXPECT_EQ(out.settled, c.settled) << c.name;
  }
}

TEST_P(OwedTasks, OwnRefundIsAppliedOnceAndASelfServePlanRefundEndsThePlan) {
  ledger->grant("acme", "plus", "pay_1", {.subscription = "sub_1", .period_end = 2e9});
  ledger->record_payment("pay_c", "acme", "payg", 500, "USD");
  auto apply = [&](std::string tag, std::string payment, std::int64_t amount, std::string reason) {
    return run<bool>([&] { return billing->apply_own(tag, "acme", payment, amount, reason); });
  };
  EXPECT_TRUE(apply("t-credit", "pay_c", 500, "self_serve"));  // credit: only recorded
  EXPECT_TRUE(apply("t-prorate", "pay_1", 100, "proration"));  // not self-serve: only recorded
  EXPECT_EQ(ledger->row("acme")["renewal"], Json("active"));
  EXPECT_TRUE(targets("POST").empty());
  EXPECT_TRUE(apply("t-plan", "pay_1", 900, "self_serve"));
  // The tag was claimed by the call before, so the repeat changes nothing: refunded stays at 100 +
  // 900 = 1000.
  EXPECT_FALSE(apply("t-plan", "pay_1", 900, "self_serve"));
  EXPECT_EQ(ledger->payment("pay_1")["refunded"], Json(1000));
  Json row = ledger->row("acme");
  EXPECT_EQ(row["renewal"], Json("cancelled"));
  EXPECT_LT(row["paid_until"].as_double(), 2e9);
  // Ending the plan also owes a cancellation of its subscription, with the reason "refunded", and
  // that task has already been run once.
  EXPECT_EQ(state_of("cancel:refunded:sub_1"), "done|1");
  // The cancellation is the only POST: apply_own records refunds in the ledger and does not ask
  // the provider for them.
  EXPECT_EQ(targets("POST"), std::vector<std::string>{"/v1/subscriptions/sub_1/cancel"});
  // A payment the ledger does not hold: the claim alone.
  EXPECT_TRUE(apply("t-unknown", "pay_zz", 5, "self_serve"));
  // Shares its claim with apply_own, so the tag taken there is refused here, even though no
  // payment was found for it.
  EXPECT_FALSE(billing->apply_own_refund("t-unknown", "acme", "pay_zz", 5));
}

INSTANTIATE_TEST_SUITE_P(Backends, OwedTasks, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
