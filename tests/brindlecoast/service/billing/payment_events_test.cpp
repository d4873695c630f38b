// Direct application, the webhook inbox and reconciliation against a
// scripted provider, on every backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/billing.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"

namespace brindlecoast::service::billing {
namespace {

using core::Json;
using core::JsonObject;

// Gives a refusal as "code status", for example "subscription_plan_unknown 422", and "none" if the
// call returns. Other exceptions pass through and fail the test.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const storage::Denied& denied) {
    return std::string(denied.code()) + " " + std::to_string(denied.status());
  }
  return "none";
}

// The provider's current objects by resource and id; counts every call.
struct Provider {
  // Keyed "resource/id", for example "subscriptions/sub_1". A test changes the provider's state by
  // assigning here between calls.
  std::map<std::string, Json> objects;
  int calls = 0;
  // The returned function holds a pointer to this object and looks things up when called, so it
  // sees later changes to the map. Neither map nor counter is locked, which is why the threaded
  // tests bring their own fetch.
  commerce::Fetch fetch() {
    return [this](std::string_view resource, std::string_view id) {
      // Counted before the lookup, so a call that ends in the 404 failure counts too.
      ++calls;
      const auto found = objects.find(std::string(resource) + "/" + std::string(id));
      if (found == objects.end()) throw core::RuntimeFailure("provider answered 404");
      return found->second;
    };
  }
};

// The price sits at items.data[0].price.id, and it is this id that is looked up in the plans.
Json subscription(const std::string& id, const std::string& status, const std::string& price,
                  const std::string& customer = "cus_A1") {
  return Json::object({{"id", id},
                       {"customer", customer},
                       {"status", status},
                       {"items", Json::object({{"data", Json::array({Json::object({{"price", Json::object({{"id", price}})}})})}})}});
}

// Sets no "created" time; the tests of direct application add one themselves.
JsonObject event(const std::string& id, const std::string& type, const Json& object) {
  return JsonObject{{"id", id}, {"type", type}, {"data", Json::object({{"object", object}})}};
}

// Every test starts with tenants t1 and t2 and one bound customer, cus_A1 for t1. Other customers,
// such as cus_Z, are unknown until a test binds them.
class PaymentEventsTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    // The base set-up can leave the store empty, and everything after this line needs one.
    if (!store_) return;
    tenant("t1");
    tenant("t2");
    exec("INSERT INTO pelmora_billing_customers (customer, tenant) VALUES ('cus_A1', 't1')");
    // Two shapes of plan entry: one wraps the limits in "policy" beside a priority, the other is
    // the bare limits. The three rates differ from each other and from the default of 60, so the
    // rate alone shows which plan is in force.
    plans_ = core::loads(R"({"price_pro":{"priority":2,"policy":{"requests_per_minute":999}},
                             "price_max":{"priority":5,"policy":{"requests_per_minute":5000}},
                             "price_flat":{"requests_per_minute":120}})")
                 .as_object();
  }
  commerce::Commerce& commerce() { return commerce::of(store()); }
  // Reads the limit back through the admin interface, so the tests see the policy as stored for
  // the tenant and not what a call returned.
  std::int64_t rpm(const std::string& t) { return admin().tenant(t).policy.at("requests_per_minute").as_int(); }
  std::string state(const std::string& t) { return admin().tenant(t).subscription; }

  JsonObject plans_;
  Provider provider_;
};

// Here the event's own object is applied without asking the provider, and the tenant comes from
// the object's metadata. The events share one subscription and differ in id, time, status and
// price.
TEST_P(PaymentEventsTest, DirectApplicationRecordsOnceAndNeverHandsAPlanToALapsedState) {
  const auto updated = [&](const std::string& id, double created, const std::string& status, const std::string& price) {
    Json object = subscription("sub_1", status, price);
    object.as_object().set("metadata", Json::object({{"pelmora_tenant", "t1"}}));
    JsonObject e = event(id, "customer.subscription.updated", object);
    e.set("created", created);
    return e;
  };
  EXPECT_EQ(Json(apply_event(updated("evt_1", 100, "active", "price_pro"), admin(), plans_)),
            core::loads(R"({"received":true,"applied":true})"));
  EXPECT_EQ(state("t1"), "active");
  EXPECT_EQ(rpm("t1"), 999);
  // The same event again is acknowledged but not applied, so a redelivery is answered normally and
  // has no second effect.
  EXPECT_EQ(Json(apply_event(updated("evt_1", 100, "active", "price_pro"), admin(), plans_)),
            core::loads(R"({"received":true,"applied":false})"));
  // Leaving the running state returns to the default limits, even though
  // the event still names the paid price.
  EXPECT_TRUE(apply_event(updated("evt_2", 200, "past_due", "price_pro"), admin(), plans_).at("applied").as_bool());
  EXPECT_EQ(state("t1"), "past_due");
  EXPECT_EQ(rpm("t1"), 60);
  // Only evt_2 fell back to the default limits, so exactly one audit entry mentions them.
  EXPECT_EQ(count("audit", "action = 'subscription.updated' AND details LIKE '%default%'"), 1);

  EXPECT_EQ(Json(apply_event(event("evt_3", "invoice.paid", Json::object()), admin(), plans_)),
            core::loads(R"({"ignored":true})"));
  // A running subscription with a price outside the plans is refused instead of being given some
  // other limit.
  EXPECT_EQ(code_of([&] { apply_event(updated("evt_4", 300, "active", "price_none"), admin(), plans_); }),
            "subscription_plan_unknown 422");
  JsonObject no_tenant = updated("evt_5", 300, "canceled", "price_pro");
  // An empty pelmora_tenant counts as no tenant, and the value under the other metadata key is not
  // taken in its place.
  no_tenant.at("data").as_object().at("object").as_object().set("metadata", Json::object({{"pelmora_tenant", ""}, {"morrowgather_tenant", "t1"}}));
  EXPECT_EQ(code_of([&] { apply_event(no_tenant, admin(), plans_); }), "subscription_tenant_missing 422");
  // The flat entry is itself the policy.
  EXPECT_TRUE(apply_event(updated("evt_6", 400, "trialing", "price_flat"), admin(), plans_).at("applied").as_bool());
  // 120 comes straight from the price_flat entry, which has no "policy" member to unwrap.
  EXPECT_EQ(rpm("t1"), 120);
}

// Receiving only records the event; state and limits are left to reconciliation. An event id may
// come again with the same content, but not with different content.
TEST_P(PaymentEventsTest, TheInboxRecordsOnceByCanonicalContent) {
  const JsonObject created = event("evt_2", "customer.subscription.created", Json::object({{"id", "sub_1"}, {"customer", "cus_A1"}}));
  EXPECT_EQ(Json(commerce().receive(created)),
            core::loads(R"({"received":true,"duplicate":false,"state":"pending","id":"evt_2"})"));
  // Keys in another order: the same event.
  const JsonObject reordered{{"data", created.at("data")}, {"type", created.at("type")}, {"id", "evt_2"}};
  EXPECT_EQ(Json(commerce().receive(reordered)),
            core::loads(R"({"received":true,"duplicate":true,"state":"pending","id":"evt_2"})"));
  // One added member makes the content differ under the same id, which is a conflict and not a
  // duplicate.
  JsonObject changed = created;
  changed.set("livemode", true);
  EXPECT_EQ(code_of([&] { commerce().receive(changed); }), "billing_event_id_collision 409");
  EXPECT_EQ(count("pelmora_billing_inbox"), 1);

  struct Case {
    JsonObject event;
    std::string code;
  };
  // None of these may leave a row, which is why evt_9 can be used again and again. A customer
  // given as an object is refused even though it contains a bound id, and the refund needs a fetch
  // that is not passed here. The last row reuses the stored evt_2 with other content but expects
  // the binding error, so the customer is checked before the collision.
  const Case cases[] = {
      {event("evt-1", "invoice.paid", Json::object({{"id", "in_1"}, {"customer", "cus_A1"}})), "invalid_billing_identifier 400"},
      {event("evt_", "invoice.paid", Json::object({{"id", "in_1"}, {"customer", "cus_A1"}})), "invalid_billing_identifier 400"},
      {event("evt_" + std::string(181, 'a'), "invoice.paid", Json::object({{"id", "in_1"}, {"customer", "cus_A1"}})),
       "invalid_billing_identifier 400"},
      {event("evt_9", "invoice.paid", Json::object({{"customer", "cus_A1"}})), "invalid_billing_identifier 400"},
      {event("evt_9", "invoice.paid", Json::object({{"id", 5}, {"customer", "cus_A1"}})), "invalid_billing_identifier 400"},
      {event("evt_9", "invoice.paid", Json::object({{"id", "in_1"}})), "billing_customer_resolution_required 422"},
      {event("evt_9", "invoice.paid", Json::object({{"id", "in_1"}, {"customer", Json::object({{"id", "cus_A1"}})}})),
       "billing_customer_resolution_required 422"},
      {event("evt_9", "refund.created", Json::object({{"id", "re_1"}})), "billing_customer_resolution_required 422"},
      {event("evt_9", "invoice.paid", Json::object({{"id", "in_1"}, {"customer", "cus_Z"}})), "billing_customer_not_bound 422"},
      {event("evt_2", "customer.subscription.created", Json::object({{"id", "sub_1"}, {"customer", "cus_Z"}})),
       "billing_customer_not_bound 422"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of([&] { commerce().receive(c.event); }), c.code) << core::dumps(Json(c.event));
  EXPECT_EQ(count("pelmora_billing_inbox"), 1);
  // Types outside the four families are not examined at all.
  EXPECT_EQ(Json(commerce().receive(event("bad id", "Invoice.paid", Json::object()))), core::loads(R"({"ignored":true})"));

  // A refund naming no customer is resolved through its charge.
  provider_.objects["refunds/re_1"] = Json::object({{"id", "re_1"}, {"charge", "ch_1"}});
  provider_.objects["charges/ch_1"] = Json::object({{"id", "ch_1"}, {"customer", "cus_A1"}});
  EXPECT_FALSE(commerce().receive(event("evt_r", "refund.created", Json::object({{"id", "re_1"}})), provider_.fetch())
                   .at("duplicate")
                   .as_bool());
  // One call for the refund and one for the charge it names, which leads to cus_A1.
  EXPECT_EQ(provider_.calls, 2);
}

// The received events carry only an id and a customer. Status and price can therefore come only
// from the provider's object, and changing that object between steps is what drives the outcome.
TEST_P(PaymentEventsTest, ReconciliationFollowsTheProvidersCurrentObject) {
  provider_.objects["subscriptions/sub_1"] = subscription("sub_1", "active", "price_pro");
  const JsonObject created = event("evt_2", "customer.subscription.created", Json::object({{"id", "sub_1"}, {"customer", "cus_A1"}}));
  commerce().receive(created);
  EXPECT_EQ(Json(commerce().reconcile("evt_2", provider_.fetch(), plans_)),
            core::loads(R"({"applied":true,"source":"authoritative_provider_object"})"));
  EXPECT_EQ(state("t1"), "active");
  EXPECT_EQ(rpm("t1"), 999);
  // A redelivery after reconciliation reports the row's present state, so it no longer says
  // "pending".
  EXPECT_EQ(Json(commerce().receive(created)).at("state"), Json("applied"));
  // Taken to show that a repeated reconciliation is answered from the stored row without a call to
  // the provider.
  const int calls = provider_.calls;
  EXPECT_EQ(Json(commerce().reconcile("evt_2", provider_.fetch(), plans_)),
            core::loads(R"({"applied":false,"duplicate":true})"));
  EXPECT_EQ(provider_.calls, calls);
  EXPECT_EQ(count("audit", "action = 'billing.reconciled'"), 1);

  // A higher-priority second subscription wins whichever arrives last.
  provider_.objects["subscriptions/sub_2"] = subscription("sub_2", "active", "price_max");
  commerce().receive(event("evt_3", "customer.subscription.created", Json::object({{"id", "sub_2"}, {"customer", "cus_A1"}})));
  commerce().reconcile("evt_3", provider_.fetch(), plans_);
  // price_max has priority 5 against 2 for price_pro, so its 5000 replaces 999 while both
  // subscriptions run.
  EXPECT_EQ(rpm("t1"), 5000);

  // Both cancelled at the provider: "canceled" and the default policy.
  provider_.objects["subscriptions/sub_1"] = subscription("sub_1", "canceled", "price_pro");
  provider_.objects["subscriptions/sub_2"] = subscription("sub_2", "canceled", "price_max");
  // Only sub_2 is named here, so only its row is refreshed. sub_1 is cancelled at the provider as
  // well, but its row changes when evt_5 is reconciled.
  commerce().receive(event("evt_4", "customer.subscription.updated", Json::object({{"id", "sub_2"}, {"customer", "cus_A1"}})));
  commerce().reconcile("evt_4", provider_.fetch(), plans_);
  EXPECT_EQ(rpm("t1"), 999);  // sub_1's stored row is still active
  commerce().receive(event("evt_5", "customer.subscription.deleted", Json::object({{"id", "sub_1"}, {"customer", "cus_A1"}})));
  commerce().reconcile("evt_5", provider_.fetch(), plans_);
  EXPECT_EQ(state("t1"), "canceled");
  EXPECT_EQ(rpm("t1"), 60);

  // A failing provider leaves the row pending; the next attempt applies it.
  commerce().receive(event("evt_6", "invoice.paid", Json::object({{"id", "in_1"}, {"customer", "cus_A1"}})));
  // No invoices/in_1 exists yet, so the fetch throws and the failure reaches the caller unchanged.
  EXPECT_THROW(commerce().reconcile("evt_6", provider_.fetch(), plans_), core::RuntimeFailure);
  EXPECT_EQ(rows("SELECT state FROM pelmora_billing_inbox WHERE id = 'evt_6'").at(0).at(0).as_text(), "pending");
  provider_.objects["invoices/in_1"] = Json::object({{"id", "in_1"}, {"customer", "cus_A1"}, {"total", 5}, {"secret", "x"}});
  EXPECT_TRUE(commerce().reconcile("evt_6", provider_.fetch(), plans_).at("applied").as_bool());
  // The snapshot is a fixed list of fields in sorted order. Listed fields the provider left out
  // are stored as null, and others, here "secret" and "customer", are not stored.
  EXPECT_EQ(rows("SELECT snapshot FROM pelmora_invoices WHERE id = 'in_1'").at(0).at(0).as_text(),
            R"({"amount_due":null,"amount_paid":null,"amount_remaining":null,"currency":null,"id":"in_1","livemode":null,"status":null,"subtotal":null,"total":5,"total_taxes":null})");

  // Mismatches and unknown plans write nothing.
  provider_.objects["subscriptions/sub_3"] = subscription("sub_3", "active", "price_pro", "cus_B");
  provider_.objects["subscriptions/sub_4"] = subscription("sub_4", "active", "price_none");
  commerce().receive(event("evt_7", "customer.subscription.created", Json::object({{"id", "sub_3"}, {"customer", "cus_A1"}})));
  commerce().receive(event("evt_8", "customer.subscription.created", Json::object({{"id", "sub_4"}, {"customer", "cus_A1"}})));
  EXPECT_EQ(code_of([&] { commerce().reconcile("evt_7", provider_.fetch(), plans_); }), "billing_provider_binding_mismatch 502");
  EXPECT_EQ(code_of([&] { commerce().reconcile("evt_8", provider_.fetch(), plans_); }), "subscription_plan_unknown 422");
  EXPECT_EQ(code_of([&] { commerce().reconcile("evt_none", provider_.fetch(), plans_); }), "billing_event_not_found 404");
  // Still just sub_1 and sub_2: neither refused subscription left a row.
  EXPECT_EQ(count("pelmora_subscriptions"), 2);
}

// Both events concern sub_1. The overlap is staged on one thread by reconciling evt_b from inside
// evt_a's fetch, so the order of steps is the same on every run.
TEST_P(PaymentEventsTest, AnAnswerOvertakenByAnotherReconciliationIsFetchedAgain) {
  provider_.objects["subscriptions/sub_1"] = subscription("sub_1", "active", "price_pro");
  commerce().receive(event("evt_a", "customer.subscription.created", Json::object({{"id", "sub_1"}, {"customer", "cus_A1"}})));
  commerce().receive(event("evt_b", "customer.subscription.updated", Json::object({{"id", "sub_1"}, {"customer", "cus_A1"}})));
  // While evt_a's answer is on its way, evt_b reconciles a newer state; the
  // older answer must not overwrite it.
  int calls = 0;
  const commerce::Fetch slow = [&](std::string_view resource, std::string_view id) {
    // Copied before the provider's object changes, so the first call returns price_pro although
    // price_max has been stored by then.
    const Json answer = provider_.objects.at(std::string(resource) + "/" + std::string(id));
    // Only the first call lets evt_b in. The second copies price_max, which nothing overtakes, and
    // the loop of fetching ends there.
    if (++calls == 1) {
      provider_.objects["subscriptions/sub_1"] = subscription("sub_1", "active", "price_max");
      // Moves the clock so that evt_b does not reconcile at the same time as evt_a began.
      clock_.advance(1);
      commerce().reconcile("evt_b", provider_.fetch(), plans_);
    }
    return answer;
  };
  EXPECT_TRUE(commerce().reconcile("evt_a", slow, plans_).at("applied").as_bool());
  // Counts evt_a's fetches only, as evt_b uses provider_.fetch(): one answer thrown away and one
  // kept.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rpm("t1"), 5000);
  EXPECT_EQ(rows("SELECT plan FROM pelmora_subscriptions WHERE id = 'sub_1'").at(0).at(0).as_text(), "price_max");
}

TEST_P(PaymentEventsTest, EventsInAnyOrderLeaveTheProvidersCurrentState) {
  // Created, updated and deleted of one subscription, reconciled in every
  // order: the tenant ends as the provider's current object says, whatever
  // the events carried.
  const char* types[] = {"customer.subscription.created", "customer.subscription.updated",
                         "customer.subscription.deleted"};
  // Numbers the runs across both final states. Six orders for each of two states make twelve runs,
  // p0 to p11, each with its own tenant, customer and subscription, so no run sees another's rows.
  int run = 0;
  for (const std::string final_status : {"active", "canceled"}) {
    // Has to start sorted: next_permutation goes upwards from here and returns false after the
    // sixth order, which ends the loop.
    int order[] = {0, 1, 2};
    do {
      const std::string n = std::to_string(run++);
      const std::string tenant_id = "p" + n;
      const std::string customer = "cus_P" + n;
      const std::string sub = "sub_P" + n;
      tenant(tenant_id);
      exec("INSERT INTO pelmora_billing_customers (customer, tenant) VALUES (:c, :t)", {{"c", customer}, {"t", tenant_id}});
      // Running first, so that a final cancellation is a tenant leaving it.
      provider_.objects["subscriptions/" + sub] = subscription(sub, "active", "price_pro", customer);
      commerce().receive(event("evt_P" + n + "x", types[0], Json::object({{"id", sub}, {"customer", customer}})));
      commerce().reconcile("evt_P" + n + "x", provider_.fetch(), plans_);
      // Set once before the three events, so each reconciliation finds the same final object. In
      // the "active" runs even the deleted event must leave the subscription running.
      provider_.objects["subscriptions/" + sub] = subscription(sub, final_status, "price_pro", customer);
      for (const int k : order) {
        const std::string id = "evt_P" + n + "k" + std::to_string(k);
        commerce().receive(event(id, types[k], Json::object({{"id", sub}, {"customer", customer}})));
        // Each event counts as applied though the first of the three has already brought the final
        // state.
        EXPECT_TRUE(commerce().reconcile(id, provider_.fetch(), plans_).at("applied").as_bool());
      }
      EXPECT_EQ(state(tenant_id), final_status) << n;
      EXPECT_EQ(rpm(tenant_id), final_status == "active" ? 999 : 60) << n;
    } while (std::next_permutation(std::begin(order), std::end(order)));
  }
}

// First one event from eight threads, then eight events of one subscription at once. The first
// part shows that an event takes effect once, the second that different events do not cancel or
// lose one another.
TEST_P(PaymentEventsTest, ConcurrentReconciliationsApplyEachEventOnce) {
  // The fetch reads this from many threads while the test switches objects between the two parts.
  // The objects pointed to are constant and outlive the threads, because run joins them before it
  // returns.
  std::atomic<const Json*> current{nullptr};
  const Json pro = subscription("sub_1", "active", "price_pro");
  const Json max = subscription("sub_1", "active", "price_max");
  current = &pro;
  const commerce::Fetch fetch = [&](std::string_view, std::string_view) { return *current.load(); };
  // Each thread reconciles the events it is given; what any of them raises
  // is collected rather than lost on its thread.
  std::mutex lock;
  std::vector<std::string> failures;
  std::atomic<int> applied{0};
  std::atomic<int> duplicates{0};
  const auto run = [&](const std::vector<std::string>& ids) {
    std::vector<std::thread> threads;
    for (const std::string& id : ids) {
      threads.emplace_back([&, id] {
        try {
          // The conditional picks one of the two counters and the increment applies to that one. A
          // call that throws raises neither.
          ++(commerce().reconcile(id, fetch, plans_).at("applied").as_bool() ? applied : duplicates);
        } catch (const std::exception& e) {
          std::lock_guard guard(lock);
          failures.push_back(id + ": " + e.what());
        }
      });
    }
    for (std::thread& t : threads) t.join();
  };
  const Json object = Json::object({{"id", "sub_1"}, {"customer", "cus_A1"}});
  commerce().receive(event("evt_2", "customer.subscription.created", object));
  // Eight threads with the same id: one applies it, and the other seven must report a duplicate
  // and not an error.
  run(std::vector<std::string>(8, "evt_2"));
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(duplicates.load(), 7);
  EXPECT_EQ(count("audit", "action = 'billing.reconciled'"), 1);
  EXPECT_EQ(rpm("t1"), 999);

  // Eight events of the one subscription at once, the provider's object
  // changed before: every one applies and the stored row is the current one.
  current = &max;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("evt_u" + std::to_string(i));
    commerce().receive(event(ids.back(), "customer.subscription.updated", object));
  }
  // Only this counter starts again. The failures of both parts are kept and compared below, so an
  // unexpected exception is shown with its text.
  applied = 0;
  run(ids);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(applied.load(), 8);
  // One entry from evt_2 and one for each of the eight updates.
  EXPECT_EQ(count("audit", "action = 'billing.reconciled'"), 9);
  EXPECT_EQ(count("pelmora_billing_inbox", "state = 'applied'"), 9);
  EXPECT_EQ(rows("SELECT plan FROM pelmora_subscriptions WHERE id = 'sub_1'").at(0).at(0).as_text(), "price_max");
  EXPECT_EQ(rpm("t1"), 5000);
}

TEST_P(PaymentEventsTest, ConcurrentAdmissionGoesOnWhileAReconciliationWaitsOnTheProvider) {
  commerce().receive(
      event("evt_2", "customer.subscription.created", Json::object({{"id", "sub_1"}, {"customer", "cus_A1"}})));
  // The provider holds its first answer until the tenant's own work below is
  // done: were it asked inside a transaction, that work would wait on it for
  // ever (the tenant's row on PostgreSQL, the whole store on SQLite).
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> first{true};
  const Json sub = subscription("sub_1", "active", "price_pro");
  const commerce::Fetch fetch = [&](std::string_view, std::string_view) {
    // Only the first call signals and waits. A promise can be set once, so a second fetch has to
    // pass straight through.
    if (first.exchange(false)) {
      asked.set_value();
      answered.wait();
    }
    return sub;
  };
  JsonObject result;
  std::thread reconciling([&] { result = commerce().reconcile("evt_2", fetch, plans_); });
  // From here on the reconciliation is known to be inside its fetch, so the work below really
  // overlaps it.
  asked.get_future().wait();
  store().admit("t1", "req_1", "openai", "m", 10, 10);
  store().finish("req_1", "t1", 200);
  EXPECT_EQ(commerce().enqueue_usage("t1", "m1", Json::object({{"n", 1}})).at("state").as_string(), "pending");
  // Binding the customer the tenant already has succeeds, and it too must get through while the
  // provider is silent.
  EXPECT_EQ(Json(commerce().bind("t1", Json("cus_A1"))).at("customer").as_string(), "cus_A1");
  // Reached only if none of the calls above blocked. The thread's result is read after the join,
  // so it is not touched from two threads at once.
  answer.set_value();
  reconciling.join();
  EXPECT_TRUE(result.at("applied").as_bool());
  EXPECT_EQ(rpm("t1"), 999);
}

// Runs each test above once per store variant, with the variant's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, PaymentEventsTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::billing
