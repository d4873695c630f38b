// General decimal arithmetic. The expected texts were made once with
// CPython 3.11's decimal module (localcontext, ROUND_HALF_EVEN).

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/usage/decimal.hpp"

namespace {

namespace decimal = brindlecoast::service::usage::decimal;
using brindlecoast::core::Json;
using brindlecoast::core::JsonNumber;

// The result is dereferenced unchecked, so the lexeme must be a number that general_of_json
// accepts. Wrapping it in JsonNumber hands over the text itself, so "0" and "0.00" stay distinct
// and the sums below can show which exponent was kept.
decimal::General of(std::string_view lexeme) { return *decimal::general_of_json(Json(JsonNumber{std::string(lexeme)})); }

TEST(GeneralDecimal, AddRoundsHalfEvenToItsOwnContext) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t precision;
    const char* sum;
  };
  // 1234 + 1 is exactly 1235; cut to three digits that is a tie between 123 and 124, and the even
  // 124 wins. In the same way 125 goes down to 12 and 135 up to 14. 1E+5 - 1 is 99999, which
  // rounds back up to 1.00E+5 with its zeros kept.
  const Case cases[] = {
      {"1234", "1", 3, "1.24E+3"},  {"125", "0", 2, "1.2E+2"},   {"135", "0", 2, "1.4E+2"},
      {"-125", "0", 2, "-1.2E+2"},  {"999", "1", 3, "1.00E+3"},  {"1E+5", "-1", 3, "1.00E+5"},
      {"0.00", "-0", 5, "0.00"},    {"-0", "-0.0", 5, "-0.0"},   {"-1", "1", 5, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal::to_scientific_string(decimal::add(of(c.a), of(c.b), decimal::Context{c.precision})), c.sum)
        << c.a << " + " << c.b;
  }
}

TEST(GeneralDecimal, DoublesByTheirShortestText) {
  struct Case {
    double value;
    const char* coefficient;
    std::int64_t exponent;
    const char* text;
  };
  // A whole double carries ".0" in its shortest text, so 2.0 becomes coefficient 20 with exponent
  // -1, not 2 with exponent 0. The coefficient of -0.0 is plain "0", so only the text check sees
  // its sign.
  const Case cases[] = {
      {2.0, "20", -1, "2.0"},      {100.0, "1000", -1, "100.0"}, {0.0, "0", -1, "0.0"},  {-0.0, "0", -1, "-0.0"},
      {0.25, "25", -2, "0.25"},    {1e16, "1", 16, "1E+16"},     {1.5e-07, "15", -8, "1.5E-7"},
      {0.0001, "1", -4, "0.0001"}, {1e-5, "1", -5, "0.00001"},
  };
  for (const Case& c : cases) {
    const decimal::General g = *decimal::general_of_json(Json(c.value));
    EXPECT_EQ(g.coefficient.get_str(), c.coefficient) << c.value;
    EXPECT_EQ(g.exponent, c.exponent) << c.value;
    EXPECT_EQ(decimal::to_scientific_string(g), c.text) << c.value;
  }
  EXPECT_FALSE(decimal::general_of_json(Json(true)));
  EXPECT_FALSE(decimal::general_of_json(Json(std::numeric_limits<double>::infinity())));
  // The lexeme is well-formed JSON; its exponent alone gets it refused.
  EXPECT_FALSE(decimal::general_of_json(Json(JsonNumber{"1e99999999999"})));
}

TEST(GeneralDecimal, CompareIsNumeric) {
  EXPECT_EQ(decimal::compare(of("2"), of("2.0")), 0);
  EXPECT_EQ(decimal::compare(of("-0"), of("0.00")), 0);
  EXPECT_EQ(decimal::compare(of("-1E+3"), of("-999")), -1);
  EXPECT_EQ(decimal::compare(of("0.1"), of("0.09999")), 1);
  // Equal values may differ in coefficient and exponent: 12E-1 and 1.2 must give 0.
  EXPECT_EQ(decimal::compare(of("12E-1"), of("1.2")), 0);
}

// Each operation's context is its own: threads with different precisions
// never see each other's.
TEST(GeneralDecimalConcurrent, ContextsArePerOperation) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> results(8);
  for (std::size_t t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      std::string last;
      for (int i = 0; i < 2000; ++i) {
        last = decimal::to_scientific_string(decimal::add(of("1234567"), of("0.5"), decimal::Context{t + 1}));
      }
      results[t] = last;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The exact sum is 1234567.5. Seven digits make it a tie that goes to the even 1234568; eight
  // digits hold it whole.
  EXPECT_EQ(results[0], "1E+6");
  EXPECT_EQ(results[2], "1.23E+6");
  EXPECT_EQ(results[6], "1234568");
  EXPECT_EQ(results[7], "1234567.5");
}

}  // namespace
