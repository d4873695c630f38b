#include "brindlecoast/service/optimizer/native_routines.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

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

// x mod the prime, for x below twice the prime.
std::uint64_t reduce(std::uint64_t x) { return x >= kPrime ? x - kPrime : x; }

std::uint64_t hash_base() {
  static const std::uint64_t base = [] {
    std::random_device device;
    const std::uint64_t r = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return (r % (kPrime - 1024)) + 512;
  }();
  return base;
}

// The windows counted so far, by content: open addressing over the window
// hash (uniform, the base being secret), one flat array instead of a node per
// window. A slot is free while its length is 0 (no counted phrase is empty).
class WindowCounts {
 public:
  struct Entry {
    std::uint64_t hash;
    std::uint64_t start;   // the first occurrence counted
    std::uint32_t length;  // in characters
    std::uint32_t best;    // the larger count of the sets seen so far
    std::uint32_t local;   // the count within the current set
    std::int32_t set;
  };

  WindowCounts(const std::uint32_t* text, std::size_t expected) : text_(text) {
    std::size_t capacity = 64;
    while (capacity < 2 * expected) capacity <<= 1;
    slots_.assign(capacity, Entry{0, 0, 0, 0, 0, -1});
    mask_ = capacity - 1;
  }

  Entry& at(std::uint64_t start, std::uint64_t length, std::uint64_t hash) {
    for (std::size_t i = static_cast<std::size_t>(hash) & mask_;; i = (i + 1) & mask_) {
      Entry& e = slots_[i];
      if (e.length == 0) {
        if (2 * (used_ + 1) > slots_.size()) {
          grow();
          return at(start, length, hash);
        }
        ++used_;
        e.hash = hash;
        e.start = start;
        e.length = static_cast<std::uint32_t>(length);
        return e;
      }
      if (e.hash == hash && e.length == length &&
          std::memcmp(text_ + e.start, text_ + start, length * sizeof(std::uint32_t)) == 0) {
        return e;
      }
    }
  }

  void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & mask_]); }

  const std::vector<Entry>& slots() const noexcept { return slots_; }

 private:
  void grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.size() * 2, Entry{0, 0, 0, 0, 0, -1});
    mask_ = slots_.size() - 1;
    for (const Entry& e : old) {
      if (e.length == 0) continue;
      std::size_t i = static_cast<std::size_t>(e.hash) & mask_;
      while (slots_[i].length != 0) i = (i + 1) & mask_;
      slots_[i] = e;
    }
  }

  const std::uint32_t* text_;
  std::vector<Entry> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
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
  WindowCounts counts(text, 1024);
  std::vector<std::uint8_t> seen;
  std::vector<std::uint64_t> hashes;    // of the windows of one set, in visiting order
  std::vector<std::uint32_t> slot_ids;  // their counters

  for (std::size_t s = 0; s < sets.size(); ++s) {
    const Span* const spans = sets[s].first;
    const std::size_t n = sets[s].second;
    if (!valid_set(spans, n, size)) continue;
    if (prefix.empty()) {
      prefix.resize(size + 1);
      prefix[0] = 0;
      // Each sum is below twice the prime (a code point is far below it),
      // so one subtraction reduces it.
      power[0] = 1;
      for (std::size_t i = 1; i < power.size(); ++i) power[i] = mul_mod(power[i - 1], base);
      // prefix[i + 1] = prefix[i] * base + text[i] + 1, taken eight
      // characters at a time so that the products do not wait on each
      // other: within a group, h is the hash of the group's first k + 1
      // characters (a chain of its own), and prefix[i + k + 1] =
      // prefix[i] * base^(k + 1) + h. Every value is reduced, so each equals
      // the one-character-at-a-time result exactly.
      for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t at_group = prefix[i];
        std::uint64_t h = 0;
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
          h = reduce(mul_mod(h, base) + text[i + k] + 1);
          prefix[i + k + 1] = reduce(mul_mod(at_group, power[k + 1]) + h);
        }
      }
    }
    // Most windows occur once or twice, and only those seen at least
    // kMinCount times in one set can rank. A first pass counts every window
    // in a table of small saturating counters indexed by its hash, which
    // stays in the core's cache; a counter can only run ahead of the true
    // count (windows sharing it), never behind, so a window whose counter
    // stays below kMinCount is left out of the exact count without changing
    // any phrase that ranks.
    std::size_t slots = 1 << 12;
    while (slots < 2 * 4 * n && slots < (std::size_t{1} << 18)) slots <<= 1;
    seen.assign(slots, 0);
    const unsigned shift = 64 - static_cast<unsigned>(__builtin_ctzll(slots));
    const auto slot_of = [shift](std::uint64_t h, std::uint64_t length) {
      return static_cast<std::size_t>(((h ^ (length << 52)) * 0x9E3779B97F4A7C15ull) >> shift);
    };
    // The hash and counter of every window are taken once and kept for the
    // second pass, which visits the windows in the same order.
    const auto each_window = [&](auto&& visit) {
      for (const std::size_t width : {2, 4, 8, 16}) {
        for (std::size_t i = 0; i + width <= n; ++i) {
          const std::uint64_t start = spans[i].start;
          const std::uint64_t end = spans[i + width - 1].end;
          if (end < start) continue;
          const std::uint64_t length = end - start;
          if (length < kMinPhraseChars || length > kMaxPhraseChars) continue;
          visit(start, end, length);
        }
      }
    };
    hashes.clear();
    slot_ids.clear();
    each_window([&](std::uint64_t start, std::uint64_t end, std::uint64_t length) {
      const std::uint64_t h = reduce(prefix[end] + kPrime - mul_mod(prefix[start], power[length]));
      hashes.push_back(h);
      slot_ids.push_back(static_cast<std::uint32_t>(slot_of(h, length)));
    });
    // The counters are met in no order; asking for the ones a few windows
    // ahead keeps the core from waiting on each in turn.
    constexpr std::size_t kAhead = 16;
    const std::size_t windows = slot_ids.size();
    for (std::size_t j = 0; j < windows; ++j) {
      if (j + kAhead < windows) __builtin_prefetch(&seen[slot_ids[j + kAhead]], 1);
      std::uint8_t& counter = seen[slot_ids[j]];
      if (counter < kMinCount) ++counter;
    }
    std::size_t next = 0;
    each_window([&](std::uint64_t start, std::uint64_t, std::uint64_t length) {
      const std::size_t j = next++;
      if (j + 2 * kAhead < windows) __builtin_prefetch(&seen[slot_ids[j + 2 * kAhead]]);
      if (j + kAhead < windows && seen[slot_ids[j + kAhead]] >= kMinCount) counts.prefetch(hashes[j + kAhead]);
      if (seen[slot_ids[j]] < kMinCount) return;
      WindowCounts::Entry& c = counts.at(start, length, hashes[j]);
      if (c.set != static_cast<int>(s)) {
        c.set = static_cast<int>(s);
        c.local = 0;
      }
      ++c.local;
      c.best = std::max(c.best, c.local);
    });
  }

  struct Ranked {
    Phrase phrase;
    std::uint64_t score;
  };
  std::vector<Ranked> ranked;
  for (const WindowCounts::Entry& c : counts.slots()) {
    if (c.length != 0 && c.best >= kMinCount) {
      ranked.push_back({Phrase{c.start, c.length, c.best}, std::uint64_t{c.length} * (c.best - 1)});
    }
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
