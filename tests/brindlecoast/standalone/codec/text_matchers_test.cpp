// The hand-written matchers must give exactly the matches of the regular
// expressions they replace. The references run on PCRE2 with the classes
// written out as Python defines them; generated inputs mix the characters
// that each pattern turns on.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/text_matchers.hpp"
#include "support/messages.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using matchers::Span;

std::vector<Span> reference_spans(const core::Regex& regex, std::string_view subject, std::size_t group = 0) {
  std::vector<Span> spans;
  for (const core::RegexMatch& m : regex.find_all(subject)) spans.push_back({m.groups[group].begin, m.groups[group].end});
  return spans;
}

std::vector<Span> spans_of(std::string_view text, const std::vector<std::string_view>& pieces) {
  std::vector<Span> spans;
  for (const std::string_view p : pieces) {
    const auto begin = static_cast<std::size_t>(p.data() - text.data());
    spans.push_back({begin, begin + p.size()});
  }
  return spans;
}

// Random texts over `alphabet` (each entry one code point as UTF-8).
std::vector<std::string> generated(const std::vector<std::string>& alphabet, int count, std::size_t max_length,
                                   unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string s;
    const std::size_t n = rng() % (max_length + 1);
    for (std::size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
    texts.push_back(std::move(s));
  }
  return texts;
}

using test_support::visible;

TEST(TextMatchers, SentencePiecesExamples) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"Hi. Bye.\n", {"Hi.", " Bye.", "\n"}},
      {"a\n\nb", {"a\n", "\nb"}},
      {"v1.2 ok", {"v1.2 ok"}},
      {"no end", {"no end"}},
      {"Wait!?\tYes", {"Wait!?", "\tYes"}},
      {"end.\u00a0next", {"end.", "\u00a0next"}},
      {". a", {". a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.text));
    const std::vector<std::string_view> got = matchers::sentence_pieces(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.pieces);
  }
}

TEST(TextMatchers, NumbersExamples) {
  struct Case {
    std::string line;
    std::vector<std::string> numbers;
  };
  const Case cases[] = {
      {"took 12 ms\n", {"12"}},
      {"v1.2.3 a-5 x2 12ab", {}},
      {"-5 and +3.25", {"-5", "+3.25"}},
      {"x+5", {"5"}},
      {"1.5. 2", {"2"}},
      {"(3,4)", {"3", "4"}},
      {"\u0663\u0664 px", {"\u0663\u0664"}},
      {"\u00b23", {}},
      {"3\u00b2", {}},
      {"7_ 8", {"8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.line));
    std::vector<std::string> got;
    for (const Span& s : matchers::numbers(c.line)) got.emplace_back(c.line.substr(s.begin, s.end - s.begin));
    EXPECT_EQ(got, c.numbers);
    // Appended after what a vector holds already, the same matches.
    std::vector<Span> appended = {{7, 9}};
    matchers::append_numbers(c.line, appended);
    std::vector<Span> expected = {{7, 9}};
    for (const Span& s : matchers::numbers(c.line)) expected.push_back(s);
    EXPECT_EQ(appended, expected);
  }
}

TEST(TextMatchers, CodePatternExamples) {
  struct Case {
    const char* text;
    bool code;
  };
  const Case cases[] = {
      {"log line\n    def handler(x):\n", true},
      {"x\nasync \n def f", true},
      {"asyncdef f", false},
      {"class Foo:", true},
      {"  function go() {}", true},
      {"export const answer = 42", true},
      {"export\n  let x\u00e9 =", true},
      {"const x", false},
      {"let  x = 1", false},
      {"constant x = 1", false},
      {"public static void main", true},
      {"public void main", false},
      {"#include <stdio.h>", true},
      {"SELECT id, name FROM users", true},
      {"SELECT id\nFROM users", false},
      {"SELECT  FROM x", false},
      {"SELECT x FROM", false},
      {"a line with def in the middle", false},
      {"Def x", false},
      {"\n\n\u3000def x", true},
      {"x def y\n\u00a0class Z", true},
      {"\u00e9def x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.text));
    EXPECT_EQ(code_pattern().contains(c.text), c.code);
    EXPECT_EQ(code_pattern().regex().contains(c.text), c.code);
  }
}

// Each matcher against the expression it replaces, on generated texts over
// an alphabet of the characters that expression turns on.
TEST(TextMatchers, EqualTheirExpressionsOnGeneratedTexts) {
  const std::string w = core::pychars::pcre2_word_class();
  const std::string word = w.substr(1, w.size() - 2);
  const std::string d = core::pychars::pcre2_decimal_class();
  // A whole-text yes or no as a span list, for the code pattern.
  const auto found = [](bool yes) { return yes ? std::vector<Span>{{0, 0}} : std::vector<Span>{}; };
  struct Case {
    const char* name;
    core::Regex regex;
    std::size_t group;  // the group whose spans the matcher reports
    std::vector<std::string> alphabet;
    int count;
    std::size_t max_length;
    std::function<std::vector<Span>(const std::string&)> matcher;
    std::function<std::vector<Span>(const core::Regex&, const std::string&)> reference;
  };
  const auto spans = [](const core::Regex& regex, const std::string& text, std::size_t group) {
    return reference_spans(regex, text, group);
  };
  Case cases[] = {
      {"sentence pieces",
       core::Regex(".+?(?:[.!?](?=" + core::pychars::pcre2_space_class() + "|$)|\\n|$)", {.dotall = true}),
       0,
       {"a", "b", " ", ".", "!", "?", "\n", "\n", "\t", "\r", "\u00a0", "\u2028", "\u200b", "\u00e9", "\x1c"},
       20000,
       40,
       [](const std::string& t) { return spans_of(t, matchers::sentence_pieces(t)); },
       {}},
      {"numbers",
       core::Regex("(?<![" + word + ".\\-])([-+]?" + d + "+(?:\\." + d + "+)?)(?![" + word + ".\\-])"),
       1,
       {"1", "2", "0", "\u0663", ".", ".", "-", "+", "a", "_", " ", "\u00b2", "\u00a0", ",", "\n", "\u00e9"},
       30000,
       24,
       [](const std::string& t) { return matchers::numbers(t); },
       {}},
      // Longer texts where what may end a piece or start a number is rare:
      // the block scans pass whole runs, and their edges fall anywhere.
      {"sentence pieces, sparse ends",
       core::Regex(".+?(?:[.!?](?=" + core::pychars::pcre2_space_class() + "|$)|\\n|$)", {.dotall = true}),
       0,
       {"a", "b", "c", "d", "e", "f", "g", " ", " ", "x", "y", "z", "_", "\u00e9", "\u2028", ".", "\n", "!", "?"},
       4000,
       160,
       [](const std::string& t) { return spans_of(t, matchers::sentence_pieces(t)); },
       {}},
      {"numbers, sparse starts",
       core::Regex("(?<![" + word + ".\\-])([-+]?" + d + "+(?:\\." + d + "+)?)(?![" + word + ".\\-])"),
       1,
       {"a", "b", "c", "x", "y", "z", " ", " ", " ", ".", ",", ":", "/", "_", "(", ")", "\u00e9", "\u00a0",
        "\u0663", "1", "-", "+"},
       6000,
       120,
       [](const std::string& t) { return matchers::numbers(t); },
       {}},
      // Long texts, mostly ASCII: the scan takes them sixty-four bytes at a
      // time, with numbers across those bounds, signs and fractions at them,
      // and now and then a longer character (a decimal, a word character, a
      // space) that the block leaves to the character steps.
      {"numbers, long texts",
       core::Regex("(?<![" + word + ".\\-])([-+]?" + d + "+(?:\\." + d + "+)?)(?![" + word + ".\\-])"),
       1,
       [] {
         // One token in about thirty is a longer character.
         std::vector<std::string> tokens;
         for (int copy = 0; copy < 3; ++copy) {
           for (const char* t : {"1", "2", "34", "567", "0", ".", "-", "+", "a", "Z", "_", " ", " ", ",", ":", "\n",
                                 "\t", "(", "x1", "12.5"}) {
             tokens.emplace_back(t);
           }
         }
         for (const char* t : {"\u0663", "\u00e9"}) tokens.emplace_back(t);
         return tokens;
       }(),
       3000,
       400,
       [](const std::string& t) { return matchers::numbers(t); },
       {}},
      {"escape sequences",
       core::Regex("\\x1b\\[[0-9;?]*[A-Za-z]"),
       0,
       {"\x1b", "\x1b", "[", "[", "1", ";", "?", "m", "K", "z", " ", "\u00e9", "@"},
       20000,
       16,
       [](const std::string& t) { return matchers::escape_sequences(t); },
       {}},
      {"code pattern",
       core::Regex("(?!)"),  // the pattern's own reference form, below
       0,
       {"def ", "class ", "function ", "async", "export", "const ", "let ", "public ", "static", "class",
        "#include", "SELECT ", " FROM ", "x", "=", " ", "\n", "\t", "\u00a0", "\u00e9", "_", "d", "e"},
       30000,
       8,
       [&](const std::string& t) { return found(code_pattern().contains(t)); },
       [&](const core::Regex&, const std::string& t) { return found(code_pattern().regex().contains(t)); }},
      // Long texts where a keyword is rare: the line feeds are found block
      // by block and white space at a line start is passed sixteen bytes at
      // a time, with runs of it across lines and other kinds of space in it.
      {"code pattern, long texts",
       core::Regex("(?!)"),
       0,
       [] {
         std::vector<std::string> tokens;
         for (int copy = 0; copy < 20; ++copy) {
           for (const char* t : {"x", "y = 1", " ", "    ", "\n", "\n", "\t", "        ", "ab", "_", "=", "\r"}) {
             tokens.emplace_back(t);
           }
         }
         for (const char* t : {"\u00a0", "\u2028", "\u00e9", "def ", "class ", "const a =", "#include", "SELECT x FROM "}) {
           tokens.emplace_back(t);
         }
         return tokens;
       }(),
       3000,
       300,
       [&](const std::string& t) { return found(code_pattern().contains(t)); },
       [&](const core::Regex&, const std::string& t) { return found(code_pattern().regex().contains(t)); }},
  };
  unsigned seed = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& text : generated(c.alphabet, c.count, c.max_length, seed++)) {
      const std::vector<Span> expected = c.reference ? c.reference(c.regex, text) : spans(c.regex, text, c.group);
      ASSERT_EQ(c.matcher(text), expected) << visible(text);
    }
  }
}

TEST(TextMatchers, LinesAreTheSplitLinesOfTheText) {
  // Every boundary, the bytes that only look like the start of one (a lone
  // C2 or E2, E2 80 without A8/A9, C2 before another byte), and enough
  // plain text between them that the block scan passes whole blocks.
  const std::vector<std::string> alphabet = {
      "a", "b", "c", "d", " ", "x", "y", "z", "\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e",
      "\x1f", "\x09", "\u0085", "\u2028", "\u2029", "\u2027", "\u00c2", "\u00e2", "\xC2", "\xE2", "\xE2\x80",
      "\u20ac", "\u00e9", "\x85", "\xA8"};
  for (const std::string& text : generated(alphabet, 4000, 90, 4242)) {
    ASSERT_EQ(spans_of(text, matchers::lines(text)), spans_of(text, core::pychars::split_lines(text))) << visible(text);
  }
  for (const std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 4096u}) {
    for (const std::string_view boundary : {"\n", "\r\n", "\u2028", "\u0085", "\x1e"}) {
      for (std::size_t at = 0; at + boundary.size() <= length; at += 7) {
        std::string text(length, 'q');
        text.replace(at, boundary.size(), boundary);
        ASSERT_EQ(spans_of(text, matchers::lines(text)), spans_of(text, core::pychars::split_lines(text)))
            << visible(text);
      }
    }
  }
}

TEST(TextMatchers, NumbersOfATextAreTheNumbersOfItsLines) {
  // numeric_lines finds the numbers of all lines in one scan of the text:
  // that must give each line's own numbers, whatever boundary ends the line
  // before it or follows the number (a sign or a "." at a line's end, a
  // number right at its start).
  const std::vector<std::string> alphabet = {
      "1", "2", "\u0663", "-", "+", ".", "a", "_", " ", "\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d",
      "\x1e", "\u0085", "\u2028", "\u2029", "\u00e9"};
  for (const std::string& text : generated(alphabet, 20000, 30, 777)) {
    std::vector<Span> by_line;
    std::size_t offset = 0;
    for (const std::string_view line : core::pychars::split_lines(text)) {
      for (const Span& s : matchers::numbers(line)) by_line.push_back({offset + s.begin, offset + s.end});
      offset += line.size();
    }
    ASSERT_EQ(matchers::numbers(text), by_line) << visible(text);
  }
}

TEST(TextMatchers, MayStartJsonOnlyRefusesWhatTheReaderRefuses) {
  // Every first byte, after no white space or some, before tails that make
  // a whole value of some starts: whenever the shortcut says no, the strict
  // reader refuses the text (and with a failure the chooser treats as "not
  // JSON").
  std::size_t refused = 0;
  for (int b = 0; b < 256; ++b) {
    for (const std::string lead : {"", " \n\t\r"}) {
      for (const std::string tail : {"", "1", "rue", "ull", "alse", "aN", "nfinity", "}", "]", "\"", "0]"}) {
        const std::string text = lead + std::string(1, static_cast<char>(b)) + tail;
        if (matchers::may_start_json(text)) continue;
        ++refused;
        EXPECT_THROW(core::strict_loads(text), core::Rejected) << visible(text);
      }
    }
  }
  EXPECT_GT(refused, 4000u);
  for (const std::string text : {"", " ", "\n\t\r "}) {
    EXPECT_FALSE(matchers::may_start_json(text));
    EXPECT_THROW(core::strict_loads(text), core::Rejected);
  }
  for (const std::string text : {"{}", " [1]", "\"x\"", "true", "false", "null", "-1", "7", "\n\r\t 0.5"}) {
    EXPECT_TRUE(matchers::may_start_json(text)) << text;
  }
}

TEST(TextMatchers, LinearOnHostileInput) {
  // Runs of blank lines make the regex's "^\s*" rescan the rest of the text
  // from every line; the matcher reads each character once.
  const std::string blank(262144, '\n');
  EXPECT_FALSE(code_pattern().contains(blank));
  EXPECT_FALSE(code_pattern().contains(std::string(240000, ' ') + "x"));
  EXPECT_FALSE(code_pattern().contains("SELECT " + std::string(240000, 'x')));
  EXPECT_TRUE(matchers::numbers(std::string(240000, '1') + "a").empty());
  EXPECT_EQ(matchers::sentence_pieces(std::string(240000, '.')).size(), 1u);
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
