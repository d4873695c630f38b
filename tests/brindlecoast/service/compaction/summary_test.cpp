#include "brindlecoast/service/compaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction/summary.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::strict_loads;
namespace compaction = brindlecoast::service::compaction;

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kArrow = "\xE2\x86\x92";

compaction::Summary summarize_json(std::string_view items, std::string_view shape = "messages",
                                   compaction::Features features = {}) {
  const Json parsed = strict_loads(items);
  return compaction::summarize(parsed.as_array(), shape, 2, 3, {}, std::nullopt, false, features);
}

TEST(CompactionSummary, ALongResultStandsBehindItsHandle) {
  const std::string items = R"([{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" + std::string(5000, 'x') + R"("}]}])";
  const compaction::Summary summary = summarize_json(items);
  const std::string ending = "Tool results, oldest first:\n- Bash ls " + kArrow + " 1 lines, ends: " + std::string(89, 'x') +
                             kEllipsis + " [pelmora:tool h=c59d3c0480cc2d71d8f646e7]";
  ASSERT_GE(summary.text.size(), ending.size());
  EXPECT_EQ(summary.text.substr(summary.text.size() - ending.size()), ending);
  ASSERT_EQ(summary.stored.size(), 1u);
  EXPECT_EQ(summary.stored[0].first, "c59d3c0480cc2d71d8f646e7");
  EXPECT_EQ(summary.stored[0].second, std::string(5000, 'x'));
}

TEST(CompactionSummary, HandlesAreTheDigestsLeadingDigits) {
  EXPECT_EQ(compaction::_handle("x"), "2d711642b726b04401627ca9");
  EXPECT_NE(compaction::_handle("xy"), compaction::_handle("xz"));
  // A lone surrogate hashes as its generalized UTF-8 bytes, not refused.
  const std::string surrogate = strict_loads(R"("\ud800")").as_string();
  EXPECT_EQ(compaction::_handle(surrogate), compaction::_handle("\xED\xA0\x80"));
  EXPECT_EQ(compaction::_handle(surrogate).size(), 24u);
}

TEST(CompactionSummary, OneLineCollapsesAndClips) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" \n\tab  \n cd\t ", 120, "ab cd"},
      {std::string(120, 'a'), 120, std::string(120, 'a')},
      {std::string(121, 'a'), 120, std::string(119, 'a') + kEllipsis},
      {"abc def", 5, "abc " + kEllipsis},  // the space before the cut stays
      {"a\xC2\xA0\xE3\x80\x80" "b", 120, "a b"},  // no-break and ideographic spaces
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},  // characters, not bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9" + kEllipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(compaction::_one_line(c.text, c.limit), c.expected) << c.text;
}

TEST(CompactionSummary, SentencesSplitAfterStopsAndAtLineFeeds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(compaction::_sentences("One. Two!\nthree"), (V{"One.", "Two!", "three"}));
  EXPECT_EQ(compaction::_sentences("v1.2 file.txt e.g. this"), (V{"v1.2 file.txt e.g.", "this"}));
  EXPECT_EQ(compaction::_sentences("a\n\n\nb?  c"), (V{"a", "b?", "c"}));
  EXPECT_EQ(compaction::_sentences(""), V{});
  EXPECT_EQ(compaction::_sentences(" \n \t"), V{});
}

TEST(CompactionSummary, FeaturesCountEachPieceExactly) {
  struct Case {
    std::string value;
    bool ledgers, files;
  };
  const std::vector<Case> cases = {
      {"", false, false},          {"ledgers,files", true, true}, {"ledgers, files", true, false},
      {"LEDGERS", false, false},   {",,files,", false, true},     {"file,ledger", false, false},
  };
  for (const Case& c : cases) {
    const compaction::Features f = compaction::Features::parse(c.value);
    EXPECT_EQ(f.ledgers, c.ledgers) << c.value;
    EXPECT_EQ(f.files, c.files) << c.value;
  }
}

}  // namespace
