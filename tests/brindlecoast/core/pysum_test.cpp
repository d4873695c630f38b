// Python 3.12's sum(): values the interpreter gives for these sequences.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "brindlecoast/core/pysum.hpp"

namespace {

using brindlecoast::core::py_sum;
using brindlecoast::core::PySum;

TEST(PySum, MatchesPythonResults) {
  EXPECT_EQ(py_sum(std::vector<double>(10, 0.1)), 1.0);  // 0.9999999999999999 without compensation
  EXPECT_EQ(py_sum(std::vector<double>{0.1, 0.2, 0.3}), 0.6);
  // Plain addition gives 1.0, since the first 1.0 is lost beside 1e100.
  EXPECT_EQ(py_sum(std::vector<double>{1e100, 1.0, -1e100, 1.0}), 2.0);
  EXPECT_EQ(py_sum(std::vector<double>{}), 0.0);
  EXPECT_FALSE(std::signbit(py_sum(std::vector<double>{-0.0})));  // 0 + -0.0 is 0.0
  // The running total overflows and stays infinite; a correction term taken from that overflow
  // must not turn it into NaN.
  EXPECT_EQ(py_sum(std::vector<double>{1e308, 1e308, -1e308}), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(py_sum(std::vector<double>{std::numeric_limits<double>::infinity(),
                                                    -std::numeric_limits<double>::infinity()})));
  // Integers add exactly until the first float.
  PySum mixed;
  // This is 2^53 + 1, which a double cannot hold: summed as doubles, the two integers would give 0
  // and not 1.
  mixed.add(std::int64_t{9007199254740993});
  mixed.add(std::int64_t{-9007199254740992});
  EXPECT_TRUE(mixed.integral());
  EXPECT_EQ(mixed.integer(), 1);
  // The first float carries the exact integer 1 over into the floating total.
  mixed.add(0.5);
  EXPECT_EQ(mixed.value(), 1.5);
  EXPECT_FALSE(mixed.integral());
}

}  // namespace
