#pragma once
// Checked arithmetic for the ledger's 64-bit token counts and micro-USD
// amounts: a sum that leaves 64 bits is an error, never a wrapped value.

#include <cstdint>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::storage {

// a + b; core::OutOfRange("<what> overflow") when the sum leaves int64.
inline std::int64_t checked_add(std::int64_t a, std::int64_t b, std::string_view what) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw core::OutOfRange(std::string(what) + " overflow");
  return sum;
}

inline std::int64_t checked_sub(std::int64_t a, std::int64_t b, std::string_view what) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) throw core::OutOfRange(std::string(what) + " overflow");
  return difference;
}

}  // namespace brindlecoast::service::storage
