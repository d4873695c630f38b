#pragma once
// Exact decimal numbers for pricing: a rate read from its decimal text, and
// the exact sum of token counts times rates, rounded up once. Beside them,
// general decimal arithmetic with a context of its own per operation (the
// table view's sums, minima and maxima).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmpxx.h>

#include "brindlecoast/core/json.hpp"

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

// The exact decimal of a JSON value through its text: a text as written, an
// integer by its digits, a stored lexeme as itself, a double by its shortest
// round-trip form (0.1 is exactly one tenth). Nothing for a truth value,
// null, a list or mapping, a non-finite double and a text parse() refuses.
std::optional<Decimal> of_json(const core::Json& value);

// The exact decimal of an integer.
Decimal of_int(std::int64_t value);

// ---- Arithmetic in 28 significant digits --------------------------------------
// Every result is the exact result rounded to PRECISION significant digits,
// half to even; the operands are used as they are.

inline constexpr std::size_t PRECISION = 28;

Decimal multiply(const Decimal& a, const Decimal& b);
Decimal subtract(const Decimal& a, const Decimal& b);
Decimal add(const Decimal& a, const Decimal& b);
// `value` rounded to `digits` significant digits, half to even.
Decimal round_significant(Decimal value, std::size_t digits = PRECISION);
// The least integer not below `value`: 2.1 gives 3, -2.9 gives -2. Nothing
// when that integer lies outside the 64-bit range.
std::optional<std::int64_t> ceiling(const Decimal& value);

// ---- General decimal arithmetic -----------------------------------------------
// Numbers as the General Decimal Arithmetic Specification has them: a sign,
// a coefficient of any size and an exponent, kept exactly as they arise (2.0
// is 20E-1, not 2; a zero keeps its sign and exponent). Every operation takes
// its context as an argument, so nothing is shared between threads or calls.

struct General {
  bool negative = false;
  mpz_class coefficient;  // never negative
  std::int64_t exponent = 0;
};

// Precision in significant digits; results are rounded half to even.
struct Context {
  std::size_t precision = 28;
};

// The exact decimal of a JSON number: an integer by its digits with exponent
// 0, a stored lexeme as written (nothing when its exponent passes a million),
// a double by the text of its shortest round
// trip (core::format_double: 2.0 is 20E-1, 1e16 is 1E+16). Nothing for any
// other kind and for a non-finite double.
std::optional<General> general_of_json(const core::Json& value);

// The adjusted exponent: exponent + digits of the coefficient - 1 (a zero
// coefficient counts as one digit).
std::int64_t adjusted(const General& value);
// Decimal digits of the coefficient (1 for zero).
std::size_t coefficient_digits(const General& value);

// a + b rounded to the context's precision. A zero sum is positive unless
// both operands are negative.
General add(const General& a, const General& b, const Context& context);

// Numeric order: -1, 0 or 1 (2 and 2.0 are equal, so are 0 and -0).
int compare(const General& a, const General& b);

// The to-scientific-string conversion: "5.0", "1E+16", "1.5E-7", "-0.0".
std::string to_scientific_string(const General& value);

}  // namespace brindlecoast::service::usage::decimal
