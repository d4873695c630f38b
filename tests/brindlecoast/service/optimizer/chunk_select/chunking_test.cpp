// Structural chunks, the vocabulary extractors and the hand-written
// patterns (against PCRE2 forms of the same patterns on generated inputs).

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/service/optimizer/chunk_select/patterns.hpp"

namespace {

namespace cs = brindlecoast::service::optimizer::chunk_select;
namespace text = brindlecoast::core::text;
using cs::Range;

// Pins how text is cut and described: units() cuts it into lines or pieces of long lines, split()
// groups those units into spans, and terms() and words() extract vocabulary. Unit ranges count
// code points while span ranges count units, so the two must not be mixed when reading expected
// values. The functions that work on positions get code points through this helper, while the
// regular expressions read the UTF-8 string directly. The matchers in patterns are held to regular
// expressions on generated texts and to fixed examples for error words.
std::u32string u32(const std::string& s) { return text::to_code_points(s); }

// Each line is one unit of width + 1 code points, since the feed belongs to its line. The expected
// spans below rely on that extra character.
std::string lines_of(std::size_t count, std::size_t width, char fill = 'x') {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += std::string(width, fill) + "\n";
  return out;
}

TEST(ChunkUnits, LinesAndLongLineCuts) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_chars;
    std::vector<Range> units;
  };
  // The three variants have 2000 characters, 2001 with the feed the cases add, and differ only in
  // where one space stands.
  const std::string no_space(2000, 'a');
  std::string space_400 = no_space;
  space_400[400] = ' ';
  // One position short of half of 800, so the space is ignored and the cut falls at 800. At index
  // 400 the cut goes just behind the space, giving 401.
  std::string space_399 = no_space;
  space_399[399] = ' ';
  // The first window covers indexes 0 to 799, so a space at 800 lies just outside it and has no
  // effect.
  std::string space_800 = no_space;
  space_800[800] = ' ';
  // A line is left whole up to one and a half times max_chars, feed included: with 800, a line of
  // 1200 stays and one of 1201 is cut into 800 and 401. Units cover the text without gaps, and a
  // last line without a feed still counts as one.
  const std::vector<Case> cases = {
      {"empty", "", 800, {}},
      {"no final feed", "a\nb", 800, {{0, 2}, {2, 3}}},
      {"two feeds", "\n\n", 800, {{0, 1}, {1, 2}}},
      {"1200 stays", std::string(1199, 'a') + "\n", 800, {{0, 1200}}},
      {"1201 cut", std::string(1200, 'a') + "\n", 800, {{0, 800}, {800, 1201}}},
      {"2000 no space", no_space + "\n", 800, {{0, 800}, {800, 1600}, {1600, 2001}}},
      {"space at 400", space_400 + "\n", 800, {{0, 401}, {401, 1201}, {1201, 2001}}},
      {"space at 399", space_399 + "\n", 800, {{0, 800}, {800, 1600}, {1600, 2001}}},
      {"space at 800", space_800 + "\n", 800, {{0, 800}, {800, 1600}, {1600, 2001}}},
      {"one per character", "abc", 1, {{0, 1}, {1, 2}, {2, 3}}},
      // Offsets count code points, and a carriage return is an ordinary character.
      {"code points", "\xC3\xA9\r\n\xF0\x9F\x98\x80", 800, {{0, 3}, {3, 4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(cs::units(u32(c.text), c.max_chars), c.units) << c.name;
  // A width of zero is refused outright, since cuts of no characters could not advance through the
  // text.
  EXPECT_THROW(cs::units(u32("a"), 0), brindlecoast::core::InvalidValue);
}

TEST(ChunkSplit, SpansOfTypicalShapes) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Range> spans;
    bool header;
    // Passed to split() as the size below which neighbouring spans may be merged; 0 turns merging
    // off, which exposes the raw search groups.
    std::size_t min_chars = 240;
  };
  std::string banner_text = "Chunk ID: 1\nWall time: 2s\n\nOutput:\n" + lines_of(100, 5);
  // Seven hits of 9 characters and a separator of 3 make 66 characters, well under 240, so the
  // groups merge into one span. Without merging, the "--" line stays with the a.py group before
  // it, giving 0-4, 4-7 and 7-8.
  std::string search_text =
      "a.py:1:x\na.py:2:x\na.py:3:x\n--\nb.py:4-y\nb.py:5-y\nb.py:6-y\nc.py:7:z\n";
  // The intro has only 6 characters and would normally be merged, but the next span already holds
  // 40 lines and one more would exceed the limit.
  std::string intro = "intro\n";
  for (int i = 0; i < 50; ++i) intro += "src/mod.py:" + std::to_string(i + 1) + ":" + std::string(100, 'q') + "\n";
  // Blank lines belong to the block they open: the two blanks are units 10 and 11, so the second
  // block is 10-22. Each block exceeds 240 characters, the last with 1 + 5 * 61 = 306, so none is
  // merged.
  std::string blocks = lines_of(10, 60) + "\n\n" + lines_of(10, 60) + "\n" + lines_of(5, 60);
  std::string four_hits;
  for (int i = 0; i < 4; ++i) four_hits += "f.py:" + std::to_string(i) + ":hit\n";
  four_hits += lines_of(60, 100);
  // Each of these lines is over 300 characters, so as search groups they would resist merging and
  // give at least twenty spans. The bound checked at the end rests on that.
  for (int i = 0; i < 20; ++i) four_hits += "g" + std::to_string(i) + ".py:1:hit " + std::string(300, 'h') + "\n";
  // With 45 lines the banner itself exceeds the 40-line window and is cut into 40 and 5. The short
  // rest, 65 characters, is not merged into the body.
  std::string long_banner;
  for (int i = 0; i < 45; ++i) long_banner += "Exit code: 0\n";
  long_banner += lines_of(3, 300);
  // Up to eight blank lines count as banner, so ten of them leave two for the body. In "blocks
  // close on size" a block ends after 30 lines of 101 characters, 3030 in all, before the 40-line
  // limit is reached.
  const std::vector<Case> cases = {
      {"empty", "", {}, false},
      {"one line", "short\n", {{0, 1}}, false},
      {"banner then windows", banner_text, {{0, 4}, {4, 44}, {44, 84}, {84, 104}}, true},
      {"leading blank lines are banner", "\n\nab\ncd\n", {{0, 2}, {2, 4}}, true},
      {"banner blank limit", std::string(10, '\n') + "x\n", {{0, 8}, {8, 11}}, true},
      {"search groups merged", search_text, {{0, 8}}, false},
      {"search groups kept", search_text, {{0, 4}, {4, 7}, {7, 8}}, false, 0},
      {"intro cannot absorb a full window", intro, {{0, 1}, {1, 41}, {41, 51}}, false},
      {"blocks close on size", lines_of(100, 100), {{0, 30}, {30, 60}, {60, 90}, {90, 100}}, false},
      {"blank lines open blocks", blocks, {{0, 10}, {10, 22}, {22, 28}}, false},
      {"long banner windows", long_banner, {{0, 40}, {40, 45}, {45, 48}}, true},
  };
  for (const Case& c : cases) {
    const cs::Split cut = cs::split(u32(c.text), 40, c.min_chars);
    EXPECT_EQ(cut.spans, c.spans) << c.name;
    EXPECT_EQ(cut.header, c.header) << c.name;
    // The spans index into these units, so split() has to return the same cuts as units() does
    // with its default width.
    EXPECT_EQ(cut.units, cs::units(u32(c.text))) << c.name;
  }
  // Four matching lines among the first fifty body lines: blank-line blocks,
  // however many matching lines follow (search groups would split at every
  // new file).
  const cs::Split blocks_only = cs::split(u32(four_hits));
  EXPECT_LT(blocks_only.spans.size(), 20u);
}

// Puts the vocabulary into an ordered set, so the comparisons ignore the order in which entries
// were found.
std::set<std::string> sorted(const cs::Vocabulary& v) { return {v.begin(), v.end()}; }

TEST(ChunkVocabulary, TermsAndWords) {
  struct Case {
    std::string input;
    std::set<std::string> expected;
  };
  // A run starting with a letter needs 7 characters and one starting with a digit needs 5. Thus
  // "x12345" fails as a whole with 6 and yields "12345", while the hyphens break "2024-01-01" into
  // pieces that are too short. "version:" is long enough, but without its colon nothing marks it
  // as a term.
  const std::vector<Case> term_cases = {
      {"", {}},
      {"2024-01-01", {}},
      {"2024.01.01", {"2024.01.01"}},
      {"12:30:45", {"12:30:45"}},
      {"1,234,567,", {"1,234,567"}},
      {"3.14159", {"3.14159"}},
      {"x12345", {"12345"}},
      {"abc1234", {"abc1234"}},
      {"ab-12345", {"ab-12345"}},
      {"/usr/bin/env", {"usr/bin/env"}},
      {"README.md", {"README.md"}},
      {"path/to/file.py:12:", {"path/to/file.py:12"}},
      {"version:", {}},
      {"foo_bar.", {"foo_bar"}},
      {"a-b-c-d-", {"a-b-c-d"}},
      {"ab-cd e.g.", {}},
      {"JSONDecoder getUserName", {"getUserName"}},
      {"snake_case_name", {"snake_case_name"}},
      {"d\xC3\xA9j\xC3\xA0_vu_x", {"d\xC3\xA9j\xC3\xA0_vu_x"}},
      {"see https://example.com/a?b=1", {"https://example.com/a"}},
  };
  for (const Case& c : term_cases) EXPECT_EQ(sorted(cs::terms(std::string_view(c.input))), c.expected) << c.input;

  // Words are lower-cased, start with an ASCII letter and have at least 4 characters; "null",
  // "none" and "self" are dropped as well. Letters beyond ASCII end a word, so "Straße" leaves
  // "stra", but the Kelvin sign becomes a plain k and stays part of "kelvin".
  const std::vector<Case> word_cases = {
      {"", {}},
      {"The quick brown fox", {"quick", "brown"}},
      {"NULL None self.value", {"value"}},
      {"get_user_name", {"get_user_name"}},
      {"CamelCase", {"camelcase"}},
      {"x1234 123abc 123abcd", {"x1234", "abcd"}},
      {"errors:1234", {"errors"}},
      {"na\xC3\xAFve Stra\xC3\x9F" "e", {"stra"}},
      {"\xC4\xB0STANBUL", {"stanbul"}},
      {"\xE2\x84\xAA" "elvin", {"kelvin"}},
  };
  for (const Case& c : word_cases) EXPECT_EQ(sorted(cs::words(std::string_view(c.input))), c.expected) << c.input;
}

// Random texts over an alphabet that exercises every class boundary of the
// patterns: ASCII letters of both cases, digits (also non-ASCII ones),
// punctuation the patterns name, white space of several kinds, letters
// beyond ASCII.
std::vector<std::string> generated_inputs(std::size_t count, std::size_t length) {
  static const std::vector<std::string> alphabet = {
      "a", "b", "z", "A", "Q", "Z", "0", "7", "\xD9\xA3", "_", ".", "/", ":", "-", ",", " ", "\t", "\xC2\xA0",
      "\"", "'", "(", "\xC3\xA9", "\xE2\x85\xA0", "[", "h", "t", "p", "s", "\n", "I", "N", "F", "O"};
  // A fixed seed makes the inputs the same on each run, so a failing text can be reproduced.
  std::mt19937 rng(36);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string s;
    // Gives 0 to length - 1 characters, so empty texts occur too. A length of 0 would be a
    // division by zero.
    const std::size_t n = rng() % length;
    for (std::size_t j = 0; j < n; ++j) s += alphabet[rng() % alphabet.size()];
    out.push_back(s);
  }
  return out;
}

std::size_t count_matches(const brindlecoast::core::Regex& re, const std::string& s) { return re.find_all(s).size(); }

TEST(ChunkPatterns, HandWrittenMatchersAgreeWithThePatterns) {
  namespace pychars = brindlecoast::core::pychars;
  namespace patterns = cs::patterns;
  using brindlecoast::core::Regex;
  // The classes come from pychars rather than PCRE2's own shorthands, so the expressions follow
  // that module's idea of word, digit and space characters.
  const std::string w = pychars::pcre2_word_class();
  const std::string d = pychars::pcre2_decimal_class();
  const std::string sp = pychars::pcre2_space_class();
  // The bracket forms are "[...]"; their insides build the compound classes.
  const auto inside = [](const std::string& cls) { return cls.substr(1, cls.size() - 2); };
  // Group 1 is the file name: in "b.py:4-y" it is "b.py", and the line number may be followed by a
  // colon or a hyphen.
  const Regex search_re("^([^" + inside(sp) + ":]+\\.[" + inside(w) + "]+):" + d + "+[:-]");
  // The character before a path is part of the match, and matches do not overlap. In "a/b.c d/e.f"
  // the space is still free to start the second match, so the count is 2.
  const Regex path_re("(?:^|[" + inside(sp) + "\"'(])[" + inside(w) + ".-]*/[" + inside(w) + "./-]+\\." + w + "+");
  // At most one fraction belongs to a number, so "1.2.3" counts as two: "1.2" and "3".
  const Regex number_re(d + "+(?:\\." + d + "+)?");
  const Regex url_re("https?://");
  // The lookahead refuses a level that runs on into a longer word, such as "INFOX". "WARNING"
  // still matches, because after WARN fails there the longer alternative is tried.
  const Regex ts_re("^" + sp + "*(?:\\[?" + d + "{4}-" + d + d + "-" + d + d + "|[A-Z][a-z]{2}" + sp + "+" + d + "+" + sp +
                    d + d + ":|" + d + d + ":" + d + d + ":" + d + d + "|(?:INFO|DEBUG|WARN|WARNING|ERROR)(?![" +
                    inside(w) + "]))");
  const Regex term_re("[A-Za-z_][" + inside(w) + "./:-]{6,}|" + d + "[" + inside(d) + ".,:]{4,}");
  for (const std::string& s : generated_inputs(4000, 40)) {
    const std::u32string cps = u32(s);
    const auto m = search_re.match_at(s);
    const auto got = patterns::search(cps);
    // Must be fatal: the next line dereferences the matcher's result whenever the expression
    // matched.
    ASSERT_EQ(m.has_value(), got.has_value()) << s;
    // The matcher returns the length of the file name in code points, so the captured bytes are
    // measured the same way; an accented letter is two bytes but counts once.
    if (m) EXPECT_EQ(text::length(m->str(s, 1)), *got) << s;
    EXPECT_EQ(count_matches(path_re, s), patterns::path_count(cps)) << s;
    EXPECT_EQ(count_matches(number_re, s), patterns::number_count(cps)) << s;
    EXPECT_EQ(count_matches(url_re, s), patterns::url_count(cps)) << s;
    EXPECT_EQ(ts_re.match_at(s).has_value(), patterns::timestamp(cps)) << s;
    // terms() is TERM's matches, stripped and filtered by SHAPE.
    std::set<std::string> expected;
    for (const auto& match : term_re.find_all(s)) {
      std::string t(match.str(s));
      while (!t.empty() && std::string_view(".:,-/").find(t.back()) != std::string_view::npos) t.pop_back();
      const Regex shape("[" + inside(d) + "_./:-]|[a-z][A-Z]");
      // Both conditions apply after stripping. "ab....." matches with 7 characters but shrinks to
      // "ab" and is dropped for its length.
      if (text::length(t) >= 5 && shape.contains(t)) expected.insert(t);
    }
    EXPECT_EQ(sorted(cs::terms(std::string_view(s))), expected) << s;
  }
}

TEST(ChunkPatterns, ErrorWordsFoldCaseLikePython) {
  namespace patterns = cs::patterns;
  struct Case {
    std::string text;
    // Also true inside longer words, as in "errors" or "x_error".
    bool anywhere;  // ERR
    // Stricter: the word must stand alone. An underscore or an accented letter directly before
    // "error" counts as part of the word and prevents a match.
    bool token;     // the keep-errors pattern
  };
  const std::vector<Case> cases = {
      {"Traceback (most recent call last)", true, true},
      {"FATAL: disk", true, true},
      {"build failed", true, true},
      {"2 errors", true, false},
      {"failing", true, false},
      {"TypeError: x", true, false},
      {"Warning: low", true, false},
      {"TIMEOUT", true, false},
      {"all good", false, false},
      // The Kelvin sign folds to k, long s to s, dotless and dotted I to i.
      {"\xE2\x84\xAA" "illed", true, false},
      {"exception \xC5\xBF", true, true},
      {"ftal \xC4\xB1", false, false},
      {"f\xC4\xB1nd fa\xC4\xB1l", true, true},
      {"FA\xC4\xB0L", true, true},
      {"x_error", true, false},
      {"\xC3\xA9" "error", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patterns::error_word(u32(c.text)), c.anywhere) << c.text;
    EXPECT_EQ(patterns::error_token(u32(c.text)), c.token) << c.text;
  }
}

}  // namespace
