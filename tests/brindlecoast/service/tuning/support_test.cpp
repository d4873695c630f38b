/*
 * Checks how the tuning helpers classify and print JSON values. Most inputs go through
 * core::loads, core::strict_loads or both, because the two readers hold numbers differently while
 * the helpers must still answer sensibly for either form. The int64 edge cases build JsonNumber
 * directly, which lets them use lexemes with leading zeros that JSON grammar does not allow.
 */
#include "brindlecoast/service/tuning/support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brindlecoast::service::tuning_support {
namespace {

using core::Json;

TEST(TuningSupport, BracketedListQuotesEachName) {
  EXPECT_EQ(bracketed_list({"alpha", "it's"}), "['alpha', \"it's\"]");
  EXPECT_EQ(bracketed_list({}), "[]");
}

TEST(TuningSupport, EmptyValues) {
  for (const char* text : {"null", "false", "0", "-0", "0.0", "-0.0", "0e9", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(is_empty_value(core::loads(text))) << text;
    EXPECT_TRUE(is_empty_value(core::strict_loads(text))) << text;
  }
  // The last text is 10^20, too large for int64, and it must not be mistaken for zero. A container
  // with one element counts as filled even when that element is itself empty, as in [0].
  for (const char* text : {"true", "1", "0.5", "NaN", "\" \"", "[0]", "{\"a\": null}", "100000000000000000000"}) {
    EXPECT_FALSE(is_empty_value(core::loads(text))) << text;
  }
}

TEST(TuningSupport, NumbersAsTheOrdinaryReaderHoldsThem) {
  EXPECT_FALSE(number_of(Json(true)));
  EXPECT_FALSE(number_of(Json("1")));
  EXPECT_EQ(integer_of(core::strict_loads("-0")), 0);
  // A fraction part rules out an integer even when the value is whole, so 1.0 gives nothing from
  // either reader.
  EXPECT_FALSE(integer_of(core::strict_loads("1.0")));
  EXPECT_FALSE(integer_of(core::loads("1.0")));
  EXPECT_FALSE(integer_of(core::loads("100000000000000000000")));
  EXPECT_EQ(integer_of(core::loads("-9223372036854775808")), INT64_MIN);
  const auto big = number_of(core::loads("-100000000000000000000"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->integer);
  // Numerically -10^20 lies between these bounds, yet the answer is false: overflowing int64
  // outweighs the comparison.
  EXPECT_FALSE(big->within(-1e300, 1e300));
  EXPECT_FALSE(number_of(core::loads("NaN"))->within(-1, 1));
}

// Integer lexemes kept as written (the strict reader's numbers) are read
// digit by digit: int64 holds them up to its maximum, and -2^63 counts as
// beyond it on the negative side.
TEST(TuningSupport, IntegerLexemesAtTheEdgesOfInt64) {
  struct Case {
    const char* lexeme;
    std::int64_t whole;
    int overflow;
  };
  const std::string long_run = "1" + std::string(400, '0');
  const Case cases[] = {
      {"9223372036854775807", INT64_MAX, 0},
      {"9223372036854775808", 0, 1},
      {"-9223372036854775807", -INT64_MAX, 0},
      {"-9223372036854775808", 0, -1},
      {"00000000000000000000000000000000009223372036854775807", INT64_MAX, 0},
      {"-000000000000000000000000000000000000042", -42, 0},
      {"-0", 0, 0},
      {"0000", 0, 0},
      {long_run.c_str(), 0, 1},
  };
  for (const Case& c : cases) {
    const auto n = number_of(Json(core::JsonNumber{c.lexeme}));
    ASSERT_TRUE(n) << c.lexeme;
    EXPECT_TRUE(n->integer) << c.lexeme;
    EXPECT_EQ(n->overflow, c.overflow) << c.lexeme;
    // For an overflowing lexeme the 0 in the table is only a filler, so whole is compared just
    // when the number fits.
    if (c.overflow == 0) {
      EXPECT_EQ(n->whole, c.whole) << c.lexeme;
    }
    EXPECT_EQ(integer_of(Json(core::JsonNumber{c.lexeme})).has_value(), c.overflow == 0) << c.lexeme;
  }
}

}  // namespace
}  // namespace brindlecoast::service::tuning_support
