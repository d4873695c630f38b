#pragma once
// How the optimizer's decoders take and keep their output limit: reading the
// caller's limit, charging every piece before it is built, and handing what
// is left to a nested decoder. Each format words its own refusals; the
// mechanism is shared so that the formats agree on every edge. Not for use
// outside service/optimizer.

#include <cstdint>
#include <limits>
#include <optional>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::detail {

// Charges in characters, saturating at the top of the range.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return core::arith::saturating_add(a, b); }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept { return core::arith::saturating_mul(a, b); }

// The caller's limit when it is a non-negative integer; an integer beyond the
// int64 range is as good as unlimited. Nothing for a negative integer and for
// every other kind: the format refuses with its own message.
std::optional<std::uint64_t> read_limit(const core::Json& limit);

// A limit as a nested decoder takes it (an int64; the rest of the range is
// unreachable anyway).
inline std::int64_t nested_limit(std::uint64_t limit) noexcept {
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(limit < kMost ? limit : kMost);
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

}  // namespace brindlecoast::service::optimizer::detail
