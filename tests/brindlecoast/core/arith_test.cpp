/*
 * Exercises checked, saturating, throwing and converting integer arithmetic where results meet the
 * end of a type. Exact forms must give nullopt once a result leaves the type, saturating forms the
 * end that was passed, and throwing forms an OutOfRange whose text starts with the caller's label.
 * Hand-written tables pin the boundaries; read_run then folds append_digit and its saturating twin
 * over whole digit strings, and a seeded random test compares single steps with 128-bit
 * arithmetic. The tests share nothing but the three constants for the ends of the 64-bit types.
 */
#include "brindlecoast/core/arith.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/errors.hpp"

namespace arith = brindlecoast::core::arith;
using brindlecoast::core::OutOfRange;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

TEST(Arith, SignedOperationsAtBothEndsOfTheRange) {
  struct Case {
    char op;
    std::int64_t a, b;
    std::optional<std::int64_t> exact;
    std::int64_t saturated;
  };
  // The large factors straddle the square root of kMax: 3,037,000,499 squared is
  // 9,223,372,030,926,249,001 and fits, while 3,037,000,500 squared is 9,223,372,037,000,250,000
  // and does not. Pairs such as kMax + kMin are there because extreme operands alone must not
  // count as overflow.
  const Case cases[] = {
      {'+', kMax - 1, 1, kMax, kMax},
      {'+', kMax, 1, std::nullopt, kMax},
      {'+', kMin, -1, std::nullopt, kMin},
      {'+', kMax, kMin, -1, -1},
      {'-', kMin + 1, 1, kMin, kMin},
      {'-', kMin, 1, std::nullopt, kMin},
      {'-', 0, kMin, std::nullopt, kMax},  // -kMin does not fit
      {'-', -1, kMax, kMin, kMin},
      {'*', 3'037'000'499, 3'037'000'499, 9'223'372'030'926'249'001, 9'223'372'030'926'249'001},
      {'*', 3'037'000'500, 3'037'000'500, std::nullopt, kMax},
      {'*', kMin, -1, std::nullopt, kMax},
      {'*', kMax, -2, std::nullopt, kMin},
      {'*', -kMax, -1, kMax, kMax},
      {'*', kMin, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // An operator other than '+' or '-' falls through to multiplication, so a new kind of row
    // needs its own branch here and in the saturating expression below.
    const auto exact = c.op == '+' ? arith::add(c.a, c.b) : c.op == '-' ? arith::sub(c.a, c.b) : arith::mul(c.a, c.b);
    const auto saturated = c.op == '+'   ? arith::saturating_add(c.a, c.b)
                           : c.op == '-' ? arith::saturating_sub(c.a, c.b)
                                         : arith::saturating_mul(c.a, c.b);
    EXPECT_EQ(exact, c.exact) << c.a << c.op << c.b;
    EXPECT_EQ(saturated, c.saturated) << c.a << c.op << c.b;
  }
}

TEST(Arith, UnsignedOperationsSaturateAtTheirOwnEnds) {
  // The explicit template argument turns the int literals into std::uint64_t, so both operands
  // have the same type.
  EXPECT_EQ(arith::add<std::uint64_t>(kUMax, 1), std::nullopt);
  EXPECT_EQ(arith::sub<std::uint64_t>(0, 1), std::nullopt);
  EXPECT_EQ(arith::saturating_add<std::uint64_t>(kUMax - 5, 9), kUMax);
  EXPECT_EQ(arith::saturating_sub<std::uint64_t>(3, 4), 0u);
  // The first product is 2^64, one past kUMax, and saturates; the next is 2^63, which fits here
  // although it would overflow std::int64_t.
  EXPECT_EQ(arith::saturating_mul<std::uint64_t>(1ull << 32, 1ull << 32), kUMax);
  EXPECT_EQ(arith::saturating_mul<std::uint64_t>(1ull << 31, 1ull << 32), 1ull << 63);
}

TEST(Arith, ThrowingOperationsNameWhatOverflowed) {
  EXPECT_EQ(arith::add_or_throw<std::int64_t>(40, 2, "token count"), 42);
  // The result lands exactly on kMin, so the lower end itself must still be accepted.
  EXPECT_EQ(arith::sub_or_throw<std::int64_t>(kMin + 2, 2, "spend"), kMin);
  EXPECT_EQ(arith::mul_or_throw<std::int64_t>(-4, 5, "cost"), -20);
  // Turns the outcome into text. A call that does not throw yields "(no failure)" and so fails the
  // comparison readably, while an exception of another type escapes and fails the test.
  const auto message = [](auto call) -> std::string {
    try {
      call();
    } catch (const OutOfRange& failure) {
      return failure.what();
    }
    return "(no failure)";
  };
  EXPECT_EQ(message([] { arith::add_or_throw(kMax, std::int64_t{1}, "token count"); }), "token count overflow");
  EXPECT_EQ(message([] { arith::sub_or_throw(kMin, std::int64_t{1}, "spend"); }), "spend overflow");
  EXPECT_EQ(message([] { arith::mul_or_throw(kMax, std::int64_t{2}, "cost"); }), "cost overflow");
}

TEST(Arith, ConversionsKeepOnlyExactValues) {
  EXPECT_EQ(arith::convert<std::int32_t>(std::int64_t{-2'147'483'648}), -2'147'483'648);
  EXPECT_EQ(arith::convert<std::int32_t>(std::int64_t{2'147'483'648}), std::nullopt);
  EXPECT_EQ(arith::convert<std::uint64_t>(std::int64_t{-1}), std::nullopt);
  EXPECT_EQ(arith::convert<std::int64_t>(kUMax), std::nullopt);
  // The unsigned source type does not matter, just the value: kMax fits, whereas kUMax in the line
  // above does not.
  EXPECT_EQ(arith::convert<std::int64_t>(static_cast<std::uint64_t>(kMax)), kMax);
  EXPECT_EQ(arith::saturating_convert<std::int64_t>(kUMax), kMax);
  EXPECT_EQ(arith::saturating_convert<std::uint32_t>(std::int64_t{-7}), 0u);
  EXPECT_EQ(arith::saturating_convert<std::int8_t>(300), 127);
  EXPECT_EQ(arith::saturating_convert<std::int8_t>(-300), -128);
  EXPECT_EQ(arith::saturating_convert<std::int8_t>(-5), -5);
  // Evaluated at compile time, so saturating_add has to stay constexpr and a wrong answer stops
  // the build.
  static_assert(arith::saturating_add<std::int64_t>(kMax, kMax) == kMax);
}

// A run of ASCII digits read through append_digit: the value, or nothing at
// the first digit that takes it past `limit`; and the saturating reading.
template <typename T>
std::pair<std::optional<T>, T> read_run(std::string_view digits, T limit) {
  // Starting from zero instead of nothing makes an empty run read as 0.
  std::optional<T> exact = T{0};
  T saturated = 0;
  for (const char c : digits) {
    // Once a digit is refused, exact stays empty for the rest of the run, and the test also guards
    // the dereference. The subtraction assumes ASCII digits; callers must not pass anything else.
    if (exact) exact = arith::append_digit(*exact, c - '0', limit);
    // This reading goes on after an overflow and has to stay put. With limit 6, "10" gives 1 and
    // then 6, and from a non-negative limit L a further step gives 10L + d, which is at least L.
    saturated = arith::saturating_append_digit(saturated, c - '0', limit);
  }
  return {exact, saturated};
}

TEST(Arith, DigitRunsStopAtTheTypeOrTheCallersLimit) {
  struct Case {
    std::string digits;
    std::int64_t limit;
    std::optional<std::int64_t> exact;
    std::int64_t saturated;
  };
  const std::string nines(10'000, '9');
  const Case cases[] = {
      {"9223372036854775807", kMax, kMax, kMax},
      {"9223372036854775808", kMax, std::nullopt, kMax},  // one past: the addition leaves the type
      {"9223372036854775810", kMax, std::nullopt, kMax},  // the multiplication does
      {"92233720368547758070", kMax, std::nullopt, kMax},
      {"00000000000000000000000000009223372036854775807", kMax, kMax, kMax},  // leading zeros cost nothing
      {"0000", kMax, 0, 0},
      {"", kMax, 0, 0},
      {nines, kMax, std::nullopt, kMax},
      {"999999999999999999", 999'999'999'999'999'999, 999'999'999'999'999'999, 999'999'999'999'999'999},
      {"1000000000000000000", 999'999'999'999'999'999, std::nullopt, 999'999'999'999'999'999},
      {"6", 6, 6, 6},
      {"7", 6, std::nullopt, 6},
      {"06", 6, 6, 6},
      {"10", 6, std::nullopt, 6},
      {"9223372036854775799", kMax / 10 * 10 - 1, kMax / 10 * 10 - 1, kMax / 10 * 10 - 1},
      {"9223372036854775800", kMax / 10 * 10 - 1, std::nullopt, kMax / 10 * 10 - 1},
  };
  // In the last two rows the limit is 9223372036854775799, whose tenth is 922337203685477579. The
  // prefix of the accepted text equals that tenth, while the prefix of "9223372036854775800" is
  // one more, so it is refused although the value would still fit the type.
  for (const Case& c : cases) {
    const auto [exact, saturated] = read_run(c.digits, c.limit);
    // The text is cut to 40 characters so that a failure on the 10,000 nines stays readable.
    EXPECT_EQ(exact, c.exact) << c.digits.substr(0, 40) << " limit " << c.limit;
    EXPECT_EQ(saturated, c.saturated) << c.digits.substr(0, 40) << " limit " << c.limit;
  }
  // Unsigned and narrow types end at their own maxima.
  EXPECT_EQ(read_run<std::uint64_t>("18446744073709551615", kUMax).first, kUMax);
  EXPECT_EQ(read_run<std::uint64_t>("18446744073709551616", kUMax).first, std::nullopt);
  EXPECT_EQ(read_run<unsigned long>("65535", 65535).first, 65535u);
  EXPECT_EQ(read_run<unsigned long>("65536", 65535).first, std::nullopt);
  EXPECT_EQ(read_run<std::int8_t>("127", 127).first, 127);
  // The outer parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(read_run<std::int8_t>("128", 127), (std::pair<std::optional<std::int8_t>, std::int8_t>{std::nullopt, 127}));
  // Without a limit argument the type's own maximum applies: 922337203685477580 * 10 + 7 is kMax,
  // and digit 8 is one too many.
  static_assert(arith::append_digit<std::int64_t>(922'337'203'685'477'580, 7) == kMax);
  static_assert(!arith::append_digit<std::int64_t>(922'337'203'685'477'580, 8));
}

// __int128 is a compiler extension; __extension__ keeps pedantic builds from warning about it.
__extension__ typedef __int128 Wide;

// append_digit against exact 128-bit arithmetic, for limits of every size
// and values on both sides of each limit's tenth.
TEST(Arith, AppendDigitAgreesWithExactArithmetic) {
  // The fixed seed and the standardised generator repeat the same inputs on each run.
  std::mt19937_64 random(7);
  const auto check = [](auto value, int digit, auto limit) {
    using T = decltype(value);
    // Ten times a 64-bit value plus 9 needs at most 68 bits, so this reference cannot overflow.
    const Wide exact = static_cast<Wide>(value) * 10 + digit;
    const std::optional<T> expected =
        exact <= static_cast<Wide>(limit) ? std::optional<T>(static_cast<T>(exact)) : std::nullopt;
    // ASSERT_EQ leaves just this lambda, so the calling loops carry on with the next value after a
    // failure.
    ASSERT_EQ(arith::append_digit(value, digit, limit), expected) << +value << " " << digit << " " << +limit;
    ASSERT_EQ(arith::saturating_append_digit(value, digit, limit), expected.value_or(limit));
  };
  for (int i = 0; i < 20'000; ++i) {
    const int digit = static_cast<int>(random() % 10);
    // Shifting by 0 to 63 spreads the limits over all bit lengths; unshifted draws would nearly
    // all be huge. A shift by 64 would be undefined.
    const std::uint64_t ulimit = random() >> (random() % 64);
    const std::uint64_t utenth = ulimit / 10;
    // Subtracting the comparison keeps a tenth of 0 from wrapping round, and the + 2 keeps the
    // modulus above zero while letting the draw reach utenth + 1.
    for (const std::uint64_t value : {utenth, utenth + 1, utenth - (utenth > 0), random() % (utenth + 2)}) {
      check(value, digit, ulimit);
    }
    // Halving clears the top bit, so the conversion gives a non-negative limit.
    const auto slimit = static_cast<std::int64_t>(ulimit >> 1);
    const std::int64_t stenth = slimit / 10;
    for (const std::int64_t value : {stenth, stenth + 1, stenth - (stenth > 0)}) check(value, digit, slimit);
  }
  for (int digit = 0; digit <= 9; ++digit) {
    for (const std::int64_t value : {std::int64_t{0}, kMax / 10 - 1, kMax / 10, kMax / 10 + 1, kMax}) {
      check(value, digit, kMax);
    }
    // kUMax ends in 5, so from kUMax / 10 the digits 0 to 5 are accepted and 6 to 9 refused.
    for (const std::uint64_t value : {std::uint64_t{0}, kUMax / 10, kUMax / 10 + 1, kUMax}) check(value, digit, kUMax);
    check(std::int64_t{0}, digit, std::int64_t{0});
    check(std::int64_t{0}, digit, std::int64_t{5});
  }
}

}  // namespace
