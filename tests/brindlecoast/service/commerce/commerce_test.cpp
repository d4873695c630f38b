// Customer bindings and the usage-meter outbox on every backend, the
// tenant role included: what each call stores, what a repeat answers, what a
// conflict leaves behind, and deliveries of one event racing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::commerce {
namespace {

using core::Json;
using core::JsonObject;

// These tests call the commerce functions on every database variant and then read the tables
// directly, so both the answer and the stored rows are checked. A binding ties a tenant to a
// customer and leaves an audit row. A usage event enters the outbox as pending and becomes
// delivered once its send returns. Repeats are answered from the stored row, while conflicts must
// leave the tables as they were. Every test starts with the tenants "t1" and "t2".
class CommerceTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    // Without a store there is nowhere to add the tenants, so the setup ends here.
    if (!store_) return;
    tenant("t1");
    tenant("t2");
  }
  Commerce& commerce() { return of(store()); }
  // Tells whether the variant runs under row-level security. The same cross-tenant conflict then
  // surfaces as a database integrity error instead of a denial, so the tests branch on it.
  bool rls() const { return GetParam().rls; }
  std::int64_t bound_audits(const std::string& tenant) {
    return count("audit", "action = 'billing.bound' AND tenant = :t", {{"t", tenant}});
  }
  std::vector<sql::Row> outbox(const std::string& id) {
    return rows("SELECT tenant, payload, state, attempts, created FROM pelmora_billing_outbox WHERE id = :id",
                {{"id", id}});
  }
};

TEST_P(CommerceTest, ABindingIsWrittenOnceAndAuditedOnEveryCall) {
  EXPECT_DENIED(commerce().customer("t1"), "billing_customer_not_bound", 404);
  const JsonObject expected{{"tenant", "t1"}, {"customer", "cus_A1"}};
  // The second round repeats the binding and must give the identical answer; the counts below show
  // one customer row but two audit rows.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Json(commerce().bind("t1", Json("cus_A1"))).identical(Json(expected)));
  }
  EXPECT_EQ(count("pelmora_billing_customers"), 1);
  EXPECT_EQ(bound_audits("t1"), 2);
  const auto details = rows("SELECT details FROM audit WHERE action = 'billing.bound'");
  EXPECT_EQ(core::loads(details.at(0)["details"].as_text()).at("customer").as_string(), "cus_A1");
  EXPECT_EQ(commerce().customer("t1"), "cus_A1");
  EXPECT_DENIED(commerce().customer("t2"), "billing_customer_not_bound", 404);
  // A tenant that does not exist gets the same 404 as one without a binding, so a lookup does not
  // tell the two apart.
  EXPECT_DENIED(commerce().customer("nobody"), "billing_customer_not_bound", 404);
}

TEST_P(CommerceTest, RefusedBindingsWriteNothing) {
  // This binding is the baseline: one customer row and one audit row, which the refused calls
  // below must not change.
  commerce().bind("t1", Json("cus_A1"));
  struct Case {
    std::string tenant;
    Json customer;
    std::string code;
    int status;
  };
  // Each row breaks one rule. "cus-A1" has a hyphen where the accepted ids have an underscore, and
  // the number 1 is refused for its type.
  const Case cases[] = {
      {"t1", Json("cus_B2"), "billing_binding_conflict", 409},  // the tenant has another customer
      {"t1", Json("cus-A1"), "invalid_billing_identifier", 400},
      {"t1", Json(std::int64_t{1}), "invalid_billing_identifier", 400},
      {"nobody", Json("cus_C3"), "unknown_tenant", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant + " " + core::dumps(c.customer));
    EXPECT_DENIED(commerce().bind(c.tenant, c.customer), c.code, c.status);
  }
  // The customer is another tenant's: under the tenant role that binding is
  // out of sight and the primary key refuses the insert.
  if (rls()) {
    EXPECT_THROW(commerce().bind("t2", Json("cus_A1")), sql::IntegrityError);
  } else {
    EXPECT_DENIED(commerce().bind("t2", Json("cus_A1")), "billing_binding_conflict", 409);
  }
  EXPECT_EQ(count("pelmora_billing_customers"), 1);
  // The one audit row belongs to the first binding; a refused call leaves none, unlike a repeated
  // one.
  EXPECT_EQ(bound_audits("t1"), 1);
  EXPECT_EQ(bound_audits("t2"), 0);
}

TEST_P(CommerceTest, AnEventIsQueuedOncePerCanonicalText) {
  const JsonObject pending{{"id", "m1"}, {"state", "pending"}};
  // The two payloads differ in key order alone. Both become {"a":2,"b":1}, so the second call is a
  // repeat and not a collision.
  EXPECT_TRUE(Json(commerce().enqueue_usage("t1", "m1", core::loads(R"({"b":1,"a":2})"))).identical(Json(pending)));
  EXPECT_TRUE(Json(commerce().enqueue_usage("t1", "m1", core::loads(R"({"a":2,"b":1})"))).identical(Json(pending)));
  const auto stored = outbox("m1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["tenant"].as_text(), "t1");
  EXPECT_EQ(stored[0]["payload"].as_text(), R"({"a":2,"b":1})");
  EXPECT_EQ(stored[0]["state"].as_text(), "pending");
  EXPECT_EQ(stored[0]["attempts"].as_int(), 0);
  // The creation time comes from the fixture's clock, which this test does not advance, so the two
  // can be compared directly.
  EXPECT_DOUBLE_EQ(stored[0]["created"].as_double(), clock_.wall());

  // The same id with other content is refused, because answering it as a repeat would silently
  // drop the new usage.
  EXPECT_DENIED(commerce().enqueue_usage("t1", "m1", core::loads(R"({"a":3})")), "meter_id_collision", 409);
  if (rls()) {
    // Ids are unique across tenants: even an identical payload cannot reuse "m1" from "t2".
    EXPECT_THROW(commerce().enqueue_usage("t2", "m1", core::loads(R"({"a":2,"b":1})")), sql::IntegrityError);
  } else {
    EXPECT_DENIED(commerce().enqueue_usage("t2", "m1", core::loads(R"({"a":2,"b":1})")), "meter_id_collision", 409);
  }
  EXPECT_EQ(count("pelmora_billing_outbox"), 1);
  // The first payload survives both refusals.
  EXPECT_EQ(outbox("m1")[0]["payload"].as_text(), R"({"a":2,"b":1})");
}

TEST_P(CommerceTest, EventsAndTheirIdsAreCheckedBeforeTheStore) {
  // 196 letters plus the four punctuation marks make 200 characters, the longest id accepted; one
  // more letter is refused below.
  const std::string id200 = std::string(196, 'a') + "_.:-";
  // {"p":"..."} is 8 characters around the text; "é" counts once.
  const Json exact = Json::object({{"p", std::string(15991, 'x') + "\xc3\xa9"}});
  const Json over = Json::object({{"p", std::string(15993, 'x')}});
  struct Case {
    std::string tenant, id;
    Json payload;
    std::string code;  // empty: accepted
    int status = 0;
  };
  // The last two rows show that the tenant comes after the event: an unknown tenant with a bad
  // payload and id gets 400, and 401 appears once both are valid.
  const Case cases[] = {
      {"t1", id200, Json::object({}), ""},
      {"t1", "exact", exact, ""},
      {"t1", id200 + "a", Json::object({}), "invalid_meter_event", 400},
      {"t1", "", Json::object({}), "invalid_meter_event", 400},
      {"t1", "a b", Json::object({}), "invalid_meter_event", 400},
      {"t1", "a/b", Json::object({}), "invalid_meter_event", 400},
      {"t1", "over", over, "invalid_meter_event", 400},
      {"t1", "list", Json::array({1}), "invalid_meter_event", 400},
      {"t1", "text", Json("x"), "invalid_meter_event", 400},
      // The payload is judged before the id.
      {"nobody", "a b", Json::array({}), "invalid_meter_event", 400},
      {"nobody", "n1", Json::object({}), "unknown_tenant", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant + " " + c.id.substr(0, 20));
    if (c.code.empty()) {
      EXPECT_EQ(commerce().enqueue_usage(c.tenant, c.id, c.payload).at("state").as_string(), "pending");
    } else {
      EXPECT_DENIED(commerce().enqueue_usage(c.tenant, c.id, c.payload), c.code, c.status);
    }
  }
  // Two cases are accepted, the longest id and the largest payload, so any further row would come
  // from a refused call.
  EXPECT_EQ(count("pelmora_billing_outbox"), 2);
  // NaN has no JSON form, so this fails with the core library's error and not with a denial code.
  EXPECT_THROW(commerce().enqueue_usage("t1", "nan", Json::object({{"x", Json(std::nan(""))}})), core::InvalidValue);
}

TEST_P(CommerceTest, DeliveryMarksTheRowOnceTheSendReturns) {
  EXPECT_DENIED(commerce().deliver_usage("m1", [](const Json&, const std::string&) {}), "meter_event_not_found", 404);
  // The event belongs to "t2", yet delivery takes the id alone, without a tenant.
  commerce().enqueue_usage("t2", "m1", core::loads(R"({"b":1,"a":[2]})"));
  std::vector<std::string> sent;
  // Records the payload and key of each send, so that a second send would show up as another
  // entry.
  auto record = [&](const Json& payload, const std::string& key) { sent.push_back(core::dumps(payload) + " " + key); };

  // A failing send leaves the row as it was and its error reaches the caller.
  EXPECT_THROW(commerce().deliver_usage(
                   "m1", [](const Json&, const std::string&) { throw std::runtime_error("provider down"); }),
               std::runtime_error);
  EXPECT_EQ(outbox("m1")[0]["state"].as_text(), "pending");
  // The count stays 0 after the failed send, so attempts goes up with a completed delivery and not
  // with a try.
  EXPECT_EQ(outbox("m1")[0]["attempts"].as_int(), 0);

  const JsonObject fresh{{"delivered", true}, {"duplicate", false}};
  const JsonObject again{{"delivered", true}, {"duplicate", true}};
  EXPECT_TRUE(Json(commerce().deliver_usage("m1", record)).identical(Json(fresh)));
  EXPECT_TRUE(Json(commerce().deliver_usage("m1", record)).identical(Json(again)));
  // Two deliveries, one send: the second call found the row delivered and did not call the sender.
  // The payload arrives in canonical form, with the event id as its key.
  EXPECT_EQ(sent, std::vector<std::string>{R"({"a":[2],"b":1} m1)"});
  EXPECT_EQ(outbox("m1")[0]["state"].as_text(), "delivered");
  EXPECT_EQ(outbox("m1")[0]["attempts"].as_int(), 1);
  // Queued again: answered from the row, which stays delivered.
  EXPECT_EQ(commerce().enqueue_usage("t2", "m1", core::loads(R"({"a":[2],"b":1})")).at("state").as_string(),
            "delivered");
  EXPECT_EQ(outbox("m1")[0]["attempts"].as_int(), 1);
}

TEST_P(CommerceTest, ConcurrentDeliveriesOfOneEventSendItOnce) {
  commerce().enqueue_usage("t1", "m1", Json::object({{"n", 1}}));
  // The counters are atomic because the threads update them at the same time.
  std::atomic<int> sends{0};
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // All eight calls have to return normally, since an exception leaving a thread's function
      // ends the whole process.
      const JsonObject result = commerce().deliver_usage("m1", [&](const Json&, const std::string&) { ++sends; });
      if (result.at("duplicate").as_bool()) ++duplicates;
    });
  }
  // The threads hold references to the local counters, so all of them must finish before the
  // counts are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sends.load(), 1);
  // One call sends and the other 8 - 1 = 7 must report a duplicate, whichever thread comes first.
  EXPECT_EQ(duplicates.load(), 7);
  EXPECT_EQ(outbox("m1")[0]["attempts"].as_int(), 1);
}

// The TEST_P bodies above run through this instantiation, once per variant, with the variant's
// name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, CommerceTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::commerce
