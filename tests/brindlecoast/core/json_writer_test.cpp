/*
 * Pins the exact bytes the JSON writers produce and the inputs they must refuse. Hand-written
 * tables cover the wire form, the option-driven form and the layout of doubles. For strings,
 * plain_string_form works out the expected text one byte at a time, and expect_string_form
 * compares the writers with that result, so the random and block-edge tests need no expected text
 * of their own. The tests share no mutable state and the random ones use fixed seeds, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::core {
namespace {

using namespace std::string_literals;

// Nests arrays from the inside out with a loop, so building the value needs no recursion here. The
// starting empty array counts as level one: depth 1 gives [], depth 3 gives [[[]]]. A depth of 0
// also gives [], because the loop body does not run.
Json deep_array(std::size_t depth) {
  Json v = Json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    JsonArray a;
    a.push_back(std::move(v));
    // The old value was moved into the new array one line up, so v has to be assigned again before
    // the next round uses it.
    v = Json(std::move(a));
  }
  return v;
}

TEST(Dumps, WireForm) {
  // "b" goes in before "a" so that the expected text shows keys in insertion order; a writer that
  // sorted by default would fail the first row.
  JsonObject ba;
  ba.insert("b", 1);
  ba.insert("a", Json::array({true, false, nullptr}));
  struct Case {
    Json value;
    std::string expected;
  };
  // The row with control bytes uses the s suffix because its text starts with a NUL; as a plain C
  // string it would end there and test nothing. JsonNumber rows expect their spelling back
  // unchanged, while the plain doubles are laid out by the writer, so 100.0 keeps a ".0" and 1e16
  // turns into "1e+16".
  const Case cases[] = {
      {Json(std::move(ba)), "{\"b\":1,\"a\":[true,false,null]}"},
      {Json::array({1, "a"}), "[1,\"a\"]"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::object({{"", Json::object({{"x", Json::array({Json::array()})}})}}), "{\"\":{\"x\":[[]]}}"},
      {"", "\"\""},
      {"\xC3\xA9/\x1b", "\"\xC3\xA9/\\u001b\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x00\x01\x0b\x0e\x1f"s, "\"\\u0000\\u0001\\u000b\\u000e\\u001f\""},
      {"\x7f \xE2\x80\xA8 \xE2\x80\xA9 \xF0\x9F\x98\x80", "\"\x7f \xE2\x80\xA8 \xE2\x80\xA9 \xF0\x9F\x98\x80\""},
      {"\xED\xA0\xBD|\xED\xA0\xBD\xED\xB8\x80", "\"\xED\xA0\xBD|\xED\xA0\xBD\xED\xB8\x80\""},  // surrogates as they are
      // Long enough to go through the eight-byte scan, with hits at each offset.
      {"abcdefgh\"ijklmnop\\qrstuvw\nxyz", "\"abcdefgh\\\"ijklmnop\\\\qrstuvw\\nxyz\""},
      {Json::object({{"k\"\n", "v"}}), "{\"k\\\"\\n\":\"v\"}"},
      {0, "0"},
      {-5, "-5"},
      {Json(INT64_MAX), "9223372036854775807"},
      {Json(INT64_MIN), "-9223372036854775808"},
      {Json(BigInt::from_decimal("-123456789012345678901234567890")), "-123456789012345678901234567890"},
      {JsonNumber{"1E+05"}, "1E+05"},
      {JsonNumber{"2.50"}, "2.50"},
      {JsonNumber{"-0"}, "-0"},
      {JsonNumber{"0.0e-0"}, "0.0e-0"},
      {1e16, "1e+16"},
      {0.00001, "1e-05"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dumps(c.value), c.expected);
    // Starting from a non-empty string proves that dumps_to appends and leaves what the caller
    // already had in place.
    std::string appended = "prefix";
    dumps_to(appended, c.value);
    EXPECT_EQ(appended, "prefix" + c.expected);
    // dumps_string_to takes bare text and adds the quotes itself, so just the string rows can go
    // through it, and they must match dumps byte for byte.
    if (c.value.is_string()) {
      std::string streamed = "prefix";
      dumps_string_to(streamed, c.value.as_string());
      EXPECT_EQ(streamed, "prefix" + c.expected);
    }
  }
}

TEST(Dumps, Refusals) {
  // Near misses of the JSON number grammar: a leading zero, a point or exponent without digits, a
  // plus sign, stray spaces, hexadecimal, a non-ASCII digit, and doubled points, signs or
  // exponents. A lexeme is otherwise copied to the output as it stands, so the writer is the last
  // place to stop a bad one.
  for (const char* bad : {"01", "1.", "+1", " 1", "", "1e", "1e+", ".5", "-", "0x10", "1 ", "NaN", "\xEF\xBC\x91",
                          "1.5.5", "--1", "1E5e5"}) {
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
      (void)dumps(Json::array({JsonNumber{bad}}));
      ADD_FAILURE() << "accepted lexeme '" << bad << "'";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "invalid JSON numeric lexeme");
    }
  }
  // JSON has no spelling for these three values. The refusal is checked inside a container and in
  // format_double on its own.
  for (const double d : {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THROW((void)dumps(Json::object({{"x", d}})), InvalidValue);
    EXPECT_THROW((void)format_double(d), InvalidValue);
  }
  // The limit is inclusive: exactly kMaxJsonDepth nested arrays are written, and one more throws.
  // Both sides are tested so that an off-by-one in either direction shows.
  EXPECT_NO_THROW((void)dumps(deep_array(kMaxJsonDepth)));
  EXPECT_THROW((void)dumps(deep_array(kMaxJsonDepth + 1)), RecursionExhausted);
}

TEST(Dumps, StrictRoundTripKeepsEveryLexeme) {
  const std::string text =
      "{\"b\":[1,-0,-0.0,1.0,1E+05,1e400,2.50,123456789012345678901234567890],"
      "\"a\":{\"\":\"\\u0000\\u001b\xC3\xA9\\ud83d\\ud83d\\ude00\\/\"},\"c\":[[],{}],\"d\":[true,false,null]}";
  const Json v = strict_loads(text);
  const std::string wire = dumps(v);
  // Numbers come back letter for letter, but string escapes are normalised: the lone surrogate
  // becomes the three bytes ED A0 BD, the pair becomes the four bytes of U+1F600, and \/ becomes a
  // bare slash.
  EXPECT_EQ(wire,
            "{\"b\":[1,-0,-0.0,1.0,1E+05,1e400,2.50,123456789012345678901234567890],"
            "\"a\":{\"\":\"\\u0000\\u001b\xC3\xA9\xED\xA0\xBD\xF0\x9F\x98\x80/\"},\"c\":[[],{}],"
            "\"d\":[true,false,null]}");
  // Compares values, not text, since the input and the output spell the same string differently.
  // The next check shows that a second pass changes nothing more.
  EXPECT_TRUE(strict_loads(wire).identical(v));
  EXPECT_EQ(dumps(strict_loads(wire)), wire);
}

TEST(DumpsWithOptions, FollowsPythonJsonDumps) {
  Json v = Json::object({{"b", Json::array({1, Json::object(), Json::array(), 2.5})}, {"a", "\xC3\xA9"}});
  DumpOptions indented;
  // Members go on lines of their own, indented two spaces per level, while empty containers stay
  // closed up as {} and [].
  indented.indent = 2;
  indented.key_separator = ": ";
  EXPECT_EQ(dumps(v, indented),
            "{\n  \"b\": [\n    1,\n    {},\n    [],\n    2.5\n  ],\n  \"a\": \"\xC3\xA9\"\n}");

  DumpOptions zero;
  // Zero is not the same as no indent: line breaks are still written, with no spaces after them.
  zero.indent = 0;
  EXPECT_EQ(dumps(Json::array({1, Json::array({2})}), zero), "[\n1,\n[\n2\n]\n]");

  DumpOptions spaced;
  spaced.item_separator = ", ";
  spaced.key_separator = ": ";
  // "a" now comes first although it was inserted second; the order inside the array must not
  // change.
  spaced.sort_keys = true;
  EXPECT_EQ(dumps(v, spaced), "{\"a\": \"\xC3\xA9\", \"b\": [1, {}, [], 2.5]}");

  // Sorted by code point: "B" < "a" < "b" < U+00E9 < lone U+D83D < U+1F600.
  JsonObject keys;
  // Inserted out of order on purpose, so that the sorted result cannot come from insertion order.
  // The lone surrogate starts with byte ED and U+1F600 with F0, so here byte order and code point
  // order agree.
  for (const char* k : {"\xF0\x9F\x98\x80", "b", "\xED\xA0\xBD", "\xC3\xA9", "a", "B"}) keys.insert(k, 0);
  DumpOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(dumps(Json(keys), sorted),
            "{\"B\":0,\"a\":0,\"b\":0,\"\xC3\xA9\":0,\"\xED\xA0\xBD\":0,\"\xF0\x9F\x98\x80\":0}");

  DumpOptions ascii;
  ascii.ensure_ascii = true;
  EXPECT_EQ(dumps(Json::array({"\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\xBD\x7f\xE2\x80\xA8/\x1b\"", "plain ascii text!"}),
                  ascii),
            "[\"\\u00e9\\ud83d\\ude00\\ud83d\\u007f\\u2028/\\u001b\\\"\",\"plain ascii text!\"]");
  // The same keys without sort_keys: escaping alone must leave the insertion order as it was.
  EXPECT_EQ(dumps(Json(keys), ascii),
            "{\"\\ud83d\\ude00\":0,\"b\":0,\"\\ud83d\":0,\"\\u00e9\":0,\"a\":0,\"B\":0}");

  // A malformed text built from raw bytes is refused, not read past its end.
  for (const char* bad : {"\xE2\x80", "x\xF0\x9F", "\x80", "\xC3("}) {
    // ASCII output has to decode each character to find its code point, which is why malformed
    // bytes matter here; the wire form copies bytes from 0x80 up without decoding them.
    EXPECT_THROW((void)dumps(Json(bad), ascii), InvalidValue) << bad;
  }

  // The finite 1e16 at the end shows that allow_nan changes nothing for ordinary numbers.
  const Json nonfinite = Json::array({std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL, 1e16});
  EXPECT_THROW((void)dumps(nonfinite, DumpOptions{}), InvalidValue);
  DumpOptions nan_ok;
  nan_ok.allow_nan = true;
  EXPECT_EQ(dumps(nonfinite, nan_ok), "[NaN,Infinity,-Infinity,1e+16]");
  // Index 1 holds Infinity, so this also shows that loads accepts the non-standard word the writer
  // has just produced.
  EXPECT_EQ(loads(dumps(nonfinite, nan_ok)).at(1).as_double(), HUGE_VAL);

  // Exact lexemes and big integers are written as they are.
  EXPECT_EQ(dumps(strict_loads("[1.50,-0,99999999999999999999]"), indented), "[\n  1.50,\n  -0,\n  99999999999999999999\n]");
  // The lexeme check must hold on the option-driven path too, not just in the wire form.
  EXPECT_THROW((void)dumps(Json(JsonNumber{"1."}), indented), InvalidValue);

  // Default options must give the same bytes as the call without options, which ties the two
  // writer paths together.
  EXPECT_EQ(dumps(v, DumpOptions{}), dumps(v));
  EXPECT_NO_THROW((void)dumps(deep_array(kMaxJsonDepth), indented));
  EXPECT_THROW((void)dumps(deep_array(kMaxJsonDepth + 1), indented), RecursionExhausted);
}

// The string rule byte by byte, as plainly as it can be written: what the
// writers' block scan and escape table must reproduce. `failed` is set where
// ASCII output meets a malformed character; the text written before it is
// returned.
std::string plain_string_form(std::string_view s, bool ascii, bool& failed) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto u_escape = [](std::string& out, unsigned unit) {
    out += "\\u";
    // Takes the four hex digits from the top down: for 0x1b the shifts 12, 8, 4 and 0 give 0, 0, 1
    // and b.
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
  };
  std::string out = "\"";
  // Cleared on each call, so a caller can use one flag for several calls.
  failed = false;
  // The step is left out of the loop header because a decoded character moves i by its whole
  // length and other bytes move it by one.
  for (std::size_t i = 0; i < s.size();) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and pass the "below
    // 0x20" test.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || (ascii && c == 0x7F)) {
      u_escape(out, c);
    } else if (c < 0x80 || !ascii) {
      // Outside ASCII mode a byte from 0x80 up is copied without looking at its neighbours, so
      // this mode has no way to fail.
      out += static_cast<char>(c);
    } else {
      const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // Stray continuation bytes (80 to BF) and the lead bytes C0 and C1 fall below C2, and
      // anything above F4 would exceed U+10FFFF. The length test comes before the loop below reads
      // s[i + k], so a cut character is refused without reading past the end.
      bool ok = c >= 0xC2 && c <= 0xF4 && s.size() - i >= len;
      for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (!ok) {
        failed = true;
        return out;
      }
      // Keeps the payload bits of the lead byte: five, four or three for lengths two, three and
      // four. For C3 A9 that gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
      char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Code points above the 16-bit range need two units. U+1F600 less 0x10000 is 0xF600; its top
      // bits, 0x3D, give D83D and its low ten bits, 0x200, give DE00.
      if (cp >= 0x10000) {
        u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        u_escape(out, cp);
      }
      i += len;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

// Every writer path that writes a string, in both output modes, against the
// plain rule: the wire form (dumps, dumps_to, dumps_string_to, keys) and the
// general writer with and without ensure_ascii.
void expect_string_form(const std::string& s) {
  // Prints the input with any failure below, which random texts need to be traceable.
  SCOPED_TRACE(::testing::PrintToString(s));
  bool failed = false;
  const std::string wire = plain_string_form(s, false, failed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(dumps(Json(s)), wire);
  // The same text serves as key and value, so both must follow one escaping rule.
  EXPECT_EQ(dumps(Json::object({{s, Json(s)}})), "{" + wire + ":" + wire + "}");
  std::string streamed = "x";
  dumps_string_to(streamed, s);
  EXPECT_EQ(streamed, "x" + wire);
  std::string appended = "[";
  dumps_to(appended, Json(s));
  EXPECT_EQ(appended, "[" + wire);
  EXPECT_EQ(dumps(Json::array({s}), DumpOptions{}), "[" + wire + "]");

  DumpOptions ascii;
  ascii.ensure_ascii = true;
  const std::string escaped = plain_string_form(s, true, failed);
  // The plain rule decides between writing and refusing, not the way the text was built: malformed
  // pieces can join into a valid character, as C3 followed by 80 does.
  if (!failed) {
    EXPECT_EQ(dumps(Json(s), ascii), escaped);
    EXPECT_EQ(dumps(Json::object({{s, 1}}), ascii), "{" + escaped + ":1}");
    return;
  }
  try {
    (void)dumps(Json(s), ascii);
    ADD_FAILURE() << "malformed text written";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "text is not valid UTF-8");
  }
  // The refusal must also come out of nested containers, not just from a string at the top.
  EXPECT_THROW((void)dumps(Json::object({{"k", Json::array({s})}}), ascii), InvalidValue);
}

TEST(Dumps, StringsFollowThePlainRuleByteByByte) {
  // Pieces of every class: plain ASCII, every escaped byte, DEL, characters of
  // two to four bytes, surrogates, the largest lead bytes, and malformed
  // sequences (stray continuation bytes, impossible or cut lead bytes).
  std::vector<std::string> pieces = {"a", "Z", "/", " ", "~", "\x7f", "\"", "\\", "\xC2\x80", "\xC3\xA9", "\xDF\xBF",
                                     "\xE0\xA0\x80", "\xE2\x80\xA8", "\xEF\xBF\xBF", "\xED\xA0\xBD", "\xED\xBF\xBF",
                                     "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
  // The count-and-character form makes a one-byte string even for NUL, which a C string could not
  // hold.
  for (int c = 0; c < 0x20; ++c) pieces.emplace_back(1, static_cast<char>(c));
  const std::vector<std::string> malformed = {"\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xC3", "\xE2\x80", "\xF0\x9F\x98",
                                              "\xF5\x80\x80\x80", "\xFF", "\xC3(", "\xE2(\xA8", "\xF0\x9F\x98("};
  std::mt19937 rng(20240611);
  // Gives 0 to n - 1. n must be at least 1, because n - 1 would wrap around for zero.
  const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const auto random_text = [&](std::size_t pieces_wanted, bool broken) {
    std::string s;
    for (std::size_t i = 0; i < pieces_wanted; ++i) {
      // Plain stretches of any length, so escapes land at every offset of
      // the sixteen-byte blocks and of the writers' buffer.
      if (pick(3) == 0) s.append(pick(40), static_cast<char>('a' + pick(26)));
      // About one piece in twenty is malformed, so a broken text usually has a valid stretch
      // before the fault.
      if (broken && pick(20) == 0) {
        s += malformed[pick(malformed.size())];
      } else {
        s += pieces[pick(pieces.size())];
      }
    }
    return s;
  };
  // Odd rounds may hold malformed pieces. A piece count of zero is possible and gives the empty
  // string.
  for (int round = 0; round < 3000; ++round) expect_string_form(random_text(pick(60), round % 2 == 1));
  // Long texts: escape-dense, sparse, and past the buffer's flush point at
  // every remainder.
  for (int round = 0; round < 40; ++round) expect_string_form(random_text(200 + pick(1500), round % 4 == 3));
  for (std::size_t n = 2030; n < 2070; ++n) {
    expect_string_form(std::string(n, 'q') + "\n\xC3\xA9\xF0\x9F\x98\x80\"");
    // Each newline takes two bytes in the output, so n / 2 of them fill about n bytes: 1015
    // newlines for n = 2030 give 2030 bytes plus the quotes.
    expect_string_form(std::string(n / 2, '\n'));
    expect_string_form(std::string(n / 4, '\x01'));  // six bytes out for each byte in
    std::string wide;
    while (wide.size() < n) wide += "\xF0\x9F\x98\x80";  // twelve bytes out for four in ASCII output
    expect_string_form(wide);
  }
  // A malformed sequence at every position of a text that crosses a block
  // edge, and every plain/escaped length around it.
  const std::string base = "line one\n\"quoted\" \\ tab\there \xC3\xA9 end";
  // i runs up to and including the size, so the bad bytes also land at the very end. One position
  // falls between C3 and A9 of the accented letter, where both halves are torn apart, and the
  // prefix cut there ends in a lone lead byte.
  for (std::size_t i = 0; i <= base.size(); ++i) {
    for (const std::string& bad : malformed) expect_string_form(base.substr(0, i) + bad + base.substr(i));
    expect_string_form(base.substr(0, i));
  }
}

TEST(Dumps, StringViewStopsWhereItsTextGoesOn) {
  // A view that ends inside a longer text, at every length up to three blocks
  // and from two starts: the bytes after the view (plain or escaped) are
  // never written, and the view's own last bytes are.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string mixed = plain;
  // Puts a newline at 0, 10, 20 and so on and a quote at 5, 15, 25, so both the view and the bytes
  // after it hold characters that need escapes.
  for (std::size_t i = 0; i < mixed.size(); i += 5) mixed[i] = i % 2 == 0 ? '\n' : '"';
  for (const std::string& backing : {plain, mixed}) {
    for (const std::size_t start : {std::size_t{0}, std::size_t{3}}) {
      // At least one byte must follow the view, or reading too far could not show. The backing
      // text has 62 bytes, so the cap of 48 ends the loop first.
      for (std::size_t n = 0; start + n < backing.size() && n <= 48; ++n) {
        const std::string_view view(backing.data() + start, n);
        SCOPED_TRACE(::testing::PrintToString(std::string(view)));
        bool failed = false;
        const std::string wire = plain_string_form(std::string(view), false, failed);
        std::string out;
        dumps_string_to(out, view);
        EXPECT_EQ(out, wire);
      }
    }
  }
}

TEST(Dumps, LongStringsOneAfterAnotherIntoOneOutput) {
  // Strings longer than the writer's buffer, plain and full of escapes, of
  // growing and shrinking lengths, written one after another into one output:
  // each lands after the ones before, whole.
  std::string expected = "[";
  std::string out = "[";
  for (const std::size_t n : {std::size_t{2049}, std::size_t{40000}, std::size_t{3000}, std::size_t{90001}}) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += i % 3 == 0 ? "word \"q\"\t" : i % 3 == 1 ? "\x01\n" : "plain text";
    // Cuts the text to exactly n bytes. All the pieces are ASCII, so the cut cannot split a
    // character.
    s.resize(n);
    bool failed = false;
    expected += plain_string_form(s, false, failed);
    ASSERT_FALSE(failed);
    dumps_string_to(out, s);
    // Stops at the first difference, since both strings keep growing and each later comparison
    // would fail as well.
    ASSERT_EQ(out, expected);
  }
}

TEST(FormatDouble, ShortestRoundTripLaidOutByTheRule) {
  struct Case {
    double value;
    const char* expected;
  };
  // The switch between the two layouts is tested on both sides: 0.0001 and 9999999999999998.0 stay
  // positional, 0.000099 and 1e16 take an exponent of at least two digits. The literal
  // 9007199254740993.0 has no double of its own and becomes ...992, which is what must be printed.
  const Case cases[] = {
      {1e16, "1e+16"},
      {0.00001, "1e-05"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1000000000000000.0, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-7, "1.5e-07"},
      {1.23e-5, "1.23e-05"},
      {5e-324, "5e-324"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-0.00012, "-0.00012"},
      {0.000099, "9.9e-05"},
      {12345678.9, "12345678.9"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_double(c.value), c.expected) << c.expected;

  struct Bits {
    std::uint64_t bits;
    const char* expected;
  };
  // Python's repr of random doubles, by bit pattern.
  const Bits reference[] = {
      {0xf2a74de452e6b438ULL, "-1.989032661366619e+244"},
      {0xc1254f7b4de6bc41ULL, "-698301.6521509961"},
      {0x41dd31482add0eb9ULL, "1959076011.4540236"},
      {0xd23f0824128b2f33ULL, "-1.5432835417340557e+88"},
      {0x3f32ba415b522100ULL, "0.0002857598841008585"},
      {0x40cd0bbbb24d45c0ULL, "14871.466378840501"},
      {0x3c21f535ae309cd0ULL, "4.867485090211846e-19"},
      {0x3ca168ecc7e0d62cULL, "1.2080519215454328e-16"},
      {0x0f21ddb66cad4a26ULL, "8.779753225680271e-236"},
      {0x4123f3107faa06d8ULL, "653704.249344076"},
      {0x95e60af593bd04cfULL, "-3.51527970626667e-203"},
      {0x44e69b387d7f83a6ULL, "8.540430280351903e+23"},
      {0x3e7cec88b1129fcdULL, "1.0775015037384225e-07"},
      {0xc1237ca67af53826ULL, "-638547.240152125"},
      {0x907a70c31012f037ULL, "-2.72491267476498e-229"},
      {0xc101ad7b1bfa6674ULL, "-144815.38866119424"},
      {0x3eb6fac767e6f47dULL, "1.3696912045523678e-06"},
      {0x4cdd2055930d6eafULL, "1.8721667527122837e+62"},
      {0x43f4dd0f9434531aULL, "2.4053999677104824e+19"},
  };
  // Building the double from its bits keeps decimal parsing out of the test, so just the
  // formatting is judged.
  for (const Bits& r : reference) EXPECT_EQ(format_double(std::bit_cast<double>(r.bits)), r.expected);
}

TEST(FormatDouble, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns spread over the whole exponent range, tiny and huge values included,
    // which a uniform range of numbers would hardly reach.
    const double d = std::bit_cast<double>(rng());
    // format_double throws for NaN and the infinities, so those patterns are passed over.
    if (!std::isfinite(d)) continue;
    const std::string s = format_double(d);
    // Compares bits because == would take -0.0 and 0.0 as equal and miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(s.c_str(), nullptr)), std::bit_cast<std::uint64_t>(d)) << s;
    // Positional exactly when the decimal exponent lies in [-4, 16).
    const double magnitude = std::fabs(d);
    const bool positional = s.find('e') == std::string::npos;
    // Zero is left out because it prints as "0.0", positional, although its magnitude is below
    // 1e-4.
    if (magnitude != 0.0) {
      EXPECT_EQ(positional, magnitude >= 1e-4 && magnitude < 1e16) << s;
    }
    // A positional result must still read as a float: it needs a point with a digit after it, as
    // in "100.0".
    if (positional) {
      EXPECT_NE(s.find('.'), std::string::npos) << s;
      EXPECT_NE(s.back(), '.') << s;
    }
  }
}

}  // namespace
}  // namespace brindlecoast::core
