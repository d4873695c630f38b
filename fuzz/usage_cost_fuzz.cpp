// fuzz-deps: pelmora_usage
// Properties of normalized() and cost() on any JSON input
// {"usage": <provider report>, "prices": <price vector>}:
// - neither throws;
// - every normalized usage keeps the shape's invariants and member order;
// - the cost equals the ceiling of the exact rational sum of count × rate,
//   computed here independently on decimal digit strings, whenever every
//   rate is a decimal this oracle reads (absent when it does not fit 64 bits).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/service/usage.hpp"
#include "fuzz_support.hpp"

namespace core = brindlecoast::core;
namespace usage = brindlecoast::service::usage;
namespace dialect = brindlecoast::service::dialect;

namespace {

using fuzz::expect;

// The value is digits × 10^exponent. Leading zeros are allowed, so "0.50" is held as digits "050"
// with exponent -2.
struct Exact {
  std::string digits;  // most significant first, no sign
  int exponent = 0;
};

// Splits the decimal text into digits and a power of ten without going through a double, so
// nothing is rounded: "1.25e-3" gives digits "125" and exponent -2 - 3 = -5. An empty result means
// only that the oracle cannot judge this rate, and check_cost then skips the comparison.
std::optional<Exact> oracle_rate(const core::Json& v) {
  std::string text;
  if (v.is_int64()) {
    text = std::to_string(v.as_int());
  } else if (v.is_json_number()) {
    text = v.as_json_number().text;
  } else if (v.is_string()) {
    text = v.as_string();
  } else {
    return std::nullopt;
  }
  Exact e;
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Set by a digit on either side of the point, so ".5" and "5." are read while "." and an empty
  // text are not.
  bool any = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, any = true) e.digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, any = true) {
      e.digits += text[i];
      --e.exponent;
    }
  }
  if (!any) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    int sign = 1;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) sign = text[i++] == '-' ? -1 : 1;
    // At most three exponent digits keep x within 999, which bounds the zeros oracle_sum has to
    // append.
    if (i == text.size() || text.size() - i > 3) return std::nullopt;
    int x = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) x = x * 10 + (text[i] - '0');
    e.exponent += sign * x;
  }
  if (i != text.size() || e.digits.size() > 80) return std::nullopt;
  // A negative zero such as "-0.0" passes as zero; other negative rates are left unjudged.
  if (negative && e.digits.find_first_not_of('0') != std::string::npos) return std::nullopt;
  return e;
}

// Long multiplication from the last digit, built in reverse: "25" × 12 writes 0 carry 6, then 0
// carry 3, then 3, giving "300". The 128-bit type is needed because a digit times a 64-bit count
// plus the carry can exceed 64 bits.
std::string times(const std::string& a, std::uint64_t n) {
  std::string out;
  unsigned __int128 carry = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    const unsigned __int128 v = static_cast<unsigned __int128>(a[i] - '0') * n + carry;
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    carry = v / 10;
  }
  while (carry) {
    out.push_back(static_cast<char>('0' + static_cast<int>(carry % 10)));
    carry /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string plus(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // The carry keeps the loop going past the longer operand, so "99" plus "1" becomes "100".
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    const int x = (i < a.size() ? a[a.size() - 1 - i] - '0' : 0) + (i < b.size() ? b[b.size() - 1 - i] - '0' : 0) + carry;
    out.push_back(static_cast<char>('0' + x % 10));
    carry = x / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ceil(Σ count × rate), or nothing beyond INT64_MAX.
std::optional<std::int64_t> oracle_sum(const std::vector<std::pair<std::int64_t, Exact>>& terms) {
  // Starting at 0 keeps low from being positive, so cut below is never negative.
  int low = 0;
  for (const auto& [n, rate] : terms) low = std::min(low, rate.exponent);
  std::string total = "0";
  for (const auto& [n, rate] : terms) {
    std::string t = times(rate.digits.empty() ? "0" : rate.digits, static_cast<std::uint64_t>(n));
    // Brings each product to the common scale 10^low before adding. For 3 × 2.5 + 1 × 0.125, low
    // is -3, "75" becomes "7500", and the total "7625" splits into whole "7" and fraction "625",
    // which rounds up to 8.
    t.append(static_cast<std::size_t>(rate.exponent - low), '0');
    total = plus(total, t);
  }
  const std::size_t cut = static_cast<std::size_t>(-low);
  // A total with no more digits than cut is below one, so all of it counts as fraction.
  std::string whole = total.size() > cut ? total.substr(0, total.size() - cut) : "0";
  const std::string fraction = total.size() > cut ? total.substr(total.size() - cut) : total;
  if (fraction.find_first_not_of('0') != std::string::npos) whole = plus(whole, "1");
  // Strips leading zeros but keeps the last digit, so zero stays "0". The length test below relies
  // on this.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
  // Strings of equal length compare in numeric order, so stoll only sees values that fit.
  if (whole.size() > 19 || (whole.size() == 19 && whole > "9223372036854775807")) return std::nullopt;
  return std::stoll(whole);
}

void check_invariants(const usage::Usage& u) {
  const std::int64_t counts[] = {u.input, u.cached_input, u.cache_write, u.output, u.cache_write_5m.value_or(0),
                                 u.cache_write_1h.value_or(0), u.reasoning_output.value_or(0)};
  for (const std::int64_t n : counts) expect(n >= 0);
  expect(u.cached_input <= u.input);
  // Only this shape promises that cached and written tokens together fit within input; check_cost
  // therefore clamps the remainder for the others.
  if (u.shape == usage::Shape::Anthropic) expect(u.cached_input + u.cache_write <= u.input);
  expect(u.cache_write_5m.has_value() == u.cache_write_1h.has_value());
  if (u.cache_write_5m) expect(*u.cache_write_5m + *u.cache_write_1h == u.cache_write);
  if (u.reasoning_output) expect(*u.reasoning_output <= u.output && u.shape != usage::Shape::Anthropic);
  const core::Json j = u.json();
  const char* first = j.as_object().item(1).first == "output" ? "openai" : "other";
  // Tested in both directions: item(1) is named "output" for the OpenAI shape and for no other.
  expect((u.shape == usage::Shape::OpenAI) == (std::string(first) == "openai"));
}

// Rebuilds the expected cost from the price object and compares it with cost(). Missing,
// non-object or empty prices must give no cost.
void check_cost(const usage::Usage& u, const core::Json* prices) {
  const std::optional<std::int64_t> got = usage::cost(u, prices);
  if (!prices || !prices->is_object() || prices->size() == 0) {
    expect(!got);
    return;
  }
  std::vector<std::pair<std::string, Exact>> rates;
  for (const auto& [name, value] : prices->as_object()) {
    std::optional<Exact> r = oracle_rate(value);
    // One unreadable rate ends the check, even if this usage would not need that rate.
    if (!r) return;  // outside what the oracle reads
    rates.emplace_back(name, *r);
  }
  const auto find = [&](const char* name) -> const Exact* {
    for (const auto& [key, r] : rates) {
      if (key == name) return &r;
    }
    return nullptr;
  };
  std::vector<std::pair<std::int64_t, Exact>> terms;
  bool known = true;
  // A missing rate makes the whole cost unknown rather than counting as zero.
  const auto use = [&](const char* name, std::int64_t n) {
    const Exact* r = find(name);
    if (!r) known = false;
    if (r) terms.emplace_back(n, *r);
  };
  // Input includes the cached and written tokens, which are priced separately: input 100 with 30
  // cached and 10 written leaves 60 here. Input and output rates are required even for a count of
  // zero, the others only for a non-zero count.
  use("input", std::max<std::int64_t>(0, u.input - u.cached_input - u.cache_write));
  use("output", u.output);
  if (u.cached_input) use("cached_input", u.cached_input);
  if (u.cache_write) {
    // With the split present, its two parts add up to cache_write, so the plain cache_write rate
    // is not consulted.
    if (u.cache_write_5m) {
      if (*u.cache_write_5m) use("cache_write_5m", *u.cache_write_5m);
      if (*u.cache_write_1h) use("cache_write_1h", *u.cache_write_1h);
    } else {
      use("cache_write", u.cache_write);
    }
  }
  // No cost is expected both when a needed rate is missing and when the rounded sum exceeds 64
  // bits.
  expect(got == (known ? oracle_sum(terms) : std::nullopt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<core::Json> input = fuzz::json_of_bytes(fuzz::bytes_of(data, size));
  if (!input) return 0;
  const core::Json* raw = input->is_object() ? input->find("usage") : nullptr;
  const core::Json* prices = input->is_object() ? input->find("prices") : nullptr;
  for (const char* provider : {"anthropic", "gemini", "openai", "codex", "service"}) {
    // Without a "usage" member the whole document serves as the report, so arbitrary JSON still
    // reaches normalized().
    const std::optional<usage::Usage> u = usage::normalized(raw ? *raw : *input, dialect::parse(provider).value());
    if (std::string(provider) == "service") expect(!u);
    if (!u) {
      expect(!usage::cost(u, prices));
      continue;
    }
    // Runs before check_cost, whose oracle casts counts to unsigned and so needs them
    // non-negative.
    check_invariants(*u);
    check_cost(*u, prices);
  }
  return 0;
}
