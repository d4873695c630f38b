/*
 * Exercises three questions asked of a request body: what the user last typed, which
 * identifier-like tokens that text holds, and whether it asks for rows. The first is tested on
 * varied JSON bodies, while the other two mostly wrap one sentence in a user message and change
 * only its words. The token scanner is also compared with an equivalent regular expression on
 * generated texts, where a fixed seed makes every run draw the same sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/compact/compact_testing.hpp"

namespace brindlecoast::service::optimizer::compact {
namespace {

using testing::parse;

Json user_says(const std::string& text) {
  return Json(core::JsonObject{
      {"messages", Json(core::JsonArray{Json(core::JsonObject{{"role", Json("user")}, {"content", Json(text)}})})}});
}

// The cases fix the order of choice: input, when present, is used instead of messages, and a user
// turn with blank or null content gives way to the earlier one. Role names match by exact case,
// text parts are joined with a newline, and padding is returned untrimmed.
TEST(LatestUserText, FindsTheWordsTheUserLastTyped) {
  struct Case {
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {R"({"messages":[{"role":"user","content":"first"},{"role":"assistant","content":"reply"}]})", "first"},
      // Anthropic: a user turn holding only tool results is passed over.
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"find it"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"data"}]}]})",
       "find it"},
      {R"({"contents":[{"role":"user","parts":[{"text":"a"},{"inline_data":{}},{"text":"b"}]}]})", "a\nb"},
      {R"({"input":"just a string","messages":[{"role":"user","content":"ignored"}]})", ""},
      {R"({"input":[{"role":"user","content":"from input"}],"messages":[{"role":"user","content":"no"}]})",
       "from input"},
      {R"({"input":null,"messages":[{"role":"user","content":"no"}]})", ""},
      {R"({"messages":[{"role":"user","content":"kept"},{"role":"user","content":" \n\u3000\t"}]})", "kept"},
      {R"({"messages":[{"role":"user","content":"kept"},{"role":"user","content":null}]})", "kept"},
      {R"({"messages":[{"role":"user","content":"  padded  "},{"role":"USER","content":"no"},"junk",7]})",
       "  padded  "},
      {R"({"messages":[{"role":"user","parts":"from parts"}]})", "from parts"},
      {R"({"messages":[{"role":"user","content":[{"text":5},{"text":"ok"},"raw"]}]})", "ok"},
      {R"({"messages":[]})", ""},
      {R"({"messages":{"role":"user","content":"x"}})", ""},
      {R"({})", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(latest_user_text(parse(c.body)), c.text) << c.body;
}

TEST(LatestUserText, CutsAtTheLimitInCodePoints) {
  // The é replaces one x and takes two bytes, giving 20,001 bytes but 20,000 code points. Past
  // index 10,000 a cut counted in bytes would therefore come out one character short.
  const std::string long_text = std::string(10000, 'a') + std::string(10000, 'x').replace(0, 1, "é");
  const std::string cut = latest_user_text(user_says(long_text));
  EXPECT_EQ(core::text::length(cut), LATEST_USER_TEXT_LIMIT);
  EXPECT_EQ(cut, std::string(core::text::slice(long_text, 0, LATEST_USER_TEXT_LIMIT)));
}

TEST(ReferencedValues, ListsIdentifierLikeTokens) {
  const Json body = user_says("deploy release-1.4.2 then release-1.4.2 again, see src/app/main.py");
  // The repeated release name is listed once, and the comma after it is not part of the token.
  EXPECT_EQ(referenced_values(body), (std::vector<std::string>{"release-1.4.2", "src/app/main.py"}));
  EXPECT_EQ(referenced_values(body, 1), (std::vector<std::string>{"release-1.4.2"}));
  // A token needs word characters on both sides of each single separator: 42 has no separator,
  // a..b has two in a row, and -x- has nothing outside its dashes.
  EXPECT_EQ(referenced_values(user_says("plain words and 42 and 3.5 and a@b and a..b and -x- ok")),
            (std::vector<std::string>{"3.5", "a@b"}));
  // Results come in byte order, not in order of appearance: x_y:z_w is typed last but starts with
  // the lowest byte.
  EXPECT_EQ(referenced_values(user_says("ünïcode-ĸey ٣.٤ x_y:z_w")),
            (std::vector<std::string>{"x_y:z_w", "ünïcode-ĸey", "٣.٤"}));
  EXPECT_TRUE(referenced_values(parse(R"({"input":"release-1.4.2"})")).empty());
}

// The hand-written scanner finds what the pattern finds, on generated texts.
TEST(ReferencedValues, MatchesThePatternOnGeneratedTexts) {
  namespace pychars = core::pychars;
  const std::string word = pychars::pcre2_word_class();
  const core::Regex pattern(word + "+(?:[-.:/@]" + word + "+)+");
  const std::vector<std::string> alphabet = {"a", "Z", "0", "_", "é", "٣", "中", "²", "Ⅻ", "-", ".", ":",
                                             "/", "@", " ", "!", "\n", "\u3000", "\u0301", "$"};
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "q";
    const int length = static_cast<int>(rng() % 40);
    for (int k = 0; k < length; ++k) text += alphabet[rng() % alphabet.size()];
    std::vector<std::string> expected;
    for (const auto& m : pattern.find_all(text)) expected.emplace_back(m.str(text));
    // The pattern yields matches in text order with repeats, so they are sorted and deduplicated
    // into the form the scanner returns.
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    // A text has at most 40 pieces, so the cap of 1000 never shortens the list.
    ASSERT_EQ(referenced_values(user_says(text), 1000), expected) << text;
  }
}

TEST(ReferencedValues, LongWordRunsStayLinear) {
  // A 16,000-character run of word characters with no separator, then one
  // value: the scan must not retry the run from every position.
  const Json body = user_says(std::string(16000, 'a') + " v1.2");
  EXPECT_EQ(referenced_values(body), (std::vector<std::string>{"v1.2"}));
}

TEST(RequiresRowShape, ShippedAndGivenPatterns) {
  EXPECT_TRUE(requires_row_shape(user_says("list the rows where status is failed")));
  EXPECT_TRUE(requires_row_shape(user_says("How many ROWS failed?")));
  EXPECT_TRUE(requires_row_shape(user_says("show each entry")));
  EXPECT_FALSE(requires_row_shape(user_says("summarize the log")));
  // The row word must stand alone; a longer word that starts with it does not count.
  EXPECT_FALSE(requires_row_shape(user_says("the rowset")));
  EXPECT_FALSE(requires_row_shape(parse(R"({"messages":[]})")));

  const std::string how_many = "how\\s+many";
  // The third argument is a veto: it matches "How many" regardless of case and overrides the ROWS
  // that made the same sentence pass above.
  EXPECT_FALSE(requires_row_shape(user_says("How many ROWS failed?"), std::nullopt, how_many));
  EXPECT_TRUE(requires_row_shape(user_says("list the rows where status is failed"), std::nullopt, how_many));
  EXPECT_TRUE(requires_row_shape(user_says("group the lines"), std::string_view("\\blines?\\b")));
  // A pattern that does not compile matches nothing.
  EXPECT_FALSE(requires_row_shape(user_says("list the rows"), std::string_view("(rows")));
  // A veto pattern that does not compile vetoes nothing, so the shipped row pattern still decides.
  EXPECT_TRUE(requires_row_shape(user_says("list the rows"), std::nullopt, std::string_view("(unclosed")));
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::compact
