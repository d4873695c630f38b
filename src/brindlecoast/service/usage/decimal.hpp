#pragma once
// Exact decimal numbers for pricing: a rate read from its decimal text, and
// the exact sum of token counts times rates, rounded up once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::service::usage::decimal {

// coefficient × 10^exponent, the coefficient as decimal digits without
// leading zeros (empty for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  bool zero() const noexcept { return digits.empty(); }
};

// Reads an optional sign, digits with an optional point (".5" and "5." too)
// and an optional exponent ("e" or "E", optional sign, digits). Nothing for
// any other text, and for a non-zero value whose coefficient has more than
// 4,300 digits or whose exponent lies beyond ±20,000: such rates are refused
// rather than priced.
std::optional<Decimal> parse(std::string_view text);

// -1, 0 or 1 as a is below, equal to or above b.
int compare(const Decimal& a, const Decimal& b) noexcept;

// A text parse() reads back as the same number ("-375E-2", "0").
std::string text(const Decimal& value);

// Σ count_i × rate_i rounded toward positive infinity, computed exactly;
// nothing when the result exceeds INT64_MAX. Rates must be non-negative.
struct Term {
  std::int64_t count;
  const Decimal* rate;
};
std::optional<std::int64_t> ceil_sum(const std::vector<Term>& terms);

}  // namespace brindlecoast::service::usage::decimal
