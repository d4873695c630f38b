// The tenant's usage export over HTTP, on SQLite and on PostgreSQL: the JSON
// summary and the CSV download with its exact writer settings and formula
// guard, the limit read as a whole number, and the call's own record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hosted_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;
using test_support::Backend;

class UsageExport : public hosted_test::HostedOnBackend {
 protected:
  void SetUp() override {
    HostedOnBackend::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store().create_tenant("t1", Json::object({{"requests_per_minute", 1000}}));
    key_ = store().create_key("t1").key;
  }

  Reply get(const std::string& query, const std::string& key = "") {
    return proxy_->call("GET", "/pelmora/usage" + query, "x-pelmora-key: " + (key.empty() ? key_ : key) + "\r\n");
  }

  // A settled record of t1 with the given columns, written as a provider
  // would leave them (`values` is an SQL SET list).
  void record(const std::string& id, double started, const std::string& model, const std::string& values) {
    store().admit("t1", id, "service", model, 0, 0);
    store().tx([&](sql::Connection& c) {
      c.execute("UPDATE requests SET started = :started, " + values + " WHERE id = :id",
                {{"started", started}, {"id", id}});
    });
  }

  std::string key_;
};

TEST_P(UsageExport, TheCsvFormIsExactAndGuardsFormulas) {
  const std::string settled =
      "state = 'complete', status = 200, input_tokens = 10, cached_tokens = 2, output_tokens = 5, "
      "cost_microusd = -7, usage_complete = TRUE, transforms = '[\"pelmora.rows.v1\"]', local_saved_tokens = 40";
  const std::string open =
      "state = 'unknown', status = NULL, input_tokens = NULL, cached_tokens = NULL, output_tokens = NULL, "
      "cost_microusd = NULL";
  record("r1", 1500.0, "=SUM(A1)", settled);
  record("r2", 1000.5, "a,=b", open);
  record("r3", 0.1 + 0.2, "=x,\"y\"",
         "state = 'complete', status = 500, input_tokens = 0, cached_tokens = NULL, output_tokens = NULL, "
         "cost_microusd = 0");
  record("r4", 1e-05, "\tcmd", open + ", provider = '-p'");
  record("r5", 1e-06, "\rz", open);
  record("r6", 2e-07, "@me +1", open);
  record("r7", 1e-07, "line\nbreak", open);

  const Reply reply = get("?format=csv");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(reply.headers.get("content-disposition"), "attachment; filename=\"usage.csv\"");
  const std::string header =
      "id,started,provider,model,status,state,input_tokens,cached_tokens,output_tokens,cost_microusd,"
      "usage_complete\r\n";
  ASSERT_TRUE(reply.body.starts_with(header)) << reply.body;
  // First the export's own record, pending while it was read.
  const std::string rest = reply.body.substr(header.size());
  const std::size_t own_end = rest.find("\r\n");
  const std::string own = rest.substr(0, own_end);
  EXPECT_EQ(own.size() > 37 ? own[36] : ' ', ',') << own;
  EXPECT_NE(own.find(",service,usage,,pending,"), std::string::npos) << own;
  EXPECT_TRUE(own.ends_with(",False")) << own;
  EXPECT_EQ(rest.substr(own_end + 2),
            "r1,1500.0,service,'=SUM(A1),200,complete,10,2,5,-7,True\r\n"
            "r2,1000.5,service,\"a,=b\",,unknown,,,,,False\r\n"
            "r3,0.30000000000000004,service,\"'=x,\"\"y\"\"\",500,complete,0,,,0,False\r\n"
            "r4,1e-05,'-p,'\tcmd,,unknown,,,,,False\r\n"
            "r5,1e-06,service,\"'\rz\",,unknown,,,,,False\r\n"
            "r6,2e-07,service,'@me +1,,unknown,,,,,False\r\n"
            "r7,1e-07,service,\"line\nbreak\",,unknown,,,,,False\r\n");

  // The JSON form shows the same records unguarded, with the summaries of
  // those records.
  const Json summary = loads(get("").body);
  std::vector<std::string> members;
  for (const auto& [name, value] : summary.as_object()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"records", "cost_unit", "unknown_cost_is_not_zero", "use_cases",
                                               "output_savings"}));
  EXPECT_EQ(summary.at("cost_unit"), Json("micro_USD"));
  EXPECT_EQ(summary.at("unknown_cost_is_not_zero"), Json(true));
  const Json& records = summary.at("records");
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records.at(0).at("state"), Json("pending"));
  EXPECT_EQ(records.at(2).at("model"), Json("=SUM(A1)"));
  EXPECT_EQ(records.at(2).at("cost_microusd"), Json(-7));
  ASSERT_EQ(summary.at("use_cases").size(), 1u);
  EXPECT_EQ(summary.at("use_cases").at(0).at("requests"), Json(1));
  EXPECT_EQ(summary.at("use_cases").at(0).at("saved_tokens"), Json(40));
  EXPECT_TRUE(summary.at("output_savings").is_null());
}

TEST_P(UsageExport, LimitAndFormatAreReadAsTheQueryGivesThem) {
  for (int i = 0; i < 4; ++i) record("r" + std::to_string(i), 100.0 + i, "m", "state = 'complete', status = 200");
  const auto count = [&](const std::string& query) {
    const Reply reply = get(query);
    EXPECT_EQ(reply.status, 200) << query << " " << reply.body;
    return reply.status == 200 ? loads(reply.body).at("records").size() : 0u;
  };
  // A tenant's first call sees its own record; every later one, one more.
  EXPECT_EQ(count(""), 5u);
  EXPECT_EQ(count("?limit=2"), 2u);
  EXPECT_EQ(count("?limit=0"), 1u);
  EXPECT_EQ(count("?limit=-3"), 1u);
  EXPECT_EQ(count("?limit=+3+"), 3u);
  EXPECT_EQ(count("?limit=%33"), 3u);
  EXPECT_EQ(count("?limit=1&limit=4"), 4u);
  EXPECT_EQ(count("?limit=99999999999999999999999"), 12u);
  // Not a whole number: the client's 400, the call's record settled 500.
  for (const std::string& query : {"?limit=abc", "?limit=2.5", "?limit=", "?limit", "?limit=%ff"}) {
    const Reply reply = get(query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body, R"({"error":{"type":"invalid_request"}})") << query;
    EXPECT_EQ(reply.headers.get("cache-control"), "no-store") << query;
    EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff") << query;
  }
  EXPECT_EQ(proxy_->rows("SELECT id FROM requests WHERE model = 'usage' AND status = 500").size(), 5u);
  // Only exactly "csv", the last one given, selects the CSV form.
  for (const auto& [query, csv] : std::vector<std::pair<std::string, bool>>{{"?format=CSV", false},
                                                                            {"?format=csv&format=json", false},
                                                                            {"?format=json&format=csv", true},
                                                                            {"?format=c%73v", true},
                                                                            {"?format=csv+", false}}) {
    const Reply reply = get(query);
    EXPECT_EQ(reply.status, 200) << query;
    EXPECT_EQ(reply.headers.get("content-type").starts_with("text/csv"), csv) << query;
  }
  // No other tenant's records, whatever the query says.
  store().create_tenant("t2");
  const std::string other = store().create_key("t2").key;
  EXPECT_GT(count("?tenant=t2"), 1u);
  const Reply theirs = get("?tenant=t1", other);
  ASSERT_EQ(theirs.status, 200);
  EXPECT_EQ(loads(theirs.body).at("records").size(), 1u);
  // Without a usage key, the guard refuses before anything is recorded.
  const std::string tools = store().create_key("t2", "tools", Json::array({"tools"})).key;
  EXPECT_EQ(get("", tools).status, 401);
  EXPECT_EQ(proxy_->rows("SELECT id FROM requests WHERE tenant = 't2'").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, UsageExport, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
