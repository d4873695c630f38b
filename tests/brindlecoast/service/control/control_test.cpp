/*
 * Checks the exact text canonical writes for a JSON value, the values it refuses, and which
 * strings is_identifier accepts as keys. Each test walks its own inputs and needs no store or
 * fixture, so the tests share no state and can run in any order. Output is compared as a whole
 * string, so a change to a single byte of the form fails here.
 */
#include "brindlecoast/service/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::control {
namespace {

using core::Json;
using core::JsonNumber;

TEST(Canonical, WritesTheSortedDigestForm) {
  // The numbers sit on both sides of each change of notation: 1e15 is written out but 1e16 gets an
  // exponent, and 1e-4 is written out but 1e-5 is not. An integer keeps all its digits, so
  // 10000000000000000 and 1e16 have different texts.
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {Json::object({{"b", 1}, {"a", Json::array({Json::object({{"y", 1}, {"x", nullptr}}), true})}}),
       R"({"a":[{"x":null,"y":1},true],"b":1})"},
      // Code point order: upper case, lower case, then non-ASCII by code point.
      {Json::object({{"\xF0\x9F\x98\x80", 1}, {"\xC3\xA9", 2}, {"z", 3}, {"Z", 4}, {"\xEF\xBF\xBF", 5}}),
       "{\"Z\":4,\"z\":3,\"\xC3\xA9\":2,\"\xEF\xBF\xBF\":5,\"\xF0\x9F\x98\x80\":1}"},
      {Json(1e16), "1e+16"},
      {Json(10000000000000000LL), "10000000000000000"},
      {Json(1e-5), "1e-05"},
      {Json(1e-4), "0.0001"},
      {Json(2.0), "2.0"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1.5e300), "1.5e+300"},
      {Json(-0.0), "-0.0"},
      {Json(core::BigInt::from_decimal("-123456789012345678901234567890")), "-123456789012345678901234567890"},
      {Json("tab\there \x1f and \xC3\xA9 \"q\" \\ /\b\f\n\r"),
       "\"tab\\there \\u001f and \xC3\xA9 \\\"q\\\" \\\\ /\\b\\f\\n\\r\""},
      // A lexeme counts as the double it reads as.
      {Json(JsonNumber{"1.50"}), "1.5"},
      {Json(JsonNumber{"-0"}), "-0.0"},
      {Json(JsonNumber{"1E16"}), "1e+16"},
      {Json::object({{"n", Json::array({Json(JsonNumber{"2e0"})})}}), R"({"n":[2.0]})"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.value), c.text) << c.text;
}

TEST(Canonical, RefusesWhatHasNoDigestForm) {
  // 1e400 is a valid lexeme but overflows a double. Surrogates are refused in member names as well
  // as in strings.
  const Json refused[] = {
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json(std::numeric_limits<double>::infinity()),
      Json::array({Json(-std::numeric_limits<double>::infinity())}),
      Json(JsonNumber{"1e400"}),
      Json::object({{"k", Json("lone \xED\xA0\x80 surrogate")}}),
      Json::object({{"\xED\xB0\x80", 1}}),
  };
  for (const Json& value : refused) {
    EXPECT_THROW(canonical(value), core::InvalidValue);
  }
  Json deep = Json::array();
  for (int i = 0; i < 1100; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(canonical(deep), core::RecursionExhausted);
  // The same depth with a number lexeme at the bottom, so the limit must also hold where lexemes
  // are read as doubles.
  Json deep_number = Json(JsonNumber{"1.0"});
  for (int i = 0; i < 1100; ++i) deep_number = Json::array({std::move(deep_number)});
  EXPECT_THROW(canonical(deep_number), core::RecursionExhausted);
}

TEST(RecordKeys, FollowTheKeyRule) {
  // The last key needs its explicit length: built from the bare literal it would end at the NUL
  // and become "a", which is valid.
  const struct {
    std::string key;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"\xC3\xA9", false},
      {"key\n", false},
      {"._:-", true},
      {"Ab9_.:-z", true},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_identifier(c.key), c.ok) << test_support::visible(c.key);
}

}  // namespace
}  // namespace brindlecoast::service::control
