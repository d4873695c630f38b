#pragma once
// Integer arithmetic that never wraps: each operation either gives the exact
// result or says that it left the type. Callers choose what an overflow
// means to them: nothing (`add`, `sub`, `mul`), the nearest end of the range
// (`saturating_*`), or the failure kind core::OutOfRange("<what> overflow")
// (`*_or_throw`). Reading a decimal number digit by digit goes through
// `append_digit`, so that every such reader bounds it the same way.

#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::core::arith {

template <std::integral T>
constexpr std::optional<T> add(T a, T b) noexcept {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> sub(T a, T b) noexcept {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> mul(T a, T b) noexcept {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The exact result, or the end of T's range the exact result lies beyond.
template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
  if (const auto r = add(a, b)) return *r;
  return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) noexcept {
  if (const auto r = sub(a, b)) return *r;
  return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) noexcept {
  if (const auto r = mul(a, b)) return *r;
  return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

template <std::integral T>
T add_or_throw(T a, T b, std::string_view what) {
  if (const auto r = add(a, b)) return *r;
  throw OutOfRange(std::string(what) + " overflow");
}

template <std::integral T>
T sub_or_throw(T a, T b, std::string_view what) {
  if (const auto r = sub(a, b)) return *r;
  throw OutOfRange(std::string(what) + " overflow");
}

template <std::integral T>
T mul_or_throw(T a, T b, std::string_view what) {
  if (const auto r = mul(a, b)) return *r;
  throw OutOfRange(std::string(what) + " overflow");
}

// `value` with the decimal digit `digit` (0 to 9) written after it, that is
// value * 10 + digit, when that is at most `limit` (T's maximum, or below);
// else nothing. `value` and `limit` are not negative. The bound is checked
// before the product is made, so nothing is computed outside T; with a
// constant limit the check is one multiplication by a constant, which keeps
// digit loops on hot paths as fast as a bare accumulation.
template <std::integral T>
constexpr std::optional<T> append_digit(T value, int digit, T limit = std::numeric_limits<T>::max()) noexcept {
  const T d = static_cast<T>(digit);
  if (d > limit || value > (limit - d) / 10) return std::nullopt;
  return static_cast<T>(value * 10 + d);
}

// The same, or `limit` where the digit would take it past: a run of digits
// read this way stops growing at `limit`, however long it is.
template <std::integral T>
constexpr T saturating_append_digit(T value, int digit, T limit = std::numeric_limits<T>::max()) noexcept {
  return append_digit(value, digit, limit).value_or(limit);
}

// `value` as a To when To holds it exactly, else nothing.
template <std::integral To, std::integral From>
constexpr std::optional<To> convert(From value) noexcept {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

// `value` as a To, or the end of To's range it lies beyond.
template <std::integral To, std::integral From>
constexpr To saturating_convert(From value) noexcept {
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

}  // namespace brindlecoast::core::arith
