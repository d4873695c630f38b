// The request and tenant listings.
#include <gtest/gtest.h>

#include <algorithm>

#include "store_testing.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;
using testing::outcome;

class ListingsTest : public testing::StoreTest {
 protected:
  // `n` settled rows of `tenant` written directly, started at 1000 + i for i
  // in 1..n, so the newest is "<prefix><n>".
  void bulk_requests(const std::string& tenant, int n, const std::string& prefix) {
    exec("WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < CAST(:n AS INTEGER)) "
         "INSERT INTO requests (id, tenant, started, state, estimated_tokens, reserved_cost) "
         "SELECT :prefix || CAST(i AS VARCHAR(10)), :tenant, 1000.0 + i, 'complete', 0, 0 FROM seq",
         {{"n", n}, {"prefix", prefix}, {"tenant", tenant}});
  }

  std::vector<std::string> ids(const std::vector<core::JsonObject>& records) {
    std::vector<std::string> out;
    for (const core::JsonObject& record : records) out.push_back(record.at("id").as_string());
    return out;
  }
};

TEST_P(ListingsTest, RequestRecordsHoldEveryColumnAsStored) {
  store().create_tenant("acme");
  freeze_clock(1.7e9);
  const std::string pending = request_in("acme", "pending", Json(), std::nullopt);
  clock_.advance(1);
  const std::string settled =
      request_in("acme", "complete", Json::array({Json::object({{"encoding", "code_elision_v1"},
                                                                {"before_tokens", 100},
                                                                {"after_tokens", 40}})}));
  const auto records = store().requests("acme");
  ASSERT_EQ(ids(records), (std::vector<std::string>{settled, pending}));

  std::vector<std::string> columns;
  for (const sql::Column& column : store().meta().table(REQUESTS).columns()) columns.push_back(column.name);
  for (const core::JsonObject& record : records) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record) keys.push_back(key);
    EXPECT_EQ(keys, columns);
  }
  // Admission's values, nothing settled yet.
  EXPECT_EQ(core::dumps(Json(records[1])),
            "{\"id\":\"" + pending +
                "\",\"tenant\":\"acme\",\"started\":1700000000.0,\"finished\":null,\"state\":\"pending\","
                "\"provider\":\"openai\",\"model\":\"m\",\"status\":null,\"estimated_tokens\":100,\"reserved_cost\":0,"
                "\"input_tokens\":null,\"cached_tokens\":null,\"output_tokens\":null,\"cost_microusd\":null,"
                "\"usage_complete\":false,\"transforms\":\"[]\",\"local_saved_tokens\":null,\"optimizer_ms\":null,"
                "\"cache_hit\":false}");
  const core::JsonObject& done = records[0];
  EXPECT_EQ(done.at("state"), Json("complete"));
  EXPECT_EQ(done.at("usage_complete"), Json(true));
  EXPECT_EQ(done.at("transforms"), Json("[\"code_elision_v1\"]"));  // the stored text, not a list
  EXPECT_EQ(done.at("cost_microusd"), Json(7));
  EXPECT_EQ(done.at("local_saved_tokens"), Json(60));
  EXPECT_EQ(done.at("optimizer_ms"), Json(0.0));
  EXPECT_TRUE(done.at("finished").is_double());
}

TEST_P(ListingsTest, FinishedRequestsInFinishOrderWithinBounds) {
  store().create_tenant("acme");
  store().create_tenant("other");
  exec("INSERT INTO requests (id, tenant, started, finished, state, estimated_tokens, reserved_cost) VALUES "
       "('b', 'acme', 100.0, 130.0, 'complete', 0, 0), ('a', 'acme', 110.0, 120.0, 'unknown', 0, 0), "
       "('c', 'acme', 105.0, 130.0, 'complete', 0, 0), ('n', 'acme', 115.0, NULL, 'reconciled', 0, 0), "
       "('p', 'acme', 90.0, NULL, 'pending', 0, 0), ('f', 'acme', 10.0, 125.0, 'complete', 0, 0), "
       "('x', 'other', 100.0, 121.0, 'complete', 0, 0)");
  // Finish time coalesce(finished, started), ties by start, then id; the
  // lower bound exclusive, the upper inclusive, the floor on the start.
  EXPECT_EQ(ids(store().finished_requests("acme", 0, 50, 1000, 0)),
            (std::vector<std::string>{"n", "a", "b", "c"}));
  EXPECT_EQ(ids(store().finished_requests("acme", 115.0, 50, 130.0, 2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(store().finished_requests("acme", 120.0, 0, 125.0, 0)), (std::vector<std::string>{"f"}));
}

TEST_P(ListingsTest, RequestLimitIsConvertedAndClamped) {
  store().create_tenant("acme");
  bulk_requests("acme", 1005, "r");
  struct Case {
    Json limit;
    std::string expected;  // the number of records, or the failure
  };
  const Case cases[] = {
      {100, "100"},
      {0, "1"},
      {-3, "1"},
      {5000, "1000"},
      {1000, "1000"},
      {"50", "50"},
      {" 7\n", "7"},
      {"+8", "8"},
      {"1_0", "10"},
      {"\u0663", "3"},  // Arabic-Indic three
      {2.9, "2"},
      {Json(core::JsonNumber{"4.5"}), "4"},
      {core::loads("123456789012345678901234567890"), "1000"},
      {"-123456789012345678901234567890", "1"},
      {"abc", "Invalid limit"},
      {"5.0", "Invalid limit"},
      {"1__0", "Invalid limit"},
      {"_10", "Invalid limit"},
      {"", "Invalid limit"},
      {true, "Invalid limit"},
      {Json(), "Invalid limit"},
      {Json::array({5}), "Invalid limit"},
  };
  for (const Case& c : cases) {
    std::string answer = outcome([&] { store().requests("acme", c.limit); });
    if (answer == "ok") answer = std::to_string(store().requests("acme", c.limit).size());
    EXPECT_EQ(answer, c.expected) << core::dumps(c.limit);
  }
  EXPECT_EQ(store().requests("acme").size(), 100u);
  EXPECT_EQ(ids(store().requests("acme", 3)), (std::vector<std::string>{"r1005", "r1004", "r1003"}));
}

TEST_P(ListingsTest, RequestsOfOneTenantOnly) {
  store().create_tenant("acme");
  store().create_tenant("beta");
  store().create_tenant("idle");
  bulk_requests("acme", 3, "a");
  bulk_requests("beta", 2, "b");
  EXPECT_EQ(ids(store().requests("beta")), (std::vector<std::string>{"b2", "b1"}));
  EXPECT_EQ(ids(store().requests("acme", "2")), (std::vector<std::string>{"a3", "a2"}));
  EXPECT_TRUE(store().requests("idle").empty());
  EXPECT_TRUE(store().requests("nobody").empty());
}

TEST_P(ListingsTest, TenantsWithTheirPolicies) {
  EXPECT_TRUE(store().tenants().empty());
  store().create_tenant("acme", Json::object({{"max_inflight", 3}}));
  store().create_tenant("beta", Json(), "trialing");
  store().update_policy("beta", Json(), false);
  auto entries = store().tenants();
  ASSERT_EQ(entries.size(), 2u);
  std::sort(entries.begin(), entries.end(),
            [](const core::JsonObject& a, const core::JsonObject& b) {
              return a.at("id").as_string() < b.at("id").as_string();
            });
  std::vector<std::string> keys;
  for (const auto& [key, value] : entries[0]) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "enabled", "subscription", "policy"}));
  EXPECT_EQ(entries[0].at("enabled"), Json(true));
  EXPECT_EQ(entries[0].at("subscription"), Json("active"));
  ASSERT_TRUE(entries[0].at("policy").is_object());
  EXPECT_EQ(entries[0].at("policy").at("max_inflight"), Json(3));
  EXPECT_EQ(entries[0].at("policy"), Json(store().tenant("acme").policy));
  EXPECT_EQ(entries[1].at("enabled"), Json(false));
  EXPECT_EQ(entries[1].at("subscription"), Json("trialing"));
}

INSTANTIATE_TEST_SUITE_P(Backends, ListingsTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
