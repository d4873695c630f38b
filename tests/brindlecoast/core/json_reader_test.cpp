/*
 * Holds the JSON readers to exact results: strict_loads, which keeps numbers as written and
 * refuses repeated keys and non-finite constants, the more lenient loads, settings_loads, and the
 * readers that take bytes in several encodings. Tables of ReadCase go through check_cases, which
 * compares what dumps writes for the value or which exception came out. Two further entry points
 * are tested against a reference instead of a table: try_strict_loads must agree with
 * strict_loads, also on randomly damaged text, and pick_members must agree with loads followed by
 * a lookup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/json_pick.hpp"

namespace brindlecoast::core {
namespace {

using namespace std::string_literals;

// Grammar and Message both stand for an InvalidValue; they differ in whether the exact text is
// compared. Deep stands for a RecursionExhausted.
enum class Outcome { Value, Grammar, Message, Deep };

struct ReadCase {
  std::string input;
  Outcome outcome;
  // Value: the wire form of the result; Message: the exact message.
  std::string expected = {};
  // Left empty, the kind is not checked. It is given where the written form alone cannot tell, as
  // with "1.5", which is a Number from one reader and a Double from another.
  std::optional<Json::Kind> kind = std::nullopt;
};

// Runs `read` on every case: a value must come back with the expected wire
// form (and kind), a refusal must be an InvalidValue (with the exact message
// where the message is contractual), deep nesting a RecursionExhausted.
void check_cases(const std::vector<ReadCase>& cases, const std::function<Json(std::string_view)>& read) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    switch (c.outcome) {
      case Outcome::Value: {
        Json v;
        // A throw here ends check_cases, so the remaining rows are not run; the other branches
        // record a failure and go on.
        ASSERT_NO_THROW(v = read(c.input));
        EXPECT_EQ(dumps(v), c.expected);
        if (c.kind) {
          EXPECT_EQ(v.kind(), *c.kind);
        }
        break;
      }
      case Outcome::Grammar:
        try {
          (void)read(c.input);
          ADD_FAILURE() << "accepted";
        } catch (const InvalidValue& e) {
          // Grammar errors are not one of the fixed messages.
          EXPECT_NE(std::string(e.what()), "nonfinite JSON constant");
          EXPECT_NE(std::string(e.what()), "duplicate JSON key");
        }
        break;
      case Outcome::Message:
        try {
          (void)read(c.input);
          ADD_FAILURE() << "accepted";
        } catch (const InvalidValue& e) {
          EXPECT_EQ(std::string(e.what()), c.expected);
        }
        break;
      case Outcome::Deep:
        // The type alone is checked here; the text of the depth refusal has its own test.
        EXPECT_THROW((void)read(c.input), RecursionExhausted);
        break;
    }
  }
}

// The innermost pair counts as a level: nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictLoads, Cases) {
  using K = Json::Kind;
  const std::string digits30 = "123456789012345678901234567890";
  // Exactly kMaxIntegerDigits digits, the longest integer accepted; the table adds one more zero
  // to cross the limit. A minus sign in front does not count as a digit.
  const std::string digits4300 = "9" + std::string(kMaxIntegerDigits - 1, '0');
  // Numbers come back character for character, so "1E+05" is not rewritten, and "-0" is a Number
  // because an integer would lose its sign. Strings are normalised instead: "\/" comes back as "/"
  // and an escaped e-acute as its UTF-8 bytes. Literals holding a zero byte need the s suffix, and
  // some are split in two because a hex escape would otherwise swallow the digit after it.
  const std::vector<ReadCase> cases = {
      // numbers
      {"-0", Outcome::Value, "-0", K::Number},
      {"0", Outcome::Value, "0", K::Int},
      {"-0.0", Outcome::Value, "-0.0", K::Number},
      {"1.0", Outcome::Value, "1.0", K::Number},
      {"1E+05", Outcome::Value, "1E+05", K::Number},
      {"1e400", Outcome::Value, "1e400", K::Number},
      {"2.50", Outcome::Value, "2.50", K::Number},
      {"-1.5e-7", Outcome::Value, "-1.5e-7", K::Number},
      {"10", Outcome::Value, "10", K::Int},
      {"-7", Outcome::Value, "-7", K::Int},
      {"9223372036854775807", Outcome::Value, "9223372036854775807", K::Int},
      {"-9223372036854775808", Outcome::Value, "-9223372036854775808", K::Int},
      {"9223372036854775808", Outcome::Value, "9223372036854775808", K::BigInt},
      {"-9223372036854775809", Outcome::Value, "-9223372036854775809", K::BigInt},
      {digits30, Outcome::Value, digits30, K::BigInt},
      {"-" + digits30, Outcome::Value, "-" + digits30, K::BigInt},
      {digits4300, Outcome::Value, digits4300, K::BigInt},
      {"-" + digits4300, Outcome::Value, "-" + digits4300, K::BigInt},
      {digits4300 + "0", Outcome::Grammar},
      {"01", Outcome::Grammar},
      {"-01", Outcome::Grammar},
      {"1.", Outcome::Grammar},
      {".5", Outcome::Grammar},
      {"+1", Outcome::Grammar},
      {"1e", Outcome::Grammar},
      {"1e+", Outcome::Grammar},
      {"1.e5", Outcome::Grammar},
      {"-", Outcome::Grammar},
      {"--1", Outcome::Grammar},
      {"0x10", Outcome::Grammar},
      {"1 2", Outcome::Grammar},
      {"\xEF\xBC\x91", Outcome::Grammar},  // fullwidth digit one
      // non-finite constants
      {"NaN", Outcome::Message, "nonfinite JSON constant"},
      {"[Infinity]", Outcome::Message, "nonfinite JSON constant"},
      {"{\"x\":-Infinity}", Outcome::Message, "nonfinite JSON constant"},
      {"[1, NaN", Outcome::Message, "nonfinite JSON constant"},
      {"nan", Outcome::Grammar},
      {"infinity", Outcome::Grammar},
      {"-Inf", Outcome::Grammar},
      {"-NaN", Outcome::Grammar},
      // literals and structure
      {"null", Outcome::Value, "null", K::Null},
      {"true", Outcome::Value, "true", K::Bool},
      {"false", Outcome::Value, "false", K::Bool},
      {"True", Outcome::Grammar},
      {"nul", Outcome::Grammar},
      {"nullx", Outcome::Grammar},
      {" \t[1]\r\n", Outcome::Value, "[1]", K::Array},
      {"[ 1 , { \"a\" : [ ] } ]", Outcome::Value, "[1,{\"a\":[]}]"},
      {"{}", Outcome::Value, "{}", K::Object},
      {"", Outcome::Grammar},
      {" \n\t\r", Outcome::Grammar},
      {"[1,]", Outcome::Grammar},
      {"{\"a\":1,}", Outcome::Grammar},
      {"[,1]", Outcome::Grammar},
      {"[1 2]", Outcome::Grammar},
      {"{\"a\" 1}", Outcome::Grammar},
      {"{\"a\":1 \"b\":2}", Outcome::Grammar},
      {"{1:2}", Outcome::Grammar},
      {"{'a':1}", Outcome::Grammar},
      {"[", Outcome::Grammar},
      {"]", Outcome::Grammar},
      {"[1}", Outcome::Grammar},
      {"{\"a\":1]", Outcome::Grammar},
      {"[1]]", Outcome::Grammar},
      {"\x0b" "1", Outcome::Grammar},          // vertical tab is no white space
      {"\f1", Outcome::Grammar},               // nor is form feed
      {"\xC2\xA0" "1", Outcome::Grammar},      // nor no-break space
      {"\xEF\xBB\xBF" "1", Outcome::Grammar},  // a text beginning with U+FEFF
      {"1\x00"s, Outcome::Grammar},
      // duplicate keys, compared after unescaping
      {"{\"a\":1,\"a\":2}", Outcome::Message, "duplicate JSON key"},
      {"{\"a\":1,\"\\u0061\":2}", Outcome::Message, "duplicate JSON key"},
      {"[{\"a\":{\"b\":1,\"b\":1}}]", Outcome::Message, "duplicate JSON key"},
      {"{\"a\":{\"b\":1},\"c\":{\"b\":2}}", Outcome::Value, "{\"a\":{\"b\":1},\"c\":{\"b\":2}}"},
      {"{\"b\":1,\"a\":2}", Outcome::Value, "{\"b\":1,\"a\":2}"},
      {"{\"\":1}", Outcome::Value, "{\"\":1}"},
      // strings
      {"\"'single'\"", Outcome::Value, "\"'single'\"", K::String},
      {"'a'", Outcome::Grammar},
      {"\"abc", Outcome::Grammar},
      {"\"abc\\\"", Outcome::Grammar},
      {"\"a\tb\"", Outcome::Grammar},
      {"\"a\x1f\"", Outcome::Grammar},
      {"\"a\x00\""s, Outcome::Grammar},
      {"\"a\\tb\"", Outcome::Value, "\"a\\tb\""},
      {"\"\x7f\"", Outcome::Value, "\"\x7f\""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", Outcome::Value, "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u00e9\\u00E9\"", Outcome::Value, "\"\xC3\xA9\xC3\xA9\""},
      {"\"\\u001B\"", Outcome::Value, "\"\\u001b\""},
      {"\"\\u0000\"", Outcome::Value, "\"\\u0000\""},
      {"\"\\ud83d\\ude00\"", Outcome::Value, "\"\xF0\x9F\x98\x80\""},
      {"\"\\uD83D\\uDE00\"", Outcome::Value, "\"\xF0\x9F\x98\x80\""},
      {"\"\\ud83d\"", Outcome::Value, "\"\xED\xA0\xBD\""},
      {"\"\\ude00\\ud83d\"", Outcome::Value, "\"\xED\xB8\x80\xED\xA0\xBD\""},
      {"\"\\ud83d\\u0041\"", Outcome::Value, "\"\xED\xA0\xBD" "A\""},
      {"\"\\ud83d\\ud83d\\ude00\"", Outcome::Value, "\"\xED\xA0\xBD\xF0\x9F\x98\x80\""},
      {"\"\\ud83dx\"", Outcome::Value, "\"\xED\xA0\xBDx\""},
      {"\"\xED\xA0\xBD\xED\xB8\x80\"", Outcome::Value, "\"\xED\xA0\xBD\xED\xB8\x80\""},  // raw pair stays two
      {"\"\xF0\x9F\x98\x80 \xE2\x80\xA8\"", Outcome::Value, "\"\xF0\x9F\x98\x80 \xE2\x80\xA8\""},
      {"\"\\ud83d\\u12\"", Outcome::Grammar},
      {"\"\\x41\"", Outcome::Grammar},
      {"\"\\u12\"", Outcome::Grammar},
      {"\"\\u12G4\"", Outcome::Grammar},
      {"\"\\U0041\"", Outcome::Grammar},
      {"\"\\", Outcome::Grammar},
      {"\"\xFF\"", Outcome::Grammar},          // not UTF-8
      {"\"\xC0\xAF\"", Outcome::Grammar},      // overlong
      {"\"\xF4\x90\x80\x80\"", Outcome::Grammar},  // above U+10FFFF
      // nesting
      {nested(kMaxJsonDepth), Outcome::Value, nested(kMaxJsonDepth), K::Array},
      {nested(kMaxJsonDepth + 1), Outcome::Deep},
      {std::string(100000, '['), Outcome::Deep},
  };
  check_cases(cases, [](std::string_view s) { return strict_loads(s); });
}

TEST(StrictLoads, ReportsFixedMessagesInDocumentOrder) {
  // A duplicate key is reported when its object closes, before anything that
  // follows is looked at; a non-finite constant as soon as it is met.
  EXPECT_THROW(
      {
        try {
          (void)strict_loads("[{\"a\":1,\"a\":2}, NaN]");
        } catch (const InvalidValue& e) {
          EXPECT_STREQ(e.what(), "duplicate JSON key");
          // Rethrown so that EXPECT_THROW still sees the exception; swallowing it would fail the
          // test even when the text is right.
          throw;
        }
      },
      InvalidValue);
  // Here the key repeats too, but the constant is met in the first value, before the second "a"
  // has been read.
  EXPECT_THROW(
      {
        try {
          (void)strict_loads("{\"a\":NaN,\"a\":2}");
        } catch (const InvalidValue& e) {
          EXPECT_STREQ(e.what(), "nonfinite JSON constant");
          throw;
        }
      },
      InvalidValue);
}

TEST(StrictLoads, ManyKeysStayLinear) {
  // 200,000 members: a quadratic duplicate check would not finish.
  std::string text = "{";
  // The object is left open on purpose: the text is closed once as it stands and once with a
  // repeated key added. The first member gets no comma in front.
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  const Json v = strict_loads(text + "}");
  EXPECT_EQ(v.size(), 200000u);
  EXPECT_EQ(v.at("199999").as_int(), 199999);
  // Key "77" was stored near the start of 200,000 members, so the check has to cover the whole
  // object and not just recent keys.
  try {
    (void)strict_loads(text + ",\"77\":0}");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "duplicate JSON key");
  }
}

TEST(StrictLoads, GrammarMessagesGiveLineColumnAndCharacter) {
  // The position is that of the code point where reading stopped: its line,
  // its column in code points from 1, and its index in code points.
  struct Case {
    std::string input;
    std::string message;
  };
  // In the row with the emoji the reader stops at byte 8, but the four-byte character counts once,
  // so the message says char 5 and column 6. An unterminated string is reported at its opening
  // quote, unless the text ends in a backslash, which is then the place reported.
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"  \n", "Expecting value: line 2 column 1 (char 3)"},
      {"hello", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,\n \xC3\xA9]", "Expecting value: line 2 column 2 (char 5)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{\"\xF0\x9F\x98\x80\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"[1]\n\n x", "Extra data: line 3 column 2 (char 6)"},
      {"[\"ab", "Unterminated string starting at: line 1 column 2 (char 1)"},
      {"\"\xC3\xA9\\", "Unterminated string starting at: line 1 column 3 (char 2)"},
      {"[\"a\tb\"]", "Invalid control character at: line 1 column 4 (char 3)"},
      {"\"\xC3\xA9\\x\"", "Invalid \\escape: line 1 column 3 (char 2)"},
      {"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\ud83d\\u12\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\n-", "Expecting value: line 2 column 1 (char 1)"},
      {"[tru]", "Expecting value: line 1 column 2 (char 1)"},
      {"[-Inf]", "Expecting value: line 1 column 2 (char 1)"},
      {"\xEF\xBB\xBF[]", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"[\"\xFF\"]", "JSON text is not valid UTF-8"},
      {"[" + std::string(kMaxIntegerDigits + 1, '7') + "]",
       "Exceeds the limit (" + std::to_string(kMaxIntegerDigits) + " digits) for integer string conversion: value has " +
           std::to_string(kMaxIntegerDigits + 1) + " digits"},
      {"{\"a\":[NaN]}", "nonfinite JSON constant"},
      {"[{\"k\":1,\"k\":1}", "duplicate JSON key"},
  };
  for (const Case& c : cases) {
    try {
      (void)strict_loads(c.input);
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const InvalidValue& e) {
      // The whole text is compared, so a change of wording or of position in the reader breaks
      // this test.
      EXPECT_EQ(std::string(e.what()), c.message) << c.input;
    }
  }
  // Excess depth is reported with a different exception type from the table's, so it is checked
  // apart.
  try {
    (void)strict_loads(nested(kMaxJsonDepth + 1));
    ADD_FAILURE() << "accepted deep nesting";
  } catch (const RecursionExhausted& e) {
    EXPECT_EQ(std::string(e.what()), "JSON nesting deeper than " + std::to_string(kMaxJsonDepth));
  }
}

// try_strict_loads gives what strict_loads gives, and nothing exactly where
// strict_loads refuses the text.
void expect_probe_agrees(const std::string& text) {
  // Called outside the try block: an exception from the probe itself is not taken for a refusal
  // but fails the test.
  const std::optional<Json> probed = try_strict_loads(text);
  try {
    const Json value = strict_loads(text);
    ASSERT_TRUE(probed.has_value()) << ::testing::PrintToString(text);
    // Agreement on acceptance is not enough; the two values must be identical as well.
    EXPECT_TRUE(probed->identical(value)) << ::testing::PrintToString(text);
  } catch (const Rejected&) {
    EXPECT_FALSE(probed.has_value()) << ::testing::PrintToString(text);
  }
}

TEST(TryStrictLoads, SameVerdictAndValueAsStrictLoads) {
  const std::string texts[] = {
      "", " ", "0", "-0", "1.5e3", "01", "1.", "[1,2]", "[1,]", "{\"a\":1}", "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"\\u0061\":2}", "NaN", "[Infinity]", "-Infinity", "nan", "true", "tru", "null ", "nullx",
      "\"a\\u00e9\\ud83d\\ude00\"", "\"\\ud83d\\u12\"", "\"a\tb\"", "\"\\q\"", "\"abc", "\xEF\xBB\xBF[]",
      "[\"\xFF\"]", "\"\xC0\xAF\"", "\"\xED\xA0\xBD\"", "[\"\xF4\x90\x80\x80\"]", "[1] x", "{\"a\" 1}",
      "\xFF[]", "[1, \xFF]", "\"\xE2\x80\"", "[" + std::string(kMaxIntegerDigits, '9') + "]",
      "[" + std::string(kMaxIntegerDigits + 1, '9') + "]", nested(kMaxJsonDepth), nested(kMaxJsonDepth + 1),
      std::string(100000, '['), "{\"a\":{\"b\":[1,{\"c\":null}],\"d\":\"\\n\"},\"e\":-1.0E-5}",
      "[\"x\",{\"k\":[1,2,{\"k\":3,\"k\":4}]}]", "{\"k\":1,\"k\":NaN}", "[{\"a\":1,\"a\":2}, NaN]",
  };
  for (const std::string& text : texts) expect_probe_agrees(text);

  // Random damage to valid texts: each byte replaced, dropped or doubled,
  // and arbitrary bytes (malformed UTF-8 included) put in.
  const std::string seeds[] = {
      "{\"name\":\"caf\xC3\xA9\",\"n\":[1,-2.5e3,true,false,null],\"o\":{\"\":\"\\u00e9\\\"\"}}",
      "[[],{},\"\\ud83d\\ude00\",123456789012345678901234567890,-0,0.0]",
      " {\"a\" : [ 1 , 2 ] , \"b\" : { \"c\" : \"\xF0\x9F\x98\x80\\n\" } } ",
  };
  // Mixes structural characters, pieces of numbers and literals, control characters and single
  // bytes of multi-byte sequences, so that an edit can damage the grammar, a token or the
  // encoding.
  const std::string alphabet = "{}[]\":,\\-+.0123456789eEtrufalsnNIy \n\t\x01\x7f\xC3\xA9\xED\xA0\xF0\x9F\x80\xFF";
  // The fixed seed lets a failing text be reproduced with the same standard library; the
  // distribution used below may draw differently in another one.
  std::mt19937 rng(7);
  // Gives an index from 0 to n - 1. n must not be 0, because n - 1 would wrap round.
  const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (const std::string& seed : seeds) {
    expect_probe_agrees(seed);
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      // Makes one to three edits and stops early if erasing has emptied the text, which pick could
      // not index.
      for (int edits = 1 + static_cast<int>(pick(3)); edits > 0 && !text.empty(); --edits) {
        const std::size_t at = pick(text.size());
        switch (pick(4)) {
          case 0:
            text[at] = alphabet[pick(alphabet.size())];
            break;
          case 1:
            text.erase(at, 1);
            break;
          case 2:
            // Insertion goes in front of the chosen byte, so these edits never append after the
            // last one.
            text.insert(at, 1, text[at]);
            break;
          default:
            text.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
        }
      }
      expect_probe_agrees(text);
    }
  }
}

TEST(StrictObject, RefusesRepeatedKeysAndKeepsOrder) {
  std::vector<std::pair<std::string, Json>> pairs;
  pairs.emplace_back("z", 1);
  pairs.emplace_back("a", 2);
  const JsonObject o = strict_object(std::move(pairs));
  // The keys are given out of alphabetical order, so sorting them would show here.
  EXPECT_EQ(o.item(0).first, "z");
  EXPECT_EQ(o.item(1).first, "a");
  std::vector<std::pair<std::string, Json>> repeated;
  repeated.emplace_back("a", 1);
  // The value is the same as before: a repeated key is refused even when nothing would be lost.
  repeated.emplace_back("a", 1);
  try {
    (void)strict_object(std::move(repeated));
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "duplicate JSON key");
  }
}

TEST(Loads, OrdinaryReaderCases) {
  using K = Json::Kind;
  // The first row shows where a repeated key ends up: "a" keeps its first place and takes the last
  // value, 3. Unlike the strict reader, this one converts, so "1E+05" is written back as 100000.0
  // and "-0" becomes the integer 0.
  const std::vector<ReadCase> cases = {
      {"{\"a\":1,\"b\":2,\"a\":3}", Outcome::Value, "{\"a\":3,\"b\":2}"},
      {"1.5", Outcome::Value, "1.5", K::Double},
      {"1.0", Outcome::Value, "1.0", K::Double},
      {"1E+05", Outcome::Value, "100000.0", K::Double},
      {"-0", Outcome::Value, "0", K::Int},
      {"-0.0", Outcome::Value, "-0.0", K::Double},
      {"1e-400", Outcome::Value, "0.0", K::Double},
      {"123456789012345678901234567890", Outcome::Value, "123456789012345678901234567890", K::BigInt},
      {std::string(kMaxIntegerDigits + 1, '1'), Outcome::Grammar},
      {"nan", Outcome::Grammar},
      {"[1,]", Outcome::Grammar},
      {"\"a\tb\"", Outcome::Grammar},
      {"\xEF\xBB\xBF{}", Outcome::Grammar},
      {nested(kMaxJsonDepth + 1), Outcome::Deep},
  };
  check_cases(cases, [](std::string_view s) { return loads(s); });

  const Json v = loads("[NaN, Infinity, -Infinity, 1e400, -1e400]");
  // NaN is unequal to itself, so it needs isnan. The two numbers with exponent 400 exceed the
  // range of a double and become infinities instead of being refused.
  EXPECT_TRUE(std::isnan(v.at(0).as_double()));
  EXPECT_EQ(v.at(1).as_double(), HUGE_VAL);
  EXPECT_EQ(v.at(2).as_double(), -HUGE_VAL);
  EXPECT_EQ(v.at(3).as_double(), HUGE_VAL);
  EXPECT_EQ(v.at(4).as_double(), -HUGE_VAL);
  // Negative zero equals positive zero, so the sign lost or kept by underflow can be seen through
  // signbit alone.
  EXPECT_TRUE(std::signbit(loads("-1e-400").as_double()));
  EXPECT_EQ(loads("0.1").as_double(), 0.1);
  // This value lies just below the smallest normal double and the next near the smallest subnormal
  // one, where careless rounding shows.
  EXPECT_EQ(loads("2.2250738585072011e-308").as_double(), 2.2250738585072011e-308);
  EXPECT_EQ(loads("4.9e-324").as_double(), 4.9e-324);
}

// What pick_members must agree with: loads(), then the members looked up.
std::optional<std::vector<std::optional<Json>>> picked_by_loads(std::string_view text,
                                                                const std::vector<std::string_view>& names) {
  // The outer optional is empty when the text is refused or is not an object; an inner one is
  // empty when that member is absent. A member written as null is present and holds a Json.
  Json whole;
  try {
    whole = loads(text);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!whole.is_object()) return std::nullopt;
  std::vector<std::optional<Json>> out;
  for (std::string_view name : names) {
    const Json* member = whole.find(name);
    // The member is copied because the pointer leads into whole, which is gone once the function
    // returns.
    out.push_back(member == nullptr ? std::nullopt : std::optional<Json>(*member));
  }
  return out;
}

TEST(PickMembers, AgreesWithTheOrdinaryReader) {
  // The third name is raw UTF-8, so it must match a key written the same way and one written as an
  // escape.
  const std::vector<std::string_view> names{"a", "b", "\xC3\xA9"};
  const std::string digits(kMaxIntegerDigits, '7');
  // Members that nobody asked for are still checked: an overlong integer or a bad byte under "x"
  // refuses the whole text. The enclosing object counts as a level, so kMaxJsonDepth - 1 arrays
  // inside it pass and kMaxJsonDepth do not.
  const std::vector<std::string> texts = {
      // Accepted: plain members, absent ones, repeats (the last value wins),
      // escaped names, every kind of value, white space everywhere.
      R"({"a":1,"b":2})",
      R"( { "b" : -0 , "a" : 12345678901234567890 } )",
      R"({"a":1,"a":"two","a":[3]})",
      R"({"\u0061":5,"b\u0000":6,"\u00e9":7})",
      "{\"a\":true,\"b\":false,\"\xC3\xA9\":null}",
      R"({"a":NaN,"b":-Infinity,"c":Infinity})",
      R"({"a":1.5e3,"b":1e400,"c":-0.0})",
      R"({"a":"x\"y\\z\/\b\f\n\r\t\ud83d\ude00\ud800","b":""})",
      R"({"a":{"a":1,"b":[1,{"b":2}]},"b":[],"c":{}})",
      R"({"c":{"a":1},"d":[{"b":2}],"a":0})",
      "{\"a\":" + digits + "}",
      R"({})",
      "\t\r\n{\"a\":1}\n",
      "{\"x\":" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + ",\"a\":1}",
      // Refused by loads, or not an object.
      R"([{"a":1}])",
      R"("a")",
      "1",
      "",
      "  ",
      R"({"a":1)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":1e})",
      R"({"a":-})",
      R"({"a":+1})",
      R"({"a":nan})",
      R"({"a":tru})",
      R"({"a":[1,]})",
      R"({"a":[1}})",
      R"({"a":{"b"}})",
      R"({"a":1}x)",
      R"({"a":1}{})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800\u12"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"unterminated}",
      "{\"x\":" + digits + "7,\"a\":1}",
      "{\"x\":-" + digits + "7,\"a\":1}",
      "{\"x\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + ",\"a\":1}",
      "\xEF\xBB\xBF{\"a\":1}",
      "{\"a\":\"\xFF\"}",
      "{\"x\":\"\xC3\"}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE("text: " + text.substr(0, 80));
    std::vector<std::optional<Json>> got(names.size());
    const bool accepted = pick_members(text, names, got);
    const auto expected = picked_by_loads(text, names);
    ASSERT_EQ(accepted, expected.has_value());
    if (!accepted) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Asserted before got[i] and its counterpart are dereferenced; if presence differed, the
      // checks below would read an empty optional.
      ASSERT_EQ(got[i].has_value(), (*expected)[i].has_value()) << names[i];
      if (!got[i]) continue;
      EXPECT_EQ(got[i]->kind(), (*expected)[i]->kind()) << names[i];
      // NaN is compared by isnan, since equality cannot confirm it.
      if (got[i]->is_double() && std::isnan(got[i]->as_double())) {
        EXPECT_TRUE(std::isnan((*expected)[i]->as_double()));
      } else {
        EXPECT_TRUE(got[i]->identical(*(*expected)[i])) << dumps(*got[i]);
      }
    }
  }
}

TEST(PickMembers, LeavesNoStaleValueAndNeedsASlotPerName) {
  const std::vector<std::string_view> names{"a"};
  // The slot starts with an old value, so a reader that merely skipped absent names would leave
  // the 9 behind.
  std::vector<std::optional<Json>> out{Json(9)};
  ASSERT_TRUE(pick_members(R"({"b":1})", names, out));
  EXPECT_FALSE(out[0].has_value());
  std::vector<std::optional<Json>> two(2);
  // The text is a valid object; the mismatch of two slots for one name is what must be refused.
  EXPECT_THROW(pick_members("{}", names, two), InvalidValue);
}

// ---- byte strings ------------------------------------------------------------

std::string utf16(std::u16string_view units, bool big, bool bom) {
  std::string out;
  if (bom) out += big ? "\xFE\xFF" : "\xFF\xFE";
  // Code units are written as they come, without checking pairs, which lets the callers build lone
  // surrogates.
  for (const char16_t u : units) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    out += big ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

std::string utf32(std::u32string_view units, bool big, bool bom) {
  std::string out;
  auto put = [&](char32_t u) {
    const char b[4] = {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF),
                       static_cast<char>((u >> 8) & 0xFF), static_cast<char>(u & 0xFF)};
    out += big ? std::string{b[0], b[1], b[2], b[3]} : std::string{b[3], b[2], b[1], b[0]};
  };
  // The mark goes through put like the other units and so takes the chosen byte order by itself.
  if (bom) put(0xFEFF);
  for (const char32_t u : units) put(u);
  return out;
}

TEST(StrictLoadsBytes, DetectsTheEncoding) {
  // The emoji takes two units in UTF-16 and one in UTF-32, yet both must give the same UTF-8 text,
  // so a surrogate pair has to be joined.
  const std::u16string json16 = u"{\"k\":\"\u00e9\U0001F600\"}";
  const std::u32string json32 = U"{\"k\":\"\u00e9\U0001F600\"}";
  const std::string expected = "{\"k\":\"\xC3\xA9\xF0\x9F\x98\x80\"}";
  // Without a mark the position of the zero bytes decides: "7" is 37 00 in little-endian UTF-16
  // and 00 37 in big-endian. Three bytes fit neither that nor UTF-32 and are read as UTF-8, where
  // the zeros are refused. In the row above U+10FFFF the bytes 00 00 11 00 make the little-endian
  // unit 0x110000, one past the last code point.
  const std::vector<ReadCase> cases = {
      {"\xEF\xBB\xBF[1]", Outcome::Value, "[1]"},
      {"[1]", Outcome::Value, "[1]"},
      {"1", Outcome::Value, "1"},
      {"\"\xED\xA0\x80\"", Outcome::Value, "\"\xED\xA0\x80\""},  // encoded surrogate accepted
      {utf16(json16, false, true), Outcome::Value, expected},
      {utf16(json16, true, true), Outcome::Value, expected},
      {utf16(json16, false, false), Outcome::Value, expected},
      {utf16(json16, true, false), Outcome::Value, expected},
      {utf32(json32, false, true), Outcome::Value, expected},
      {utf32(json32, true, true), Outcome::Value, expected},
      {utf32(json32, false, false), Outcome::Value, expected},
      {utf32(json32, true, false), Outcome::Value, expected},
      {utf16(u"7", false, false), Outcome::Value, "7"},  // two bytes, second zero
      {utf16(u"7", true, false), Outcome::Value, "7"},   // two bytes, first zero
      {utf16(u"\"\xD800\"", false, false), Outcome::Value, "\"\xED\xA0\x80\""},        // lone surrogate
      {utf16(u"\"\xDC00\xD800\"", true, true), Outcome::Value, "\"\xED\xB0\x80\xED\xA0\x80\""},
      {utf32(U"\"\xD800\"", false, false), Outcome::Value, "\"\xED\xA0\x80\""},
      {utf16(u"\xFEFF" u"1", false, true), Outcome::Grammar},  // a second mark is no white space
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "1", Outcome::Grammar},
      {"\xFF\xFE" "1", Outcome::Grammar},                       // odd UTF-16 payload
      {utf16(u"[1]", false, false) + "x", Outcome::Grammar},    // odd length
      {"1\x00\x00\x00"s + "\x00\x00\x11\x00"s, Outcome::Grammar},  // UTF-32 unit above U+10FFFF
      {"[\xC0\xAF]", Outcome::Grammar},
      {"\"\xFF\"", Outcome::Grammar},
      {"1\x00\x00"s, Outcome::Grammar},  // three bytes: UTF-8 with a zero byte
      {"NaN", Outcome::Message, "nonfinite JSON constant"},
      {utf16(u"{\"a\":1,\"a\":2}", true, true), Outcome::Message, "duplicate JSON key"},
  };
  check_cases(cases, [](std::string_view s) { return strict_loads_bytes(s); });
  // The ordinary byte reader differs in what it allows: it takes the NaN, then lets the second "a"
  // replace it.
  EXPECT_EQ(loads_bytes(utf16(u"{\"a\":NaN,\"a\":1}", false, true)).at("a").as_int(), 1);
}


// A settings file read and written back keeps its numbers as written, takes
// what the ordinary reader takes, and gives repeated keys the ordinary answer.
TEST(SettingsLoads, KeepsLexemesUnderTheOrdinaryRules) {
  // Combines two behaviours: lexemes survive as in strict_loads, so 3.50 keeps its zero, while a
  // repeated key takes its last value as in loads. Comments and trailing commas remain errors.
  const std::vector<ReadCase> cases = {
      {"[1e5, 1E+05, 1e400, 0.10, -0, -0.0, 12345678901234567890123]", Outcome::Value,
       "[1e5,1E+05,1e400,0.10,-0,-0.0,12345678901234567890123]"},
      {"{\"a\":1,\"b\":2,\"a\":3.50}", Outcome::Value, "{\"a\":3.50,\"b\":2}"},
      {"\xEF\xBB\xBF{}", Outcome::Grammar},
      {"// c\n{}", Outcome::Grammar},
      {"{\"a\":1,}", Outcome::Grammar},
  };
  check_cases(cases, [](std::string_view s) { return settings_loads(s); });
  // Checked outside the table because check_cases calls dumps with default options, and this
  // output is written with allow_nan set.
  const Json nonfinite = settings_loads("[NaN, Infinity, -Infinity]");
  DumpOptions options;
  options.allow_nan = true;
  EXPECT_EQ(dumps(nonfinite, options), "[NaN,Infinity,-Infinity]");
}

}  // namespace
}  // namespace brindlecoast::core
