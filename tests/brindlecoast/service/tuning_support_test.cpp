/*
 * Checks the quoting of names for messages along with the tests for emptiness and number reading.
 * quoted() is compared with Python's repr() on raw UTF-8 bytes, and bracketed_list() builds on the
 * same quoting style. The remaining tests feed values from the ordinary and the strict reader to
 * the helpers, which must look past the difference in how the readers hold numbers.
 */
#include "brindlecoast/service/tuning_support.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace brindlecoast::service::tuning_support {
namespace {

using namespace std::literals;
using core::Json;

TEST(TuningSupport, QuotedNamesFollowPythonsRepr) {
  // Expected texts are what Python 3.11's repr() gives for the same string.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain"sv, "'plain'"sv},
      {"it's"sv, "\x22""it's\x22"""sv},
      {"say \x22""hi\x22"""sv, "'say \x22""hi\x22""'"sv},
      {"both ' and \x22"""sv, "'both \x5c""' and \x22""'"sv},
      {"back\x5c""slash"sv, "'back\x5c""\x5c""slash'"sv},
      {"tab\x09""nl\x0a""cr\x0d"""sv, "'tab\x5c""tnl\x5c""ncr\x5c""r'"sv},
      {"\x00""\x1f""\x7f"""sv, "'\x5c""x00\x5c""x1f\x5c""x7f'"sv},
      {"\xc2""\x85""\xc2""\xa0""\xc2""\xad"""sv, "'\x5c""x85\x5c""xa0\x5c""xad'"sv},
      {"\xcd""\xb8""\xee""\x80""\x80""\xe2""\x80""\x8b""\xe2""\x80""\xa8""\xe3""\x80""\x80"""sv, "'\x5c""u0378\x5c""ue000\x5c""u200b\x5c""u2028\x5c""u3000'"sv},
      {"\xf0""\x9f""\x98""\x80""\xf3""\xa0""\x80""\x81""\xf4""\x8f""\xbf""\xbf"""sv, "'\xf0""\x9f""\x98""\x80""\x5c""U000e0001\x5c""U0010ffff'"sv},
      {"\xed""\xa0""\x80""\xed""\xbf""\xbf"""sv, "'\x5c""ud800\x5c""udfff'"sv},
      {"\xc3""\xa9""\xe6""\x97""\xa5""\xe6""\x9c""\xac"""sv, "'\xc3""\xa9""\xe6""\x97""\xa5""\xe6""\x9c""\xac""'"sv},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(quoted(name), expected) << name;
  EXPECT_EQ(bracketed_list({"alpha", "it's"}), "['alpha', \"it's\"]");
  EXPECT_EQ(bracketed_list({}), "[]");
}

TEST(TuningSupport, EmptyValues) {
  for (const char* text : {"null", "false", "0", "-0", "0.0", "-0.0", "0e9", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(is_empty_value(core::loads(text))) << text;
    EXPECT_TRUE(is_empty_value(core::strict_loads(text))) << text;
  }
  for (const char* text : {"true", "1", "0.5", "NaN", "\" \"", "[0]", "{\"a\": null}", "100000000000000000000"}) {
    EXPECT_FALSE(is_empty_value(core::loads(text))) << text;
  }
}

TEST(TuningSupport, NumbersAsTheOrdinaryReaderHoldsThem) {
  EXPECT_FALSE(number_of(Json(true)));
  EXPECT_FALSE(number_of(Json("1")));
  EXPECT_EQ(integer_of(core::strict_loads("-0")), 0);
  EXPECT_FALSE(integer_of(core::strict_loads("1.0")));
  EXPECT_FALSE(integer_of(core::loads("1.0")));
  EXPECT_FALSE(integer_of(core::loads("100000000000000000000")));
  // The smallest int64 still counts as an integer when the ordinary reader supplies it.
  EXPECT_EQ(integer_of(core::loads("-9223372036854775808")), INT64_MIN);
  const auto big = number_of(core::loads("-100000000000000000000"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->integer);
  EXPECT_FALSE(big->within(-1e300, 1e300));
  EXPECT_FALSE(number_of(core::loads("NaN"))->within(-1, 1));
}

}  // namespace
}  // namespace brindlecoast::service::tuning_support
