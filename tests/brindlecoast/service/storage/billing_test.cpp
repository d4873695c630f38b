// Subscription events of the payment provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "brindlecoast/service/config.hpp"
#include "store_testing.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;
using testing::outcome;

class BillingTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    if (!store_) return;
    // Both tenants start as active under the default policy, the state that a failed or repeated
    // event must leave untouched.
    store().create_tenant("acme");
    store().create_tenant("beta");
  }

  std::string subscription(const std::string& tenant) { return store().tenant(tenant).subscription; }
  // Counts over all tenants, but by action, so the creation of tenants does not disturb the
  // number.
  std::int64_t audits() { return count("audit", "action = 'subscription.updated'"); }
};

TEST_P(BillingTest, AnEventIsRecordedOnceAndAppliedWhenNewest) {
  // The result tells whether the event id was new, not whether the event changed the tenant: an
  // outdated event below also returns true.
  EXPECT_TRUE(store().billing_event("evt_1", 100, "acme", "past_due"));
  EXPECT_EQ(subscription("acme"), "past_due");
  auto recorded = rows("SELECT id, created, tenant, event_time FROM billing_events").at(0);
  EXPECT_EQ(recorded["tenant"].as_text(), "acme");
  EXPECT_EQ(recorded["event_time"].as_double(), 100);
  // Leaving the running state returns the tenant to the default policy,
  // and the audit says so.
  EXPECT_EQ(rows("SELECT details FROM audit WHERE action = 'subscription.updated' AND tenant = 'acme'").at(0).at(0).as_text(),
            "{\"state\": \"past_due\", \"event\": \"evt_1\", \"policy\": \"default\"}");

  // A repeated delivery changes nothing, not even the audit trail.
  EXPECT_FALSE(store().billing_event("evt_1", 300, "acme", "canceled"));
  EXPECT_EQ(subscription("acme"), "past_due");
  EXPECT_EQ(count("billing_events"), 1);
  EXPECT_EQ(audits(), 1);

  // An older event is recorded, never applied.
  const core::JsonObject policy = store().tenant("acme").policy;
  // Time 50 is before the 100 already applied, so neither the state nor the policy it carries may
  // reach the tenant.
  EXPECT_TRUE(store().billing_event("evt_0", 50, "acme", "active", Json::object({{"max_inflight", 2}})));
  EXPECT_EQ(subscription("acme"), "past_due");
  EXPECT_EQ(store().tenant("acme").policy, policy);
  EXPECT_EQ(count("billing_events"), 2);
  EXPECT_EQ(audits(), 1);
}

TEST_P(BillingTest, EventsOfTheSameTimePreferLeavingARunningState) {
  struct Case {
    std::string first, second;
    std::string result;
  };
  // In a tie the second event applies unless it would bring a stopped subscription back. Canceled
  // then active stays canceled, while trialing then active becomes active.
  const Case cases[] = {
      {"active", "canceled", "canceled"}, {"canceled", "active", "canceled"}, {"trialing", "active", "active"},
      {"trialing", "past_due", "past_due"}, {"past_due", "canceled", "canceled"}, {"active", "active", "active"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tenant = "t" + std::to_string(n++);
    // Starts in a state that no case uses, so the effect of the first event is visible.
    store().create_tenant(tenant, Json(), "incomplete");
    EXPECT_TRUE(store().billing_event(tenant + "-a", 500, tenant, c.first));
    EXPECT_EQ(subscription(tenant), c.first);  // the first event always applies
    EXPECT_TRUE(store().billing_event(tenant + "-b", 500, tenant, c.second));
    EXPECT_EQ(subscription(tenant), c.result) << c.first << " then " << c.second;
    // An event that was not applied writes no audit entry. Active then active still gives two,
    // because the second is applied even though the state stays the same.
    EXPECT_EQ(count("audit", "action = 'subscription.updated' AND tenant = :t", {{"t", tenant}}),
              c.result == c.first && c.first != c.second ? 1 : 2);
  }
}

TEST_P(BillingTest, APlanPolicyIsInstalledWithTheState) {
  store().billing_event("evt_1", 100, "acme", "active", Json::object({{"max_inflight", 2}}));
  // The stored policy is the full one that config::policy builds from the plan, not the bare
  // fields of the event.
  EXPECT_EQ(store().tenant("acme").policy, config::policy(Json::object({{"max_inflight", 2}})));
  // A later cancellation ends the paid limits, even one that still carries
  // a plan's policy.
  store().billing_event("evt_2", 200, "acme", "canceled", Json::object({{"requests_per_minute", 5}}));
  EXPECT_EQ(subscription("acme"), "canceled");
  EXPECT_EQ(store().tenant("acme").policy, config::policy());
  // The column itself holds the default policy written out in full.
  EXPECT_EQ(rows("SELECT policy FROM tenants WHERE id = 'acme'").at(0).at(0).as_text(), json_text(Json(config::policy())));

}

TEST_P(BillingTest, AFailedEventLeavesNoTrace) {
  const Json bad = Json::object({{"max_inflight", 0}});
  // Takes the expected text from the policy check itself, so this test does not depend on its
  // wording.
  const std::string message = test_support::failure_message([&] { config::policy(bad); });
  // If this policy were accepted, the comparison below would prove nothing.
  ASSERT_NE(message, "ok");
  EXPECT_EQ(outcome([&] { store().billing_event("evt_1", 100, "acme", "active", bad); }), message);
  EXPECT_EQ(outcome([&] { store().billing_event("evt_2", 100, "nobody", "active"); }), "unknown_tenant 401");
  // The event row must go when applying the event fails. If it stayed, the redelivery below would
  // count as a repeat and be lost.
  EXPECT_EQ(count("billing_events"), 0);
  EXPECT_EQ(audits(), 0);
  EXPECT_EQ(subscription("acme"), "active");
  // The corrected redelivery is a new event.
  EXPECT_TRUE(store().billing_event("evt_1", 100, "acme", "past_due", Json::object({{"max_inflight", 1}})));
  EXPECT_EQ(subscription("acme"), "past_due");
}

TEST_P(BillingTest, AnEventIdRecordedForAnotherTenantIsARepeat) {
  // Under the tenant role, acme's transaction cannot see beta's row; the
  // event is still a repeat, not a key violation.
  EXPECT_TRUE(store().billing_event("evt_shared", 100, "beta", "active"));
  // Newer than anything acme has seen, so it would cancel the subscription if it were taken for a
  // new event.
  EXPECT_FALSE(store().billing_event("evt_shared", 200, "acme", "canceled"));
  EXPECT_EQ(subscription("acme"), "active");
  EXPECT_EQ(count("billing_events", "tenant = 'acme'"), 0);
  // The one entry belongs to beta's event.
  EXPECT_EQ(audits(), 1);
}

TEST_P(BillingTest, ConcurrentDeliveriesRecordEachEventOnce) {
  constexpr int kThreads = 6;
  constexpr int kEvents = 8;
  auto all = stores(kThreads);
  // Every thread delivers every event, in an order of its own; the newest
  // event (time 8) is "canceled".
  std::vector<int> applied(kThreads, 0);
  testing::Barrier barrier(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      Store& s = pick(all, static_cast<std::size_t>(i));
      std::vector<int> order(kEvents);
      for (int e = 0; e < kEvents; ++e) order[static_cast<std::size_t>(e)] = e + 1;
      // Seeding with the thread's index gives each thread the same order on every run.
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(i)));
      // Holds the threads until all are ready, so that their deliveries overlap.
      barrier.arrive_and_wait();
      for (int e : order) {
        bool recorded = false;
        const std::string answer = outcome([&] {
          recorded = s.billing_event("evt_" + std::to_string(e), e, "acme", e == kEvents ? "canceled" : "active");
        });
        EXPECT_EQ(answer, "ok");
        if (recorded) ++applied[static_cast<std::size_t>(i)];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int total = 0;
  for (int a : applied) total += a;
  // Of 48 deliveries, exactly eight may report a new event, whichever thread gets there first.
  EXPECT_EQ(total, kEvents);
  EXPECT_EQ(count("billing_events"), kEvents);
  // Event 8 has the latest time, so it wins in every order: earlier events may apply before it,
  // but not after.
  EXPECT_EQ(subscription("acme"), "canceled");
}

INSTANTIATE_TEST_SUITE_P(Backends, BillingTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
