#pragma once
// Python 3.12's built-in sum() over numbers, for scores that must agree bit
// for bit with models trained and checked in Python. Integers are added
// exactly until the first float arrives; from then on floats are added with
// Neumaier's compensation (the running correction is added once at the end,
// when it is non-zero and finite) and integers plainly, as CPython does.
// sum() starts from the integer 0.

#include <cstdint>

namespace brindlecoast::core {

class PySum {
 public:
  void add(double x) noexcept;
  void add(std::int64_t x) noexcept;

  // The sum so far as a double (an integer sum converted to the nearest).
  double value() const noexcept;
  // True while every number added was an integer (and the sum fits 64
  // bits); integer() is then the exact sum.
  bool integral() const noexcept { return phase_ == Phase::integer; }
  std::int64_t integer() const noexcept { return integer_; }

 private:
  enum class Phase { integer, floating, plain };
  Phase phase_ = Phase::integer;
  std::int64_t integer_ = 0;
  double sum_ = 0.0;
  double correction_ = 0.0;
};

// sum() of a sequence of floats.
template <typename Range>
double py_sum(const Range& values) noexcept {
  PySum total;
  for (double v : values) total.add(v);
  return total.value();
}

}  // namespace brindlecoast::core
