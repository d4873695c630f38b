/*
 * Checks the decimal arithmetic that pricing relies on: parsing, the basic operations, rounding to
 * 28 significant digits, ceiling to int64 and reading from JSON. Results are compared as
 * normalized text, in which trailing zeros move into the exponent, so equal values have one
 * spelling. Parsing and reading keep the digits they are given; it is the arithmetic that rounds.
 */
#include "brindlecoast/service/usage/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace brindlecoast::service::usage::decimal {
namespace {

// Uses EXPECT because a fatal assertion can only return from a void function. After a failed parse
// the test carries on with a default Decimal, so the first failure reported is the one to look at.
Decimal d(const char* text) {
  const std::optional<Decimal> value = parse(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(Decimal{});
}

// Equal values print alike: text() writes the normalized form.
std::string shown(const Decimal& value) { return text(value); }

TEST(DecimalArithmetic, MultipliesAndSubtractsExactly) {
  // The expected texts are normalized: 3750 - 300 is 3450 and prints as 345E1, and -2.5 × 4 prints
  // as -1E1.
  const struct {
    const char* a;
    char op;
    const char* b;
    const char* expected;
  } cases[] = {
      {"3", '*', "0.1", "3E-1"},
      {"3", '*', "1.25", "375E-2"},
      {"1.1", '*', "50", "55"},
      {"-2.5", '*', "4", "-1E1"},
      {"0", '*', "7", "0"},
      {"3750", '-', "300", "345E1"},
      {"1875", '-', "3000", "-1125"},
      {"0.3", '-', "0.3", "0"},
      {"1E-30", '-', "1", "-1"},  // the exact difference has 31 digits: rounded to 28
      {"0.1", '+', "0.2", "3E-1"},
      {"-5", '+', "2", "-3"},
  };
  for (const auto& c : cases) {
    const Decimal a = d(c.a);
    const Decimal b = d(c.b);
    // Operators other than '*' and '-' fall through to add(), so a new one in the table needs its
    // own branch here.
    const Decimal result = c.op == '*' ? multiply(a, b) : c.op == '-' ? subtract(a, b) : add(a, b);
    EXPECT_EQ(shown(result), c.expected) << c.a << ' ' << c.op << ' ' << c.b;
  }
}

TEST(DecimalArithmetic, RoundsToTwentyEightDigitsHalfToEven) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"1234567890123456789012345678", "1234567890123456789012345678"},
      {"12345678901234567890123456785", "1234567890123456789012345678E1"},   // tie, 8 is even: down
      {"12345678901234567890123456775", "1234567890123456789012345678E1"},   // tie, 7 is odd: up
      {"123456789012345678901234567851", "1234567890123456789012345679E2"},   // above the tie: up
      {"99999999999999999999999999995", "1E29"},                             // the carry adds a digit
      {"-12345678901234567890123456789", "-1234567890123456789012345679E1"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(round_significant(d(c.value))), c.expected) << c.value;
  // A product is rounded, its operands are not.
  EXPECT_EQ(shown(multiply(d("1111111111111111111111111111.1"), d("1"))), "1111111111111111111111111111");
}

// The range check belongs after the rounding. 9223372036854775807.5 rounds up past the int64
// maximum and gives nothing, while -9223372036854775808.5 lies below the minimum but rounds up to
// it and fits.
TEST(DecimalArithmetic, CeilingGoesTowardPositiveInfinity) {
  const struct {
    const char* value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"2.1", 3},
      {"-2.9", -2},
      {"5", 5},
      {"-0.9", 0},
      {"0.000001", 1},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775806.5", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775807.5", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808.5", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
      {"1E25", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ceiling(d(c.value)), c.expected) << c.value;
}

TEST(DecimalOfJson, ReadsNumbersThroughTheirText) {
  // Numeric strings are accepted like numbers, but "NaN" and "Infinity" are not. The 30-digit
  // integer loses only its final zero to the exponent and keeps 29 digits, more than arithmetic
  // would leave.
  const struct {
    const char* json;
    const char* expected;  // nullptr: no number
  } cases[] = {
      {"0.1", "1E-1"},   // the double's shortest form, exactly one tenth
      {"1.1", "11E-1"},
      {"3", "3"},
      {"\"3.75\"", "375E-2"},
      {"1e400", "1E400"},  // the lexeme, not an infinite double
      {"123456789012345678901234567890", "12345678901234567890123456789E1"},
      {"true", nullptr},
      {"null", nullptr},
      {"\"NaN\"", nullptr},
      {"\"Infinity\"", nullptr},
      {"\"three\"", nullptr},
      {"[1]", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<Decimal> value = of_json(core::strict_loads(c.json));
    if (c.expected == nullptr) {
      EXPECT_FALSE(value) << c.json;
    } else {
      // Fatal, because the next line dereferences the optional.
      ASSERT_TRUE(value) << c.json;
      EXPECT_EQ(shown(*value), c.expected) << c.json;
    }
  }
  EXPECT_FALSE(of_json(core::Json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(of_json(core::Json(std::numeric_limits<double>::quiet_NaN())));
  // The magnitude of the smallest int64 does not fit in an int64, so of_int() cannot simply negate
  // its argument.
  EXPECT_EQ(shown(of_int(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

}  // namespace
}  // namespace brindlecoast::service::usage::decimal
