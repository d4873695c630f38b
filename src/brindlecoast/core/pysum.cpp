#include "brindlecoast/core/pysum.hpp"

#include <cmath>

namespace brindlecoast::core {

void PySum::add(double x) noexcept {
  switch (phase_) {
    case Phase::integer:
      // int + float: the integer converted, then one plain addition.
      sum_ = static_cast<double>(integer_) + x;
      phase_ = Phase::floating;
      return;
    case Phase::floating: {
      const double t = sum_ + x;
      if (std::fabs(sum_) >= std::fabs(x)) {
        correction_ += (sum_ - t) + x;
      } else {
        correction_ += (x - t) + sum_;
      }
      sum_ = t;
      return;
    }
    case Phase::plain:
      sum_ += x;
      return;
  }
}

void PySum::add(std::int64_t x) noexcept {
  switch (phase_) {
    case Phase::integer: {
      std::int64_t next = 0;
      if (!__builtin_add_overflow(integer_, x, &next)) {
        integer_ = next;
        return;
      }
      // Past the machine word CPython goes on with arbitrary integers and
      // generic additions; a double stands in for them here.
      sum_ = static_cast<double>(integer_) + static_cast<double>(x);
      phase_ = Phase::plain;
      return;
    }
    case Phase::floating:
      sum_ += static_cast<double>(x);
      return;
    case Phase::plain:
      sum_ += static_cast<double>(x);
      return;
  }
}

double PySum::value() const noexcept {
  switch (phase_) {
    case Phase::integer:
      return static_cast<double>(integer_);
    case Phase::floating:
      if (correction_ != 0.0 && std::isfinite(correction_)) return sum_ + correction_;
      return sum_;
    case Phase::plain:
      return sum_;
  }
  return sum_;
}

}  // namespace brindlecoast::core
