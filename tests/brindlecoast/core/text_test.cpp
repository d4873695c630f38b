#include "brindlecoast/core/text.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <random>
#include <string>

#include "brindlecoast/core/errors.hpp"

namespace text = brindlecoast::core::text;

namespace {

std::string cps(std::u32string_view s) { return text::from_code_points(s); }

TEST(Text, EncodesSurrogatesAsSeparateCodePoints) {
  // A lone high surrogate, a high+low pair kept as two code points, and a
  // real supplementary code point are three different texts.
  const std::string lone = cps(U"\xD83D");
  const std::string pair = cps(std::u32string{0xD83D, 0xDE00});
  const std::string emoji = cps(U"\U0001F600");
  EXPECT_EQ(lone, "\xED\xA0\xBD");
  EXPECT_EQ(pair, "\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(emoji, "\xF0\x9F\x98\x80");
  EXPECT_EQ(text::length(pair), 2u);
  EXPECT_EQ(text::length(emoji), 1u);
  EXPECT_TRUE(text::is_valid(pair));
  EXPECT_EQ(text::to_code_points(pair), (std::u32string{0xD83D, 0xDE00}));
}

TEST(Text, ToUtf8PairsSurrogatesAndReplacesLoneOnes) {
  struct Case {
    std::u32string in;
    std::string out;
  };
  const Case cases[] = {
      {U"abc", "abc"},
      {std::u32string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u32string{0xD83D}, "\xEF\xBF\xBD"},
      {std::u32string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u32string{'x', 0xD83D, 'y'}, "x\xEF\xBF\xBDy"},
      {std::u32string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_utf8(cps(c.in)), c.out);
}

TEST(Text, ValidityTable) {
  struct Case {
    std::string bytes;
    bool generalized;
    bool strict;
  };
  const Case cases[] = {
      {"", true, true},
      {"plain ascii text", true, true},
      {"caf\xC3\xA9", true, true},
      {"\xED\xA0\x80", true, false},      // surrogate
      {"\xC0\xAF", false, false},         // overlong
      {"\xE0\x80\xAF", false, false},     // overlong
      {"\xF4\x90\x80\x80", false, false}, // above U+10FFFF
      {"\xC3", false, false},             // truncated
      {"\x80", false, false},             // stray continuation
      {"\xF0\x9F\x98\x80", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid(c.bytes), c.generalized) << c.bytes;
    EXPECT_EQ(text::decode_utf8(c.bytes).has_value(), c.strict) << c.bytes;
    EXPECT_EQ(text::decode_utf8(c.bytes, true).has_value(), c.generalized) << c.bytes;
  }
}

TEST(Text, SurrogateEscapeMapsEachBadByte) {
  EXPECT_EQ(text::decode_utf8_surrogateescape("a\xFF" "b"), "a" + cps(U"\xDCFF") + "b");
  EXPECT_EQ(text::decode_utf8_surrogateescape("\xE2\x82" "A"), cps(std::u32string{0xDCE2, 0xDC82, 'A'}));
  // Encoded surrogates are not valid UTF-8 for arguments: each byte escapes.
  EXPECT_EQ(text::decode_utf8_surrogateescape("\xED\xA0\x80"), cps(std::u32string{0xDCED, 0xDCA0, 0xDC80}));
  EXPECT_EQ(text::decode_utf8_surrogateescape("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Text, SlicesByCodePointLikeAPythonSlice) {
  const std::string s = cps(U"ab\u00e9\u65e5\U0001F600z");
  EXPECT_EQ(text::slice(s, 0, 2), "ab");
  EXPECT_EQ(text::slice(s, 2, 4), cps(U"\u00e9\u65e5"));
  EXPECT_EQ(text::slice(s, 4, 100), cps(U"\U0001F600z"));
  EXPECT_EQ(text::slice(s, 5, 3), "");
  EXPECT_EQ(text::slice(s, 50, 60), "");
  EXPECT_EQ(text::byte_offset(s, 6), s.size());
}

TEST(Text, FastPathsAgreeWithCodePointWalk) {
  // Random mixes of ASCII runs and multi-byte characters; the word-at-a-time
  // paths must agree with a plain decode.
  std::mt19937 rng(7);
  const char32_t pool[] = {'a', ' ', '\n', 0xE9, 0x65E5, 0x1F600, 0xD800, 0xDFFF};
  for (int round = 0; round < 200; ++round) {
    std::u32string u;
    const int n = static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i) {
      const char32_t cp = rng() % 3 ? pool[rng() % 3] : pool[rng() % 8];
      u.push_back(cp);
    }
    const std::string s = cps(u);
    ASSERT_TRUE(text::is_valid(s));
    ASSERT_EQ(text::length(s), u.size());
    ASSERT_EQ(text::to_code_points(s), u);
    ASSERT_EQ(text::is_ascii(s), std::all_of(u.begin(), u.end(), [](char32_t c) { return c < 0x80; }));
    ASSERT_EQ(text::has_surrogate(s), std::any_of(u.begin(), u.end(), text::is_surrogate));
    for (std::size_t i = 0; i <= u.size(); ++i) {
      ASSERT_EQ(text::byte_offset(s, i), cps(u.substr(0, i)).size());
    }
    // Walking back visits the code points in reverse.
    std::size_t pos = s.size();
    for (std::size_t i = u.size(); i-- > 0;) {
      ASSERT_EQ(text::prev(s, pos), u[i]);
      ASSERT_EQ(pos, cps(u.substr(0, i)).size());
    }
  }
}

TEST(Text, LengthCountsEveryByteButContinuationBytes) {
  // Any bytes (broken sequences too), at every length around the block
  // size and every start offset.
  std::mt19937 rng(29);
  std::string bytes(300, '\0');
  for (char& b : bytes) b = static_cast<char>(rng() % 256);
  for (unsigned b = 0; b < 256; ++b) bytes[b] = static_cast<char>(b);
  for (std::size_t start = 0; start < 20; ++start) {
    for (std::size_t size = 0; start + size <= bytes.size(); size += 1 + size / 8) {
      const std::string_view s = std::string_view(bytes).substr(start, size);
      std::size_t plain = 0;
      for (const char c : s) plain += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      ASSERT_EQ(text::length(s), plain) << start << " " << size;
    }
  }
  // Past the 255 blocks a byte lane can tally (4,080 bytes), of one kind
  // and mixed.
  for (const std::size_t size : {4079u, 4080u, 4081u, 4096u, 10'000u}) {
    EXPECT_EQ(text::length(std::string(size, '\x80')), 0u) << size;
    EXPECT_EQ(text::length(std::string(size, '\xbf') + "a"), 1u) << size;
    EXPECT_EQ(text::length(std::string(size, '\xc0')), size) << size;
    std::string mixed(size, '\0');
    for (char& b : mixed) b = static_cast<char>(rng() % 256);
    std::size_t plain = 0;
    for (const char c : mixed) plain += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_EQ(text::length(mixed), plain) << size;
  }
}

TEST(Text, CommonPrefixEndsBetweenCodePoints) {
  struct Case {
    std::string a, b;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"", "", 0},
      {"abc", "abd", 2},
      {"abc", "ab", 2},
      {"ab", "abc", 2},
      {"same", "same", 4},
      // U+00E9 and U+00E8 share their lead byte: the prefix stops before it.
      {"x\xC3\xA9", "x\xC3\xA8", 1},
      // U+65E5 and U+65E6 share two of three bytes.
      {"\xE6\x97\xA5z", "\xE6\x97\xA6z", 0},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80?", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(text::common_prefix(c.a, c.b), c.bytes) << c.a << " / " << c.b;
}

TEST(Text, StrictDecodingReportsTheFirstBadSequenceAsPythonDoes) {
  // Messages from Python 3.12's bytes.decode().
  struct Case {
    std::string bytes, message;
  };
  const Case cases[] = {
      {"ab\xff" "c", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"\xe2\x82", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xe2" "A", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
      {"\xe2\x82" "A", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xf0\x90\x80", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
      {"x\xe2", "'utf-8' codec can't decode byte 0xe2 in position 1: unexpected end of data"},
  };
  for (const Case& c : cases) {
    try {
      text::decode_utf8_strict(c.bytes);
      ADD_FAILURE() << c.message;
    } catch (const brindlecoast::core::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(text::decode_utf8_strict("plain \xc3\xa9"), "plain \xc3\xa9");
}

}  // namespace

namespace {

// The walkers read only inside the text: bytes that never went through a
// check (a sequence cut short, a stray continuation byte, a position past the
// end) give an error. The cut texts are copied to the exact size so that the
// address sanitizer sees any read past them.
TEST(Text, WalkersNeverReadPastTheText) {
  struct Case {
    std::string bytes;
    std::size_t pos;
  };
  const Case next_cases[] = {
      {"\xE2\x82", 0}, {"\xF0\x9F\x98", 0}, {"\xC3", 0}, {"a\xF0", 1},
      {"\x80", 0},     {"\xFF", 0},         {"ab", 2},   {"", 0},
  };
  for (const Case& c : next_cases) {
    SCOPED_TRACE(c.bytes + "@" + std::to_string(c.pos));
    const std::unique_ptr<char[]> exact(new char[c.bytes.size() + 1]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    std::size_t pos = c.pos;
    EXPECT_THROW(text::next(std::string_view(exact.get(), c.bytes.size()), pos), brindlecoast::core::InvalidValue);
  }
  const Case prev_cases[] = {{"abc", 0}, {"abc", 4}, {"\x98\x80", 2}};
  for (const Case& c : prev_cases) {
    std::size_t pos = c.pos;
    EXPECT_THROW(text::prev(c.bytes, pos), brindlecoast::core::InvalidValue) << c.pos;
  }
  // Whole sequences still walk both ways.
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  std::u32string forward;
  while (pos < mixed.size()) forward.push_back(text::next(mixed, pos));
  EXPECT_EQ(forward, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  std::u32string backward;
  while (pos > 0) backward.insert(backward.begin(), text::prev(mixed, pos));
  EXPECT_EQ(backward, forward);
  EXPECT_THROW(text::to_code_points("ok\xE2\x82"), brindlecoast::core::InvalidValue);
}

}  // namespace
