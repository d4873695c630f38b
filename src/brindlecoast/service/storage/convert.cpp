/*
 * Dispatches on the JSON kind: text runs through a digit parser, fractional numbers through
 * truncation, and both clamp at the int64 limits instead of failing. Integers that fit 64 bits
 * return before any double is involved, so they keep every digit.
 */
#include "brindlecoast/service/storage/convert.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::storage {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate(double value) {
  // The bound is 2^63, the first double above kMax, where the cast below would be undefined. -2^63
  // itself fits, so the lower test is strict.
  if (value >= 9.2233720368547758e18) return kMax;
  if (value < -9.2233720368547758e18) return kMin;
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> integer_of_text(std::string_view text) {
  if (!core::text::is_valid(text)) return std::nullopt;
  text = core::pychars::strip(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Accumulated as a negative number, which reaches the int64 minimum.
  std::int64_t value = 0;
  bool overflow = false;
  bool digit_before = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = core::text::next(text, pos);
    if (cp == '_') {
      // Only between two digits.
      if (!digit_before || pos >= text.size()) return std::nullopt;
      digit_before = false;
      continue;
    }
    const int digit = core::pychars::decimal_value(cp);
    if (digit < 0) return std::nullopt;
    digit_before = true;
    // Digits past an overflow are still checked, so a long number ending in a letter gives nothing
    // rather than a limit.
    if (!overflow) {
      std::optional<std::int64_t> next = core::arith::mul<std::int64_t>(value, 10);
      if (next) next = core::arith::sub<std::int64_t>(*next, digit);
      if (next) {
        value = *next;
      } else {
        overflow = true;
      }
    }
  }
  // Refuses empty text and a lone sign.
  if (!digit_before) return std::nullopt;
  if (overflow) return negative ? kMin : kMax;
  if (negative) return value;
  // For "12" value runs 0, -1, -12 and is negated here; kMin has no positive counterpart, so
  // "9223372036854775808" becomes kMax.
  return value == kMin ? kMax : -value;
}

}  // namespace

std::optional<std::int64_t> integer_of(const core::Json& value) {
  if (value.is_int64()) return value.as_int();
  if (value.is_string()) return integer_of_text(value.as_string());
  // Beyond 64 bits (its double may be infinite, never of the wrong sign).
  if (value.is_integer()) return value.to_double() < 0 ? kMin : kMax;
  if (value.is_number()) {
    const double number = value.to_double();
    if (!std::isfinite(number)) return std::nullopt;
    return saturate(std::trunc(number));
  }
  return std::nullopt;
}

}  // namespace brindlecoast::service::storage
