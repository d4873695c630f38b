// General decimal arithmetic over GMP coefficients.

#include <cmath>
#include <string>

#include "brindlecoast/service/usage/decimal.hpp"

namespace brindlecoast::service::usage::decimal {

namespace {

constexpr std::int64_t kMaxLexemeExponent = 1000000;

// 10^k for k >= 0.
mpz_class power_of_ten(std::int64_t k) {
  mpz_class out;
  mpz_ui_pow_ui(out.get_mpz_t(), 10, static_cast<unsigned long>(k));
  return out;
}

std::string digits_of(const mpz_class& coefficient) { return coefficient.get_str(10); }

// A JSON number lexeme: "-"? digits ("." digits)? ([eE] sign? digits)?.
// Nothing for an exponent beyond any number a table can hold.
std::optional<General> of_lexeme(std::string_view text) {
  // Point and exponent fold into one integer and a power of ten: "-12.50e3" gives negative,
  // coefficient 1250 and exponent -2 + 3 = 1.
  General out;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  std::string digits;
  std::int64_t exponent = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits.push_back(text[i++]);
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digits.push_back(text[i++]);
      --exponent;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    std::int64_t e = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      e = e * 10 + (text[i++] - '0');
      // Tested after each digit, so `e` stays far from overflow however long the exponent is.
      if (e > kMaxLexemeExponent) return std::nullopt;
    }
    exponent += minus ? -e : e;
  }
  // Leading zeros vanish here but the exponent still counts them: "0.05" collects "005" and
  // becomes 5 with exponent -2.
  out.coefficient.set_str(digits.empty() ? "0" : digits, 10);
  out.exponent = exponent;
  return out;
}

// The coefficient rounded to `precision` digits, half to even, the exponent
// raised by the digits dropped.
void round_to(General& value, std::size_t precision) {
  const std::size_t digits = coefficient_digits(value);
  if (digits <= precision) return;
  const auto dropped = static_cast<std::int64_t>(digits - precision);
  const mpz_class divisor = power_of_ten(dropped);
  mpz_class quotient;
  mpz_class remainder;
  mpz_fdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), value.coefficient.get_mpz_t(), divisor.get_mpz_t());
  // Comparing twice the remainder with the divisor finds the half without fractions. To 3 digits,
  // 1225 leaves 122 and 5, a tie that stays at the even 122, while 1235 goes from 123 to 124.
  const int half = cmp(remainder * 2, divisor);
  if (half > 0 || (half == 0 && mpz_odd_p(quotient.get_mpz_t()) != 0)) quotient += 1;
  value.coefficient = quotient;
  value.exponent += dropped;
  // A carry into a new digit (999 -> 1000) is one digit too many.
  if (coefficient_digits(value) > precision) {
    // The carried coefficient is a power of ten, so this division drops only a zero: 9996 to 3
    // digits goes 999, 1000, then 100 with the exponent raised by 2 in all.
    mpz_fdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), value.coefficient.get_mpz_t(), mpz_class(10).get_mpz_t());
    value.coefficient = quotient;
    value.exponent += 1;
  }
}

}  // namespace

std::optional<General> general_of_json(const core::Json& value) {
  switch (value.kind()) {
    case core::Json::Kind::Int:
      return of_lexeme(std::to_string(value.as_int()));
    case core::Json::Kind::BigInt:
      return of_lexeme(value.as_bigint().decimal());
    case core::Json::Kind::Number:
      // The text keeps the written scale: 1.50 becomes 150 with exponent -2, where a double would
      // lose the trailing zero.
      return of_lexeme(value.as_json_number().text);
    case core::Json::Kind::Double:
      // Infinity and NaN have no decimal digits for of_lexeme() to read.
      if (!std::isfinite(value.as_double())) return std::nullopt;
      return of_lexeme(core::format_double(value.as_double()));
    default:
      return std::nullopt;
  }
}

std::size_t coefficient_digits(const General& value) {
  if (value.coefficient == 0) return 1;
  // The string's length is exact, while GMP's mpz_sizeinbase may be one too high in base 10.
  return digits_of(value.coefficient).size();
}

std::int64_t adjusted(const General& value) {
  // The power of ten of the leading digit: 12.50 is 1250 with exponent -2, so -2 + 4 - 1 = 1.
  return value.exponent + static_cast<std::int64_t>(coefficient_digits(value)) - 1;
}

General add(const General& a, const General& b, const Context& context) {
  // Scaling both to the smaller exponent keeps them integers, so the sum is exact and is rounded
  // just once, at the end. 1.5 + 0.25 becomes 150 + 25 at exponent -2.
  const std::int64_t common = std::min(a.exponent, b.exponent);
  const mpz_class x = a.coefficient * power_of_ten(a.exponent - common);
  const mpz_class y = b.coefficient * power_of_ten(b.exponent - common);
  const mpz_class sum = (a.negative ? -x : x) + (b.negative ? -y : y);
  General out;
  out.exponent = common;
  // A zero sum keeps the common exponent and the default coefficient: 1.5 + -1.50 is zero with
  // exponent -2.
  if (sum == 0) {
    // Half-even rounding: an exact zero is negative only when both are.
    out.negative = a.negative && b.negative;
  } else {
    out.negative = sum < 0;
    out.coefficient = abs(sum);
  }
  round_to(out, context.precision);
  return out;
}

int compare(const General& a, const General& b) {
  const bool a_zero = a.coefficient == 0;
  const bool b_zero = b.coefficient == 0;
  // Zeros get sign 0 whatever their flag, so -0 equals 0.
  const int sign_a = a_zero ? 0 : (a.negative ? -1 : 1);
  const int sign_b = b_zero ? 0 : (b.negative ? -1 : 1);
  if (sign_a != sign_b) return sign_a < sign_b ? -1 : 1;
  if (sign_a == 0) return 0;
  // Same sign: the adjusted exponents order the magnitudes unless equal.
  int magnitude = 0;
  const std::int64_t adjusted_a = adjusted(a);
  const std::int64_t adjusted_b = adjusted(b);
  if (adjusted_a != adjusted_b) {
    magnitude = adjusted_a < adjusted_b ? -1 : 1;
  } else {
    // Equal adjusted exponents mean the exponents differ by just the difference in digit counts,
    // so the scaling stays small. 1.5 and 1.50 both become 150 and compare equal.
    const std::int64_t common = std::min(a.exponent, b.exponent);
    const int order = cmp(a.coefficient * power_of_ten(a.exponent - common),
                          b.coefficient * power_of_ten(b.exponent - common));
    magnitude = order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  // Among negative numbers the larger magnitude is the smaller value.
  return sign_a > 0 ? magnitude : -magnitude;
}

std::string to_scientific_string(const General& value) {
  const std::string digits = digits_of(value.coefficient);
  const auto length = static_cast<std::int64_t>(digits.size());
  const std::int64_t adjusted_exponent = value.exponent + length - 1;
  std::string out = value.negative ? "-" : "";
  // Plain notation needs an exponent of at most 0, since padding with zeros would show digits the
  // coefficient lacks: 12 with exponent 1 is written 1.2E+2. The lower bound makes 5 with exponent
  // -6 print 0.000005, but with -7 print 5E-7.
  if (value.exponent <= 0 && adjusted_exponent >= -6) {
    if (value.exponent == 0) return out + digits;
    const std::int64_t point = length + value.exponent;  // digits before the point
    if (point > 0) {
      return out + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    // `point` is zero or negative here and counts the zeros between the point and the first digit.
    return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  out += digits.substr(0, 1);
  if (length > 1) out += "." + digits.substr(1);
  out += "E";
  out += adjusted_exponent >= 0 ? "+" : "-";
  out += std::to_string(adjusted_exponent >= 0 ? adjusted_exponent : -adjusted_exponent);
  return out;
}

}  // namespace brindlecoast::service::usage::decimal
