#include "brindlecoast/core/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/messages.hpp"

namespace brindlecoast::core::unicode {
namespace {

using test_support::visible;

TEST(Unicode, TablesAreUnicode15LikePython312) { EXPECT_EQ(version(), "15.0"); }

TEST(Unicode, IdentifierClassesFollowStrIsidentifier) {
  // Expected values from Python 3.12's str.isidentifier().
  struct Case {
    std::string text;
    bool identifier;
  };
  const Case cases[] = {
      {"", false},          {"_", true},          {"a1", true},           {"1a", false},
      {"A\u00b7", true},    {"\u00b7A", false},   {"\u2118x", true},      {"\uff58", true},  // fullwidth x
      {"a-b", false},       {"\u00e9t\u00e9", true}, {"x\u0301", true},   {"\u0301x", false},
      {"\U0001F600", false}, {"\u4e00\u4e8c", true}, {"a\u200bb", false}, {"\u2167", true},  // Roman numeral eight (Nl)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.text));
    EXPECT_EQ(is_identifier(c.text), c.identifier);
  }
  EXPECT_TRUE(is_xid_start(U'_') == false && is_xid_continue(U'_'));
  EXPECT_FALSE(is_xid_start(U'7'));
  EXPECT_TRUE(is_xid_continue(U'7'));
}

TEST(Unicode, WordCharactersAreLettersNumbersAndUnderscore) {
  struct Case {
    char32_t cp;
    bool word;
  };
  const Case cases[] = {
      {U'a', true},       {U'Z', true},      {U'0', true},      {U'_', true},       {U'-', false},
      {U' ', false},      {0x00DF, true},    // sharp s (Ll)
      {0x01C5, true},     // Lt
      {0x02B0, true},     // Lm
      {0x4E00, true},     // Lo
      {0x0661, true},     // Arabic-Indic one (Nd)
      {0x00B2, true},     // superscript two (numeric type Digit, category No)
      {0x2167, true},     // Roman numeral eight (Nl, Numeric)
      {0x00BD, true},     // one half (No, Numeric)
      {0x4E09, true},     // CJK three (Lo)
      {0x0301, false},    // combining acute (Mn)
      {0x203F, false},    // undertie (Pc), unlike "_"
      {0x00A0, false},    {0x1F600, false}, {0xD800, false},  // a surrogate
      {0x1E030, true},    // modifier letter new in Unicode 15 (Lm)
  };
  for (const Case& c : cases) EXPECT_EQ(is_word(c.cp), c.word) << std::hex << static_cast<std::uint32_t>(c.cp);
}

TEST(Unicode, MappingsFollowPython) {
  // Expected values from Python 3.12: str.lower(), str.upper(),
  // str.casefold() and unicodedata.normalize("NFKC", ...).
  struct Case {
    std::string text, lower, upper, casefold, nfkc;
  };
  const Case cases[] = {
      {"ABC def", "abc def", "ABC DEF", "abc def", "ABC def"},
      // final sigma when lower-cased
      {"\u0391\u03a3", "\u03b1\u03c2", "\u0391\u03a3", "\u03b1\u03c3", "\u0391\u03a3"},
      {"a\u03a3b", "a\u03c3b", "A\u03a3B", "a\u03c3b", "a\u03a3b"},
      {"\u0130", "i\u0307", "\u0130", "i\u0307", "\u0130"},  // dotted capital I: two code points
      {"\u0131nr", "\u0131nr", "INR", "\u0131nr", "\u0131nr"},  // dotless i upper-cases to plain I
      {"\u00df", "\u00df", "SS", "ss", "\u00df"},
      {"\ufb01", "\ufb01", "FI", "fi", "fi"},
      {"\uff49\uff46", "\uff49\uff46", "\uff29\uff26", "\uff49\uff46", "if"},
      {"\u2168", "\u2178", "\u2168", "\u2178", "IX"},
      {"e\u0301", "e\u0301", "E\u0301", "e\u0301", "\u00e9"},
      {"\U00010400", "\U00010428", "\U00010400", "\U00010428", "\U00010400"},  // Deseret, outside the BMP
      {"\U00010428", "\U00010428", "\U00010400", "\U00010428", "\U00010428"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.text));
    EXPECT_EQ(lower(c.text), c.lower);
    EXPECT_EQ(upper(c.text), c.upper);
    EXPECT_EQ(casefold(c.text), c.casefold);
    EXPECT_EQ(nfkc(c.text), c.nfkc);
  }
}

TEST(Unicode, SurrogatesPassThroughUnchanged) {
  // A lone high surrogate, an upper-case letter, then a lone low surrogate:
  // the surrogates stay separate code points and the letter between maps.
  const std::string s = "\xed\xa0\x80" "A" "\xed\xb0\x80" "\u00c9";
  EXPECT_EQ(lower(s), "\xed\xa0\x80" "a" "\xed\xb0\x80" "\u00e9");
  EXPECT_EQ(casefold(s), "\xed\xa0\x80" "a" "\xed\xb0\x80" "\u00e9");
  EXPECT_EQ(upper("\xed\xa0\x80" "a" "\xed\xb0\x80" "\u00e9"), "\xed\xa0\x80" "A" "\xed\xb0\x80" "\u00c9");
  EXPECT_EQ(nfkc("\xed\xa0\x80" "\ufb01"), "\xed\xa0\x80" "fi");
}

TEST(Unicode, CharacterNamesAsPythonEscapesResolveThem) {
  // Expected values from Python 3.12's "\N{...}".
  struct Case {
    std::string name;
    std::optional<char32_t> cp;
  };
  const Case cases[] = {
      {"LATIN SMALL LETTER A", U'a'},
      {"latin small letter a", U'a'},
      {"DIGIT ONE", U'1'},
      {"LATIN CAPITAL LETTER GHA", U'\u01a2'},  // correction alias
      {"NULL", U'\0'},                           // control alias
      {"LF", U'\n'},                             // abbreviation
      {"byte order mark", U'\ufeff'},
      {"NBSP", U'\u00a0'},
      {"HANGUL SYLLABLE GAG", U'\uac01'},
      {"CJK UNIFIED IDEOGRAPH-4E00", U'\u4e00'},
      {"NUSHU CHARACTER-1B170", U'\U0001b170'},
      {"TANGUT IDEOGRAPH-17000", std::nullopt},  // ICU knows it, Python does not
      {"LATIN SMALL LETTER A ", std::nullopt},
      {"", std::nullopt},
      {"NO SUCH CHARACTER", std::nullopt},
      {"LATIN SMALL LETTER \u00c4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup_name(c.name), c.cp);
  }
}

}  // namespace
}  // namespace brindlecoast::core::unicode
