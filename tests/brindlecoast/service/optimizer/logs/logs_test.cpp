/*
 * Checks the codec that turns repeated log lines into templates plus rows of changing values, and
 * back into the same text. The line and value matchers are held against fixed tables and regular
 * expressions, candidate() is driven to its thresholds and refusals, and decode() gets hand-made
 * envelopes. A generator then joins both ends. Tests that look inside an envelope get it from
 * envelope_of(), which goes through offer() to candidate() and checks the round trip first. Random
 * input comes from fixed seeds, so a failing round can be repeated.
 */
#include "brindlecoast/service/optimizer/logs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/service/optimizer/encoders_testing.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::optimizer::logs {
namespace {

using core::JsonArray;
using core::JsonObject;
using testing::message_of;
namespace codec = standalone::codec;

// Spans are byte offsets with an exclusive end: in "a-5 v1.2" they are 2 to 3 and 7 to 8, giving
// "5" and "2".
std::vector<std::string> values_of(const std::string& line) {
  std::vector<std::string> out;
  for (const Span& s : find_values(line)) out.push_back(line.substr(s.begin, s.end - s.begin));
  return out;
}

// The envelope candidate() offers for `text`; a refusal fails the test.
Encoded offer(const std::string& text) {
  std::string_view why;
  std::optional<Encoded> packed = candidate(text, &why);
  return testing::offered(std::move(packed), why);
}

// Why candidate() refuses `text` ("ok" when it makes an offer).
std::string refusal_of(const std::string& text) {
  return testing::refusal_of([&](std::string_view* why) { return candidate(text, why); });
}

// Proves that the envelope restores `text` before handing it out, so callers need to check only
// its layout. It returns a value, hence EXPECT_EQ, and a test goes on after a mismatch here.
JsonObject envelope_of(const std::string& text) {
  const Encoded packed = offer(text);
  EXPECT_EQ(packed.kind, "log_templates_v1");
  const Json restored = codec::decode(codec::strict_loads(packed.text));
  EXPECT_EQ(restored, Json(text));
  return codec::strict_loads(packed.text).as_object();
}

// Both ends are included: 1 to 3 gives three lines.
std::string repeat_lines(const std::string& head, int from, int to, const std::string& tail) {
  std::string out;
  for (int i = from; i <= to; ++i) out += head + std::to_string(i) + tail;
  return out;
}

// Most false rows sit one character away from a true one. A level word needs a colon or whitespace
// after it, and the end of the string does not count: "INFO" fails where "INFO\n" passes.
TEST(LogLine, RecognisesTheEightKindsOfLogLine) {
  // Expected values come from Python's re on the same pattern.
  const std::pair<std::string, bool> cases[] = {
      {"info: x", false},
      {"WARN x", true},
      {"WARNING:", true},
      {"WARNINGx", false},
      {"INFO", false},
      {"INFO\n", true},
      {"#3 0.5 done", true},
      {"#3 0.5done", false},
      {"#12 3 compiling", true},
      {"2024-05-01 12:00:00,123 INFO x", true},
      {"2024-05-01T12:00:00 ERROR:x", true},
      {"2024-05-01 12:00:00 NOTICE x", false},
      {"test_a (x)", true},
      {"test_ (x)", false},
      {"tests/a.py::test_b PASSED", true},
      {"a::b  FAILEDx", false},
      {"::b PASSED", false},
      {"a::b XPASS [ 50%]", true},
      {"  File \"x.py\", line 3", true},
      {"File \"\", line 3", false},
      {"Get:12 http://deb", true},
      {"npm WARN x", true},
      {"npm WARNING", false},
      {"npm ERR! code", true},
      {"yarn error", true},
      {"[download] 5%", true},
      {"", false},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(is_log_line(line), expected) << line;
}

// A value may not touch a word character at either end, so a match can shrink to a shorter one:
// "1.5e3x" yields "1", as the longer readings run into the "x". "0x1G" and "id7 7z" have no
// reading left and yield nothing.
TEST(LogValues, FindsNumbersHexAndTestNames) {
  // Expected values come from Python's re on the same pattern.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"1.5e3x", {"1"}},
      {"1.2.3a", {"1.2"}},
      {"test_login_2", {"test_login_2"}},
      {"id7 7z", {}},
      {"0x1F 2024-05-01 12:30:45.123 3.5e-3", {"0x1F", "2024-05-01", "12:30:45.123", "3.5e-3"}},
      {"a-5 v1.2", {"5", "2"}},
      {"0x1G", {}},
      {"1e+x", {}},
      {"x 12a 3", {"3"}},
      {"1-2e5,", {"1-2e5"}},
      {"\u0663.\u0664", {"\u0663.\u0664"}},  // Arabic-Indic digits are digits
      {"\u00b2 5", {"5"}},                   // a superscript is a word character, not a digit
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(values_of(line), expected) << line;
}

// Generated lines over the alphabets the patterns care about; the hand-written
// matchers must agree with the patterns (with Python's classes) everywhere.
TEST(LogPatterns, MatchersEqualTheRegularExpressions) {
  // Tokens below can put "\n" inside a line, and multiline mode lets ^ and $ match there too.
  const core::Regex log_line(testing::python_pattern(LOG_LINE), core::RegexFlags{.multiline = true});
  const core::Regex value(testing::python_pattern(VALUE));
  // Whole keywords stand beside separators and fragments, so random joins give both real log lines
  // and near misses. The non-ASCII entries and "\x1c" count as letters, digits or spaces in
  // Python's classes, where a matcher limited to ASCII would differ.
  const std::vector<std::string> line_tokens = {
      "#", "12", "3", " ", "\t", ".", "[download]", "2024-05-01", "T", ":", ",", "INFO", "WARNING", "WARN", "ERROR",
      "CRITICAL", "DEBUG", "test_", "ab", "(", "::", "PASSED", "XFAIL", "File ", "\"", "x.py", ", line ", "Get:",
      "npm ", "yarn ", "warning", "ERR", "\n", "\u00e9", "\u0663", "\u2028", "\u00a0", "\x1c", "_"};
  const std::vector<std::string> value_tokens = {"1", "23", "0", "x", "0x", "F", "g", ".", ":", ",", "/", "-", "+",
                                                 "e", "E", "test_", "_", " ", "a", "\u0663", "\u00b2", "\u00e9", "!"};
  std::mt19937 rng(11);
  // Draws 0 to max - 1 tokens, so the empty string is tested as well. Plain modulo on mt19937
  // gives the same sequence with every standard library, which the standard distributions do not
  // promise.
  auto make = [&](const std::vector<std::string>& tokens, int max) {
    std::string s;
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max));
    for (int i = 0; i < n; ++i) s += tokens[rng() % tokens.size()];
    return s;
  };
  // Lines that only some alternatives can match, whose first character or
  // required text sits where a shortcut would skip the right one.
  const std::string lines[] = {
      "\u0663\u0663\u0663\u0663-\u0663\u0663-\u0663\u0663 1:2 INFO x", "2024-05-01 12:00 DEBUG:",
      "\u00a0\u2028 File \"x.py\", line 3",  "\u00e9::b PASSED",  "a b::c PASSED",  "#1::x PASSED",
      "t::x ERROR", "test_x::y FAILED", "Get::1 XFAIL",  "npm::x XPASS", "y::z SKIPPED",  "[download]::a PASSED",
      "C::D ERROR", "CRITICAL File \"a\", line 1", "\x1c" "File \"a\", line 1", "::a PASSED", "a:: PASSED"};
  for (const std::string& line : lines) {
    // match_at(line, 0) ties the pattern to the start of the line; only yes or no is compared.
    EXPECT_EQ(is_log_line(line), log_line.match_at(line, 0).has_value()) << line;
  }
  for (int round = 0; round < 30000; ++round) {
    const std::string line = make(line_tokens, 8);
    // ASSERT stops at the first disagreement instead of printing thousands of them.
    ASSERT_EQ(is_log_line(line), log_line.match_at(line, 0).has_value()) << line;

    const std::string text = make(value_tokens, 14);
    // For values the whole list of spans must agree: start, end, order and count.
    std::vector<std::pair<std::size_t, std::size_t>> expected;
    for (const core::RegexMatch& m : value.find_all(text)) expected.emplace_back(m.begin(), m.end());
    std::vector<std::pair<std::size_t, std::size_t>> ours;
    for (const Span& s : find_values(text)) ours.emplace_back(s.begin, s.end);
    ASSERT_EQ(ours, expected) << text;
  }
}

// The total is the same in every line, so it becomes literal text: " of ", "200" and the tail
// merge into one segment, and only the chunk number keeps a slot.
TEST(LogTemplates, FoldsConstantValuesIntoTheTemplate) {
  // Each line: a varying chunk number and the constant total 200.
  const std::string lines = repeat_lines("INFO: uploading chunk ", 1, 200, " of 200 to the artifact store, please wait\n");
  const std::string text = "Collecting build inputs\n" + lines + "done\n";
  const JsonObject env = envelope_of(text);
  EXPECT_EQ(env.at("format"), Json("pelmora.logs.v1"));
  EXPECT_EQ(env.at("templates"),
            Json::array({Json::array({"INFO: uploading chunk ", " of 200 to the artifact store, please wait\n"})}));
  const JsonArray& parts = env.at("parts").as_array();
  // One literal head, 200 rows and one literal tail. A row is the template's index followed by its
  // values as strings, so row i sits at parts[i].
  ASSERT_EQ(parts.size(), 202u);
  EXPECT_EQ(parts.front(), Json("Collecting build inputs\n"));
  EXPECT_EQ(parts[1], Json::array({0, "1"}));
  EXPECT_EQ(parts[200], Json::array({0, "200"}));
  EXPECT_EQ(parts.back(), Json("done\n"));
  // The same text must give the same bytes each time.
  EXPECT_EQ(offer(text).text, offer(text).text);
}

TEST(LogTemplates, KeepsValuesThatNeverChange) {
  // All values constant: no folding; every row repeats them.
  std::string text;
  for (int i = 0; i < 60; ++i) text += "INFO: step 5 of 9 finished with exit status 0 in the sandbox\n";
  const JsonObject env = envelope_of(text);
  // Three values stand between four segments. Folding all of them would leave a template of a
  // single segment, a form decode() refuses as "invalid template".
  EXPECT_EQ(env.at("templates").as_array().front().size(), 4u);
  EXPECT_EQ(env.at("parts").as_array().front(), Json::array({0, "5", "9", "0"}));
}

// The extra " count 7" gives the last line a different template from the 80 before it. The round
// trip in envelope_of() shows that no line break is added at the end.
TEST(LogTemplates, LastLineWithoutTerminator) {
  const std::string text = repeat_lines("WARN retrying request ", 1, 80, " after backoff of the upstream server\n") +
                           "WARN retrying request 81 after backoff of the upstream server count 7";
  // Its template ends in an empty segment and has one line, so it stays
  // literal; nothing is added after it.
  const JsonObject env = envelope_of(text);
  EXPECT_EQ(env.at("parts").as_array().back(), Json("WARN retrying request 81 after backoff of the upstream server count 7"));
}

// The score is the length of the literal segments times the number of lines less one, and it must
// exceed 80: a score of exactly 80 leaves the lines literal, 82 selects them.
TEST(LogTemplates, SelectionByScore) {
  // A main template that pays for the envelope, plus small ones whose scores
  // sit on either side of the threshold of 80.
  const std::string main = repeat_lines("INFO: fetched package number ", 1, 150, " from the registry mirror\n");
  auto small = [](const std::string& word, int count) {
    // segments "ERROR: <word> " and "\n": length 9 + len(word)
    std::string out;
    for (int i = 1; i <= count; ++i) out += "ERROR: " + word + " " + std::to_string(i) + "\n";
    return out;
  };
  struct Case {
    std::string lines;
    bool selected;
  };
  const Case cases[] = {
      {small(std::string(31, 'a'), 3), false},  // (9 + 31) * 2 = 80
      {small(std::string(32, 'b'), 3), true},   // 82
      {small(std::string(18, 'c'), 4), true},   // (9 + 18) * 3 = 81
      {small(std::string(60, 'd'), 2), false},  // two lines never qualify
  };
  for (const Case& c : cases) {
    const JsonObject env = envelope_of(main + c.lines);
    // The main template is always there, so a selected small one makes two.
    EXPECT_EQ(env.at("templates").as_array().size(), c.selected ? 2u : 1u) << c.lines;
    // Unselected lines go out as one literal string after the rows.
    if (!c.selected) {
      EXPECT_EQ(env.at("parts").as_array().back(), Json(c.lines));
    }
  }
}

TEST(LogTemplates, AtMostSixtyFourTemplates) {
  // 65 templates of equal score: the one that occurs last is dropped.
  std::string text;
  std::vector<std::string> names;
  for (int t = 0; t < 65; ++t) {
    // Two letters give 65 distinct names of equal length, "aa" to "cm". Letters alone form no
    // value, so each name stays in the literal text and makes its own template.
    const std::string name = std::string(1, static_cast<char>('a' + t / 26)) + static_cast<char>('a' + t % 26);
    names.push_back(name);
    // The segments hold 87 characters, so three lines score 87 * 2 = 174. All 65 templates pass
    // the threshold and only the cap can drop one.
    for (int i = 1; i <= 3; ++i) {
      text += "WARN: component " + name + " reported status code " + std::to_string(i) +
              " while processing the nightly batch of records\n";
    }
  }
  const JsonObject env = envelope_of(text);
  EXPECT_EQ(env.at("templates").as_array().size(), 64u);
  const JsonArray& parts = env.at("parts").as_array();
  // The dropped lines are the last in the text, so they end up as the final literal; the 64th name
  // must not be among them.
  ASSERT_TRUE(parts.back().is_string());
  EXPECT_NE(parts.back().as_string().find("component " + names.back()), std::string::npos);
  EXPECT_EQ(parts.back().as_string().find("component " + names[63]), std::string::npos);
}

TEST(LogTemplates, ThirtyTwoValuesAtMost) {
  // Names end in letters so that only the number after "=" is a value: v = 31 gives "metric_bf".
  // The salt changes every number from line to line, so none is folded away and the count stays at
  // 32 or 33.
  auto line = [](int values, int salt) {
    std::string s = "INFO:";
    for (int v = 0; v < values; ++v) {
      s += " metric_" + std::string(1, static_cast<char>('a' + v / 26)) + static_cast<char>('a' + v % 26) + "=" +
           std::to_string(v + salt);
    }
    return s + "\n";
  };
  std::string with32;
  std::string with33;
  for (int i = 0; i < 40; ++i) {
    with32 += line(32, i);
    with33 += line(33, i);
  }
  // 32 values lie between 33 segments, the largest template decode() accepts. Lines with one value
  // more get no template at all.
  EXPECT_EQ(envelope_of(with32).at("templates").as_array().front().size(), 33u);
  EXPECT_EQ(refusal_of(with33), "no repeated log template");
}

TEST(LogTemplates, CandidateFailures) {
  // Three log lines are the least that counts as a repeated log; the cases with two are refused as
  // not recognized.
  std::string three_recognised = "INFO: a\nINFO: b\nINFO: c\n";
  // Filled up to 6001 lines, one past the limit, while max_lines below stops at the 6000 still
  // allowed. The filler is no log line, so only the line count differs.
  std::string many_lines = three_recognised;
  while (std::count(many_lines.begin(), many_lines.end(), '\n') < 6001) many_lines += "x\n";
  std::string max_lines = three_recognised;
  while (std::count(max_lines.begin(), max_lines.end(), '\n') < 6000) max_lines += "x\n";
  // One byte over the limit of 262144; at_size lies exactly on it and gets as far as the next
  // check.
  std::string oversized(262145, 'x');
  std::string at_size(262144, 'x');
  // The rows fix the order of the checks: size, then recognised lines, then line count, then
  // templates, then gain. The oversized text has no log line either, yet it reports its size.
  const std::pair<std::string, std::string> cases[] = {
      {oversized, "log size limit"},
      {"", "not a recognized repeated log"},
      {"INFO: a\nINFO: b\n" + std::string(5000, '\n'), "not a recognized repeated log"},
      {many_lines, "too many lines"},
      // Past the line limit the log lines still decide first, wherever they are.
      {"INFO: a\nINFO: b\n" + std::string(6000, '\n'), "not a recognized repeated log"},
      {std::string(6000, '\n') + three_recognised, "too many lines"},
      {max_lines, "no repeated log template"},
      {three_recognised, "no repeated log template"},
      {at_size, "not a recognized repeated log"},
      // The worked example: three short lines pay less than their envelope.
      {repeat_lines("INFO: uploading chunk ", 1, 3, " of 3 to the artifact store, please wait\n"), "no log token gain"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(refusal_of(text), message);
    // The same with the lines handed over.
    const std::vector<std::string_view> lines = core::pychars::split_lines(text);
    EXPECT_EQ(testing::refusal_of([&](std::string_view* why) { return candidate(text, lines, why); }), message);
  }
}

// Builds a valid envelope and changes it. Overrides go in before the drops, so a key named in both
// ends up absent.
Json envelope(std::initializer_list<JsonObject::value_type> overrides, std::initializer_list<std::string> drop = {}) {
  JsonObject env{{"format", "pelmora.logs.v1"},
                 {"decode", "rule"},
                 {"templates", Json::array({Json::array({"a", "b"}), Json::array({"x", "y", "z"})})},
                 {"parts", Json::array({"head\n", Json::array({0, "1"}), Json::array({1, "2", "3"}), ""})}};
  for (const auto& [k, v] : overrides) env.set(k, v);
  for (const std::string& k : drop) env.erase(k);
  return Json(std::move(env));
}

TEST(LogTemplatesDecode, RestoresAndChecksInOrder) {
  // Row {0, "1"} fills "a", "b" to "a1b", row {1, "2", "3"} gives "x2y3z", and the empty literal
  // adds nothing.
  EXPECT_EQ(decode(envelope({})), Json("head\na1bx2y3z"));
  // Each pair sits on both sides of a limit: 64 templates pass and 65 fail, 33 segments pass and
  // 34 fail.
  JsonArray sixty_five(65, Json::array({"a", "b"}));
  JsonArray sixty_four(64, Json::array({"a", "b"}));
  JsonArray thirty_three(33, Json("s"));
  JsonArray thirty_four(34, Json("s"));
  struct Case {
    Json value;
    Json limit;
    std::string message;
  };
  // The restored text has 5 + 3 + 5 = 13 bytes, so limit 13 passes and 12 fails. Zero is a valid
  // limit as long as the output is empty, but a boolean is not taken as a number. Cases about
  // parts use 100 so that the expansion limit cannot answer first. A row needs a template index of
  // 0 or 1 here and exactly one string fewer than that template has segments.
  const Case cases[] = {
      {envelope({}), 13, "ok"},  // exactly the output length
      {envelope({}), 12, "expansion limit"},
      {envelope({{"parts", Json::array({"", ""})}}), 0, "ok"},
      {envelope({{"parts", Json::array()}}), 0, "ok"},
      {envelope({}), 0, "expansion limit"},
      {envelope({}), true, "invalid expansion limit"},
      {envelope({}), -1, "invalid expansion limit"},
      {Json::array({1}), true, "invalid expansion limit"},  // the limit is checked first
      {Json::array(), 10, "invalid log envelope"},
      {envelope({}, {"format"}), 10, "invalid log envelope"},
      {envelope({{"format", "pelmora.logs.v2"}}), 10, "invalid log envelope"},
      {envelope({}, {"templates"}), 10, "invalid log arrays"},
      {envelope({{"parts", "x"}}), 10, "invalid log arrays"},
      {envelope({{"templates", Json(sixty_five)}, {"parts", Json::array()}}), 10, "invalid log arrays"},
      {envelope({{"templates", Json(sixty_four)}, {"parts", Json::array()}}), 10, "ok"},
      {envelope({{"templates", Json::array({Json::array({"a"})})}}), 10, "invalid template"},
      {envelope({{"templates", Json::array({Json(thirty_three)})}, {"parts", Json::array()}}), 10, "ok"},
      {envelope({{"templates", Json::array({Json(thirty_four)})}}), 10, "invalid template"},
      {envelope({{"templates", Json::array({Json::array({"a", 1})})}}), 10, "invalid template"},
      // Every template is tested before any part: a bad later template wins over a bad part.
      {envelope({{"templates", Json::array({Json::array({"a", "b"}), "t"})}, {"parts", Json::array({5})}}), 10,
       "invalid template"},
      {envelope({{"parts", Json::array({Json::array({true, "x"})})}}), 100, "invalid template reference"},
      {envelope({{"parts", Json::array({Json::array({-1, "x"})})}}), 100, "invalid template reference"},
      {envelope({{"parts", Json::array({Json::array({2, "x"})})}}), 100, "invalid template reference"},
      {envelope({{"parts", Json::array({Json::array()})}}), 100, "invalid template reference"},
      {envelope({{"parts", Json::array({Json::object()})}}), 100, "invalid template reference"},
      {envelope({{"parts", Json::array({7})}}), 100, "invalid template reference"},
      {envelope({{"parts", Json::array({nullptr})}}), 100, "invalid template reference"},
      {envelope({{"parts", Json::array({Json::array({0, "x", "y"})})}}), 100, "invalid row"},
      {envelope({{"parts", Json::array({Json::array({0})})}}), 100, "invalid row"},
      {envelope({{"parts", Json::array({Json::array({0, 5})})}}), 100, "invalid row"},
  };
  for (const Case& c : cases) {
    // message_of() yields "ok" when decode() raises nothing, so good and bad envelopes share one
    // table.
    EXPECT_EQ(message_of([&] { decode(c.value, c.limit); }), c.message) << codec::dumps(c.value);
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::logs

namespace brindlecoast::service::optimizer::logs {
namespace {

// Generated logs of mixed kinds: whatever candidate() accepts decodes back
// exactly, and a refusal is one of the reasons the encoding does not apply.
TEST(LogTemplates, RoundTripProperty) {
  std::mt19937 rng(77);
  // "plain " starts no log line, so some rounds end in a refusal.
  const std::vector<std::string> heads = {"INFO: ", "WARN ", "ERROR: ", "2024-05-01 12:00:00,5 DEBUG ", "#3 0.4 ",
                                          "tests/t.py::test_a PASSED ", "npm WARN ", "plain ", "  File \"a.py\", line 9 "};
  const std::vector<std::string> words = {"fetched", "job", "test_login_2", "0x1F", "12:30:45.123", "3.5e-3", "v1.2",
                                          "caf\u00e9", "\u0663\u0664", "id7", "-", "/usr/lib", "1.2.3a", "done"};
  const std::vector<std::string> eols = {"\n", "\n", "\n", "\r\n", "\r", "\x0c", "\u2029"};
  int accepted = 0;
  int mutated = 0;
  for (int round = 0; round < 200; ++round) {
    // A few line shapes per log; each line fills one shape with fresh values.
    std::vector<std::vector<std::string>> shapes(1 + rng() % 3);
    for (auto& shape : shapes) {
      shape.push_back(heads[rng() % heads.size()]);
      // Two to six words per shape. Some hold values such as "0x1F", which stay the same in every
      // line of that shape, next to numbers drawn afresh.
      for (unsigned w = 2 + rng() % 5; w > 0; --w) shape.push_back(words[rng() % words.size()]);
    }
    std::string text;
    for (int i = static_cast<int>(3 + rng() % 150); i > 0; --i) {
      const auto& shape = shapes[rng() % shapes.size()];
      text += shape[0];
      for (std::size_t w = 1; w < shape.size(); ++w) text += shape[w] + " " + std::to_string(rng() % 1000) + " ";
      text += eols[rng() % 8 == 0 ? rng() % eols.size() : 0];
    }
    // In about a third of the rounds the last byte goes, so the text often ends without a line
    // break; after "\r\n" a lone "\r" remains.
    if (rng() % 3 == 0) text.pop_back();
    std::string_view why;
    const std::optional<Encoded> offered = candidate(text, &why);
    // The lines handed over give the same answer.
    std::string_view why_from_lines;
    // Both overloads must agree on whether there is an offer, on its bytes and on the reason for a
    // refusal.
    const std::optional<Encoded> from_lines = candidate(text, core::pychars::split_lines(text), &why_from_lines);
    ASSERT_EQ(from_lines.has_value(), offered.has_value());
    if (offered) {
      EXPECT_EQ(from_lines->text, offered->text);
    } else {
      EXPECT_EQ(why_from_lines, why);
    }
    if (const std::optional<Encoded>& packed = offered) {
      ++accepted;
      ASSERT_EQ(codec::decode(codec::strict_loads(packed->text)), Json(text)) << text;
      // Written straight, the envelope is the writer's form of its value, and
      // its reading proof says yes to it and no to another text.
      ASSERT_EQ(codec::dumps(codec::strict_loads(packed->text)), packed->text);
      ASSERT_TRUE(wire_decodes_to(packed->text, text)) << packed->text;
      // One byte too many or too few must be enough for a no.
      ASSERT_FALSE(wire_decodes_to(packed->text, text + "x"));
      ASSERT_FALSE(wire_decodes_to(packed->text, std::string_view(text).substr(0, text.size() - 1)));
      // Whatever the reading accepts (the wire cut, or with a byte dropped or
      // changed), the decoder restores to the text; checked on a few short
      // ones.
      if (packed->text.size() > 1200 || ++mutated > 4) continue;
      // Holds in one direction only: a wire that the reading refuses counts as agreement, while
      // one it accepts must decode to `text`. The text's size is the limit, so a longer result
      // raises an error and counts as disagreement.
      const auto decoder_agrees = [&](const std::string& changed) {
        if (!wire_decodes_to(changed, text)) return true;
        try {
          return decode(codec::strict_loads(changed), static_cast<std::int64_t>(text.size())) == Json(text);
        } catch (const core::Error&) {
          return false;
        }
      };
      const std::string& wire = packed->text;
      // Position 0 also covers the empty wire, and removing the last byte works because substr()
      // accepts a start equal to the size.
      for (std::size_t at = 0; at < wire.size(); ++at) {
        ASSERT_TRUE(decoder_agrees(wire.substr(0, at))) << wire << " cut at " << at;
        ASSERT_TRUE(decoder_agrees(wire.substr(0, at) + wire.substr(at + 1))) << wire << " without " << at;
        // Quotes, brackets, commas, escape letters and digits can change the structure, a template
        // index or a value. Where the byte already equals c the wire is unchanged and must still
        // pass.
        for (const char c : std::string("\"\\,[]{}0129nu x")) {
          std::string changed = wire;
          changed[at] = c;
          ASSERT_TRUE(decoder_agrees(changed)) << changed;
        }
      }
    } else {
      // At most 152 short lines are generated, so the size and line limits cannot be the reason.
      ASSERT_TRUE(why == "not a recognized repeated log" || why == "no repeated log template" ||
                  why == "no log token gain")
          << why;
    }
  }
  // Guards against an empty test: if nearly every log were refused, the round trip would hardly be
  // exercised.
  EXPECT_GT(accepted, 20);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::logs
