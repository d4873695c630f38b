#include "brindlecoast/service/optimizer/native_routines.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <unordered_map>

namespace brindlecoast::service::optimizer::native::routines {
namespace {

__extension__ typedef unsigned __int128 Wide;

// Polynomial hashes modulo the Mersenne prime 2^61 - 1 with a base drawn once
// per process: cheap for any window from prefix sums, and with a secret base
// no input can be built to make the windows collide. Equality is always
// checked on the characters themselves, so the hash only affects speed.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const Wide p = static_cast<Wide>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kPrime) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kPrime) r -= kPrime;
  return r;
}

std::uint64_t hash_base() {
  static const std::uint64_t base = [] {
    std::random_device device;
    const std::uint64_t r = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return (r % (kPrime - 1024)) + 512;
  }();
  return base;
}

struct Key {
  std::uint64_t start;
  std::uint64_t length;
  std::uint64_t hash;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept { return static_cast<std::size_t>(k.hash); }
};

struct KeyEqual {
  const std::uint32_t* text;
  bool operator()(const Key& a, const Key& b) const noexcept {
    return a.length == b.length && a.hash == b.hash &&
           std::memcmp(text + a.start, text + b.start, a.length * sizeof(std::uint32_t)) == 0;
  }
};

struct Count {
  std::uint64_t best = 0;   // the larger count of the sets seen so far
  std::uint64_t local = 0;  // the count within the current set
  int set = -1;
};

bool valid_set(const Span* spans, std::size_t n, std::size_t size) {
  if (n < kMinSpans || n > kMaxSpans || spans == nullptr) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (spans[i].start > spans[i].end || spans[i].end > size) return false;
  }
  return true;
}

}  // namespace

std::vector<Run> line_runs(const unsigned char* data, std::size_t size) {
  std::vector<Run> runs;
  std::size_t pos = 0;
  while (pos < size) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    const std::size_t end = nl == nullptr ? size : static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - data) + 1;
    const std::size_t length = end - pos;
    if (!runs.empty()) {
      Run& last = runs.back();
      if (last.length == length && std::memcmp(data + last.start, data + pos, length) == 0) {
        ++last.count;
        pos = end;
        continue;
      }
    }
    runs.push_back(Run{pos, length, 1});
    pos = end;
  }
  return runs;
}

std::vector<Phrase> rank_phrases(const std::uint32_t* text, std::size_t size, const Span* first,
                                 std::size_t first_count, const Span* second, std::size_t second_count) {
  const std::array<std::pair<const Span*, std::size_t>, 2> sets = {{{first, first_count}, {second, second_count}}};
  const std::uint64_t base = hash_base();
  std::vector<std::uint64_t> prefix;
  std::array<std::uint64_t, kMaxPhraseChars + 1> power{};
  std::unordered_map<Key, Count, KeyHash, KeyEqual> counts(0, KeyHash{}, KeyEqual{text});

  for (std::size_t s = 0; s < sets.size(); ++s) {
    const auto [spans, n] = sets[s];
    if (!valid_set(spans, n, size)) continue;
    if (prefix.empty()) {
      prefix.resize(size + 1);
      prefix[0] = 0;
      for (std::size_t i = 0; i < size; ++i) prefix[i + 1] = (mul_mod(prefix[i], base) + text[i] + 1) % kPrime;
      power[0] = 1;
      for (std::size_t i = 1; i < power.size(); ++i) power[i] = mul_mod(power[i - 1], base);
      counts.reserve(4 * n);
    }
    for (const std::size_t width : {2, 4, 8, 16}) {
      for (std::size_t i = 0; i + width <= n; ++i) {
        const std::uint64_t start = spans[i].start;
        const std::uint64_t end = spans[i + width - 1].end;
        if (end < start) continue;
        const std::uint64_t length = end - start;
        if (length < kMinPhraseChars || length > kMaxPhraseChars) continue;
        const std::uint64_t h = (prefix[end] + kPrime - mul_mod(prefix[start], power[length])) % kPrime;
        Count& c = counts[Key{start, length, h}];
        if (c.set != static_cast<int>(s)) {
          c.set = static_cast<int>(s);
          c.local = 0;
        }
        ++c.local;
        c.best = std::max(c.best, c.local);
      }
    }
  }

  struct Ranked {
    Phrase phrase;
    std::uint64_t score;
  };
  std::vector<Ranked> ranked;
  for (const auto& [key, c] : counts) {
    if (c.best >= kMinCount) ranked.push_back({Phrase{key.start, key.length, c.best}, key.length * (c.best - 1)});
  }
  auto before = [text](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    // Equal scores: the greater phrase first, in code point order.
    return std::lexicographical_compare(text + b.phrase.start, text + b.phrase.start + b.phrase.length,
                                        text + a.phrase.start, text + a.phrase.start + a.phrase.length);
  };
  const std::size_t keep = std::min(ranked.size(), kMaxRanked);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), before);
  std::vector<Phrase> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(ranked[i].phrase);
  return out;
}

}  // namespace brindlecoast::service::optimizer::native::routines
