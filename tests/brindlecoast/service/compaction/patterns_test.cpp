// The summary builder's hand-written matchers must find exactly what the
// regular expressions they stand for find. The references run on PCRE2 with
// Python's classes written out (core::pychars) and the anchors spelt as
// lookarounds on the line feed, so "." and "$" mean what they mean in Python;
// generated texts mix the pieces that each pattern turns on.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/compaction/summary.hpp"

namespace {

namespace compaction = brindlecoast::service::compaction;
namespace patterns = compaction::patterns;
namespace pychars = brindlecoast::core::pychars;
using brindlecoast::core::Regex;
using brindlecoast::core::RegexFlags;

// Random texts made of pieces of `alphabet`.
std::vector<std::string> generated(const std::vector<std::string>& alphabet, int count, std::size_t max_pieces,
                                   unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string s;
    const std::size_t n = rng() % (max_pieces + 1);
    for (std::size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
    texts.push_back(std::move(s));
  }
  return texts;
}

std::string W() { return pychars::pcre2_word_class(); }
std::string S() { return pychars::pcre2_space_class(); }
std::string D() { return pychars::pcre2_decimal_class(); }

// Python's int() of a run of decimal digits, with its sign.
std::string python_int(std::string_view digits) {
  bool negative = false;
  if (digits.starts_with('-')) {
    negative = true;
    digits.remove_prefix(1);
  }
  std::string out;
  for (std::size_t pos = 0; pos < digits.size();) {
    const int v = pychars::decimal_value(brindlecoast::core::text::next(digits, pos));
    if (!(out.empty() && v == 0)) out += static_cast<char>('0' + v);
  }
  if (out.empty()) return "0";
  return negative ? "-" + out : out;
}

// Kelvin sign and long s fold onto ASCII letters in both engines; the dotted
// and dotless I fold onto "i" in Python only, so they have cases of their own.
const std::vector<std::string> kWordPieces = {
    "error", "Error", "ERRORS", "fail", "ed", "ure", "fatal", "panic", "exception", "trace", "back", "never",
    "don't", "dont", "do", " not", "must", "n't", "should", "make sure", "avoid", "only", "use", "keep", "stop",
    "no need", "remember", "prefer", "instead", "always", " ", "\n", "\t", "_", "-", "'", "x", "1", "\xC3\xA9",
    "\xE2\x84\xAA" /* kelvin */, "\xC5\xBF" /* long s */, "\xD9\xA3" /* arabic-indic 3 */, "\xC2\xA0", ".", ":"};

TEST(CompactionPatterns, WordPatternsAgreeWithTheirExpressions) {
  const Regex constraint("(?i)(?<!" + W() +
                         ")(?:never|always|don'?t|do not|must|mustn'?t|should(?:n'?t)?|make sure|avoid|only|instead|"
                         "remember|prefer|no need|stop|keep|use)(?!" + W() + ")");
  const Regex error("(?i)(?<![^\\n])[^\\n]*(?<!" + W() +
                    ")(?:error|exception|traceback|failed|failure|fatal|panic)(?!" + W() + ")[^\\n]*(?![^\\n])");
  // The texts must exercise both outcomes of each.
  int constraints = 0;
  int errors = 0;
  for (const std::string& s : generated(kWordPieces, 4000, 14, 35)) {
    constraints += constraint.contains(s);
    errors += !error.find_all(s).empty();
    EXPECT_EQ(patterns::constraint(s), constraint.contains(s)) << s;
    std::vector<std::string_view> expected;
    for (const auto& m : error.find_all(s)) expected.push_back(m.str(s));
    EXPECT_EQ(patterns::error_lines(s, 1000), expected) << s;
  }
  EXPECT_GT(constraints, 400);
  EXPECT_LT(constraints, 3600);
  EXPECT_GT(errors, 100);
  EXPECT_LT(errors, 3600);
}

TEST(CompactionPatterns, ExitStatusAgreesWithItsExpression) {
  const Regex exit("(?i)(?:exit(?:ed with)? code|exit status)[:" + S().substr(1, S().size() - 2) + "]+(-?" + D() +
                   "+)");
  const std::vector<std::string> pieces = {"exit", " code", "exited with code", "EXIT STATUS", "Exit Code", ":", " ",
                                           "\n", "-", "0", "7", "42", "\xD9\xA3", "x", "ed", " status", "\xC2\xA0",
                                           "\xC5\xBF" /* long s */, "with"};
  int found = 0;
  for (const std::string& s : generated(pieces, 20000, 10, 36)) {
    const auto m = exit.search(s);
    found += m.has_value();
    const std::optional<std::string> got = patterns::exit_status(s);
    ASSERT_EQ(got.has_value(), m.has_value()) << s;
    if (m) {
      EXPECT_EQ(*got, python_int(m->str(s, 1))) << s;
    }
  }
  EXPECT_GT(found, 200);
}

TEST(CompactionPatterns, MarkupPatternsAgreeWithTheirExpressions) {
  const Regex gutter("^ *" + D() + "+[\\t\xE2\x86\x92]");
  const Regex tag("</?[A-Za-z][" + W().substr(1, W().size() - 2) + "-]*[^>]{0,80}>");
  const Regex reminder("(?s)<system-reminder>.*?</system-reminder>");
  const std::vector<std::string> pieces = {
      "<", ">", "/", "a", "Z", "-", "_", " ", "\t", "\n", "1", "23", "\xD9\xA3", "\xE2\x86\x92", "\xC3\xA9", "x",
      "<system-reminder>", "</system-reminder>", std::string(30, 'q'), std::string(20, ' ')};
  int tags_found = 0;
  int gutters_found = 0;
  for (const std::string& s : generated(pieces, 4000, 12, 37)) {
    tags_found += !tag.find_all(s).empty();
    const std::string_view line = std::string_view(s).substr(0, s.find('\n'));
    const auto g = gutter.match_at(line);
    const std::optional<std::size_t> mine = patterns::gutter(line);
    ASSERT_EQ(mine.has_value(), g.has_value()) << line;
    gutters_found += g.has_value();
    if (g) {
      EXPECT_EQ(*mine, g->end()) << line;
    }

    std::string tags;
    std::string reminders;
    std::size_t at = 0;
    for (const auto& m : tag.find_all(s)) {
      tags.append(s, at, m.begin() - at).append(" ");
      at = m.end();
    }
    tags.append(s, at);
    at = 0;
    for (const auto& m : reminder.find_all(s)) {
      reminders.append(s, at, m.begin() - at).append("|");
      at = m.end();
    }
    reminders.append(s, at);
    EXPECT_EQ(patterns::replace_tags(s), tags) << s;
    EXPECT_EQ(patterns::replace_reminders(s, "|"), reminders) << s;
  }
  EXPECT_GT(tags_found, 200);
  EXPECT_GT(gutters_found, 20);
}

TEST(CompactionPatterns, SentencesAgreeWithTheirExpression) {
  const Regex separator("(?<=[.!?])" + S() + "+|\\n+");
  const std::vector<std::string> pieces = {".", "!", "?", " ", "\n", "\t", "\r", "a", "b1", "\xC2\xA0", "\xE3\x80\x80",
                                           "\xC3\xA9"};
  for (const std::string& s : generated(pieces, 4000, 16, 38)) {
    std::vector<std::string> expected;
    std::size_t at = 0;
    const auto piece = [&](std::size_t end) {
      const std::string_view p = pychars::strip(std::string_view(s).substr(at, end - at));
      if (!p.empty()) expected.emplace_back(p);
    };
    for (const auto& m : separator.find_all(s)) {
      piece(m.begin());
      at = m.end();
    }
    piece(s.size());
    EXPECT_EQ(compaction::_sentences(s), expected) << s;
  }
}

TEST(CompactionPatterns, CaseFoldingFollowsPythonOnTheLettersI) {
  // Python's re folds U+0130 and U+0131 onto "i"; PCRE2 does not, so these
  // stand here rather than in the generated comparison.
  EXPECT_TRUE(patterns::constraint("\xC4\xB0nstead"));       // İnstead
  EXPECT_TRUE(patterns::constraint("\xC4\xB1nstead"));       // ınstead
  EXPECT_TRUE(patterns::constraint("avo\xC4\xB1" "d"));      // avoıd
  EXPECT_EQ(patterns::error_lines("EXCEPT\xC4\xB0ON here", 5).size(), 1u);
  EXPECT_EQ(patterns::exit_status("ex\xC4\xB1t code 3"), "3");
}

TEST(CompactionPatterns, InjectedContextIsRecognisedAtTheStartOnly) {
  struct Case {
    std::string text;
    bool injected;
  };
  const std::vector<Case> cases = {
      {"<command-name>/clear</command-name>", true},
      {"<command-namex>", false},              // the tag name must end at a word boundary
      {"<command-name-x>", true},              // "-" is not a word character
      {"<permissions instructions>", true},
      {"[Request interrupted by user for tool use]", true},
      {"# AGENTS.md instructions for /repo", true},
      {"# AGENTSxmd instructions", false},     // the dot is literal
      {">>> TRANSCRIPT", true},
      {"please run <command-name>", false},
      {"  \n<system-reminder>", true},
      {"caveat: The messages below", false},   // case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(patterns::injected(c.text), c.injected) << c.text;
}

TEST(CompactionPatterns, PatchPathsAreTheRestOfTheirLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(patterns::patch_paths("*** Begin Patch\n*** Update File: a b.py\r\n*** Add File: c\n*** Move to: d\n"
                                  "*** Delete File: \n*** Delete File: e\n *** Add File: f\n*** Update File: a b.py"),
            (V{"a b.py\r", "c", "e", "a b.py"}));
  EXPECT_EQ(patterns::patch_paths(""), V{});
}

}  // namespace
