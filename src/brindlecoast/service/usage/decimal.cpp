/*
 * Reads decimal text into a sign, a digit string and a power of ten, and calculates on that form
 * without binary fractions. parse() and normalized() strip leading and trailing zeros, and
 * ceiling() and compare() rely on this. ceil_sum() brings all terms to one common exponent, tries
 * 128-bit integers first and falls back to the limb-based Big when they overflow. add(),
 * subtract() and multiply() work out the exact result through Big and only then round it, once.
 * Big holds magnitudes only, so signs are settled by its callers.
 */
#include "brindlecoast/service/usage/decimal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindlecoast::service::usage::decimal {

namespace {

// Both limits apply in parse() after zeros are stripped, so a 1 followed by 5000 zeros passes as
// one digit with exponent 5000.
constexpr std::size_t kMaxDigits = 4300;
constexpr std::int64_t kMaxExponent = 20000;
__extension__ typedef unsigned __int128 u128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned integers in base 10^9, least significant limb first.
class Big {
 public:
  // A power of ten as base lets scaling by 10^9 move whole limbs and lets digits() print limb by
  // limb.
  static constexpr std::uint32_t kBase = 1000000000;

  static Big from_digits(std::string_view digits) {
    Big b;
    // Takes groups of nine digits from the right, so only the top limb can be short: "12345678901"
    // becomes the limbs 345678901 and 12. The digits must already be checked, as nothing is
    // validated here.
    for (std::size_t end = digits.size(); end > 0;) {
      const std::size_t begin = end >= 9 ? end - 9 : 0;
      std::uint32_t limb = 0;
      for (std::size_t i = begin; i < end; ++i) limb = limb * 10 + static_cast<std::uint32_t>(digits[i] - '0');
      b.limbs_.push_back(limb);
      end = begin;
    }
    b.trim();
    return b;
  }

  // m may use all 64 bits, so limb times m needs 128 bits, and the final carry can fill more than
  // one limb, hence the loop after the main pass.
  void mul_small(std::uint64_t m) {
    u128 carry = 0;
    for (std::uint32_t& limb : limbs_) {
      const u128 v = static_cast<u128>(limb) * m + carry;
      limb = static_cast<std::uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
    trim();
  }

  // k must not be negative. The remainder of k by 9 is multiplied in, and each full nine becomes a
  // zero limb at the low end: k = 11 multiplies by 100 and inserts one limb. Zero returns early,
  // or the inserted limbs would break its empty form.
  void mul_pow10(std::int64_t k) {
    if (limbs_.empty()) return;
    static constexpr std::uint32_t kPow[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    mul_small(kPow[k % 9]);
    limbs_.insert(limbs_.begin(), static_cast<std::size_t>(k / 9), 0);
  }

  void add(const Big& other) {
    if (other.limbs_.size() > limbs_.size()) limbs_.resize(other.limbs_.size(), 0);
    // Two limbs plus a carry stay below twice the base, so the carry is 0 or 1. No trim is needed
    // because the sum is never shorter than the longer operand.
    std::uint32_t carry = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      const std::uint64_t v =
          static_cast<std::uint64_t>(limbs_[i]) + (i < other.limbs_.size() ? other.limbs_[i] : 0) + carry;
      limbs_[i] = static_cast<std::uint32_t>(v % kBase);
      carry = static_cast<std::uint32_t>(v / kBase);
    }
    if (carry) limbs_.push_back(carry);
  }

  // Divides by 10^k and tells whether anything non-zero was cut off.
  bool div_pow10(std::int64_t k) {
    bool cut = false;
    const std::size_t whole = static_cast<std::size_t>(k / 9);
    // Here the value is below 10^k, so the quotient is zero and everything non-zero was cut off.
    if (whole >= limbs_.size()) {
      cut = !limbs_.empty();
      limbs_.clear();
      return cut;
    }
    // The limbs about to be erased must be inspected first, since they are part of the remainder
    // that the caller rounds on.
    for (std::size_t i = 0; i < whole; ++i) cut = cut || limbs_[i] != 0;
    limbs_.erase(limbs_.begin(), limbs_.begin() + static_cast<std::ptrdiff_t>(whole));
    static constexpr std::uint32_t kPow[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    const std::uint32_t d = kPow[k % 9];
    std::uint64_t rem = 0;
    // Long division from the top limb down. The remainder stays below d, at most 10^8, so v fits
    // 64 bits. 1234567 with k = 3 leaves 1234 and the remainder 567, which reports a cut.
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      const std::uint64_t v = rem * kBase + limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(v / d);
      rem = v % d;
    }
    trim();
    return cut || rem != 0;
  }

  // The product of two magnitudes, schoolbook (rates have few digits).
  Big times(const Big& other) const {
    Big out;
    if (limbs_.empty() || other.limbs_.empty()) return out;
    std::vector<std::uint64_t> acc(limbs_.size() + other.limbs_.size() + 1, 0);
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < other.limbs_.size(); ++j) {
        // Each slot of acc is reduced below the base at once, so slot, product and carry together
        // cannot overflow.
        const u128 v = static_cast<u128>(limbs_[i]) * other.limbs_[j] + acc[i + j] + carry;
        acc[i + j] = static_cast<std::uint64_t>(v % kBase);
        carry = static_cast<std::uint64_t>(v / kBase);
      }
      for (std::size_t k = i + other.limbs_.size(); carry != 0; ++k) {
        const std::uint64_t v = acc[k] + carry;
        acc[k] = v % kBase;
        carry = v / kBase;
      }
    }
    out.limbs_.assign(acc.begin(), acc.end());
    out.trim();
    return out;
  }

  // this - other, for this >= other.
  void sub(const Big& other) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::int64_t v = static_cast<std::int64_t>(limbs_[i]) - borrow -
                       (i < other.limbs_.size() ? static_cast<std::int64_t>(other.limbs_[i]) : 0);
      borrow = v < 0 ? 1 : 0;
      if (v < 0) v += kBase;
      limbs_[i] = static_cast<std::uint32_t>(v);
    }
    trim();
  }

  int compare(const Big& other) const {
    // Limb counts can decide only because neither side has zero limbs at the top.
    if (limbs_.size() != other.limbs_.size()) return limbs_.size() < other.limbs_.size() ? -1 : 1;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      if (limbs_[i] != other.limbs_[i]) return limbs_[i] < other.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

  // The decimal digits, most significant first; empty for zero.
  std::string digits() const {
    if (limbs_.empty()) return {};
    std::string out = std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      const std::string limb = std::to_string(limbs_[i]);
      // Lower limbs need their leading zeros back: the limbs 5 and 12 print as "12000000005", not
      // "125".
      out.append(9 - limb.size(), '0');
      out += limb;
    }
    return out;
  }

  std::optional<std::int64_t> to_int64() const {
    u128 v = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      v = v * kBase + limbs_[i];
      // Checking after each limb also keeps v small enough that the next multiplication by the
      // base cannot overflow 128 bits.
      if (v > static_cast<u128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  // The top limb is never zero, and zero is the empty vector. Operations that can shorten the
  // number end in trim() to keep this.
  std::vector<std::uint32_t> limbs_;
};

// The fast path: every term and the sum fit 128 bits at the common exponent.
std::optional<u128> small_sum(const std::vector<Term>& terms, std::int64_t common) {
  u128 total = 0;
  for (const Term& t : terms) {
    if (t.count == 0 || t.rate->zero()) continue;
    // Nineteen digits always fit an unsigned 64-bit integer, twenty may not.
    if (t.rate->digits.size() > 19) return std::nullopt;
    std::uint64_t coef = 0;
    for (const char c : t.rate->digits) coef = coef * 10 + static_cast<std::uint64_t>(c - '0');
    u128 v = static_cast<u128>(coef) * static_cast<std::uint64_t>(t.count);
    // Scales the term to the common exponent: with common = -3, 2.5 is 25E-1 and is multiplied by
    // ten twice. An oversized gap ends early through the overflow check.
    for (std::int64_t k = t.rate->exponent - common; k > 0; --k) {
      if (__builtin_mul_overflow(v, static_cast<u128>(10), &v)) return std::nullopt;
    }
    if (__builtin_add_overflow(total, v, &total)) return std::nullopt;
  }
  return total;
}

// A decimal from a sign, a magnitude and its exponent, with the digits'
// trailing zeros moved into the exponent.
Decimal normalized(bool negative, std::string digits, std::int64_t exponent) {
  Decimal d;
  const std::size_t lead = digits.find_first_not_of('0');
  // All zeros, or no digits at all, give the one plain zero: positive with exponent 0.
  if (lead == std::string::npos) return d;
  digits.erase(0, lead);
  // A non-zero digit is known to exist here, so the scan stops in time. "01200" with exponent -2
  // becomes "12" with exponent 0.
  std::size_t trailing = 0;
  while (digits[digits.size() - 1 - trailing] == '0') ++trailing;
  digits.resize(digits.size() - trailing);
  d.negative = negative;
  d.digits = std::move(digits);
  d.exponent = exponent + static_cast<std::int64_t>(trailing);
  return d;
}

// The exact sum of a and b with b's sign flipped when `minus`.
Decimal exact_sum(const Decimal& a, const Decimal& b, bool minus) {
  const bool b_negative = b.negative != minus;
  if (b.zero()) return a;
  if (a.zero()) {
    Decimal out = b;
    out.negative = b_negative;
    return out;
  }
  // Aligning to the smaller exponent keeps both sides whole numbers. For 1.5 + 20 the common
  // exponent is -1, so 15 + 200 = 215, which is 21.5.
  const std::int64_t common = std::min(a.exponent, b.exponent);
  Big x = Big::from_digits(a.digits);
  x.mul_pow10(a.exponent - common);
  Big y = Big::from_digits(b.digits);
  y.mul_pow10(b.exponent - common);
  if (a.negative == b_negative) {
    x.add(y);
    return normalized(a.negative, x.digits(), common);
  }
  // With opposite signs the smaller magnitude is taken from the larger, and the result carries the
  // sign of the larger.
  const int order = x.compare(y);
  if (order == 0) return Decimal{};
  if (order > 0) {
    x.sub(y);
    return normalized(a.negative, x.digits(), common);
  }
  y.sub(x);
  return normalized(b_negative, y.digits(), common);
}

}  // namespace

std::optional<Decimal> of_json(const core::Json& v) {
  switch (v.kind()) {
    case core::Json::Kind::Int:
      return of_int(v.as_int());
    case core::Json::Kind::BigInt:
      return parse(v.as_bigint().decimal());
    case core::Json::Kind::Number:
      return parse(v.as_json_number().text);
    case core::Json::Kind::Double:
      if (!std::isfinite(v.as_double())) return std::nullopt;
      return parse(core::format_double(v.as_double()));
    case core::Json::Kind::String:
      return parse(v.as_string());
    default:
      return std::nullopt;
  }
}

// Dereferencing is sound because at most 19 digits are far within the limits of parse().
Decimal of_int(std::int64_t value) {
  // Through the text, so INT64_MIN needs no negation.
  return *parse(std::to_string(value));
}

// A request for zero digits returns the value unchanged.
Decimal round_significant(Decimal value, std::size_t digits) {
  if (digits == 0 || value.digits.size() <= digits) return value;
  const std::size_t dropped = value.digits.size() - digits;
  const char first = value.digits[digits];
  const bool rest = value.digits.find_first_not_of('0', digits + 1) != std::string::npos;
  const bool odd = (value.digits[digits - 1] - '0') % 2 == 1;
  // Only an exact half looks at the last kept digit: to two digits, 125 keeps 12 and 135 becomes
  // 14, each with the exponent raised by one.
  const bool up = first > '5' || (first == '5' && (rest || odd));
  std::string kept = value.digits.substr(0, digits);
  if (up) {
    // Nines turn to zero while the carry moves left. If it runs off the front, a 1 is put there:
    // 996 to two digits gives "100" with exponent 1, which normalized() turns into 1E3.
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  return normalized(value.negative, std::move(kept), value.exponent + static_cast<std::int64_t>(dropped));
}

Decimal multiply(const Decimal& a, const Decimal& b) {
  if (a.zero() || b.zero()) return Decimal{};
  const Big product = Big::from_digits(a.digits).times(Big::from_digits(b.digits));
  // The full product is formed before the single rounding, so no digit is lost early.
  return round_significant(normalized(a.negative != b.negative, product.digits(), a.exponent + b.exponent));
}

Decimal subtract(const Decimal& a, const Decimal& b) {
  return round_significant(exact_sum(a, b, true));
}

Decimal add(const Decimal& a, const Decimal& b) {
  return round_significant(exact_sum(a, b, false));
}

std::optional<std::int64_t> ceiling(const Decimal& value) {
  if (value.zero()) return 0;
  const std::int64_t size = static_cast<std::int64_t>(value.digits.size());
  // The whole part's digits and whether a fraction follows them.
  std::string whole;
  bool fraction = false;
  if (value.exponent >= 0) {
    // Digit count plus exponent is the number of integer digits. INT64_MAX has 19, so more cannot
    // fit, and the test also bounds the zeros appended next and the 128-bit magnitude below.
    if (size + value.exponent > 19) return std::nullopt;
    whole = value.digits + std::string(static_cast<std::size_t>(value.exponent), '0');
  } else {
    fraction = true;  // normalized digits end in a non-zero digit
    if (size + value.exponent > 19) return std::nullopt;
    // For a value such as 0.004 the sum is not positive, whole stays empty and the magnitude
    // starts at 0, which then rounds up to 1.
    if (size + value.exponent > 0) whole = value.digits.substr(0, static_cast<std::size_t>(size + value.exponent));
  }
  u128 magnitude = 0;
  for (const char c : whole) magnitude = magnitude * 10 + static_cast<u128>(c - '0');
  // Only positive values step up; for negative ones dropping the fraction already moves toward
  // positive infinity.
  if (!value.negative && fraction) ++magnitude;
  const u128 limit = static_cast<u128>(std::numeric_limits<std::int64_t>::max()) + (value.negative ? 1 : 0);
  if (magnitude > limit) return std::nullopt;
  if (!value.negative) return static_cast<std::int64_t>(magnitude);
  // The magnitude 2^63 has no positive 64-bit counterpart to negate, so the minimum is returned
  // directly.
  if (magnitude == limit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// Collects the digits on both sides of the point as one integer and counts the fraction in scale.
// "12.50e3" gives the digits 1250, scale -2 and exponent 3; the trailing zero moves over, leaving
// 125E2.
std::optional<Decimal> parse(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  std::string digits;
  std::int64_t scale = 0;
  bool any = false;
  while (i < text.size() && is_digit(text[i])) {
    digits.push_back(text[i++]);
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      digits.push_back(text[i++]);
      --scale;
      any = true;
    }
  }
  // At least one digit is needed on either side of the point, so "", "-" and "." are refused.
  if (!any) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Refuses "1e" and "1e+". Where another character follows instead of a digit, the check for
    // leftover text refuses it.
    if (i == text.size()) return std::nullopt;
    while (i < text.size() && is_digit(text[i])) {
      // Saturates far beyond the accepted range.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i++] - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  const std::size_t lead = digits.find_first_not_of('0');
  // This comes before the range check, so "0e999999" is accepted. A minus sign is kept on the
  // zero.
  if (lead == std::string::npos) return d;  // zero, whatever its exponent
  digits.erase(0, lead);
  std::size_t trailing = 0;
  while (trailing < digits.size() && digits[digits.size() - 1 - trailing] == '0') ++trailing;
  digits.resize(digits.size() - trailing);
  d.exponent = exponent + scale + static_cast<std::int64_t>(trailing);
  if (digits.size() > kMaxDigits || d.exponent > kMaxExponent || d.exponent < -kMaxExponent) return std::nullopt;
  d.digits = std::move(digits);
  return d;
}

std::optional<std::int64_t> ceil_sum(const std::vector<Term>& terms) {
  // Starting at 0 keeps the common exponent from being positive, so the sum only ever has to be
  // divided back down.
  std::int64_t common = 0;
  for (const Term& t : terms) {
    if (t.count == 0 || t.rate->zero()) continue;
    // A term of 20 or more integer digits already passes INT64_MAX.
    if (static_cast<std::int64_t>(t.rate->digits.size()) + t.rate->exponent > 20) return std::nullopt;
    common = std::min(common, t.rate->exponent);
  }
  if (const std::optional<u128> small = small_sum(terms, common)) {
    u128 v = *small;
    bool cut = false;
    // Drops the fraction digit by digit and remembers any non-zero one. 3 × 2.5 + 1 × 0.125 is
    // 7625 at exponent -3, leaving 7 with a cut, so the result is 8. Once v is 0 nothing more can
    // be cut.
    for (std::int64_t k = common; k < 0 && v != 0; ++k) {
      cut = cut || v % 10 != 0;
      v /= 10;
    }
    if (cut) ++v;
    if (v > static_cast<u128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  Big total;
  for (const Term& t : terms) {
    if (t.count == 0 || t.rate->zero()) continue;
    Big v = Big::from_digits(t.rate->digits);
    v.mul_small(static_cast<std::uint64_t>(t.count));
    v.mul_pow10(t.rate->exponent - common);
    total.add(v);
  }
  // Same rounding as on the fast path: one division after all terms are added, so fractions of
  // single terms are not rounded up separately.
  const bool cut = total.div_pow10(-common);
  std::optional<std::int64_t> whole = total.to_int64();
  if (!whole) return std::nullopt;
  if (cut) {
    // Rounding up from the maximum would overflow, so it is refused before the increment.
    if (*whole == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    ++*whole;
  }
  return whole;
}

int compare(const Decimal& a, const Decimal& b) noexcept {
  const int sign_a = a.zero() ? 0 : (a.negative ? -1 : 1);
  const int sign_b = b.zero() ? 0 : (b.negative ? -1 : 1);
  if (sign_a != sign_b) return sign_a < sign_b ? -1 : 1;
  if (sign_a == 0) return 0;
  // Same sign, both non-zero: compare magnitudes by the position of the
  // leading digit, then digit by digit (a missing digit counts 0).
  int magnitude = 0;
  // Counts the digits before the point, which works because there are no leading zeros: 9.5 has 1
  // and 12 has 2, so 9.5 is smaller without looking at its digits.
  const std::int64_t lead_a = static_cast<std::int64_t>(a.digits.size()) + a.exponent;
  const std::int64_t lead_b = static_cast<std::int64_t>(b.digits.size()) + b.exponent;
  if (lead_a != lead_b) {
    magnitude = lead_a < lead_b ? -1 : 1;
  } else {
    const std::size_t n = std::max(a.digits.size(), b.digits.size());
    for (std::size_t i = 0; i < n && magnitude == 0; ++i) {
      // Padding with zeros compares 1.2 and 1.25 as 120 against 125.
      const char da = i < a.digits.size() ? a.digits[i] : '0';
      const char db = i < b.digits.size() ? b.digits[i] : '0';
      if (da != db) magnitude = da < db ? -1 : 1;
    }
  }
  // Among negative numbers the larger magnitude is the lower value.
  return sign_a > 0 ? magnitude : -magnitude;
}

std::string text(const Decimal& value) {
  // A zero loses any minus sign here.
  if (value.zero()) return "0";
  std::string out = value.negative ? "-" : "";
  out += value.digits;
  if (value.exponent != 0) out += "E" + std::to_string(value.exponent);
  return out;
}

}  // namespace brindlecoast::service::usage::decimal
