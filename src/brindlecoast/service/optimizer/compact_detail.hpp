#pragma once
// Internals shared by the compact and structured units: the character sets
// their rules name, the exact length of a value's wire text, and the output
// budget of their decoders. Not for use outside service/optimizer.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::detail {

// Number of code points of core::dumps(value), computed without building
// the text. Numbers other than small integers go through core::dumps, so an
// invalid lexeme or a non-finite double fails the same way.
std::size_t wire_length(const core::Json& value);
// The same for one string: its quoted, escaped form.
std::size_t string_wire_length(std::string_view text) noexcept;

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The characters a decoder may still produce. A charge is compared before
// anything it pays for is built; reaching exactly zero is allowed. Charges
// saturate instead of wrapping, and a budget never exceeds the int64 range
// (an "unlimited" one included), so a saturated charge always fails.
class Budget {
 public:
  static constexpr std::uint64_t kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  explicit Budget(std::uint64_t limit) noexcept : left_(limit < kMost ? limit : kMost) {}
  void spend(std::uint64_t n) {
    if (n > left_) throw core::InvalidValue("expansion limit");
    left_ -= n;
  }
  std::uint64_t left() const noexcept { return left_; }

 private:
  std::uint64_t left_;
};

// The line-run factoring of one literal stretch of a concatenation: literal
// strings and line-run parts whose texts, joined, give back `text`.
std::vector<core::Json> factor_line_runs(std::string_view text);

}  // namespace brindlecoast::service::optimizer::detail
