/*
 * Checks the Python-like text helpers: character classes, line splitting, stripping, digit values
 * and float parsing. Most expectations are small tables, but the line splitter is also compared
 * with plain_lines, a slow byte walk that serves as the reference. spans_in turns both results
 * into offsets and lengths, so a line must have the right place as well as the right text. The
 * returned lines are views into the input, so each test keeps its text alive while it looks at
 * them.
 */
#include "brindlecoast/core/pychars.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "support/messages.hpp"

namespace brindlecoast::core::pychars {
namespace {

using test_support::visible;

TEST(PyChars, CharacterClassesFollowPython) {
  struct Probe {
    char32_t cp;
    bool space, decimal, word;
  };
  // The three answers are separate rules: in these rows each decimal digit is also a word
  // character, but superscript two is a word character without being decimal, and the zero width
  // space belongs to no class.
  const Probe probes[] = {
      {U' ', true, false, false},      {U'\t', true, false, false},    {U'\x1c', true, false, false},
      {U'\x1f', true, false, false},   {U'\x85', true, false, false},  {U'\xa0', true, false, false},
      {U'\u2028', true, false, false}, {U'\u200b', false, false, false}, {U'\u180e', false, false, false},
      {U'\u3000', true, false, false}, {U'7', false, true, true},      {U'\u0663', false, true, true},  // Arabic-Indic 3
      {U'\u00b2', false, false, true},  // superscript two: numeric, not decimal
      {U'\u2167', false, false, true},  // Roman numeral eight (Nl)
      {U'\u4e00', false, false, true},  {U'_', false, false, true},     {U'-', false, false, false},
      {U'.', false, false, false},     {U'\u00e9', false, false, true}, {U'\U0001F600', false, false, false},
      {U'\u0301', false, false, false},  // combining mark: not a word character in Python
  };
  for (const Probe& p : probes) {
    // The cast prints the code point as a number in a failure message.
    SCOPED_TRACE(static_cast<unsigned>(p.cp));
    EXPECT_EQ(is_space(p.cp), p.space);
    EXPECT_EQ(is_decimal(p.cp), p.decimal);
    EXPECT_EQ(is_word(p.cp), p.word);
  }
}

TEST(PyChars, SplitLinesLikeStrSplitlines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Boundaries stay attached to their lines, and a text that ends in one gets no empty last line:
  // "a\n" is one line. Some literals are split, as in "\x1c" "d", because the hex escape would
  // otherwise take the letter as another digit. The last separators, \x1f and U+2027, do not cut.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a\n"}},
      {"a\nb", {"a\n", "b"}},
      {"a\r\nb\rc\r", {"a\r\n", "b\r", "c\r"}},
      {"\r\r\n\n", {"\r", "\r\n", "\n"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f\x1fg", {"a\v", "b\f", "c\x1c", "d\x1d", "e\x1e", "f\x1fg"}},
      {"a\u0085b\u2028c\u2029d\u2027e", {"a\u0085", "b\u2028", "c\u2029", "d\u2027e"}},
      {"\u00c2\u00e2x", {"\u00c2\u00e2x"}},  // lead bytes C2 and E2 of other characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.text));
    const std::vector<std::string_view> got = split_lines(c.text);
    // Copies the views into strings so that they can be compared with the expected list.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines);
    // The same lines without their boundaries, each boundary measured where
    // it starts.
    std::vector<std::string> rebuilt;
    for_each_line(c.text, [&](std::string_view line, std::size_t boundary) {
      // Offset of the first byte after the line's text, which is where its boundary starts if it
      // has one.
      const std::size_t at = static_cast<std::size_t>(line.data() - c.text.data()) + line.size();
      // A last line without a boundary reports width 0; the size test keeps line_break_at from
      // being asked about the end of the text.
      EXPECT_EQ(boundary, at < c.text.size() ? line_break_at(c.text, at) : 0);
      // Puts the boundary back on, so both ways of walking the text can be held to one expected
      // list. For a last line, at may equal the size, where substr gives an empty string.
      rebuilt.emplace_back(std::string(line) + c.text.substr(at, boundary));
    });
    EXPECT_EQ(rebuilt, c.lines);
  }
  // Every boundary at every place of the eight-byte groups the scan skips,
  // among characters that only look like boundaries to a byte scan.
  const char* boundaries[] = {"\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028", "\u2029"};
  // U+2027 is E2 80 A7, one below the last byte of U+2028, and the euro sign shares the lead byte
  // E2, so a scan that looks at too few bytes would cut here.
  const char* fillers[] = {"x", "\t", "\u00c2", "\u00e9", "\u2027", "\u20ac"};
  for (const char* boundary : boundaries) {
    for (const char* filler : fillers) {
      for (std::size_t k = 0; k < 20; ++k) {
        std::string head;
        for (std::size_t i = 0; i < k; ++i) head += filler;
        // The tail is empty for k = 0 and k = 11, where the text ends on a boundary and no third
        // line may appear.
        const std::string tail(k % 11, 'z');
        const std::string text = head + boundary + "mid" + boundary + tail;
        std::vector<std::string> lines = {head + boundary, std::string("mid") + boundary};
        if (!tail.empty()) lines.push_back(tail);
        const std::vector<std::string_view> got = split_lines(text);
        ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), lines) << visible(text);
      }
    }
  }
}

// The lines of `text` cut by a plain byte walk: at each byte, the longest
// boundary that starts there ("\r\n" before "\r"), else one byte on.
std::vector<std::string_view> plain_lines(std::string_view text) {
  // The order matters: the first match wins, so "\r\n" placed after "\r" would be cut in two.
  static const std::string_view kBoundaries[] = {"\r\n", "\n",   "\r",           "\v",          "\f",
                                                 "\x1c", "\x1d", "\x1e",         "\xC2\x85",    "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9"};
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t width = 0;
    for (const std::string_view b : kBoundaries) {
      // Near the end substr returns fewer bytes, so a boundary that does not fit simply fails to
      // match.
      if (text.substr(pos, b.size()) == b) {
        width = b.size();
        break;
      }
    }
    if (width == 0) {
      ++pos;
      continue;
    }
    pos += width;
    // The line takes its boundary with it, and the next one starts right behind it.
    lines.push_back(text.substr(start, pos - start));
    start = pos;
  }
  // What is left after the last boundary is a line of its own; nothing is added when the text ends
  // on a boundary or is empty.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Offsets tell apart lines with equal text, such as two "\n" lines in a row. The lines must be
// views into this same text, or the pointer subtraction has no meaning.
std::vector<std::pair<std::size_t, std::size_t>> spans_in(std::string_view text, const std::vector<std::string_view>& lines) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string_view line : lines) spans.emplace_back(static_cast<std::size_t>(line.data() - text.data()), line.size());
  return spans;
}

TEST(PyChars, SplitLinesCutsWhereAPlainByteWalkCuts) {
  // The scan passes sixteen bytes at a time; every boundary (and every byte
  // that only starts one) goes at every place of two blocks, among fillers
  // that are control bytes, lead bytes of other characters or plain text.
  const std::string_view boundaries[] = {"\n",       "\r\n",         "\r",          "\v",     "\f",     "\x1c",
                                         "\x1d",     "\x1e",         "\xC2\x85",    "\xE2\x80\xA8", "\xE2\x80\xA9",
                                         "\x1f",     "\xC2",         "\xE2",        "\xE2\x80",     "\xE2\x80\xAA",
                                         "\xC2\x86", "\x85",         "\x09",        "\x0e",   "\x1b"};
  // The NUL filler needs an explicit length. Built from a C string it would be empty, and the fill
  // loop below would not end.
  const std::string_view fillers[] = {"q", "\t", "\xC3\xA9", std::string_view("\0", 1), "\xE2\x82\xAC", "\x80"};
  for (const std::string_view boundary : boundaries) {
    for (const std::string_view filler : fillers) {
      // One byte short of a block, exactly full and one over, for one and two blocks, plus a
      // length that leaves half a block at the end.
      for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 40u}) {
        for (std::size_t at = 0; at + boundary.size() <= length; ++at) {
          std::string text;
          while (text.size() < length) text.append(filler);
          // May cut a multi-byte filler in half, so some texts also end in a broken character.
          text.resize(length);
          // Replaces as many bytes as it inserts, so the length stays fixed and just the position
          // changes.
          text.replace(at, boundary.size(), boundary);
          ASSERT_EQ(spans_in(text, split_lines(text)), spans_in(text, plain_lines(text))) << visible(text);
        }
      }
    }
  }
  // "\r" ending one block and "\n" starting the next are one boundary.
  for (std::size_t at = 0; at < 48; ++at) {
    std::string text(48, 'x');
    text[at] = '\r';
    if (at + 1 < text.size()) text[at + 1] = '\n';
    ASSERT_EQ(spans_in(text, split_lines(text)), spans_in(text, plain_lines(text))) << visible(text);
  }
  // Random texts of boundaries, look-alikes, malformed bytes and plain runs
  // long enough to pass whole blocks.
  const std::string_view pieces[] = {"a",        "bc",   " ",    "0123456789abcdef", "\n",       "\r", "\r\n",
                                     "\v",       "\f",   "\x1c", "\x1d",             "\x1e",     "\x1f", "\t",
                                     "\xC2\x85", "\xC2", "\xE2", "\xE2\x80",         "\xE2\x80\xA8", "\xE2\x80\xA9",
                                     "\x85",     "\xA8", "\xFF", "\xC3\xA9",         "\xE2\x82\xAC"};
  unsigned state = 12345;
  const auto next = [&state](unsigned bound) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on each run. The result
    // comes from the upper bits because the low bits of this kind of generator repeat quickly.
    state = state * 1103515245u + 12345u;
    return (state >> 16) % bound;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const unsigned count = next(40);
    // Neighbouring pieces can join into a boundary that neither holds alone: "\xC2" with "\x85",
    // or "\xE2\x80" with "\xA8".
    for (unsigned i = 0; i < count; ++i) text.append(pieces[next(std::size(pieces))]);
    ASSERT_EQ(spans_in(text, split_lines(text)), spans_in(text, plain_lines(text))) << visible(text);
    std::vector<std::string_view> visited;
    for_each_line(text, [&](std::string_view line, std::size_t boundary) {
      // The boundary lies directly behind the line in the same text, so a longer view from the
      // same start covers both and can be compared with the reference.
      visited.emplace_back(line.data(), line.size() + boundary);
    });
    ASSERT_EQ(spans_in(text, visited), spans_in(text, plain_lines(text))) << visible(text);
  }
}

TEST(PyChars, StripAndBlankUsePythonsWhiteSpace) {
  struct Case {
    std::string text, stripped;
  };
  // Only the ends are stripped, so the space inside "a b" stays. The last row is nothing but white
  // space and must come back empty.
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\x1c x \x1f\r", "x"},
      {"\u00a0\u3000word\u2028\u0085", "word"},
      {"\u200bword\u200b", "\u200bword\u200b"},  // zero width space is not white space
      {"\u00e9 ", "\u00e9"},
      {" \u2029 ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip(c.text), c.stripped) << visible(c.text);
    // Ties the two functions together: a text is blank exactly when stripping leaves nothing, and
    // the empty text counts as blank.
    EXPECT_EQ(is_blank(c.text), c.stripped.empty()) << visible(c.text);
  }
}

TEST(PyChars, DecimalValueOfEveryScriptsDigits) {
  // -1 marks anything that is not a decimal digit. The mathematical digits come in runs of ten:
  // U+1D7CE is a zero, ten further on U+1D7D8 is a zero again, and U+1D7FF, 49 past the first, is
  // a nine.
  const std::pair<char32_t, int> cases[] = {
      {U'0', 0},      {U'9', 9},       {U'a', -1},      {U'\u0663', 3},     {U'\u00b2', -1},  // numeric, not decimal
      {U'\uff19', 9}, {U'\U0001D7CE', 0}, {U'\U0001D7D8', 0}, {U'\U0001D7FF', 9}, {U'\u2167', -1},
  };
  for (const auto& [cp, value] : cases) {
    EXPECT_EQ(decimal_value(cp), value) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(is_decimal(cp), value >= 0) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(PyChars, ToFloatReadsWhatPythonsFloatReads) {
  const double inf = std::numeric_limits<double>::infinity();
  // Underscores are accepted just between two digits, so 1_000.0_1 reads as 1000.01 while 1_, _1,
  // 1__0 and 1_.5 are refused. Values out of range are not errors: 1e999 gives infinity and 1e-999
  // gives zero.
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 1.5},       {"  -2 \t\n", -2.0}, {"+.5", 0.5},   {"4.", 4.0},         {"2.5e1", 25.0},
      {"1E-2", 0.01},     {"1_000.0_1", 1000.01}, {"inf", inf},  {"-Infinity", -inf}, {"1e999", inf},
      {"1e-999", 0.0},    {"\xD9\xA1\xD9\xA2", 12.0},       {"\xC2\xA0" "7" "\xE3\x80\x80", 7.0},
      {"", std::nullopt}, {".", std::nullopt},  {"1e", std::nullopt}, {"1_", std::nullopt}, {"_1", std::nullopt},
      {"1__0", std::nullopt}, {"1_.5", std::nullopt}, {"0x10", std::nullopt}, {"1.2.3", std::nullopt},
      {"infinit", std::nullopt}, {"- 1", std::nullopt}, {"e5", std::nullopt}, {"5\xFF", std::nullopt}, {"\xC3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_float(c.text), c.value) << c.text;
  // NaN is unequal to itself and -0.0 equals 0.0, so neither could be checked by the == in the
  // table; they need tests of their own.
  EXPECT_TRUE(std::isnan(*to_float(" NaN ")));
  EXPECT_TRUE(std::signbit(*to_float("-0")));
}

}  // namespace
}  // namespace brindlecoast::core::pychars
