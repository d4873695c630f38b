// Savings by use case and the measured output savings of shaping.

#include "brindlecoast/service/use_cases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace {

using brindlecoast::core::Json;
namespace use_cases = brindlecoast::service::use_cases;

// The transforms argument is the JSON text of a list held in a string, not a list itself. Saved
// and output default to null, which is how a row without those figures looks.
Json row(const Json& transforms, const Json& saved = Json(), const Json& output = Json()) {
  return Json::object({{"transforms", transforms}, {"local_saved_tokens", saved}, {"output_tokens", output}});
}
// Turns the list into text, the form in which the functions under test expect the tags. Items may
// be of any JSON type, so malformed lists can be built too.
Json tags(std::initializer_list<Json> list) { return Json(brindlecoast::core::dumps(Json::array(list))); }

// The head is everything before the first colon: "output_shaping_v1:2+effort" is looked up as
// "output_shaping_v1". Matching is case-sensitive, and ":json_table" has an empty head, so it
// falls to "Other".
TEST(UseCases, ClassifyByTheHeadOfATag) {
  EXPECT_EQ(use_cases::classify("json_table"), "Structured data");
  EXPECT_EQ(use_cases::classify("output_shaping_v1:2+effort"), "Model output");
  EXPECT_EQ(use_cases::classify("read_stale_v1:anything"), "Superseded file reads");
  for (const char* other : {"", "compaction_v1", "JSON_TABLE", ":json_table"}) {
    EXPECT_EQ(use_cases::classify(other), "Other") << other;
  }
}

TEST(UseCases, BreakdownSplitsEachSavingOverItsUseCases) {
  struct Case {
    std::string name;
    std::vector<Json> rows;
    std::string expected;
  };
  // A row's saving is shared equally among its distinct use cases, so two tags of one kind count
  // once. 5 over two is 2.5 each, and both go to the even 2, so the shares may add up to less than
  // the saving. Model output gets a share only when it stands alone: beside code elision it counts
  // a request, but all 40 tokens go to the source code. The result is sorted by saved tokens,
  // largest first.
  const std::vector<Case> cases = {
      {"one use case twice", {row(tags({"json_table", "json_minify"}), Json(90))},
       R"([{"use_case":"Structured data","requests":1,"saved_tokens":90}])"},
      {"halves to even", {row(tags({"json_table", "line_runs"}), Json(5))},
       R"([{"use_case":"Structured data","requests":1,"saved_tokens":2},{"use_case":"Logs and console output","requests":1,"saved_tokens":2}])"},
      {"model output earns only alone",
       {row(tags({"output_shaping_v1:2", "code_elision_v1"}), Json(40)), row(tags({"output_shaping_control"}), Json(7))},
       R"([{"use_case":"Source code","requests":1,"saved_tokens":40},{"use_case":"Model output","requests":2,"saved_tokens":7}])"},
      {"malformed rows",
       {row(Json("[]"), Json(5)), row(Json(), Json(5)), row(Json("not json"), Json(5)), row(Json("{\"a\":1}"), Json(5)),
        row(tags({3, nullptr}), Json(5)), row(Json(5), Json(5)), Json("no row")},
       "[]"},
      {"the empty tag and a null saving",
       {row(tags({""}), Json(9)), row(tags({"line_runs"}))},
       R"([{"use_case":"Other","requests":1,"saved_tokens":9},{"use_case":"Logs and console output","requests":1,"saved_tokens":0}])"},
      {"a negative saving lowers the sum", {row(tags({"json_table"}), Json(10)), row(tags({"json_table"}), Json(-4))},
       R"([{"use_case":"Structured data","requests":2,"saved_tokens":6}])"},
      {"ties keep the order first met",
       {row(tags({"search_groups"}), Json(3)), row(tags({"json_table"}), Json(3)), row(tags({"line_runs"}), Json(8))},
       R"([{"use_case":"Logs and console output","requests":1,"saved_tokens":8},{"use_case":"Search results","requests":1,"saved_tokens":3},{"use_case":"Structured data","requests":1,"saved_tokens":3}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brindlecoast::core::dumps(Json(use_cases::breakdown(c.rows))), c.expected) << c.name;
  }
}

// The left side is taken by value, so shaped can be reused in several sums without growing.
std::vector<Json> operator+(std::vector<Json> a, const std::vector<Json>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Makes identical rows, which gives an arm with a known mean of n and no spread.
std::vector<Json> repeat(const char* tag, std::int64_t n, std::size_t times) {
  std::vector<Json> out(times, row(tags({tag}), Json(), Json(n)));
  return out;
}

TEST(UseCases, OutputSavingsCompareTheShapedArmWithTheHoldout) {
  const auto measured = [](const std::vector<Json>& rows) {
    const std::optional<Json> result = use_cases::output_savings(rows);
    return result ? brindlecoast::core::dumps(*result) : std::string("null");
  };
  // Twelve rows are just enough for an arm; further down, eleven shaped rows give no result even
  // against forty control rows.
  const std::vector<Json> shaped = repeat("output_shaping_v1:2", 80, 12);
  // The means are 80 and 100, so the reduction is 20 / 100 = 0.2 and the saving is 20 tokens times
  // 12 shaped requests = 240. With no spread in either arm, low and high fall together on 0.2.
  EXPECT_EQ(measured(shaped + repeat("output_shaping_control", 100, 12)),
            R"({"kind":"measured","reduction":0.2,"low":0.2,"high":0.2,"shaped_requests":12,"control_requests":12,"tokens_saved":240})");
  // The control mean is still 100, but its sample variance is 12 * 100 / 11, about 109.09. The
  // standard error is the root of 109.09 / 12, about 3.015, and 1.96 times that over the mean
  // gives 0.0591 on either side of 0.2. The shaped arm adds nothing, as its rows are all equal.
  EXPECT_EQ(measured(shaped + repeat("output_shaping_control", 90, 6) + repeat("output_shaping_control", 110, 6)),
            R"({"kind":"measured","reduction":0.2,"low":0.14090377646275834,"high":0.25909622353724165,"shaped_requests":12,"control_requests":12,"tokens_saved":240})");
  EXPECT_EQ(measured(repeat("output_shaping_v1:2", 80, 11) + repeat("output_shaping_control", 100, 40)), "null");
  EXPECT_EQ(measured({}), "null");
  // A shaped arm writing more: negative figures.
  const std::optional<Json> worse =
      use_cases::output_savings(repeat("output_shaping_v1", 120, 12) + repeat("output_shaping_control", 100, 12));
  ASSERT_TRUE(worse);
  // (100 - 120) * 12 = -240: a loss is reported with its sign and not cut off at zero.
  EXPECT_EQ(worse->at("tokens_saved").as_int(), -240);
  // Rows that take no part: unusable counts, both tags (shaped), a control
  // tag with detail, an object of tags.
  std::vector<Json> noise = {row(tags({"output_shaping_v1"}), Json(), Json(0)),
                             row(tags({"output_shaping_v1"}), Json(), Json()),
                             row(tags({"output_shaping_v1"}), Json(), brindlecoast::core::strict_loads("12.5")),
                             row(tags({"output_shaping_control:x"}), Json(), Json(5)),
                             row(Json(R"({"output_shaping_v1":1})"), Json(), Json(5))};
  // This row is the twelfth of the shaped arm. If it were taken as control or left out, eleven
  // would remain and there would be no result at all.
  const std::vector<Json> both = {row(tags({"output_shaping_control", "output_shaping_v1:1"}), Json(), Json(80))};
  const std::optional<Json> with_noise = use_cases::output_savings(
      repeat("output_shaping_v1:2", 80, 11) + both + noise + repeat("output_shaping_control", 100, 12));
  ASSERT_TRUE(with_noise);
  // Exactly 12 in each arm shows that none of the noise rows was counted on either side.
  EXPECT_EQ(with_noise->at("shaped_requests").as_int(), 12);
  EXPECT_EQ(with_noise->at("control_requests").as_int(), 12);
}

}  // namespace
