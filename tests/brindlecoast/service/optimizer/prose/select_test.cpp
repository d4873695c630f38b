/*
 * Checks how prose text is cut into lines, which lines must be kept, and how a selection is fitted
 * to a character budget. Most tests get a record through pick, or a refusal's message through
 * failure, and compare it with lengths worked out by hand. The behaviour they pin runs in order:
 * validation, cutting at line feeds, keeping the first line and the constraint lines, then filling
 * the remaining budget by score. When the kept lines alone exceed the budget, the whole source
 * comes back marked as abstained. expect_consistent ties a record's offsets, text and digest back
 * to its source.
 */
#include "brindlecoast/service/optimizer/prose.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"

namespace {

namespace prose = brindlecoast::service::optimizer::prose;
using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
namespace text = brindlecoast::core::text;

// Passes recoverable as true, so tests that use it get past the capability check and see the
// selection itself.
JsonObject pick(std::string_view source, std::string_view query, std::int64_t max_chars = 4000) {
  return prose::select(source, query, max_chars, true);
}

// Turns a refusal into its message so that tables can compare it. Another exception type would
// escape and fail the test.
std::string failure(std::string_view source, std::string_view query, std::int64_t max_chars, bool recoverable) {
  try {
    prose::select(source, query, max_chars, recoverable);
  } catch (const brindlecoast::core::InvalidValue& e) {
    return e.what();
  }
  return "no failure";
}

std::vector<std::pair<std::int64_t, std::int64_t>> spans(const JsonObject& record) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const Json& span : record.at("spans").as_array()) {
    out.emplace_back(span.at(0).as_int(), span.at(1).as_int());
  }
  return out;
}

// Every span is the source's own slice, the selected text is the spans
// joined with the gap marker, and kept plus omitted is the whole length.
void expect_consistent(std::string_view source, const JsonObject& record) {
  std::string joined;
  std::int64_t kept = 0;
  for (const auto& [a, b] : spans(record)) {
    // The marker goes before each span except the first, so text omitted after the last span
    // leaves no marker.
    if (!joined.empty() || kept > 0) joined += prose::GAP;
    joined += text::slice(source, static_cast<std::size_t>(a), static_cast<std::size_t>(b));
    // Markers are not counted here, since they are no part of the source; kept can therefore be
    // less than the length of joined.
    kept += b - a;
  }
  EXPECT_EQ(record.at("selected_text").as_string(), joined);
  EXPECT_EQ(kept + record.at("omitted_chars").as_int(), static_cast<std::int64_t>(text::length(source)));
  EXPECT_EQ(record.at("source_sha256").as_string(), brindlecoast::core::sha256_hex(source));
}

TEST(ProseSelect, ValidationComesInItsOrder) {
  EXPECT_EQ(failure("a", "   ", 4000, false), "durable recovery capability required");
  // A budget of 100 is below the minimum of 256, yet the capability message still comes first.
  EXPECT_EQ(failure("a", "q", 100, false), "durable recovery capability required");
  const std::string too_long(4001, 'q');
  const std::string longest(4000, 'q');
  struct Case {
    std::string_view query;
    std::int64_t max_chars;
    std::string_view expected;
  };
  // The limits are tested on both sides: 4000 and 4001 query characters, budgets of 255 and 256,
  // and of 100000 and 100001. The ideographic space U+3000 counts as blank, while "!!" is accepted
  // although it holds no word.
  const Case cases[] = {
      {" \n\t\u3000", 4000, "invalid passage selection"}, {"", 4000, "invalid passage selection"},
      {too_long, 4000, "invalid passage selection"},       {longest, 4000, "no failure"},
      {"q", 255, "invalid passage selection"},             {"q", 256, "no failure"},
      {"q", 100000, "no failure"},                         {"q", 100001, "invalid passage selection"},
      {"!!", 4000, "no failure"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure("a\nb", c.query, c.max_chars, true), c.expected) << c.query.size();
  std::string units;
  // These are 10000 units, the most that is accepted. The lone "x" added below has no line feed
  // but still forms unit 10001.
  for (int i = 0; i < 10000; ++i) units += "x\n";
  EXPECT_EQ(failure(units, "q", 4000, true), "no failure");
  EXPECT_EQ(failure(units + "x", "q", 4000, true), "invalid relevance corpus");
}

TEST(ProseSelect, UnitsAreCutAtLineFeedsOnly) {
  const auto offsets = [](std::string_view source) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const prose::Unit& u : prose::units(source)) out.emplace_back(u.begin, u.end);
    return out;
  };
  using P = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(offsets("a\n\nb"), (P{{0, 2}, {2, 3}, {3, 4}}));
  EXPECT_EQ(offsets("a\n"), (P{{0, 2}}));
  // Unit offsets are bytes: U+2028 takes three, so the second unit runs from 3 to 8. The spans in
  // a select record count code points instead. Neither the carriage return nor U+2028 ends a unit.
  EXPECT_EQ(offsets("a\r\nb\u2028c"), (P{{0, 3}, {3, 8}}));
  EXPECT_TRUE(offsets("").empty());

  // An empty source has no first line to keep, and the result is an ordinary record with no spans,
  // not a refusal.
  const JsonObject empty = pick("", "q");
  EXPECT_EQ(empty.at("selected_text").as_string(), "");
  EXPECT_TRUE(empty.at("spans").as_array().empty());
  EXPECT_EQ(empty.at("omitted_chars").as_int(), 0);
  EXPECT_TRUE(empty.at("budget_met").as_bool());
}

TEST(ProseSelect, ConstraintLines) {
  struct Case {
    std::string_view line;
    bool constraint;
  };
  // Words match whole and without regard to case. "nothing" and "notes" merely begin like
  // constraint words, and an underscore joins "not" and "must" to a longer word. The long s U+017F
  // folds to s, giving "unless". Digits outside ASCII count, and a URL needs both slashes.
  const Case cases[] = {
      {"see [12] below", true},   {"version two 3", true},       {"you MUST stop", true},
      {"no", true},               {"at http://x", true},         {"HTTPS://x", true},
      {"arabic \u0663", true},    {"nothing notes normally shallow", false},
      {"hello world", false},     {"under_score not_a_word", false},
      {"must_have", false},       {"NOT", true},       {"unle\u017F\u017F", true},
      {"http:/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(prose::is_constraint(c.line), c.constraint) << c.line;
}

TEST(ProseSelect, KeepsFirstAndConstraintLinesThenFillsByScore) {
  // Units: 0 head, 1 filler, 2 apple, 3 apple banana, 4 filler.
  const std::string source = "head line\nfiller words\napple here\napple banana\nmore filler\n";
  const JsonObject record = pick(source, "apple banana");
  // The units start at 0, 10, 23, 34 and 47. Units 2 and 3 adjoin, so they become the one span 23
  // to 47 with no marker between them. The fillers share no word with the query and stay out,
  // though the budget of 4000 has ample room.
  EXPECT_EQ(spans(record), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 10}, {23, 47}}));
  EXPECT_EQ(record.at("selected_text").as_string(),
            "head line\n" + std::string(prose::GAP) + "apple here\napple banana\n");
  EXPECT_EQ(record.at("omitted_chars").as_int(), 13 + 12);
  expect_consistent(source, record);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  // The list is not alphabetical, so this pins the order of the fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"selected_text", "spans", "offset_unit", "omitted_chars", "budget_met",
                                            "selection_abstained", "source_sha256", "contract", "method",
                                            "quality_guaranteed"}));
  // A query that matches nothing keeps the first line and constraint lines.
  const JsonObject none = pick("first\nnever again\nplain\n", "!!");
  // "never" makes the second line a constraint. "plain" is dropped at the end, where no marker is
  // added.
  EXPECT_EQ(none.at("selected_text").as_string(), "first\nnever again\n");
}

TEST(ProseSelect, FillTriesEveryRowAndJoinsSpans) {
  // A long best line does not fit; a shorter, lower-scoring one still does.
  std::string source = "top\n";
  // This line has 419 characters, over the budget by itself. The next has 107, and with "top" and
  // the 54-character marker it comes to 4 + 54 + 107 = 165. A fill that stopped at the first row
  // too long would miss it.
  source += "zebra zebra zebra " + std::string(400, 'x') + "\n";
  source += "zebra " + std::string(100, 'y') + "\n";
  const JsonObject record = pick(source, "zebra", 256);
  EXPECT_LE(text::length(record.at("selected_text").as_string()), 256u);
  EXPECT_NE(record.at("selected_text").as_string().find(std::string(100, 'y')), std::string::npos);
  expect_consistent(source, record);

  // Filling the one unit between two kept ones removes a gap marker: 100 +
  // 54 + 100 fits 256, and so do 100 + 5 + 100 once the marker goes, though
  // the marker and the new unit together would not.
  const std::string joined = std::string(99, 'a') + "\nbeta\nnever " + std::string(93, 'c') + "\n";
  const JsonObject tight = pick(joined + std::string(300, 'z'), "beta", 256);
  // The joined text is 100 + 5 + 100 = 205 characters. Adding 5 to the 254 already used would give
  // 259 and wrongly refuse the line, so the length has to be measured after the spans are joined.
  EXPECT_EQ(tight.at("selected_text").as_string(), joined);
  EXPECT_EQ(spans(tight).size(), 1u);
  // Equal scores: the lower index is tried first.
  std::string ties = "head\n";
  ties += "kiwi " + std::string(150, 'a') + "\n";
  ties += "kiwi " + std::string(150, 'b') + "\n";
  // Each kiwi line has 156 characters. Either would fit alone, the second with a marker as 5 + 54
  // + 156 = 215, but both together make 317. Which one is present therefore shows the order of
  // trial.
  const JsonObject tie = pick(ties, "kiwi", 256);
  EXPECT_NE(tie.at("selected_text").as_string().find(std::string(150, 'a')), std::string::npos);
  EXPECT_EQ(tie.at("selected_text").as_string().find(std::string(150, 'b')), std::string::npos);
}

TEST(ProseSelect, AbstainsWhenKeptLinesExceedTheBudget) {
  const std::string one(300, 'x');
  // The single line is also the first line, which must be kept. Its 300 characters exceed 256, so
  // the source is returned whole and the budget is reported as not met.
  const JsonObject over = pick(one, "x", 256);
  EXPECT_TRUE(over.at("selection_abstained").as_bool());
  EXPECT_FALSE(over.at("budget_met").as_bool());
  EXPECT_EQ(over.at("selected_text").as_string(), one);
  std::vector<std::string> keys;
  for (const auto& [key, value] : over) keys.push_back(key);
  // An abstaining record has its own field order, adds a reason, and lacks contract, method and
  // quality_guaranteed.
  EXPECT_EQ(keys, (std::vector<std::string>{"selected_text", "spans", "omitted_chars", "reason", "budget_met",
                                            "selection_abstained", "offset_unit", "source_sha256"}));
  EXPECT_EQ(over.at("reason").as_string(), "constraints_require_full_source");
  // Shorter than the budget, but the constraint lines with their gap
  // markers are not.
  std::string gaps;
  // The digit makes each "line" row a constraint. Six rows of 7 characters and five markers of 54
  // come to 312, over 256, while the whole source is just 84. Abstaining thus still meets the
  // budget.
  for (int i = 0; i < 6; ++i) gaps += "line " + std::to_string(i) + "\nfiller\n";
  const JsonObject within = pick(gaps, "q", 256);
  EXPECT_TRUE(within.at("selection_abstained").as_bool());
  EXPECT_TRUE(within.at("budget_met").as_bool());
}

TEST(ProseSelect, OffsetsCountCodePoints) {
  const std::string source = "h\u00e9ad \U0001F600\r\nfiller\u2028more\napple \U0001F600 here\r\nend\n";
  const JsonObject record = pick(source, "apple");
  expect_consistent(source, record);
  // The first line is 8 code points but 12 bytes, as é takes two and the emoji four. The carriage
  // return and line feed both belong to the unit.
  EXPECT_EQ(spans(record).front(), (std::pair<std::int64_t, std::int64_t>{0, 8}));
  EXPECT_NE(record.at("selected_text").as_string().find("apple \U0001F600 here\r\n"), std::string::npos);
}

TEST(ProseSelect, ConcurrentCallsGiveEqualRecords) {
  std::string source;
  // Many lines are identical and so tie in score, which makes the result depend on a stable order
  // of trial.
  for (int i = 0; i < 2000; ++i) source += "line of words " + std::string(i % 7 ? "kiwi" : "plum") + " x\n";
  const std::string expected = brindlecoast::core::dumps(Json(pick(source, "kiwi plum", 2000)));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::string> got(32);
  for (int t = 0; t < 32; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] { got[t] = brindlecoast::core::dumps(Json(pick(source, "kiwi plum", 2000))); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
