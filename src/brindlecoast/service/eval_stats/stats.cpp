/*
 * Turns JSON evidence values into digests, exact comparisons, ranks, a binomial bound and
 * reproducible random streams. compare_numbers() is the base of the ordering: json_equal() and the
 * JSON percentile() rest on it, and equality_key() must agree with json_equal() or lookups by key
 * would part from direct comparison. A Twister is built by reducing a seed to 32-bit words and
 * spreading them over its state. Each way of seeding leaves index_ at kN, so that the first draw
 * renews the state before reading it.
 */
#include "brindlecoast/service/eval_stats.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <gmpxx.h>
#include <openssl/sha.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::eval_stats {

using core::Json;

// These options are part of the digest's definition: changing one alters the text, and digests
// recorded earlier may no longer match.
std::string canonical_text(const Json& value) {
  core::DumpOptions options;
  options.sort_keys = true;
  options.ensure_ascii = true;
  options.allow_nan = true;
  return core::dumps(value, options);
}

std::string fingerprint(const Json& value) { return core::sha256_hex(canonical_text(value)); }

namespace {

bool numeric(const Json& v) noexcept {
  return v.kind() == Json::Kind::Int || v.kind() == Json::Kind::BigInt || v.kind() == Json::Kind::Double;
}

// A finite double is a binary fraction, so a rational holds it without rounding. NaN and the
// infinities have no rational form and must be kept out by the caller.
mpq_class exact(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Int:
      return mpq_class(mpz_class(std::to_string(v.as_int())));
    case Json::Kind::BigInt:
      return mpq_class(mpz_class(v.as_bigint().decimal()));
    default: {
      mpq_class q;
      mpq_set_d(q.get_mpq_t(), v.as_double());
      return q;
    }
  }
}

}  // namespace

const Json& number(const Json& value, std::string_view name) {
  bool ok = false;
  switch (value.kind()) {
    case Json::Kind::Int:
      ok = value.as_int() >= 0;
      break;
    case Json::Kind::BigInt:
      // Later arithmetic converts such integers with to_double(), so one that would become
      // infinite, such as 10^400, is stopped here.
      ok = !value.as_bigint().negative() && std::isfinite(value.as_bigint().to_double());
      break;
    case Json::Kind::Double:
      ok = std::isfinite(value.as_double()) && value.as_double() >= 0.0;
      break;
    default:
      break;
  }
  if (!ok) throw core::InvalidValue("Invalid or unknown " + std::string(name));
  return value;
}

int compare_numbers(const Json& a, const Json& b) {
  if (a.is_int64() && b.is_int64()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  if (a.is_double() && b.is_double()) {
    const double x = a.as_double(), y = b.as_double();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // With an infinity or NaN on one side the exact route is closed, so both are compared as
  // doubles; NaN is neither less nor greater and yields 0.
  for (const Json* v : {&a, &b}) {
    if (v->is_double() && !std::isfinite(v->as_double())) {
      const double x = a.to_double(), y = b.to_double();
      return x < y ? -1 : x > y ? 1 : 0;
    }
  }
  // Converting to double would merge neighbours: 9007199254740993 rounds to 9007199254740992.0,
  // yet the exact comparison reports 1.
  return cmp(exact(a), exact(b)) < 0 ? -1 : cmp(exact(a), exact(b)) > 0 ? 1 : 0;
}

bool json_equal(const Json& a, const Json& b) {
  if (numeric(a) && numeric(b)) {
    // Needed because compare_numbers() answers 0 for NaN, which would read as equal.
    if ((a.is_double() && std::isnan(a.as_double())) || (b.is_double() && std::isnan(b.as_double()))) return false;
    return compare_numbers(a, b) == 0;
  }
  // Numeric pairs have been settled above, so a difference in kind now means unequal: true is not
  // 1, and null is not "".
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Json::Kind::Null:
      return true;
    case Json::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Json::Kind::String:
      return a.as_string() == b.as_string();
    case Json::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      // With equal sizes, finding each member of x in y is enough; y has no room for an extra
      // name.
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        const Json* other = y.find(key);
        if (other == nullptr || !json_equal(value, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;  // a numeric lexeme: by its text
  }
}

// The leading letter keeps kinds apart: the text "1" becomes "s1", the integer 1 "n1" and true
// "b1".
std::string equality_key(const Json& id) {
  switch (id.kind()) {
    case Json::Kind::String:
      return "s" + id.as_string();
    case Json::Kind::Bool:
      return id.as_bool() ? "b1" : "b0";
    case Json::Kind::Null:
      return "z";
    case Json::Kind::Int:
      return "n" + std::to_string(id.as_int());
    case Json::Kind::BigInt:
      return "n" + id.as_bigint().decimal();
    case Json::Kind::Double: {
      const double d = id.as_double();
      if (std::isnan(d)) return "x" + std::to_string(reinterpret_cast<std::uintptr_t>(&id));
      // Infinities must leave before the whole-number branch, as GMP cannot convert them.
      if (std::isinf(d)) return d > 0 ? "i+" : "i-";
      // A whole double takes the integer form, so 2.0 and 2 share "n2", and -0.0 joins 0 as "n0".
      // A fraction can equal no integer and gets its own prefix.
      if (d == std::trunc(d)) {
        mpz_class z;
        mpz_set_d(z.get_mpz_t(), d);
        return "n" + z.get_str();
      }
      return "d" + core::format_double(d);
    }
    default:
      throw core::WrongType("unhashable identifier: " + std::string(Json::kind_name(id.kind())));
  }
}

namespace {

// For q = 0.95 and n = 20 the position is 19 - 1 = 18, the 19th smallest; for n = 10, ceil(9.5) -
// 1 = 9 picks the largest. n must be at least 1, which both callers ensure by refusing an empty
// sample.
std::size_t rank_index(double q, std::size_t n) {
  const double position = std::ceil(q * static_cast<double>(n)) - 1.0;
  // Written as a negation so that a NaN position also ends at index 0 and never reaches the cast.
  if (!(position > 0.0)) return 0;
  if (position >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(position);
}

}  // namespace

Json percentile(const std::vector<Json>& values, double q) {
  if (values.empty()) throw core::InvalidValue("Empty sample");
  std::vector<const Json*> sorted;
  sorted.reserve(values.size());
  for (const Json& v : values) sorted.push_back(&v);
  // Sorting pointers avoids moving the values. Stability decides which of two equal values, such
  // as 2 and 2.0, is returned: ranks follow input order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Json* a, const Json* b) { return compare_numbers(*a, *b) < 0; });
  return *sorted[rank_index(q, sorted.size())];
}

// Takes its own copy because nth_element() reorders the list. Afterwards only position i is sure
// to hold its sorted value, and that is all that is read.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) throw core::InvalidValue("Empty sample");
  const std::size_t i = rank_index(q, values.size());
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
  return values[i];
}

double loss_upper(std::int64_t losses, std::int64_t n, double alpha) {
  if (losses == n) return 1.0;
  // With no losses the bound solves (1 - p)^n = alpha directly: n = 100 and alpha = 0.05 give
  // about 0.0295.
  if (losses == 0) return 1.0 - std::pow(alpha, 1.0 / static_cast<double>(n));
  const auto lg = [](double x) {
    int sign = 0;
    // lgamma_r() returns the sign through its argument, whereas plain lgamma() may write a global
    // that threads share.
    return ::lgamma_r(x, &sign);
  };
  const double nd = static_cast<double>(n);
  std::vector<double> log_binomial;
  log_binomial.reserve(static_cast<std::size_t>(losses) + 1);
  for (std::int64_t k = 0; k <= losses; ++k) {
    const double kd = static_cast<double>(k);
    // The logarithm of n choose k. Factorials themselves overflow a double from 171! on, while
    // their logarithms stay small.
    log_binomial.push_back(lg(nd + 1.0) - lg(kd + 1.0) - lg(nd - kd + 1.0));
  }
  // The bound lies between the observed share of losses and 1, which brackets the search.
  double low = static_cast<double>(losses) / nd;
  double high = 1.0;
  std::vector<double> terms(log_binomial.size());
  for (int step = 0; step < 65; ++step) {
    const double p = (low + high) / 2.0;
    const double log_p = std::log(p);
    const double log_q = std::log1p(-p);
    // The largest term is factored out before exponentiating. Logs of -800 and -801 would both
    // underflow to zero, but scaled they become 1 and about 0.368.
    double largest = -INFINITY;
    for (std::size_t k = 0; k < terms.size(); ++k) {
      const double kd = static_cast<double>(k);
      terms[k] = log_binomial[k] + kd * log_p + (nd - kd) * log_q;
      largest = std::max(largest, terms[k]);
    }
    // Neumaier's compensated sum, the compensation added once at the end.
    double sum = 0.0;
    double compensation = 0.0;
    for (double t : terms) {
      const double x = std::exp(t - largest);
      const double s = sum + x;
      compensation += std::fabs(sum) >= std::fabs(x) ? (sum - s) + x : (x - s) + sum;
      sum = s;
    }
    if (compensation != 0.0 && std::isfinite(compensation)) sum += compensation;
    const double cdf = std::exp(largest) * sum;
    // The chance of seeing at most `losses` losses falls as p grows, so a value above alpha means
    // that the bound lies higher.
    if (cdf > alpha) {
      low = p;
    } else {
      high = p;
    }
  }
  // The upper end of the bracket, so the remaining search width does not make the bound smaller
  // than the root.
  return high;
}

void Twister::init_genrand(std::uint32_t s) noexcept {
  state_[0] = s;
  for (std::size_t i = 1; i < kN; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which the recurrence depends on.
    state_[i] = 1812433253U * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  index_ = kN;
}

Twister::Twister(const std::vector<std::uint32_t>& key) {
  init_genrand(19650218U);
  std::size_t i = 1, j = 0;
  const std::size_t length = key.empty() ? 1 : key.size();
  // Runs at least 624 steps to reach the whole state, and longer for a longer key so that no key
  // word is left out. An empty key acts as the single word 0.
  for (std::size_t k = std::max(kN, length); k > 0; --k) {
    const std::uint32_t word = key.empty() ? 0U : key[j];
    state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1664525U)) + word + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= kN) {
      // Word 0 takes over the last word before i returns to 1, because the next step reads
      // state_[i - 1].
      state_[0] = state_[kN - 1];
      i = 1;
    }
    if (j >= length) j = 0;
  }
  for (std::size_t k = kN - 1; k > 0; --k) {
    // A second pass over the state, mixing once more without the key; it continues from where i
    // stopped.
    state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= kN) {
      state_[0] = state_[kN - 1];
      i = 1;
    }
  }
  state_[0] = 0x80000000U;  // a non-zero initial state whatever the key
  index_ = kN;
}

void Twister::twist() noexcept {
  constexpr std::uint32_t upper = 0x80000000U, lower = 0x7fffffffU, matrix = 0x9908b0dfU;
  constexpr std::size_t shift = 397;
  // Joins the top bit of one word to the low 31 bits of the next, then folds in a word further
  // along.
  const auto mix = [](std::uint32_t a, std::uint32_t b, std::uint32_t far) {
    const std::uint32_t y = (a & upper) | (b & lower);
    return far ^ (y >> 1) ^ ((y & 1U) != 0 ? matrix : 0U);
  };
  std::size_t k = 0;
  // The renewal works in place and its order matters. Up to k = 226 the far word, 397 ahead, is
  // still old; from k = 227 the index wraps to 0 and reads words already renewed in this pass.
  for (; k < kN - shift; ++k) state_[k] = mix(state_[k], state_[k + 1], state_[k + shift]);
  for (; k < kN - 1; ++k) state_[k] = mix(state_[k], state_[k + 1], state_[k + shift - kN]);
  state_[kN - 1] = mix(state_[kN - 1], state_[0], state_[shift - 1]);
  index_ = 0;
}

Twister Twister::from_entropy() {
  std::random_device device;
  std::array<std::uint32_t, 16> entropy{};
  for (auto& word : entropy) word = device();
  std::seed_seq sequence(entropy.begin(), entropy.end());
  Twister twister;
  // The seed sequence stretches 16 entropy words over all 624 state words.
  sequence.generate(twister.state_.begin(), twister.state_.end());
  // An all-zero state would yield zeros forever; this fixed word rules it out.
  twister.state_[0] = 0x80000000U;
  twister.index_ = kN;
  return twister;
}

std::vector<std::uint32_t> seed_words(const Json& integer) {
  mpz_class value(integer.is_int64() ? std::to_string(integer.as_int()) : integer.as_bigint().decimal());
  // The sign is dropped, so the seeds 7 and -7 give the same stream.
  value = abs(value);
  std::vector<std::uint32_t> words;
  while (value != 0) {
    // Takes off 32 bits at a time from the low end: 4294967301, which is 2^32 + 5, gives the words
    // 5 and 1.
    const mpz_class low = value & mpz_class(0xffffffffUL);
    words.push_back(static_cast<std::uint32_t>(low.get_ui()));
    value >>= 32;
  }
  // Zero passes the loop without a word, but the key needs one.
  if (words.empty()) words.push_back(0);
  return words;
}

namespace {

std::vector<std::uint32_t> text_words(const std::string& text) {
  std::string bytes = text;
  unsigned char digest[SHA512_DIGEST_LENGTH];
  // The digest covers the text alone, and is appended after it.
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  bytes.append(reinterpret_cast<const char*>(digest), sizeof digest);
  // Big-endian bytes to little-endian 32-bit words, leading zero words dropped.
  std::vector<std::uint32_t> words;
  std::size_t end = bytes.size();
  while (end > 0) {
    // Groups of four are cut from the end, so only the leading group can be shorter: a one-byte
    // text makes 65 bytes, giving 16 full words and a last word of one byte.
    const std::size_t begin = end >= 4 ? end - 4 : 0;
    std::uint32_t word = 0;
    for (std::size_t i = begin; i < end; ++i) word = (word << 8) | static_cast<unsigned char>(bytes[i]);
    words.push_back(word);
    end = begin;
  }
  while (words.size() > 1 && words.back() == 0) words.pop_back();
  return words;
}

}  // namespace

// The kind of seed matters: 5 and "5" give different keys, while true and 1 both give the single
// word 1.
Twister Twister::from_seed(const Json& seed) {
  switch (seed.kind()) {
    case Json::Kind::Null:
      return from_entropy();
    case Json::Kind::Bool:
      return Twister({seed.as_bool() ? 1U : 0U});
    case Json::Kind::Int:
    case Json::Kind::BigInt:
      return Twister(seed_words(seed));
    case Json::Kind::String:
      return Twister(text_words(seed.as_string()));
    case Json::Kind::Double: {
      const double d = seed.as_double();
      // Non-finite values get fixed spellings, so a NaN seed is reproducible too.
      return Twister(text_words(std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity")
                                                                        : core::format_double(d)));
    }
    default:
      throw core::WrongType("unusable bootstrap seed: " + std::string(Json::kind_name(seed.kind())));
  }
}

}  // namespace brindlecoast::service::eval_stats
