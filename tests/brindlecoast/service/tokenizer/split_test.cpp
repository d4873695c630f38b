#include "brindlecoast/service/tokenizer/split.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tokenizer/classes.hpp"

namespace brindlecoast::service::tokenizer {
namespace {

std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = next_piece(text, i);
    EXPECT_GT(end, i);
    EXPECT_LE(end, text.size());
    if (end <= i || end > text.size()) break;
    out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string utf8(char32_t cp) {
  std::string s;
  core::text::append(s, cp);
  return s;
}

TEST(TokenizerSplit, TypicalTexts) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Hello world, it's 2024! 日本語のテキスト\n\n  x  DON'T",
       {"Hello", " world", ",", " it's", " ", "202", "4", "!", " 日本語のテキスト", "\n\n", " ", " x", " ", " DON'T"}},
      // An upper-case run followed by lower case splits before the last
      // capital; contractions match in either case.
      {"HTTPServer WE'LL go'S", {"HTTPServer", " WE'LL", " go'S"}},
      {"camelCaseWord", {"camel", "Case", "Word"}},
      // Punctuation takes trailing line breaks and slashes.
      {"a.b\n\n/c", {"a", ".b", "\n\n", "/c"}},
      {"x!!/\r\n/y", {"x", "!!/\r\n/", "y"}},
      // White space: the last blank before a word goes with the word; runs
      // with line breaks end after the last one; a run at the end stays whole.
      {"a   b", {"a", "  ", " b"}},
      {"a \n \n  b  ", {"a", " \n \n", " ", " b", "  "}},
      {"1 2", {"1", " ", "2"}},
      {"12345678", {"123", "456", "78"}},
      // A combining mark is a letter part, and may lead a piece.
      {"\xCC\x81" "abc", {"\xCC\x81" "abc"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text), c.expected) << c.text;
}

TEST(TokenizerSplit, ClassesFollowUnicode16) {
  struct Case {
    char32_t cp;
    CharClass cls;
  };
  const Case cases[] = {
      {U'a', CharClass::kLower},      {U'Z', CharClass::kUpper},    {0x01C5, CharClass::kUpper},   // Lt
      {0x02B0, CharClass::kLetter},   {0x65E5, CharClass::kLetter}, {0x0301, CharClass::kMark},
      {U'7', CharClass::kNumber},     {0x2167, CharClass::kNumber}, {0x00BD, CharClass::kNumber},  // Nl, No
      {U' ', CharClass::kSpace},      {0x0085, CharClass::kSpace},  {0x3000, CharClass::kSpace},
      {U'\n', CharClass::kNewline},   {U'\r', CharClass::kNewline}, {0x000B, CharClass::kSpace},
      {0x180E, CharClass::kOther},    {0x200B, CharClass::kOther},  {0x001F, CharClass::kOther},
      {0x10D50, CharClass::kUpper},   // Garay capital, new in Unicode 16
      {0x11380, CharClass::kLetter},  // Tulu-Tigalari, new in Unicode 16
      {0x11F04, CharClass::kLetter},  // Kawi, Unicode 15
      {0x16EA0, CharClass::kOther},   // assigned only after Unicode 16
      {0x10FFFF, CharClass::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(char_class(c.cp), c.cls) << std::hex << static_cast<unsigned>(c.cp);
  // The scanner's own ASCII table says the same as the generated tables.
  for (unsigned c = 0; c < 128; ++c) EXPECT_EQ(split::kAsciiSets[c], split::bit(char_class(c))) << c;
}

TEST(TokenizerSplit, InvalidBytesAreSingleCharacters) {
  EXPECT_EQ(pieces("a\xFF\xFE" "b"), (std::vector<std::string>{"a", "\xFF\xFE", "b"}));
  EXPECT_EQ(pieces("\xE6\x97"), (std::vector<std::string>{"\xE6\x97"}));
  EXPECT_EQ(pieces(" \xC3"), (std::vector<std::string>{" \xC3"}));
}

// The same pattern for PCRE2, with \s spelled out as Unicode White_Space
// (PCRE2's \s also takes U+180E). PCRE2 10.42 knows Unicode 14, so the
// comparison only draws characters on whose class both agree.
constexpr const char* kWhite = R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string pcre2_pattern() {
  std::string w = kWhite;
  return R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
         R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
         R"(|\p{N}{1,3}| ?[^)" + w + R"(\p{L}\p{N}]+[\r\n/]*|[)" + w + R"(]*[\r\n]+|[)" + w + R"(]+(?![^)" + w +
         R"(])|[)" + w + "]+";
}

CharClass pcre2_class(char32_t cp) {
  static const core::Regex upper(R"([\p{Lu}\p{Lt}])");
  static const core::Regex lower(R"(\p{Ll})");
  static const core::Regex letter(R"([\p{Lm}\p{Lo}])");
  static const core::Regex mark(R"(\p{M})");
  static const core::Regex number(R"(\p{N})");
  static const core::Regex space(std::string("[") + kWhite + "]");
  std::string s = utf8(cp);
  if (cp == '\r' || cp == '\n') return CharClass::kNewline;
  if (upper.full_match(s)) return CharClass::kUpper;
  if (lower.full_match(s)) return CharClass::kLower;
  if (letter.full_match(s)) return CharClass::kLetter;
  if (mark.full_match(s)) return CharClass::kMark;
  if (number.full_match(s)) return CharClass::kNumber;
  if (space.full_match(s)) return CharClass::kSpace;
  return CharClass::kOther;
}

TEST(TokenizerSplit, SameMatchesAsTheRegexOnGeneratedTexts) {
  const core::Regex regex(pcre2_pattern());
  std::mt19937 rng(12345);
  // Characters of every class, the pattern's literal characters, and code
  // points drawn from the whole range.
  std::vector<std::string> pool;
  for (char32_t cp = 0; cp < 0x80; ++cp) pool.push_back(utf8(cp));
  const char32_t picked[] = {0x17F,  0xE9,   0xC9,   0xDF,   0x1C5,  0x2B0,  0xAA,    0x301,   0x903,  0x20DD,
                             0x65E5, 0x306E, 0x30A2, 0xD55C, 0xA0,   0x2000, 0x3000,  0x85,    0x2028, 0x2029,
                             0x200B, 0xFEFF, 0x661,  0x216B, 0xB2,   0xBD,   0xFF10,  0x1F600, 0x200D, 0x1D518,
                             0x1D532, 0xFB01, 0x3A3, 0x3C2,  0x416,  0x436,  0x5D0,   0x915,   0x93F,  0xE01,
                             0xE31,  0x24B6, 0x24D0, 0x378,  0xE000, 0x20AC, 0xAD,    0x1F3FD, 0x1680, 0x202F};
  for (char32_t cp : picked) pool.push_back(utf8(cp));
  std::uniform_int_distribution<std::uint32_t> any(0x80, 0x10FFFF);
  while (pool.size() < 400) {
    char32_t cp = any(rng);
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    pool.push_back(utf8(cp));
  }
  const char* literals[] = {"'s", "'S", "'re", "'RE", "'ve", "'m", "'ll", "'LL", "'d", "'t", "'\xC5\xBF",
                            "  ", "\r\n", " \n ", "//", " !", "123"};
  // Keep only characters that PCRE2's older tables classify like ours.
  std::vector<std::string> usable;
  for (const auto& s : pool) {
    std::size_t pos = 0;
    char32_t cp = core::text::next(s, pos);
    if (pcre2_class(cp) == char_class(cp)) usable.push_back(s);
  }
  ASSERT_GT(usable.size(), 300u);
  for (const char* lit : literals) usable.emplace_back(lit);

  std::uniform_int_distribution<std::size_t> pick(0, usable.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += usable[pick(rng)];
    std::vector<std::string> expected;
    std::size_t covered = 0;
    for (const auto& m : regex.find_all(text)) {
      ASSERT_EQ(m.begin(), covered) << "the pattern leaves a gap in " << text;
      expected.emplace_back(m.str(text));
      covered = m.end();
    }
    ASSERT_EQ(covered, text.size());
    ASSERT_EQ(pieces(text), expected) << "text: " << text;
  }
}

TEST(TokenizerSplit, LongRunsSplitLikeShortOnes) {
  // Pieces of long runs, checked by their shape rather than one by one.
  const std::string spaces(100000, ' ');
  EXPECT_EQ(pieces(spaces), std::vector<std::string>{spaces});
  EXPECT_EQ(pieces(spaces + "x"), (std::vector<std::string>{std::string(99999, ' '), " x"}));
  std::string digits(100000, '9');
  auto d = pieces(digits);
  ASSERT_EQ(d.size(), 33334u);
  EXPECT_EQ(d.back(), "9");
  std::string upper(50000, 'A');
  EXPECT_EQ(pieces(upper + "bc"), (std::vector<std::string>{upper + "bc"}));
  std::string cjk;
  for (int i = 0; i < 30000; ++i) cjk += "語";
  EXPECT_EQ(pieces(" " + cjk), std::vector<std::string>{" " + cjk});
}

}  // namespace
}  // namespace brindlecoast::service::tokenizer
