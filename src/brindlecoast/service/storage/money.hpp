#pragma once
// Checked arithmetic for the ledger's 64-bit token counts and micro-USD
// amounts: a sum that leaves 64 bits is an error, never a wrapped value.

#include <cstdint>
#include <string_view>

#include "brindlecoast/core/arith.hpp"

namespace brindlecoast::service::storage {

// a + b; core::OutOfRange("<what> overflow") when the sum leaves int64.
inline std::int64_t checked_add(std::int64_t a, std::int64_t b, std::string_view what) {
  return core::arith::add_or_throw(a, b, what);
}

inline std::int64_t checked_sub(std::int64_t a, std::int64_t b, std::string_view what) {
  return core::arith::sub_or_throw(a, b, what);
}

}  // namespace brindlecoast::service::storage
