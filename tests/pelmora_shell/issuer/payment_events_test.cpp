/*
 * Feeds decoded payment events straight into the event path, with no HTTP server and no signature
 * check, and then compares three views of the outcome: the returned answer, the ledger with its
 * audit notes and tasks, and the objects and requests at the fake provider. One fixture runs
 * single events in turn on one loop; the other releases two events together on two threads, each
 * with its own event loop, over one shared store and ledger. A test first writes the checkout or
 * grant that the event refers to, since the event is matched against those rows. Both fixtures
 * open the world before they build the event path and take them down in the reverse order.
 */
#include <gtest/gtest.h>

#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/issuer/billing_world.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace issuer = pelmora_shell::issuer;
namespace plans = pelmora_shell::plans;
using core::Json;

// The event path in process over a store and ledger on one SQLite file,
// against the fake provider.
class PaymentEventPath : public ::testing::Test, protected billing_testing::BillingWorld {
 protected:
  void SetUp() override {
    // The world must be open first: the next line dereferences billing to build the event path.
    open(test_support::Backend::SqliteFile);
    events.emplace(*billing);
  }
  void TearDown() override {
    // The event path was built from *billing, so it goes before the world that holds it is closed.
    events.reset();
    close();
  }
  // Runs one event to its end on the loop and returns the answer as text, so the expectations also
  // pin the order of the keys. The id stands in for the delivery's event id; tests that look it up
  // in a note, or send several events, pass their own.
  std::string process(const std::string& body, const std::string& id = "evt") {
    const Json event = core::loads(body);
    return core::dumps(Json(run<core::JsonObject>([&] { return events->process_event(event, id); })));
  }

  std::optional<issuer::PaymentEvents> events;
};

// The answer to a charge that was dealt with but bought nothing: applied is true because the event
// was acted on, granted is false because no plan came of it.
constexpr const char* kRecorded = R"({"received":true,"tenant":"acme","state":"active","applied":true,"granted":false})";

// A charge on a subscription the account left behind grants nothing: it is
// flagged, noted, cancelled and refunded.
TEST_F(PaymentEventPath, AStaleChargeIsFlaggedCancelledAndRefunded) {
  ledger->start_checkout("sub_w", "acme", "pro", "USD", "new");
  // The withdrawn state is what makes the coming charge stale; its checkout is otherwise an
  // ordinary one.
  ledger->set_checkout_state("sub_w", "withdrawn");
  // The provider must know both objects, because the refund and the cancellation are carried out
  // against them while the event is processed.
  fake.put("payments", "pay_s", core::JsonObject{{"amount", 1000}, {"currency", "USD"}, {"status", "captured"}});
  fake.put("subscriptions", "sub_w", core::JsonObject{{"status", "active"}});
  EXPECT_EQ(process(R"({"event":"subscription.charged","payload":{"subscription":{"entity":{"id":"sub_w"}},)"
                    R"("payment":{"entity":{"id":"pay_s","amount":1000,"currency":"USD"}}}})"),
            kRecorded);
  EXPECT_TRUE(ledger->claimed("handled:pay_s"));
  EXPECT_FALSE(ledger->payment("pay_s").is_object());
  auto stale = notes("billing.stale_charge");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(core::dumps(stale[0]),
            R"({"subscription":"sub_w","payment":"pay_s","amount":1000,"currency":"USD","refund_due":true})");
  // No retry pass runs in this test, so both tasks being done shows that they were queued and
  // settled within the one process call.
  EXPECT_EQ(ledger->task("cancel:stale_charge:sub_w")["state"], Json("done"));
  EXPECT_EQ(ledger->task("refund:stale_charge:pay_s")["state"], Json("done"));
  EXPECT_TRUE(notes("billing.grant").empty());
}

// The renewal of a failing state is recorded only while the provider still
// reports the failure, or cannot be asked.
TEST_F(PaymentEventPath, AHaltedRenewalIsBelievedOnlyWhileTheProviderStillSaysSo) {
  // The period end, 2e9 seconds, lies in 2033, so the plan does not lapse while the renewal state
  // is tested.
  ledger->grant("acme", "pro", "pay_0", {.subscription = "sub_1", .period_end = 2e9});
  const std::string halted =
      R"({"event":"subscription.halted","payload":{"subscription":{"entity":{"id":"sub_1",)"
      R"("notes":{"pelmora_tenant":"acme","pelmora_product":"pro"}}}}})";
  // The provider contradicts the event here, so the halted report leaves the renewal active.
  fake.put("subscriptions", "sub_1", core::JsonObject{{"status", "active"}});
  process(halted, "e1");
  EXPECT_EQ(ledger->row("acme")["renewal"], Json("active"));
  // The stored object still says active. The scripted 500 hides it, so the halted state recorded
  // next can come only from the question having failed.
  fake.script("/v1/subscriptions/sub_1", test_support::FakeReply::json(500, core::JsonObject{}));
  process(halted, "e2");
  EXPECT_EQ(ledger->row("acme")["renewal"], Json("halted"));
  // A cancellation is recorded without asking.
  const std::size_t asked = fake.requests().size();
  process(R"({"event":"subscription.cancelled","payload":{"subscription":{"entity":{"id":"sub_1",)"
          R"("notes":{"pelmora_tenant":"acme","pelmora_product":"pro"}}}}})",
          "e3");
  EXPECT_EQ(ledger->row("acme")["renewal"], Json("cancelled"));
  EXPECT_EQ(fake.requests().size(), asked);
}

// The proration note says what became of the refund: a refusal leaves it
// owed and noted as failed, not as made.
TEST_F(PaymentEventPath, AnUpgradeWhoseProrationRefundIsRefusedNotesItAsFailed) {
  const double now = core::system_clock().wall();
  ledger->grant("acme", "plus", "pay_old", {.subscription = "sub_old", .period_end = now + 20 * 86400});
  // The old payment is dated ten days back and its period ends in twenty, so 20 of 30 days are
  // unused and the upgrade owes part of the 500 back.
  ledger->record_payment("pay_old", "acme", "plus", 500, "USD",
                         {.subscription = "sub_old", .period_end = now + 20 * 86400, .now = now - 10 * 86400});
  ledger->start_checkout("sub_new", "acme", "max", "USD", "upgrade", {.replaces = "sub_old"});
  fake.put("subscriptions", "sub_old", core::JsonObject{{"status", "active"}});
  // The refusal is scripted for the refund path alone; the cancellation of sub_old still reaches
  // the stored object and succeeds.
  fake.script("/v1/payments/pay_old/refund", test_support::FakeReply::json(400, core::JsonObject{}));
  EXPECT_EQ(process(R"({"event":"subscription.charged","payload":{"subscription":{"entity":{"id":"sub_new"}},)"
                    R"("payment":{"entity":{"id":"pay_new","amount":2000,"currency":"USD"}}}})"),
            R"({"received":true,"tenant":"acme","state":"active","applied":true,"granted":true})");
  auto proration = notes("billing.proration");
  ASSERT_EQ(proration.size(), 1u);
  EXPECT_EQ(core::dumps(proration[0]),
            R"({"replaced":"sub_old","payment":"pay_old","refund":0,"currency":"USD","refund_failed":true})");
  // The two tasks settle apart from each other: the refused refund stays pending for a later
  // retry, while the cancellation is done and the upgrade itself stands.
  EXPECT_EQ(ledger->task("refund:proration:pay_old")["state"], Json("pending"));
  EXPECT_EQ(ledger->task("cancel:upgrade:sub_old")["state"], Json("done"));
  EXPECT_EQ(ledger->checkout("sub_new")["state"], Json("charged"));
}

TEST_F(PaymentEventPath, AuthorisationActsOnlyForItsAccountsCreatedCheckout) {
  ledger->start_checkout("sub_n", "acme", "pro", "USD", "new");
  ledger->start_checkout("sub_x", "other", "pro", "USD", "downgrade", {.replaces = "sub_y"});
  // Takes both strings by value and keeps them alive through the run, as the inner lambda refers
  // to them until the coroutine has finished.
  auto authorize = [&](std::string tenant, std::string subscription) {
    return run<Json>([&] { return events->authorized(tenant, subscription); });
  };
  EXPECT_TRUE(authorize("acme", "sub_none").is_null());
  // Asked for by acme, the other account's checkout is still returned, but the next line shows it
  // was not moved. A caller must therefore compare the tenant before acting on the answer.
  EXPECT_EQ(authorize("acme", "sub_x")["tenant"], Json("other"));
  EXPECT_EQ(ledger->checkout("sub_x")["state"], Json("created"));
  EXPECT_EQ(authorize("acme", "sub_n")["state"], Json("created"));  // as read before the move
  EXPECT_EQ(ledger->checkout("sub_n")["state"], Json("authorized"));
  EXPECT_EQ(authorize("acme", "sub_n")["state"], Json("authorized"));
  // Nothing is owed: sub_n replaces no subscription, and the downgrade sub_x, which would replace
  // sub_y, was never authorised.
  EXPECT_TRUE(ledger->pending_tasks().as_array().empty());
}

// A correctly priced charge for an account the store no longer holds
// writes nothing, neither the grant nor, for a charge that would be stale,
// its flag and what it owes back: the account is asked for in the
// transaction that would have written them.
TEST_F(PaymentEventPath, AChargeForAnAccountThatIsGoneWritesNothing) {
  // Taking the current price keeps the charge from counting as mispriced, which would send it down
  // another path than the one tested.
  const std::string price = std::to_string(plans::price("pro", "USD"));
  ledger->start_checkout("sub_g", "ghost", "pro", "USD", "new");
  ledger->start_checkout("sub_gw", "ghost", "pro", "USD", "new");
  ledger->set_checkout_state("sub_gw", "withdrawn");
  // The first charge would have been granted and the second treated as stale, so both ways of
  // writing are tried against the missing account.
  for (const std::string subscription : {"sub_g", "sub_gw"}) {
    const std::string payment = "pay_" + subscription;
    EXPECT_EQ(process(R"({"event":"subscription.charged","payload":{"subscription":{"entity":{"id":")" +
                      subscription + R"("}},"payment":{"entity":{"id":")" + payment + R"(","amount":)" + price +
                      R"(,"currency":"USD"}}}})"),
              R"({"received":true,"matched":false})")
        << subscription;
    // The two claims mark different ends of a payment: pay: goes with a recorded one, handled:
    // with one flagged and given back. Neither may be left behind, or the payment would look dealt
    // with.
    EXPECT_FALSE(ledger->claimed("pay:" + payment));
    EXPECT_FALSE(ledger->claimed("handled:" + payment));
    EXPECT_FALSE(ledger->payment(payment).is_object());
  }
  EXPECT_TRUE(ledger->row("ghost").is_null());
  EXPECT_EQ(ledger->checkout("sub_g")["state"], Json("created"));
  EXPECT_TRUE(ledger->pending_tasks().as_array().empty());
  EXPECT_TRUE(notes("billing.grant").empty());
  // One note for each of the two charges, so a payment from a missing account still leaves a
  // trace.
  EXPECT_EQ(notes("billing.unmatched").size(), 2u);
}

TEST_F(PaymentEventPath, WhatNoAccountClaimsIsNotedAndAnsweredUnmatched) {
  const std::string unmatched = R"({"received":true,"matched":false})";
  EXPECT_EQ(process(R"({"event":"payment.captured","payload":{"payment":{"entity":{"id":"pay_u"}}}})", "u1"),
            unmatched);
  EXPECT_EQ(process(R"({"event":"payment_link.paid","payload":{"payment_link":{"entity":{"id":"pl_1"}}}})", "u2"),
            unmatched);
  EXPECT_EQ(process(R"({"event":"refund.created"})"), R"({"received":true,"ignored":"refund.created"})");
  auto captured = notes("billing.payment_captured");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(core::dumps(captured[0]), R"({"event":"payment.captured","id":"u1","tenant":null,"payment":"pay_u"})");
  // The captured payment has its own kind of note, and the ignored refund event adds none here.
  EXPECT_EQ(notes("billing.unmatched").size(), 1u);
}

// Two deliveries heard at once, each on a loop of its own as two worker
// threads of the service would hear them, over the store and ledger of the
// parameter's database.
class PaymentEventsConcurrent : public ::testing::TestWithParam<test_support::Backend>,
                                protected billing_testing::BillingWorld {
 protected:
  void SetUp() override {
    open(GetParam());
    events.emplace(*billing);
  }
  void TearDown() override {
    events.reset();
    close();
  }

  // Hears both events together, released at once; the answers in order.
  std::vector<core::JsonObject> hear_together(const Json& first, const Json& second) {
    // Sized before the threads start, so each writes its own element and no lock is needed for the
    // answers.
    std::vector<core::JsonObject> answers(2);
    // Each thread counts down and waits for the other, so neither event gets a head start from the
    // time it takes to create a thread.
    std::latch start(2);
    std::mutex failed_mutex;
    std::vector<std::string> failed;
    auto hear = [&](net::EventLoop& on, const Json& event, std::size_t i) {
      try {
        start.arrive_and_wait();
        // The coroutine lambda captures nothing and gets everything as parameters, which are kept
        // in the coroutine's frame. Captures would live in the temporary lambda object instead,
        // and would dangle if the coroutine outlived it.
        on.run([](issuer::PaymentEvents* path, Json heard, std::string id, core::JsonObject* out) -> net::Task<void> {
          *out = co_await path->process_event(std::move(heard), std::move(id));
        }(&*events, event, "evt_" + std::to_string(i), &answers[i]));
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole test program, so its text
        // is kept and reported after the joins.
        std::lock_guard guard(failed_mutex);
        failed.emplace_back(e.what());
      }
    };
    // std::thread copies its arguments, so the loop and the event are wrapped to be passed by
    // reference. Both outlive the threads, which are joined below.
    std::thread one(hear, std::ref(loop), std::cref(first), 0);
    std::thread two(hear, std::ref(other_loop), std::cref(second), 1);
    one.join();
    two.join();
    for (const std::string& what : failed) ADD_FAILURE() << what;
    return answers;
  }

  // A member of the fake provider's object, or null.
  Json at_fake(const std::string& resource, const std::string& id, const std::string& key) const {
    const std::optional<Json> object = fake.object(resource, id);
    // The pointer leads into the local copy of the object, so the value is copied out before
    // return. A missing object and a missing member both give null.
    const Json* found = object && object->is_object() ? object->as_object().find(key) : nullptr;
    return found != nullptr ? *found : Json(nullptr);
  }

  std::optional<issuer::PaymentEvents> events;
  net::EventLoop other_loop{4};
};

// The first charges of two open checkouts of one account arrive together:
// one is granted and withdraws the other, whose charge is then stale:
// refunded, and its subscription cancelled, while the granted one stays
// live and the plan's allowance is one month's.
TEST_P(PaymentEventsConcurrent, FirstChargesOfTwoCheckoutsHeardAtOnceGrantOne) {
  const std::int64_t price = plans::price("plus", "USD");
  const double period_end = core::system_clock().wall() + 30 * 86400;
  // A race shows only under some interleavings, so it is tried fifty times, each with a new
  // account and new ids so that no round sees the rows of another.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tenant = "acct" + std::to_string(round);
    store->create_tenant(tenant);
    const std::string subscriptions[2] = {"sub_a" + std::to_string(round), "sub_b" + std::to_string(round)};
    const std::string payments[2] = {"pay_a" + std::to_string(round), "pay_b" + std::to_string(round)};
    Json charges[2];
    for (int i = 0; i < 2; ++i) {
      ledger->start_checkout(subscriptions[i], tenant, "plus", "USD", "new");
      fake.put("subscriptions", subscriptions[i], core::JsonObject{{"status", "active"}});
      fake.put("payments", payments[i],
               core::JsonObject{{"amount", price}, {"currency", "USD"}, {"status", "captured"}});
      charges[i] = Json::object(
          {{"event", "subscription.charged"},
           {"payload",
            Json::object(
                {{"subscription",
                  Json::object({{"entity", Json::object({{"id", subscriptions[i]}, {"current_end", period_end}})}})},
                 {"payment", Json::object({{"entity", Json::object({{"id", payments[i]},
                                                                    {"amount", price},
                                                                    {"currency", "USD"}})}})}})}});
    }
    const std::vector<core::JsonObject> answers = hear_together(charges[0], charges[1]);
    int granted = 0;
    int winner = 0;
    for (int i = 0; i < 2; ++i) {
      Json answer(answers[i]);
      EXPECT_EQ(answer["applied"], Json(true)) << core::dumps(answer);
      if (answer["granted"] == Json(true)) {
        ++granted;
        winner = i;
      }
    }
    // Fatal, because the checks below index by winner, which would still be 0 if neither charge
    // had been granted.
    ASSERT_EQ(granted, 1);
    const int loser = 1 - winner;
    EXPECT_EQ(ledger->checkout(subscriptions[winner])["state"], Json("charged"));
    EXPECT_EQ(ledger->checkout(subscriptions[loser])["state"], Json("withdrawn"));
    Json row = ledger->row(tenant);
    EXPECT_EQ(row["subscription"], Json(subscriptions[winner]));
    EXPECT_EQ(row["renewal"], Json("active"));
    EXPECT_EQ(row["allowance"], Json(plans::find_product("plus")->tokens));
    EXPECT_TRUE(ledger->payment(payments[winner]).is_object());
    EXPECT_FALSE(ledger->payment(payments[loser]).is_object());
    EXPECT_TRUE(ledger->claimed("handled:" + payments[loser]));
    // At the provider: the loser's money back and its subscription over;
    // the winner's untouched.
    EXPECT_EQ(at_fake("payments", payments[loser], "amount_refunded"), Json(price));
    // The member is absent until a refund is made, so null here means that no money went back.
    EXPECT_EQ(at_fake("payments", payments[winner], "amount_refunded"), Json(nullptr));
    EXPECT_EQ(at_fake("subscriptions", subscriptions[loser], "status"), Json("cancelled"));
    EXPECT_EQ(at_fake("subscriptions", subscriptions[winner], "status"), Json("active"));
    // Later rounds would repeat the same failure; the trace already names the round.
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PaymentEventsConcurrent,
                         ::testing::Values(test_support::Backend::SqliteFile, test_support::Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
