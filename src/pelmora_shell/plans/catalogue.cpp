// The product catalogue, prices, billable tokens, upgrade proration and the
// reading of amounts as whole numbers.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/plans/catalogue.hpp"

namespace pelmora_shell::plans {

namespace {

// Holds differences and products of two 64-bit counts without overflow; proration() needs both.
__extension__ typedef __int128 i128;

constexpr double kTwo63 = 9223372036854775808.0;

// Every refusal in this reader goes through here, so callers see one exception type, InvalidValue,
// whether the input was text, a double or a big integer.
[[noreturn]] void not_whole(std::string_view why) {
  throw core::InvalidValue("invalid literal for int(): " + std::string(why));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// int() of a text: optional blanks, an optional sign, decimal digits with
// single underscores between them, optional blanks.
std::int64_t whole_text(std::string_view text) {
  std::size_t a = 0;
  std::size_t b = text.size();
  while (a < b && is_space(text[a])) ++a;
  while (b > a && is_space(text[b - 1])) --b;
  std::string_view t = text.substr(a, b - a);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // Checked after the sign is removed, so a lone "+" or an all-blank text is refused, as are "_1"
  // and "1_".
  if (t.empty() || t.front() == '_' || t.back() == '_') not_whole("not a whole number");
  // Accumulated as a negative number so that the most negative value fits.
  std::int64_t n = 0;
  char previous = 0;
  for (char c : t) {
    if (c == '_') {
      // "1_000" reads as 1000, while "1__000" is refused here.
      if (previous == '_') not_whole("not a whole number");
      previous = c;
      continue;
    }
    if (c < '0' || c > '9') not_whole("not a whole number");
    // Each digit is subtracted from ten times the running value: "42" goes 0, -4, -42 and is
    // returned as 42.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n)) {
      not_whole("beyond 64 bits");
    }
    previous = c;
  }
  if (negative) return n;
  // This magnitude, 9223372036854775808, exists only as a negative number, so without the check
  // the negation below would overflow.
  if (n == std::numeric_limits<std::int64_t>::min()) not_whole("beyond 64 bits");
  return -n;
}

std::int64_t whole_double(double d) {
  if (!std::isfinite(d)) not_whole("not a finite number");
  // Fractions are dropped towards zero: 2.9 gives 2 and -2.9 gives -2.
  const double t = std::trunc(d);
  // The bounds are asymmetric because 2^63 itself does not fit in 64 signed bits but -2^63 does.
  // The test must come before the cast, which is undefined for a value out of range.
  if (t >= kTwo63 || t < -kTwo63) not_whole("beyond 64 bits");
  return static_cast<std::int64_t>(t);
}

// A non-negative integer of any size, little-endian 32-bit limbs; enough
// arithmetic to compare exact products of doubles and counts.
class Natural {
 public:
  Natural() = default;
  explicit Natural(std::uint64_t v) {
    // Zero is stored as no limbs at all. The class keeps the top limb non-zero, and compare()
    // depends on that.
    while (v != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(v));
      v >>= 32;
    }
  }
  // Multiplies by 2^bits, for bits of zero or more: 35 bits become one zero limb below and a shift
  // of 3 within the limbs.
  Natural shifted(int bits) const {
    Natural out;
    // Without this early return zero would gain zero limbs and compare as larger than a short
    // non-zero number.
    if (limbs_.empty()) return out;
    const int words = bits / 32;
    const int rest = bits % 32;
    out.limbs_.assign(static_cast<std::size_t>(words), 0);
    std::uint32_t carry = 0;
    for (std::uint32_t limb : limbs_) {
      const std::uint64_t wide = (static_cast<std::uint64_t>(limb) << rest) | carry;
      out.limbs_.push_back(static_cast<std::uint32_t>(wide));
      carry = rest == 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(limb) >> (32 - rest));
    }
    if (carry != 0) out.limbs_.push_back(carry);
    return out;
  }
  Natural plus(const Natural& o) const {
    Natural out;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < std::max(limbs_.size(), o.limbs_.size()); ++i) {
      carry += static_cast<std::uint64_t>(at(i)) + o.at(i);
      out.limbs_.push_back(static_cast<std::uint32_t>(carry));
      carry >>= 32;
    }
    if (carry != 0) out.limbs_.push_back(static_cast<std::uint32_t>(carry));
    return out;
  }
  // this - o, for this >= o.
  Natural minus(const Natural& o) const {
    Natural out;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      // Worked in signed 64 bits so that a borrow shows as a negative value: 0 - 1 gives -1,
      // stored as 4294967295 with a borrow of 1 from the next limb.
      std::int64_t d = static_cast<std::int64_t>(at(i)) - o.at(i) - borrow;
      borrow = d < 0 ? 1 : 0;
      if (d < 0) d += std::int64_t{1} << 32;
      out.limbs_.push_back(static_cast<std::uint32_t>(d));
    }
    // Subtraction can clear the top limbs, which have to go before the result is compared by
    // length.
    out.trim();
    return out;
  }
  Natural times(std::uint64_t m) const {
    // The 64-bit factor is split into 32-bit halves; the product with the high half is moved up
    // one limb before the two are added.
    const Natural low = times32(static_cast<std::uint32_t>(m));
    const Natural high = times32(static_cast<std::uint32_t>(m >> 32)).shifted(32);
    return low.plus(high);
  }
  friend int compare(const Natural& a, const Natural& b) {
    // With no leading zero limbs, the number with more limbs is the larger one.
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  std::uint32_t at(std::size_t i) const { return i < limbs_.size() ? limbs_[i] : 0; }
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  Natural times32(std::uint32_t m) const {
    Natural out;
    std::uint64_t carry = 0;
    for (std::uint32_t limb : limbs_) {
      // The largest limb product plus the largest carry still fits in 64 bits.
      carry += static_cast<std::uint64_t>(limb) * m;
      out.limbs_.push_back(static_cast<std::uint32_t>(carry));
      carry >>= 32;
    }
    if (carry != 0) out.limbs_.push_back(static_cast<std::uint32_t>(carry));
    out.trim();
    return out;
  }
  std::vector<std::uint32_t> limbs_;
};

// A finite double as sign, 53-bit mantissa and binary exponent.
struct Binary {
  bool negative;
  std::uint64_t mantissa;
  int exponent;
};

Binary split(double d) {
  int e = 0;
  // frexp gives a fraction in [0.5, 1), so scaling it by 2^53 yields an integer with no rounding.
  // For 1.0 that is mantissa 2^52 and exponent -52.
  const double f = std::frexp(std::fabs(d), &e);
  return {d < 0, static_cast<std::uint64_t>(std::ldexp(f, 53)), e - 53};
}

// a - b exactly, for a > b, scaled by 2^-base.
Natural difference(const Binary& a, const Binary& b, int base) {
  // The base must not exceed either exponent, since shifted() takes no negative count.
  const Natural ma = Natural(a.mantissa).shifted(a.exponent - base);
  const Natural mb = Natural(b.mantissa).shifted(b.exponent - base);
  if (!a.negative && !b.negative) return ma.minus(mb);
  if (!a.negative && b.negative) return ma.plus(mb);
  return mb.minus(ma);  // both negative: |b| > |a|
}

// floor(net * p / q) for p < q.
std::int64_t floor_share(std::int64_t net, const Natural& p, const Natural& q) {
  const Natural target = p.times(static_cast<std::uint64_t>(net));
  std::int64_t lo = 0;
  std::int64_t hi = net;
  // The answer stays within lo..hi. For net 10 and p/q = 1/3 the target is 10: 5 is too much (15),
  // 2 fits (6), 3 fits (9), 4 is too much (12), so 3 is returned.
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    if (compare(q.times(static_cast<std::uint64_t>(mid)), target) <= 0) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// Null, booleans, non-numbers and zero are all treated like a missing key, so callers can test for
// zero to apply a fallback.
const core::Json* member(const core::Json& object, std::string_view key) {
  const core::Json* v = object.find(key);
  if (v == nullptr || v->is_null() || v->is_bool() || !v->is_number()) return nullptr;
  if (v->to_double() == 0.0) return nullptr;
  return v;
}

double number(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  return v == nullptr ? 0.0 : v->to_double();
}

std::int64_t count(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  return v == nullptr ? 0 : whole(*v);
}

// Stricter than count(): a value not held as a 64-bit integer counts as zero instead of being
// converted or refused.
std::int64_t positive_count(const core::Json& meter, std::string_view key) {
  const core::Json* v = meter.find(key);
  if (v == nullptr || !v->is_int64()) return 0;
  return v->as_int() > 0 ? v->as_int() : 0;
}

}  // namespace

// Booleans count as 1 or 0 and texts go through whole_text(); kinds not listed, null among them,
// are refused with InvalidValue.
std::int64_t whole(const core::Json& value) {
  switch (value.kind()) {
    case core::Json::Kind::Bool:
      return value.as_bool() ? 1 : 0;
    case core::Json::Kind::Int:
      return value.as_int();
    case core::Json::Kind::Double:
      return whole_double(value.as_double());
    case core::Json::Kind::Number:
    case core::Json::Kind::BigInt: {
      // An exact integer beyond 64 bits is refused, whatever its size as a
      // double.
      if (value.kind() == core::Json::Kind::BigInt) not_whole("beyond 64 bits");
      return whole_double(value.to_double());
    }
    case core::Json::Kind::String:
      return whole_text(value.as_string());
    default:
      not_whole("not a number");
  }
}

const Product* find_product(std::string_view key) noexcept {
  for (const Product& p : PRODUCTS) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// An empty result means the key is not in RANK, which differs from having a low rank.
std::optional<int> rank(std::string_view key) noexcept {
  for (const auto& [plan, r] : RANK) {
    if (plan == key) return r;
  }
  return std::nullopt;
}

std::int64_t price(std::string_view product, std::string_view currency) {
  const Product* p = find_product(product);
  if (p == nullptr) throw core::MissingKey(std::string(product));
  // Any currency other than "INR" gets the price in cents, with no error for an unknown code.
  return currency == "INR" ? p->paise : p->cents;
}

std::int64_t billable(const core::Json& meter) {
  if (!meter.is_object()) return 0;
  const std::int64_t input = positive_count(meter, "input_tokens");
  const std::int64_t cached = positive_count(meter, "cached_tokens");
  // 1200 input tokens with 200 cached bill 1000; 100 with 300 cached bill 0, never a negative
  // count.
  return input > cached ? input - cached : 0;
}

// Credits the smaller of two shares of the net payment: the unused part of the allowance and the
// unused part of the period. With 2000 paid, 250 of 1000 tokens used, and now = 200 in a period
// from 100 to 300, the shares are 1500 and 1000, so 1000 is returned.
std::int64_t proration(const core::Json& row, const core::Json& payment, double now) {
  if (!row.is_object() || !payment.is_object() || row.size() == 0 || payment.size() == 0) return 0;
  double ends = number(payment, "period_end");
  if (ends == 0.0) ends = number(row, "paid_until");
  double start = number(payment, "created");
  if (start == 0.0) start = now;
  // A NaN would pass the comparisons below as false, and split() needs finite values.
  if (!std::isfinite(ends) || !std::isfinite(start) || !std::isfinite(now)) return 0;
  // Besides ending an expired period at zero, this guarantees the ordering difference() requires
  // for both calls below.
  if (ends <= now || ends <= start) return 0;

  const std::int64_t allowance = count(row, "allowance");
  if (allowance <= 0) return 0;
  const std::int64_t used = count(row, "used");
  // Use beyond the allowance leaves nothing rather than a negative remainder.
  const i128 left = std::max<i128>(0, static_cast<i128>(allowance) - used);

  const std::int64_t amount = whole(payment.at("amount"));
  const std::int64_t refunded = count(payment, "refunded");
  const i128 rest = static_cast<i128>(amount) - refunded;
  if (rest <= 0) return 0;
  const std::int64_t net = static_cast<std::int64_t>(std::min<i128>(rest, INT64_MAX));

  std::int64_t result = net;
  // The product is formed before the division so that only the final result is rounded down.
  if (left < allowance) result = static_cast<std::int64_t>(static_cast<i128>(net) * left / allowance);

  // The time share (ends - now) / (ends - start), exactly.
  const Binary e = split(ends);
  const Binary n = split(now);
  const Binary s = split(start);
  // Scaling all three times by the same power of two leaves their ratio unchanged.
  const int base = std::min({e.exponent, n.exponent, s.exponent});
  const Natural remaining = difference(e, n, base);
  const Natural length = difference(e, s, base);
  // When now is at or before the start, the whole period remains and only the token share limits
  // the result.
  if (compare(remaining, length) < 0) result = std::min(result, floor_share(net, remaining, length));
  return result;
}

}  // namespace pelmora_shell::plans
