#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using core::Json;

Json body(std::string_view json) { return core::strict_loads(json); }

Json with_instructions(const std::string& text) { return Json::object({{"instructions", Json(text)}}); }

Json with_user_turn(const std::string& text) {
  return Json::object({{"messages", Json::array({Json::object({{"role", "user"}, {"content", Json(text)}})})}});
}

TEST(LatestUserTurn, FindsTheNewestTurnWithWords) {
  struct Case {
    const char* name;
    const char* body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no conversation", R"({"model":"m"})", ""},
      {"input wins over messages even when a string", R"({"input":"hi","messages":[{"role":"user","content":"x"}]})",
       ""},
      {"input null", R"({"input":null,"messages":[{"role":"user","content":"x"}]})", ""},
      {"newest user turn", R"({"messages":[{"role":"user","content":"old"},{"role":"user","content":"new"}]})", "new"},
      {"system and developer count, assistant does not",
       R"({"input":[{"role":"developer","content":"dev"},{"role":"assistant","content":"a"},{"role":"User","content":"u"}]})",
       "dev"},
      {"a turn of tool results is passed over",
       R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":"ask"},
          {"role":"assistant","content":[{"type":"tool_use","id":"u","name":"R","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"u","content":"verbatim output"}]}]})",
       "ask"},
      {"blank text is passed over", R"({"messages":[{"role":"user","content":"real"},{"role":"user","content":" \u3000\n\u001c"}]})",
       "real"},
      {"text parts joined by line feeds",
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}]})",
       "a\nb"},
      {"a text part without text adds an empty entry",
       R"({"input":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text"},{"type":"text","text":"b"}]}]})",
       "a\n\nb"},
      {"gemini parts without a type count when they hold text",
       R"({"contents":[{"role":"user","parts":[{"text":"look"},{"inlineData":{}},{"text":"here"}]},{"role":"model","parts":[{"text":"ok"}]}]})",
       "look\nhere"},
      {"content wins over parts", R"({"messages":[{"role":"user","content":null,"parts":[{"text":"p"}]}]})", ""},
      {"untrimmed", R"({"messages":[{"role":"user","content":"  spaced  "}]})", "  spaced  "},
  };
  for (const Case& c : cases) EXPECT_EQ(latest_user_turn(body(c.body)), c.expected) << c.name;
}

TEST(LatestUserTurn, CutsToTheFirst16384Characters) {
  std::string exact;
  for (int i = 0; i < 16384; ++i) exact += (i % 2 ? "\u00e9" : " ");
  EXPECT_EQ(latest_user_turn(with_user_turn(exact)), exact);
  EXPECT_EQ(latest_user_turn(with_user_turn(exact + "tail")), exact);
}

TEST(LatestUserTurn, RefusesWhatItCannotRead) {
  EXPECT_THROW(latest_user_turn(Json::array()), core::InvalidValue);
  EXPECT_THROW(latest_user_turn(body(R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})")),
               core::InvalidValue);
  // An older turn is never examined once a newer one has words.
  EXPECT_EQ(latest_user_turn(body(R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]},
                                                   {"role":"user","content":"fine"}]})")),
            "fine");
}

TEST(RequiresVerbatim, TriggerWords) {
  struct Case {
    std::string text;
    bool verbatim;
    bool history;
  };
  const std::vector<Case> cases = {
      {"show it verbatim", true, true},
      {"VERBATIM please", true, true},
      {"VeRbAtIm", true, true},
      {"byte-for-byte", true, true},
      {"byte for byte", true, true},
      {"byte_for_byte", true, true},
      {"bytexforxbyte", true, true},
      {"byte\nfor byte", false, false},
      {"keep the exact formatting", true, true},
      {"exact  formatting", false, false},
      {"exact\tformatting", false, false},
      {"sha256 of the file", true, false},
      {"the checksum", true, false},
      {"mind the whitespace", true, false},
      {"sha256sum", false, false},
      {"verbatim_mode", false, false},
      {"checksums", false, false},
      {"non-verbatim", true, true},
      {"(verbatim)", true, true},
      {"\u00e9verbatim", false, false},     // a letter before
      {"verbatim\u0663", false, false},     // a digit of another script after
      {"verbatim\u00bd", false, false},     // a numeric character after
      {"\u0301verbatim\u0301", true, true},  // combining marks are not word characters
      {"ver\u017Fbatim", false, false},
      {"CHEC\u212ASUM", true, false},       // Kelvin sign matches k
      {"\u017Fha256", true, false},          // long s matches s
      {"verbat\u0130m", true, true},        // dotted capital I matches i
      {"verbat\u0131m", true, true},        // dotless small i matches i
      {"nothing here", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requires_verbatim(with_user_turn(c.text)), c.verbatim) << c.text;
    EXPECT_EQ(requires_verbatim_history(with_user_turn(c.text)), c.history) << c.text;
    EXPECT_EQ(requires_verbatim(with_instructions(c.text)), c.verbatim) << c.text;
  }
}

TEST(RequiresVerbatim, ReadsOnlyInstructionsAndTheLatestTurn) {
  // An older turn does not count.
  EXPECT_FALSE(requires_verbatim(body(R"({"messages":[{"role":"user","content":"verbatim please"},
                                                       {"role":"assistant","content":"ok"},
                                                       {"role":"user","content":"now summarise"}]})")));
  // A trigger past the cut does not count; one just before it does.
  std::string before_cut = std::string(16384 - 9, 'x') + " verbatim";
  EXPECT_TRUE(requires_verbatim(with_user_turn(before_cut)));
  EXPECT_FALSE(requires_verbatim(with_user_turn(std::string(16384, 'x') + " verbatim")));
  EXPECT_FALSE(requires_verbatim(with_user_turn(std::string(16383, ' ') + "xverbatim")));
  // Instructions count anywhere, however long.
  EXPECT_TRUE(requires_verbatim(with_instructions(std::string(100000, 'y') + " checksum")));
  // A line feed stands between the instructions and the turn, and a dot
  // never matches it.
  EXPECT_FALSE(requires_verbatim(body(R"({"instructions":"byte for","messages":[{"role":"user","content":"byte"}]})")));
  EXPECT_TRUE(requires_verbatim(body(R"({"instructions":"sha256","messages":[{"role":"user","content":"x"}]})")));
  EXPECT_FALSE(requires_verbatim(body(R"({"model":"m"})")));
  EXPECT_THROW(requires_verbatim(Json("verbatim")), core::InvalidValue);
}

// Claude Code's conversation: the person's prompt after the client's
// reminder, then the client's own system message of its environment, then
// tool rounds. The person's ask counts on every request of the prompt.
TEST(RequiresVerbatim, ThePersonsAskCountsPastAClientsSystemMessage) {
  const std::string head = R"({"messages":[{"role":"user","content":[
      {"type":"text","text":"<system-reminder>\nbe brief\n</system-reminder>\n"},
      {"type":"text","text":"PROMPT"}]},
    {"role":"system","content":"# Environment\n - Primary working directory: /home/dev"})";
  const std::string rounds = R"(,{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"1\tx = 1\n"}]})";
  for (const std::string& tail : {std::string(), rounds}) {
    auto with = [&](const std::string& prompt) {
      std::string text = head + tail + "]}";
      text.replace(text.find("PROMPT"), 6, prompt);
      return body(text);
    };
    EXPECT_TRUE(requires_verbatim(with("show me parse.py verbatim"))) << tail;
    EXPECT_TRUE(requires_verbatim_history(with("show me parse.py verbatim"))) << tail;
    EXPECT_FALSE(requires_verbatim(with("show me parse.py"))) << tail;
  }
  // A client block's own wording is no ask of the person.
  EXPECT_FALSE(requires_verbatim(body(R"({"messages":[{"role":"user","content":[
      {"type":"text","text":"<system-reminder>\nkeep whitespace\n</system-reminder>\n"},
      {"type":"text","text":"fix it"}]},{"role":"system","content":"# Environment"}]})")));
}

// Both answers from one reading agree with the two tests, wherever the
// words stand: the instructions, the latest turn, the person's own words
// apart from the turn (a client's system message after the prompt, a
// client block around it), and across the line feeds between them.
TEST(RequiresVerbatim, BothAnswersAtOnceAgreeWithEachTest) {
  struct Case {
    const char* body;
    bool verbatim;
    bool history;
  };
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"user","content":"copy it byte for byte"}]})", true, true},
      {R"({"messages":[{"role":"user","content":"print the sha256"}]})", true, false},
      {R"({"messages":[{"role":"user","content":"summarise it"}]})", false, false},
      {R"({"instructions":"keep the whitespace","messages":[{"role":"user","content":"verbatim"}]})", true, true},
      {R"({"instructions":"byte for","messages":[{"role":"user","content":"byte"}]})", false, false},
      // The prompt's words, past the client's system message.
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"<system-reminder>\nx\n</system-reminder>\n"},
          {"type":"text","text":"show it verbatim"}]},{"role":"system","content":"# Environment"}]})",
       true, true},
      // The turn itself carries a client block: its words count in the
      // turn, and the own words without the block are read as well.
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"<system-reminder>\nthe checksum\n</system-reminder>\n"},
          {"type":"text","text":"fix it"}]}]})",
       true, false},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"<system-reminder>\nnote\n</system-reminder>\n"},
          {"type":"text","text":"exact formatting"}]}]})",
       true, true},
      // The turn joins its parts with a line feed, the own words with a
      // space: only the own words hold the phrase.
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"exact"},{"type":"text","text":"formatting"}]}]})",
       true, true},
      {R"({"model":"m"})", false, false},
  };
  for (const Case& c : cases) {
    const Json request = body(c.body);
    const ExactnessAsks asks = exactness_asks(request);
    EXPECT_EQ(asks.verbatim, c.verbatim) << c.body;
    EXPECT_EQ(asks.history, c.history) << c.body;
    EXPECT_EQ(asks.verbatim, requires_verbatim(request)) << c.body;
    EXPECT_EQ(asks.history, requires_verbatim_history(request)) << c.body;
  }
  EXPECT_THROW(exactness_asks(Json("verbatim")), core::InvalidValue);
  EXPECT_THROW(exactness_asks(body(R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})")),
               core::InvalidValue);
}

TEST(RequiresVerbatim, NonStringInstructionsAreReadAsAListing) {
  struct Case {
    const char* body;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"instructions":["keep it verbatim"]})", true},
      {R"({"instructions":{"verbatim":1}})", true},
      {R"({"instructions":{"k":["sha256"]}})", true},
      {R"({"instructions":[1, 2.5, true, null, -0]})", false},
      // Escaped control characters stay letters of the listing: \t is written
      // as backslash and "t", which joins the word.
      {R"({"instructions":["x\tverbatim"]})", false},
      {R"({"instructions":["x\u0001verbatim"]})", false},
      {R"({"instructions":["x verbatim\n"]})", true},
      {R"({"instructions":["it's verbatim"]})", true},
      {R"({"instructions":["x\u200bverbatim"]})", false},  // a format character is escaped too
      {R"({"instructions":"x\u200bverbatim"})", true},     // but not in a plain string
      {R"({"instructions":["\ud800verbatim"]})", false},
      {R"({"instructions":"\ud800verbatim"})", true},      // a lone surrogate is no word character
      {R"({"instructions":["\u00e9l\u00e8ve verbatim"]})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(requires_verbatim(body(c.body)), c.expected) << c.body;
}

// The hand-written matcher against the patterns as regular expressions, on
// generated texts. The dotted capital I and the dotless small i are left out:
// a case-insensitive Python pattern matches them with "i" and PCRE2 does not
// (covered by the table above).
TEST(RequiresVerbatim, MatchesThePatternsOnGeneratedTexts) {
  const core::Regex exact(R"(\b(verbatim|whitespace|byte.for.byte|checksum|sha256|exact formatting)\b)",
                          core::RegexFlags{.caseless = true});
  const core::Regex history(R"(\b(verbatim|byte.for.byte|exact formatting)\b)", core::RegexFlags{.caseless = true});
  const std::vector<std::string> pieces = {
      "verb", "atim", "VERBATIM", "Verbatim", "byte", "BYTE", "for", "F", "o", "r", "sha", "SHA", "256", "2", "5",
      "6", "check", "sum", "C", "H", "E", "K", "\u212A", "\u017F", "white", "space", "exact", "formatting",
      " ", "  ", ".", "-", "_", "\n", "\t", "x", "\u00e9", "\u65e5", "\u0663", "\u00bd", "\u0301", "\u00a0",
      "\u2003", "1", "ver", "batim", "itespace", "wh"};
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 12);
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    bool want_exact = exact.contains(text);
    bool want_history = history.contains(text);
    matched += want_exact;
    ASSERT_EQ(requires_verbatim(with_instructions(text)), want_exact) << text;
    ASSERT_EQ(requires_verbatim_history(with_instructions(text)), want_history) << text;
    // A prompt without client blocks is the latest turn and the person's
    // own words at once.
    const ExactnessAsks asks = exactness_asks(with_user_turn(text));
    ASSERT_EQ(asks.verbatim, want_exact) << text;
    ASSERT_EQ(asks.history, want_history) << text;
  }
  EXPECT_GT(matched, 200);  // the generator does reach the trigger words
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
