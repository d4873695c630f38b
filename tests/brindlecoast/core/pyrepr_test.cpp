/*
 * Pins three functions to Python's results: which code points count as printable, how a string is
 * quoted and escaped, and how an integer is grouped with commas. Each test walks a table of
 * literal cases and compares exact results. Quoting takes text that may hold encoded surrogates,
 * so inputs are built from code point numbers where a literal cannot express them. Raw bytes take
 * one step more: they are decoded with surrogate escapes first, and the result is then quoted.
 */
#include "brindlecoast/core/pyrepr.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "brindlecoast/core/text.hpp"

namespace brindlecoast::core::pyrepr {
namespace {

std::string cp(char32_t c) {
  std::string s;
  text::append(s, c);
  return s;
}

struct PrintableCase {
  // Wide enough for surrogates and for 0x110000, one past the last code point, which has to give
  // false as well.
  char32_t cp;
  bool printable;
  const char* why;
};

// Classes as Unicode 14 assigns them (what Python 3.11 uses); the code points
// added in Unicode 15 must still count as unassigned.
TEST(PyRepr, IsPrintableFollowsUnicode14Categories) {
  // Several rows sit on both sides of an edge: 0x7E is printable and 0x7F is not, 0x3134A is and
  // 0x31350 is not.
  const PrintableCase cases[] = {
      {0x20, true, "ASCII space is the one printable separator"},
      {0x41, true, "Lu"},
      {0x7E, true, "last printable ASCII"},
      {0x00, false, "Cc"},
      {0x1F, false, "Cc"},
      {0x7F, false, "Cc delete"},
      {0x85, false, "Cc next line"},
      {0x9F, false, "Cc"},
      {0xA0, false, "Zs no-break space"},
      {0x1680, false, "Zs ogham space"},
      {0x202F, false, "Zs narrow no-break space"},
      {0x3000, false, "Zs ideographic space"},
      {0x2028, false, "Zl"},
      {0x2029, false, "Zp"},
      {0xAD, false, "Cf soft hyphen"},
      {0x600, false, "Cf Arabic number sign"},
      {0x61C, false, "Cf Arabic letter mark"},
      {0x200B, false, "Cf zero width space"},
      {0xFEFF, false, "Cf byte order mark"},
      {0xE0001, false, "Cf language tag"},
      {0xD800, false, "Cs high surrogate"},
      {0xDC80, false, "Cs low surrogate"},
      {0xDFFF, false, "Cs"},
      {0xE000, false, "Co"},
      {0xF8FF, false, "Co"},
      {0xF0000, false, "Co plane 15"},
      {0x10FFFD, false, "Co plane 16"},
      {0x378, false, "Cn"},
      {0xD7FF, false, "Cn"},
      {0xFDD0, false, "Cn noncharacter"},
      {0xFFFF, false, "Cn noncharacter"},
      {0x1FFFF, false, "Cn"},
      {0x10FFFF, false, "Cn last code point"},
      {0x1E4D0, false, "Cn: assigned only in Unicode 15"},
      {0x31350, false, "Cn: assigned only in Unicode 15"},
      {0xE9, true, "Ll"},
      {0x300, true, "Mn combining grave"},
      {0x488, true, "Me"},
      {0x870, true, "Lo added in Unicode 14"},
      {0x4E2D, true, "Lo"},
      {0x20AC, true, "Sc"},
      {0x1F600, true, "So emoji"},
      {0x1FAE0, true, "So added in Unicode 14"},
      {0x3134A, true, "Lo last of CJK extension G"},
      {0x110000, false, "beyond Unicode"},
  };
  for (const auto& c : cases) {
    // The cast is needed because C++20 deletes the insertion of a char32_t into a narrow stream.
    EXPECT_EQ(is_printable(c.cp), c.printable) << std::hex << "U+" << static_cast<unsigned>(c.cp) << " " << c.why;
  }
}

struct QuoteCase {
  // A std::string and not a char pointer, so that a row can hold a NUL byte by giving its length.
  std::string input;
  std::string expected;
};

TEST(PyRepr, QuoteMatchesPythonRepr) {
  const QuoteCase cases[] = {
      {"", "''"},
      {"compaction", "'compaction'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"both\"", "'it\\'s \"both\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\\'", "\"\\\\'\""},
      {"tab\tlf\ncr\r", "'tab\\tlf\\ncr\\r'"},
      {std::string("\0\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
      {"caf" + cp(0xE9) + " " + cp(0x4E2D) + cp(0x1F600), "'caf" + cp(0xE9) + " " + cp(0x4E2D) + cp(0x1F600) + "'"},
      {cp(0x85) + cp(0xA0) + cp(0xAD), "'\\x85\\xa0\\xad'"},
      {cp(0x378) + cp(0x200B) + cp(0x2028) + cp(0x3000) + cp(0xE000) + cp(0xFFFF), "'\\u0378\\u200b\\u2028\\u3000\\ue000\\uffff'"},
      {cp(0xD800) + cp(0xDC80) + cp(0xDCFF), "'\\ud800\\udc80\\udcff'"},
      {cp(0xE0001) + cp(0xF0000) + cp(0x10FFFF), "'\\U000e0001\\U000f0000\\U0010ffff'"},
      {"it's" + cp(0x2028), "\"it's\\u2028\""},
      {cp(0x1F600) + cp(0xE0001) + cp(0x10FFFF), "'" + cp(0x1F600) + "\\U000e0001\\U0010ffff'"},
      {cp(0xD800) + cp(0xDFFF), "'\\ud800\\udfff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.input), c.expected) << c.input;
}

// Bytes that are not UTF-8 reach the quoting as U+DC80..U+DCFF, one per byte;
// an encoded surrogate is not valid UTF-8 either.
TEST(PyRepr, QuoteShowsUndecodableArgumentBytes) {
  const QuoteCase cases[] = {
      {"\xff", "'\\udcff'"},
      {"a\x80z", "'a\\udc80z'"},
      {"\xc3", "'\\udcc3'"},
      {"\xed\xa0\x80", "'\\udced\\udca0\\udc80'"},
      {"\xc0\xaf", "'\\udcc0\\udcaf'"},
      {"ok\xc3\xa9\xe9", "'ok" + cp(0xE9) + "\\udce9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(text::decode_utf8_surrogateescape(c.input)), c.expected);
}

TEST(PyRepr, GroupedCountsAsFormatWithComma) {
  // The sign is not a digit: -999 must not become -,999. INT64_MIN has no positive counterpart in
  // 64 bits, so it catches grouping that simply negates a negative number.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},         {999, "999"},         {1000, "1,000"},
      {-1234, "-1,234"}, {1234567, "1,234,567"}, {-999, "-999"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, expected] : cases) EXPECT_EQ(grouped(n), expected) << n;
}

}  // namespace
}  // namespace brindlecoast::core::pyrepr
