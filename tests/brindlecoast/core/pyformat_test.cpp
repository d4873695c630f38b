// Python's round() and format() for the numbers reports print: hand-checked
// cases where the double's exact value decides, then random values against
// Debian's python3 as the oracle.

#include "brindlecoast/core/pyformat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace pyformat = brindlecoast::core::pyformat;

namespace {

TEST(PyFormat, RoundsOnTheExactValueTiesToEven) {
  struct Case {
    double x;
    int n;
    double expected;
  };
  // 7.25 is stored exactly, so it is a true tie and goes to the even 7.2, as 0.375 goes to 0.38.
  // 7.35 and 2.675 are stored slightly below their decimal spelling, so they are no ties and round
  // down.
  const Case cases[] = {
      {7.25, 1, 7.2},   {7.35, 1, 7.3},          {12.34565, 4, 12.3456}, {0.5, 0, 0.0},
      {1.5, 0, 2.0},    {2.675, 2, 2.67},        {-2.5, 0, -2.0},        {1e300, 2, 1e300},
      {0.125, 2, 0.12}, {0.375, 2, 0.38},        {-0.0001, 2, -0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pyformat::round_half_even(c.x, c.n), c.expected) << c.x << " to " << c.n;
  }
  // The table's == takes -0.0 and 0.0 as equal, so the kept sign is checked here.
  EXPECT_TRUE(std::signbit(pyformat::round_half_even(-0.0001, 2)));
  EXPECT_TRUE(std::isinf(pyformat::round_half_even(INFINITY, 2)));
}

TEST(PyFormat, FixedKeepsSignsAndGroupsDigits) {
  struct Case {
    double x;
    pyformat::Fixed spec;
    const char* expected;
  };
  // In order, the three settings are the digits after the point, a plus sign for non-negative
  // values, and commas between thousands. Rounding comes before grouping: 999.5 is a tie, goes to
  // the even 1000 and so gains a comma. A negative value that rounds to zero keeps its minus.
  const Case cases[] = {
      {-0.001, {2, false, false}, "-0.00"},  {-0.4, {0, true, false}, "-0"},
      {0.0, {1, true, false}, "+0.0"},       {1234567.891, {2, false, true}, "1,234,567.89"},
      {-1234.5, {0, false, true}, "-1,234"}, {999.5, {0, false, true}, "1,000"},
      {100, {0, false, true}, "100"},        {-5.5, {2, false, true}, "-5.50"},
      {NAN, {1, false, false}, "nan"},       {-INFINITY, {0, true, false}, "-inf"},
      {1e20, {0, false, true}, "100,000,000,000,000,000,000"},
  };
  for (const Case& c : cases) EXPECT_EQ(pyformat::fixed(c.x, c.spec), c.expected) << c.x;
}

TEST(PyFormat, GeneralNotationAndCodePointWidths) {
  EXPECT_EQ(pyformat::general(1.0, 3), "1");
  EXPECT_EQ(pyformat::general(0.123456, 3), "0.123");
  EXPECT_EQ(pyformat::general(0.000012, 3), "1.2e-05");
  // The precision counts significant digits. With two of them the exponent 2 no longer fits, so
  // the exponent form is used.
  EXPECT_EQ(pyformat::general(123.4, 2), "1.2e+02");
  EXPECT_EQ(pyformat::general(0.0, 3), "0");
  EXPECT_EQ(pyformat::rjust("1", 8), "       1");
  // Width counts code points, not bytes: this text has six in seven bytes, so three spaces are
  // added to reach nine.
  EXPECT_EQ(pyformat::ljust("± 0.12", 9), "± 0.12   ");
  EXPECT_EQ(pyformat::ljust("toolongtext", 4), "toolongtext");
  EXPECT_EQ(pyformat::head("héllo wörld", 7), "héllo w");
  EXPECT_EQ(pyformat::code_points("→—é"), 3u);
}

// Random doubles of many magnitudes, printed by both sides in every format
// the reports use.
TEST(PyFormat, AgreesWithPython) {
  std::mt19937_64 random(52);
  std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, 0.0005, -0.0005, 99.995, 999499.0, 999500.0};
  std::uniform_real_distribution<double> mantissa(-10, 10);
  std::uniform_int_distribution<int> exponent(-8, 12);
  // Scales by powers from 1e-8 to 1e12, so the values fall on both sides of the points where
  // grouping and exponents begin.
  for (int i = 0; i < 400; ++i) values.push_back(mantissa(random) * std::pow(10.0, exponent(random)));
  // Ties on exact binary values: multiples of 1/8 and 1/16.
  for (int i = -40; i < 40; ++i) values.push_back(i / 16.0);
  std::ostringstream program;
  // Prints one row per value with eleven fields; their order must match the python indexes used
  // below.
  program << "import sys\nxs = [float.fromhex(l) for l in sys.stdin.read().split()]\n"
          << "for x in xs:\n"
          << "    print('|'.join([format(x, ',.2f'), format(x, ',.0f'), format(x, '+.1f'), format(x, '+.0f'),"
          << " format(x, '.0f'), format(x, ',.1f'), format(x, '.3g'), format(x, '.2g'), repr(round(x, 4)),"
          << " repr(round(x, 2)), repr(round(x, 1))]))\n";
  std::string input;
  for (double v : values) {
    char hex[64];
    // Hexadecimal floats carry the double exactly, so both sides round the same value.
    std::snprintf(hex, sizeof hex, "%a\n", v);
    input += hex;
  }
  const auto result = test_support::run_process({"/usr/bin/python3", "-c", program.str()}, input);
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  for (double v : values) {
    // Rows are matched to values by position, so a missing row ends the test.
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::string> python;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) python.push_back(field);
    ASSERT_EQ(python.size(), 11u);
    EXPECT_EQ(pyformat::fixed(v, {2, false, true}), python[0]) << v;
    EXPECT_EQ(pyformat::fixed(v, {0, false, true}), python[1]) << v;
    EXPECT_EQ(pyformat::fixed(v, {1, true, false}), python[2]) << v;
    EXPECT_EQ(pyformat::fixed(v, {0, true, false}), python[3]) << v;
    EXPECT_EQ(pyformat::fixed(v, 0), python[4]) << v;
    EXPECT_EQ(pyformat::fixed(v, {1, false, true}), python[5]) << v;
    EXPECT_EQ(pyformat::general(v, 3), python[6]) << v;
    EXPECT_EQ(pyformat::general(v, 2), python[7]) << v;
    // Python's repr gives digits that read back to the same double, so strtod recovers Python's
    // result exactly and == is a fair test.
    EXPECT_EQ(pyformat::round_half_even(v, 4), std::strtod(python[8].c_str(), nullptr)) << v;
    EXPECT_EQ(pyformat::round_half_even(v, 2), std::strtod(python[9].c_str(), nullptr)) << v;
    EXPECT_EQ(pyformat::round_half_even(v, 1), std::strtod(python[10].c_str(), nullptr)) << v;
  }
}

}  // namespace
