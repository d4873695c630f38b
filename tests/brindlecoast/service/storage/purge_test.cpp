// The retention sweep.
#include <gtest/gtest.h>

#include "brindlecoast/service/durable.hpp"
#include "store_testing.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;

// The tests insert requests, notes and an elision directly into the tables with times chosen
// around kNow, run purge with a number of days, and count what is left. purge(90) at this time has
// its cutoff at 1767225600 - 90 * 86400 = 1759449600.
constexpr double kNow = 1767225600.0;
constexpr double kDay = 86400.0;

class PurgeTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    if (!store_) return;
    freeze_clock(kNow);
    // The durable state has a clock of its own. It has to follow the frozen one too, or the
    // elision below would be judged by a different time than the rest.
    durable::of(store()).clock = clock_;
  }

  // Inserts a request with one attempt and one feedback row, past the store's own admission, so
  // that any start time and state can be set. Returns the new id.
  std::string request(const std::string& tenant, double started, const std::string& state) {
    std::string id = testing::request_id();
    exec("INSERT INTO requests (id, tenant, started, state, provider, estimated_tokens, reserved_cost) VALUES "
         "(:id, :tenant, :started, :state, 'openai', 0, 0)",
         {{"id", id}, {"tenant", tenant}, {"started", started}, {"state", state}});
    exec("INSERT INTO attempts (id, request, tenant, complete) VALUES (:a, :id, :tenant, :c)",
         {{"a", testing::request_id()}, {"id", id}, {"tenant", tenant}, {"c", true}});
    exec("INSERT INTO feedback (request, tenant, accepted, created) VALUES (:id, :tenant, :a, 0)",
         {{"id", id}, {"tenant", tenant}, {"a", true}});
    return id;
  }

  // The ciphertext is a single byte that could never be opened. That is enough because the sweep
  // goes by expires alone. The two terms show whether a note's index rows go with it.
  void memory_entry(const std::string& id, double expires) {
    exec("INSERT INTO memories (id, tenant, ciphertext, created, expires) VALUES (:id, 't', :c, 0, :e)",
         {{"id", id}, {"c", sql::Bytes{"x"}}, {"e", expires}});
    exec("INSERT INTO memory_terms (tenant, memory, term) VALUES ('t', :id, 'a'), ('t', :id, 'b')", {{"id", id}});
  }
};

TEST_P(PurgeTest, SweepsSettledRequestsPastTheCutoffWithTheirChildren) {
  const double cutoff = kNow - 90 * kDay;
  std::string at_cutoff = request("a", cutoff, "complete");
  // One millisecond before the cutoff is enough to be swept, while the request exactly at the
  // cutoff stays.
  request("a", cutoff - 0.001, "complete");
  request("b", cutoff - kDay, "unknown");
  request("c", cutoff - 2 * kDay, "reconciled");
  // By far the oldest row, but still pending: the state protects it, whatever its age.
  std::string pending = request("a", cutoff - 400 * kDay, "pending");
  memory_entry("m-old", kNow - 1);
  memory_entry("m-now", kNow);  // expires at the sweep's own time: kept
  // Expires at the same moment as m-now but is removed, so the two kinds of expiry treat the exact
  // boundary differently.
  exec("INSERT INTO pelmora_elisions (tenant, handle, ciphertext, size, expires) VALUES ('a', 'h', :c, 1, :e)",
       {{"c", sql::Bytes{"x"}}, {"e", kNow}});

  // The result counts requests only: one each in the states complete, unknown and reconciled. The
  // removed note and elision are not in it.
  EXPECT_EQ(store().purge(90), 3);
  EXPECT_EQ(count("requests"), 2);
  EXPECT_EQ(count("requests", "id IN (:a, :b)", {{"a", at_cutoff}, {"b", pending}}), 2);
  // No child outlives its request, and the pending request keeps its own.
  EXPECT_EQ(count("attempts", "request NOT IN (SELECT id FROM requests)"), 0);
  EXPECT_EQ(count("feedback", "request NOT IN (SELECT id FROM requests)"), 0);
  EXPECT_EQ(count("attempts", "request = :p", {{"p", pending}}), 1);
  EXPECT_EQ(count("memories"), 1);
  EXPECT_EQ(count("memory_terms"), 2);
  EXPECT_EQ(count("memory_terms", "memory = 'm-now'"), 2);
  EXPECT_EQ(count("pelmora_elisions"), 0);  // the durable state's expiry ran first

  auto audit = rows("SELECT tenant, details FROM audit WHERE action = 'retention.purged'");
  ASSERT_EQ(audit.size(), 1u);
  // The sweep covers all tenants at once, so its event belongs to none.
  EXPECT_TRUE(audit[0].at(0).is_null());
  EXPECT_EQ(audit[0].at(1).as_text(), "{\"requests\": 3}");

  // Nothing left to sweep: 0, and still one audit event.
  EXPECT_EQ(store().purge(90), 0);
  EXPECT_EQ(count("audit", "action = 'retention.purged' AND details = '{\"requests\": 0}'"), 1);
}

TEST_P(PurgeTest, SweepsBacklogsLargerThanOneBatch) {
  // One transaction for all inserts avoids 1,203 separate commits.
  store().tx([&](sql::Connection& c) {
    for (int i = 0; i < 1203; ++i) {
      c.execute("INSERT INTO requests (id, tenant, started, state, estimated_tokens, reserved_cost) VALUES "
                "(:id, 't', 0, 'complete', 0, 0)",
                {{"id", testing::request_id()}});
    }
  });
  request("t", 0, "pending");
  // The result is the total over all batches. The old pending request stays in the table, so the
  // sweep must stop when no settled request is left, not when no old row is left.
  EXPECT_EQ(store().purge(1), 1203);
  EXPECT_EQ(count("requests"), 1);
}

// Runs the sweep tests once for each available backend.
INSTANTIATE_TEST_SUITE_P(Backends, PurgeTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
