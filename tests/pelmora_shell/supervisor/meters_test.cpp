// Usage meters, read side: the backlog read in finish order with page cuts
// that keep a window's rows and a finish time's rows together, and the
// window counters the account service receives.

#include "pelmora_shell/supervisor/meters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::supervisor {
namespace {

namespace core = brindlecoast::core;
namespace service = brindlecoast::service;
using core::Json;
using core::JsonObject;

// A row without a finish time is stored with NULL in that column.
struct Row {
  std::string id;
  double started;
  std::optional<double> finished;
  std::string state = "complete";
};

class MeterRowsTest : public testing::Test {
 protected:
  // The path comes from dir_, which is declared before store_ and so is built first. For the same
  // reason the store is closed before its folder is removed.
  MeterRowsTest() : store_("sqlite:///" + (dir_.path() / "local.sqlite").string(), "", true, "", service::storage_modules()) {}

  void insert(const std::vector<Row>& rows, const std::string& tenant = "local") {
    store_.tx([&](service::sql::Connection& c) {
      for (const Row& row : rows) {
        service::sql::Params params{{"id", row.id}, {"tenant", tenant}, {"started", row.started}, {"state", row.state}};
        params.set("finished", row.finished ? service::sql::Value(*row.finished) : service::sql::Value());
        c.execute("INSERT INTO requests (id, tenant, started, finished, state, estimated_tokens, reserved_cost) "
                  "VALUES (:id, :tenant, :started, :finished, :state, 0, 0)",
                  params);
      }
    });
  }

  // Keeps the order of the rows, so each comparison checks the sorting as well as the selection.
  std::vector<std::string> ids(const MeterRows& read) {
    std::vector<std::string> out;
    for (const JsonObject& row : read.rows) out.push_back(row.at("id").as_string());
    return out;
  }

  test_support::ScratchDir dir_;
  service::storage::Store store_;
};

TEST_F(MeterRowsTest, ReadsFinishedLocalRowsInFinishOrder) {
  insert({{"b", 100.0, 130.0}, {"a", 110.0, 120.0}, {"n", 105.0, std::nullopt}, {"p", 90.0, std::nullopt, "pending"},
          {"old", 10.0, 125.0}});
  insert({{"x", 100.0, 121.0}}, "acme");
  // The arguments are the finish time already covered, the earliest start accepted and the latest
  // finish accepted. "old" finished at 125 but started at 10, below the floor of 50, so it is left
  // out.
  auto read = meter_rows(store_, 0, 50, 1000);
  EXPECT_TRUE(read.complete);
  // "n" counts as finished when it started; the pending row, the other
  // tenant's and the one before the floor are never read.
  EXPECT_EQ(ids(read), (std::vector<std::string>{"n", "a", "b"}));
  // The finish time used for sorting travels with the row; for "n" it is the start time, 105,
  // which puts it ahead of "a" at 120.
  EXPECT_EQ(read.rows[0].at("_finished").as_double(), 105.0);
  // The watermark is exclusive, the upper bound inclusive.
  EXPECT_EQ(ids(meter_rows(store_, 105.0, 50, 130.0)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(meter_rows(store_, 0, 50, 129.0)), (std::vector<std::string>{"n", "a"}));
}

TEST_F(MeterRowsTest, AFullPageEndsBeforeItsLastWindowsTrailingRun) {
  // With a page of 3: A (window 0, t1), B (window 600, t2), C (window 0, t3).
  insert({{"A", 100.0, 700.0}, {"B", 650.0, 701.0}, {"C", 200.0, 702.0}, {"D", 300.0, 703.0}});
  // The first page would be A, B, C with D still unread. C is cut because its window continues on
  // the next page. A shares that window but stays, since only the unbroken run at the end of the
  // page is dropped.
  auto first = meter_rows(store_, 0, 0, 1000, 3);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"A", "B"}));
  // Continues from B's finish time. Two rows do not fill a page of 3, so the read is complete.
  auto rest = meter_rows(store_, 701.0, 0, 1000, 3);
  EXPECT_TRUE(rest.complete);
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"C", "D"}));
}

TEST_F(MeterRowsTest, APageOfOneWindowDropsOnlyTheLastFinishTime) {
  insert({{"a", 100.0, 700.0}, {"b", 110.0, 701.0}, {"c", 120.0, 702.0}, {"d", 130.0, 702.0}});
  // All four rows start in window 0, so dropping the trailing run of that window would leave
  // nothing. The cut falls back to the last finish time, 702, and leaves "a" and "b".
  auto read = meter_rows(store_, 0, 0, 1000, 3);
  EXPECT_FALSE(read.complete);
  // "c" shares its finish time with "d", beyond the page: both wait.
  EXPECT_EQ(ids(read), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MeterRowsTest, ATieLargerThanAPageIsReadWhole) {
  insert({{"a", 100.0, 700.0}, {"b", 110.0, 700.0}, {"c", 120.0, 700.0}, {"d", 130.0, 700.0}, {"e", 140.0, 800.0}});
  // Here the first three rows share one finish time, so dropping it would empty the page and the
  // caller could never move on. The page grows past its limit to four rows; stopping inside the
  // tie would lose "d", because the next read starts strictly after 700.
  auto read = meter_rows(store_, 0, 0, 1000, 3);
  EXPECT_FALSE(read.complete);
  EXPECT_EQ(ids(read), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(ids(meter_rows(store_, 700.0, 0, 1000, 3)), (std::vector<std::string>{"e"}));
}

// Builds one request in the form meter_windows takes. A default Json() stands for a null column,
// and transforms is JSON text held in a string, not an array.
JsonObject row(double started, const Json& model, Json input, Json cached, Json output, Json saved, Json transforms) {
  JsonObject out;
  out.set("started", Json(started));
  out.set("model", model);
  out.set("input_tokens", std::move(input));
  out.set("cached_tokens", std::move(cached));
  out.set("output_tokens", std::move(output));
  out.set("local_saved_tokens", std::move(saved));
  out.set("transforms", std::move(transforms));
  return out;
}

TEST(MeterWindowsTest, CountsTotalsModelsUseCasesAndArmsPerWindow) {
  const std::vector<JsonObject> rows = {
      row(1200.5, Json("claude-x"), Json(4000), Json(3000), Json(100), Json(1000),
          Json(R"(["compaction_v1","json_table"])")),
      row(1799.9, Json(), Json(10), Json(), Json(), Json(), Json()),
      // One saved token over two earning use cases: 0.5 each, rounded to 0.
      row(1805.0, Json("m"), Json(1), Json(0), Json(7), Json(1), Json(R"(["code_elision_v1","json_table"])")),
      row(1806.0, Json("m"), Json(1), Json(0), Json(9), Json(-4),
          Json(R"(["output_shaping_v1:2+effort","output_shaping_control"])")),
      row(1807.0, Json("m"), Json(1), Json(0), Json(11), Json(0), Json(R"(["output_shaping_control"])")),
      // Not a JSON array: no tags at all.
      row(1808.0, Json("m"), Json(1), Json(0), Json(5), Json(0), Json("{broken")),
  };
  auto windows = meter_windows(rows);
  ASSERT_EQ(windows.size(), 2u);
  // Windows are 600 seconds long and named by their start: 1200.5 and 1799.9 both fall in 1200,
  // while 1805.0 opens 1800.
  EXPECT_EQ(windows[0].first, 1200);
  std::vector<std::string> keys;
  for (const auto& [key, value] : windows[0].second) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"requests", "input_tokens", "output_tokens", "cached_tokens",
                                            "saved_tokens", "transformed", "use_cases", "shaped_requests",
                                            "shaped_output_tokens", "control_requests", "control_output_tokens",
                                            "models"}));
  // The receiver compares payloads in sorted-key form.
  core::DumpOptions sorted;
  sorted.sort_keys = true;
  // Null counts add 0 and a null model is listed as "unknown". The 750 equals 1000 saved tokens
  // times the cached share of the input, 3000 of 4000. The two tags split the 1000 saved tokens
  // into 500 for each use case.
  EXPECT_EQ(core::dumps(Json(windows[0].second), sorted),
            R"({"cached_tokens":3000,"control_output_tokens":0,"control_requests":0,"input_tokens":4010,)"
            R"("models":{"claude-x":{"cached_tokens":3000,"input_tokens":4000,"output_tokens":100,"requests":1,)"
            R"("saved_cached_tokens":750,"saved_tokens":1000},"unknown":{"cached_tokens":0,"input_tokens":10,)"
            R"("output_tokens":0,"requests":1,"saved_cached_tokens":0,"saved_tokens":0}},"output_tokens":100,)"
            R"("requests":2,"saved_tokens":1000,"shaped_output_tokens":0,"shaped_requests":0,"transformed":1,)"
            R"("use_cases":{"Other":{"requests":1,"saved_tokens":500},"Structured data":{"requests":1,)"
            R"("saved_tokens":500}}})");
  const JsonObject& second = windows[1].second;
  EXPECT_EQ(windows[1].first, 1800);
  // The sum of 1, -4, 0 and 0: a negative saving lowers the total and is not clamped to zero.
  EXPECT_EQ(second.at("saved_tokens").as_int(), -3);
  // The rows at 1805, 1806 and 1807 count; the one with broken JSON has no tags and does not.
  EXPECT_EQ(second.at("transformed").as_int(), 3);
  // The row at 1806 carries two tags of the same use case but counts as one request there, so
  // "Model output" has two requests from two rows. The savings need not add up to the window's -3,
  // because the halves of the single saved token were rounded away.
  EXPECT_EQ(core::dumps(second.at("use_cases"), sorted),
            R"({"Model output":{"requests":2,"saved_tokens":-4},"Source code":{"requests":1,"saved_tokens":0},)"
            R"("Structured data":{"requests":1,"saved_tokens":0}})");
  // Shaped wins over control on one row; a control-only row is control.
  EXPECT_EQ(second.at("shaped_requests").as_int(), 1);
  EXPECT_EQ(second.at("shaped_output_tokens").as_int(), 9);
  EXPECT_EQ(second.at("control_requests").as_int(), 1);
  EXPECT_EQ(second.at("control_output_tokens").as_int(), 11);
}

TEST(MeterWindowsTest, TwelveModelsKeepTheirNamesAndTheRestPoolIntoOther) {
  std::vector<JsonObject> rows;
  // Fourteen models start between 600 and 613, all in one window. Names are kept in order of
  // appearance: in alphabetical order "model-12" would come before "model-2" and be among the
  // twelve.
  for (int i = 0; i < 14; ++i) {
    rows.push_back(row(600.0 + i, Json("model-" + std::to_string(i)), Json(1), Json(), Json(), Json(), Json()));
  }
  rows.push_back(row(620.0, Json(std::string(100, 'x') + "y"), Json(1), Json(), Json(), Json(), Json()));
  rows.push_back(row(1200.0, Json(std::string(100, 'x')), Json(1), Json(), Json(), Json(), Json()));
  auto windows = meter_windows(rows);
  ASSERT_EQ(windows.size(), 2u);
  const JsonObject& models = windows[0].second.at("models").as_object();
  // Twelve named models plus "other".
  EXPECT_EQ(models.size(), 13u);
  EXPECT_NE(models.find("model-11"), nullptr);
  EXPECT_EQ(models.find("model-12"), nullptr);
  // "model-12", "model-13" and the long name at 620, one request each.
  EXPECT_EQ(models.at("other").at("requests").as_int(), 3);
  // A new window starts its count again; names are cut at 80 code points.
  EXPECT_NE(windows[1].second.at("models").as_object().find(std::string(80, 'x')), nullptr);
}

}  // namespace
}  // namespace pelmora_shell::supervisor
