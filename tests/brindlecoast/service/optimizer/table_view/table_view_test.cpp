// The table view.

#include "brindlecoast/service/optimizer/table_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec.hpp"

#include "support/messages.hpp"

namespace {

namespace tv = brindlecoast::service::optimizer::table_view;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using brindlecoast::core::loads;

// Returns the failure message of the view call; the tests below read an empty result as a call
// that was not refused.
std::string refusal(const Json& data, const tv::ViewOptions& options) {
  return test_support::failure_message([&] { tv::view(data, options); }, "");
}

TEST(TableView, FiltersColumnsAndAggregates) {
  const Json data = loads(R"([{"k":"x","v":0.1},{"k":"x","v":0.2},{"k":"y","v":5}])");
  tv::ViewOptions options;
  // No row has the column "missing", and the expected rows simply leave it out instead of holding
  // null for it.
  options.columns = loads(R"(["v","missing"])");
  options.filters = loads(R"([{"equals":"x","column":"k"}])");
  // The two aggregates list their members in opposite order on purpose, since the result must
  // repeat each request as written before adding value and representation.
  options.aggregates = loads(R"([{"op":"sum","column":"v"},{"column":"v","op":"count"}])");
  const JsonObject record = tv::view(data, options);
  EXPECT_EQ(record.at("source_sha256").as_string(),
            "c7d2e810941f385bd2e3e2dbd8b49d45fbfc4f8ffef1d31a73f8a2c91fbaf1c0");
  // source_row is the position in the source array, counted from 0, so it leads back to the
  // original row even after filtering.
  EXPECT_EQ(brindlecoast::core::dumps(record.at("rows")), R"([{"source_row":0,"value":{"v":0.1}},{"source_row":1,"value":{"v":0.2}}])");
  // The request's members first, in the caller's order.
  EXPECT_EQ(brindlecoast::core::dumps(record.at("aggregates")),
            R"([{"op":"sum","column":"v","value":"0.3","representation":"decimal_string"},)"
            R"({"column":"v","op":"count","value":2,"representation":"integer"}])");
  // Iterating the record yields its members in the order they were added, which makes that order
  // part of what is checked.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "source_sha256", "source_rows", "matched_rows", "filters",
                                            "columns", "rows", "aggregates", "contract", "quality_guaranteed",
                                            "missing_columns_omitted"}));
}

TEST(TableView, TypedEquality) {
  const Json data = loads(R"([{"c":1},{"c":1.0},{"c":true},{"c":-0.0},{"c":null},{},{"c":"1"}])");
  struct Case {
    const char* equals;
    std::vector<std::int64_t> rows;
  };
  // Equality looks at type as well as value: 1 finds neither 1.0 nor true. A filter of 0.0 does
  // find -0.0, as both are floats that compare equal. null matches row 4, which holds an explicit
  // null, but not row 5, where the column is absent.
  const Case cases[] = {
      {"1", {0}}, {"1.0", {1}}, {"true", {2}}, {"0.0", {3}}, {"null", {4}}, {"\"1\"", {6}},
  };
  for (const Case& c : cases) {
    tv::ViewOptions options;
    // The filter value is pasted in as JSON text, so 1 and 1.0 reach the parser as different
    // lexemes and keep their types.
    options.filters = loads(std::string(R"([{"column":"c","equals":)") + c.equals + "}]");
    std::vector<std::int64_t> rows;
    const JsonObject record = tv::view(data, options);
    for (const Json& row : record.at("rows").as_array()) rows.push_back(row.as_object().at("source_row").as_int());
    EXPECT_EQ(rows, c.rows) << c.equals;
  }
}

TEST(TableView, DecimalAggregates) {
  // Expected texts made once with CPython 3.11's decimal module.
  struct Case {
    const char* op;
    const char* values;
    const char* result;
  };
  // Sums are exact decimals, so ten times 0.1 is "1.0" rather than a nearby binary fraction, and a
  // sum that needs more digits gets them, as with 1e+23 plus 1. Min and max return the chosen
  // cell's own form: for a tie the first row wins, so [2, 2.0] gives "2" and [2.0, 2] gives "2.0".
  // A sum turns -0.0 into "0.0" while min keeps the sign, and 1e+16 is spelled out as a sum but
  // stays "1E+16" as a maximum.
  const Case cases[] = {
      {"sum", R"([0.1, 0.2])", "0.3"},
      {"sum", R"([1, 2.5])", "3.5"},
      {"sum", R"([2.0, 3])", "5.0"},
      {"sum", R"([1e+16])", "10000000000000000"},
      {"sum", R"([1e+30])", "1.000000000000000000000000000E+30"},
      {"sum", R"([1000000000000000000000000000000, 1])", "1000000000000000000000000000001"},
      {"sum", R"([-0.0])", "0.0"},
      {"sum", R"([-0.0, -0.0])", "0.0"},
      {"sum", R"([0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1])", "1.0"},
      {"sum", R"([1e-07, 1])", "1.0000001"},
      {"sum", R"([1.5e-07])", "1.5E-7"},
      {"sum", R"([123456789012345678901234567890, 0.5])", "123456789012345678901234567890.5"},
      {"sum", R"([0.3, -0.1, -0.2])", "0.0"},
      {"sum", R"([1180591620717411303424, -1180591620717411303424])", "0"},
      {"sum", R"([1e+22, 1e-22])", "10000000000000000000000.0000000000000000000001"},
      {"sum", R"([1e+23, 1])", "100000000000000000000001"},
      {"sum", R"([0.0])", "0.0"},
      {"sum", R"([-5, 5.0])", "0.0"},
      {"sum", R"([1.5e+30])", "1.500000000000000000000000000E+30"},
      {"sum", R"([1e+30, 1e+30])", "2.000000000000000000000000000E+30"},
      {"sum", R"([7.7e+40, 3])", "77000000000000000000000000000000000000003"},
      {"min", R"([2, 2.0])", "2"},
      {"min", R"([2.0, 2])", "2.0"},
      {"min", R"([-0.0, 0])", "-0.0"},
      {"max", R"([1e+16])", "1E+16"},
      {"max", R"([100.0])", "100.0"},
      {"max", R"([1.5e-07])", "1.5E-7"},
      {"max", R"([0.1, 0.25, -3])", "0.25"},
      {"min", R"([1e-05, 1e-05])", "0.00001"},
      {"max", R"([3, 3.0, 18446744073709551616])", "18446744073709551616"},
      {"min", R"([1e-07])", "1E-7"},
      {"max", R"([1.2345e-05])", "0.000012345"},
      {"max", R"([1.23e-07])", "1.23E-7"},
  };
  for (const Case& c : cases) {
    JsonArray rows;
    const Json values = loads(c.values);
    // Every value becomes a one-column row in list order, which is what the tie cases for min and
    // max rely on.
    for (const Json& value : values.as_array()) rows.push_back(Json::object({{"v", value}}));
    tv::ViewOptions options;
    options.aggregates = loads(std::string(R"([{"op":")") + c.op + R"(","column":"v"}])");
    const JsonObject record = tv::view(Json(std::move(rows)), options);
    // The result is read as a string even for whole numbers, so large values such as
    // 18446744073709551616, which is 2 to the power 64, lose no digits in JSON readers.
    EXPECT_EQ(record.at("aggregates").as_array()[0].as_object().at("value").as_string(), c.result)
        << c.op << " " << c.values;
  }
  // Over no rows: a count of 0, null for the others; the empty source's digest.
  tv::ViewOptions options;
  options.aggregates = loads(R"([{"op":"count","column":"v"},{"op":"max","column":"v"}])");
  const JsonObject empty = tv::view(loads("[]"), options);
  EXPECT_EQ(brindlecoast::core::dumps(empty.at("aggregates")),
            R"([{"op":"count","column":"v","value":0,"representation":"integer"},)"
            R"({"op":"max","column":"v","value":null,"representation":"decimal_string"}])");
  EXPECT_EQ(empty.at("source_sha256").as_string(), brindlecoast::core::sha256_hex("[]"));
}

TEST(TableView, RefusalsInOrder) {
  // One row above the limit of 10,000; empty objects are enough because the count alone decides.
  JsonArray many(10001, Json::object({}));
  struct Case {
    Json data;
    const char* columns;
    const char* filters;
    const char* aggregates;
    Json max_tokens;
    std::string message;
  };
  const Json ok = loads(R"([{"a":1,"s":"12","b":true}])");
  // Many cases contain a second, later error to fix the order of the checks. Bad columns come with
  // filters that are not a list, and bad filters with an aggregate of 1, yet the earlier message
  // wins. The oversized table is likewise reported before its bad column list. Within a list the
  // first bad entry decides. The text "12" and the value true are not turned into numbers for
  // aggregates, and 4000.0 is no integer budget.
  const Case cases[] = {
      {Json(many), "null", "null", "null", Json(1), "expected at most 10000 object rows"},
      {loads("{}"), "null", "null", "null", Json(4000), "expected at most 10000 object rows"},
      {loads("[[1]]"), "null", "null", "null", Json(4000), "expected at most 10000 object rows"},
      {ok, "null", "null", "null", Json(4000.0), "invalid view budget"},
      {ok, "null", "null", "null", Json(true), "invalid view budget"},
      {ok, "null", "null", "null", Json("4000"), "invalid view budget"},
      {ok, "null", "null", "null", Json(32001), "invalid view budget"},
      {loads(R"([{"a":NaN}])"), "[1]", "null", "null", Json(4000), "NaN"},
      {Json::array({Json::object({{"a", Json(std::string(2000000, 'x'))}})}), "[1]", "null", "null", Json(4000),
       "table too large"},
      {ok, R"(["a","a"])", "{}", "null", Json(4000), "invalid columns"},
      {ok, "[1]", "{}", "null", Json(4000), "invalid columns"},
      {ok, "{}", "null", "null", Json(4000), "invalid columns"},
      {ok, "null", R"({"column":"a","equals":1})", "null", Json(4000), "invalid operations"},
      {ok, "null", "[]", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21]", Json(4000), "invalid operations"},
      {ok, "null", R"([{"column":"a","equals":1,"x":1}])", "[1]", Json(4000),
       "only explicit typed equality filters supported"},
      {ok, "null", R"([{"column":1,"equals":1}])", "[1]", Json(4000), "only explicit typed equality filters supported"},
      {ok, "null", R"([{"column":"a","equals":[1]}, {"bad":1}])", "[1]", Json(4000), "filter requires finite scalar"},
      {ok, "null", R"([{"column":"a","equals":Infinity}])", "[1]", Json(4000), "filter requires finite scalar"},
      {ok, "null", "null", R"([{"op":"avg","column":"a"}])", Json(4000), "invalid aggregate"},
      {ok, "null", "null", R"([{"op":"SUM","column":"a"}])", Json(4000), "invalid aggregate"},
      {ok, "null", "null", R"([{"op":["sum"],"column":"a"}])", Json(4000), "invalid aggregate"},
      {ok, "null", "null", R"([{"op":"count","column":"z"}])", Json(4000), "aggregate column missing"},
      {ok, "null", "null", R"([{"op":"sum","column":"s"}])", Json(4000),
       "aggregate requires finite numbers, not coerced values"},
      {ok, "null", "null", R"([{"op":"min","column":"b"}, {"op":"nope"}])", Json(4000),
       "aggregate requires finite numbers, not coerced values"},
  };
  for (const Case& c : cases) {
    tv::ViewOptions options;
    options.columns = loads(c.columns);
    options.filters = loads(c.filters);
    options.aggregates = loads(c.aggregates);
    options.max_tokens = c.max_tokens;
    const std::string got = refusal(c.data, options);
    // "NaN" is a marker in the table, not an expected text: for a non-finite cell the test
    // requires some refusal and leaves the wording open.
    if (c.message == "NaN") {
      EXPECT_NE(got, "") << "a non-finite cell";
    } else {
      EXPECT_EQ(got, c.message) << c.message;
    }
  }
}

TEST(TableView, BudgetIsTheWholeRecordAndNeverShortened) {
  JsonArray rows;
  for (int i = 0; i < 40; ++i) rows.push_back(Json::object({{"n", Json(i)}, {"t", Json("word " + std::to_string(i))}}));
  tv::ViewOptions options;
  // 32000 is the largest budget the tests use successfully, and 32001 is refused above, so this
  // measures the record with as much room as possible.
  options.max_tokens = Json(32000);
  const JsonObject record = tv::view(Json(rows), options);
  // The cost is the token count of the whole serialized record, including digest, filters and
  // contract, not just of its rows.
  const auto cost = static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(brindlecoast::core::dumps(Json(record))));
  // The check below uses cost - 1 as a budget. This guard keeps that number at 256 or more, so the
  // refusal there concerns overrunning the budget rather than an invalid one.
  ASSERT_GE(cost, 257);
  // The budget is not a member of the record, so changing it leaves the cost as measured. A budget
  // equal to the cost must be enough, which makes the limit inclusive.
  options.max_tokens = Json(cost);
  EXPECT_NO_THROW(tv::view(Json(rows), options));
  options.max_tokens = Json(cost - 1);
  EXPECT_EQ(refusal(Json(rows), options), "view exceeds budget; narrow columns or filters");
  // An empty column list keeps every row with an empty value.
  options.columns = loads("[]");
  options.max_tokens = Json(4000);
  EXPECT_EQ(tv::view(Json(rows), options).at("rows").as_array()[3].as_object().at("value"), Json::object({}));
}

}  // namespace
