#include "brindlecoast/core/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/unicode.hpp"

namespace ascii = brindlecoast::core::ascii;

namespace {

TEST(Ascii, CasesOnlyTheAsciiLettersOfEveryByte) {
  // Every byte value once: only A-Z and a-z change, and each into the other
  // case (the neighbours '@', '[', '`' and '{' stay).
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(ascii::lower(c), upper ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(ascii::upper(c), lower ? static_cast<char>(b - 32) : c) << b;
  }
}

TEST(Ascii, TextsKeepEveryOtherByteWhereUnicodeCasingWouldNot) {
  // "É", "Σ" and the Kelvin sign have lower cases under Unicode's rules;
  // ASCII casing leaves their bytes, and the length, as they are.
  using namespace std::string_literals;
  const std::string text = "Content-TYPE \xC3\x89 \xCE\xA3 \xE2\x84\xAA x\0Y"s;
  const std::string lowered = ascii::lower(text);
  EXPECT_EQ(lowered, "content-type \xC3\x89 \xCE\xA3 \xE2\x84\xAA x\0y"s);
  EXPECT_NE(lowered, brindlecoast::core::unicode::lower(text));
  EXPECT_EQ(ascii::upper("max_inflight-2"), "MAX_INFLIGHT-2");
  EXPECT_EQ(ascii::lower(""), "");
}

TEST(Ascii, ComparesWithAsciiCaseIgnored) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"X-API-KEY", "x-api-key", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},              // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"host", "hosT", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii::iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(ascii::istarts_with("Sec-WebSocket-Key", "sec-websocket-"));
  EXPECT_TRUE(ascii::istarts_with("anything", ""));
  EXPECT_FALSE(ascii::istarts_with("sec", "sec-websocket-"));
  EXPECT_FALSE(ascii::istarts_with("Sec_WebSocket-Key", "sec-websocket-"));
  static_assert(ascii::iequals("Accept", "ACCEPT"));
}

}  // namespace
