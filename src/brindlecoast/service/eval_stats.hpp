#pragma once
// The statistics every evaluation decision stands on: the evidence digest,
// the admission of plain numbers, nearest-rank percentiles, the exact
// binomial upper bound, and the seeded Mersenne Twister of the cluster
// bootstrap. Pure functions; the generator is a value owned by its caller.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::eval_stats {

// Lowercase hex SHA-256 of the canonical text of `value`: members sorted by
// key at every depth, no white space, ASCII only (lowercase \u escapes,
// surrogate pairs above U+FFFF), doubles in shortest round-trip form, NaN and
// ±Infinity as bare tokens. Not the control plane's canonical form.
std::string fingerprint(const core::Json& value);
// The canonical text itself.
std::string canonical_text(const core::Json& value);

// `value` when it is an integer or a double, finite and not below zero
// (-0.0 passes); else InvalidValue "Invalid or unknown " + name. A boolean
// is never a number. An integer too large for a double is refused alike.
const core::Json& number(const core::Json& value, std::string_view name);

// Equality of evidence values: texts exactly, integers and doubles by
// numeric value (2 equals 2.0), a boolean only a boolean, arrays element by
// element, objects by member names and values in any order. NaN equals
// nothing.
bool json_equal(const core::Json& a, const core::Json& b);

// A text that two values share exactly when json_equal() holds between them,
// for sets and maps of identifiers (a NaN's key is its own address, since it
// equals nothing). WrongType for a list or an object, which have no key.
std::string equality_key(const core::Json& value);

// Numeric order of two numbers (integers and doubles compared exactly):
// -1, 0 or 1. NaN compares as unordered (0) with everything.
int compare_numbers(const core::Json& a, const core::Json& b);

// The nearest-rank element of `values` at fraction q: index ceil(q·n) − 1 of
// the ascending order (stable), clamped to the list. InvalidValue "Empty
// sample" for no values.
core::Json percentile(const std::vector<core::Json>& values, double q);
// The same over doubles, for the bootstrap distribution.
double percentile(std::vector<double> values, double q);

// One-sided exact binomial (Clopper–Pearson) upper bound on the probability
// of a loss, after `losses` losses in `n` trials: 65 bisection steps in log
// space. 0 <= losses <= n.
double loss_upper(std::int64_t losses, std::int64_t n, double alpha = 0.05);

// The 32-bit Mersenne Twister (624 words), seeded as the bootstrap needs it.
class Twister {
 public:
  // init_by_array over `key` (the reference procedure).
  explicit Twister(const std::vector<std::uint32_t>& key);
  // Seeded from the operating system's entropy source.
  static Twister from_entropy();
  // The bootstrap seed of a protocol: an integer by the 32-bit words of its
  // absolute value, least significant first (0 gives the word 0); a boolean
  // as 1 or 0; a text by its UTF-8 bytes followed by their SHA-512, read as
  // one big-endian integer; a double by its shortest text, as a text; null
  // from entropy. WrongType for a list or an object.
  static Twister from_seed(const core::Json& seed);

  std::uint32_t next() noexcept {
    if (index_ >= kN) twist();
    std::uint32_t y = state_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
  }
  // An index below m (m >= 1): the top bit_length(m) bits of one output,
  // drawn again while they reach m.
  std::uint32_t below(std::uint32_t m) noexcept {
    const int k = 32 - __builtin_clz(m);
    for (;;) {
      const std::uint32_t r = next() >> (32 - k);
      if (r < m) return r;
    }
  }
  // `count` indices below m (m >= 1) in draw order, as below() draws them one
  // after another: rejected outputs are overwritten rather than branched on.
  void below(std::uint32_t m, std::uint32_t* out, std::size_t count) noexcept {
    const int shift = __builtin_clz(m);  // 32 - bit_length(m)
    std::size_t n = 0;
    while (n < count) {
      const std::uint32_t r = next() >> shift;
      out[n] = r;
      n += r < m ? 1 : 0;
    }
  }

 private:
  static constexpr std::size_t kN = 624;
  Twister() = default;
  void init_genrand(std::uint32_t s) noexcept;
  void twist() noexcept;
  std::array<std::uint32_t, kN> state_{};
  std::size_t index_ = kN;
};

// The 32-bit words of an integer's absolute value, least significant first.
std::vector<std::uint32_t> seed_words(const core::Json& integer);

}  // namespace brindlecoast::service::eval_stats
