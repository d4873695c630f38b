#include "brindlecoast/service/optimizer/native/routines.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <type_traits>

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

// The base and its powers up to the fourth (all below 2^60, see
// chain_step), the products (c + 1) * base, (c + 1) * base^2 and (c + 1) *
// base^3 for the characters c below 256 (reduced), and the powers of the
// base up to the longest counted window, drawn and computed once per
// process. The base is drawn again until its square, cube and fourth power
// are below 2^60 too (about one draw in eight).
struct HashKey {
  std::uint64_t base;
  std::uint64_t square;
  std::uint64_t cube;
  std::uint64_t fourth;
  std::array<std::uint64_t, 256> low;
  std::array<std::uint64_t, 256> low2;
  std::array<std::uint64_t, 256> low3;
  std::array<std::uint64_t, kMaxPhraseChars + 1> power;
};

const HashKey& hash_key() {
  static const HashKey key = [] {
    std::random_device device;
    HashKey k{};
    constexpr std::uint64_t kBelow = std::uint64_t{1} << 60;
    do {
      const std::uint64_t r = (static_cast<std::uint64_t>(device()) << 32) ^ device();
      k.base = (r % ((std::uint64_t{1} << 60) - 1024)) + 512;
      k.square = mul_mod(k.base, k.base);
      k.cube = mul_mod(k.square, k.base);
      k.fourth = mul_mod(k.square, k.square);
    } while (k.square >= kBelow || k.cube >= kBelow || k.fourth >= kBelow);
    for (std::uint64_t c = 0; c < k.low.size(); ++c) {
      k.low[c] = mul_mod(c + 1, k.base);
      k.low2[c] = mul_mod(c + 1, k.square);
      k.low3[c] = mul_mod(c + 1, k.cube);
    }
    k.power[0] = 1;
    for (std::size_t i = 1; i < k.power.size(); ++i) k.power[i] = mul_mod(k.power[i - 1], k.base);
    return k;
  }();
  return key;
}

// One character more of a chain h -> h * base + c + 1, kept congruent but
// not reduced: the product folds once (2^61 is 1 modulo the prime), and
// with base < 2^60 the fold adds at most half of h.
std::uint64_t chain_step(std::uint64_t h, std::uint64_t base, std::uint32_t c) {
  const Wide p = static_cast<Wide>(h) * base;
  return static_cast<std::uint64_t>(p & kPrime) + static_cast<std::uint64_t>(p >> 61) + c + 1;
}

// Two characters more, the first below 256: h -> h * base^2 + (c0 + 1) *
// base + c1 + 1, with `low_term` = (c0 + 1) * base reduced (below 2^61) and
// base^2 < 2^60. With either step every value stays below 2^63 + 2^34 (a
// value h gives at most 2^61 + h / 2 + 2^61 + 2^32), so the products fit
// in 128 bits and nothing wraps.
std::uint64_t pair_step(std::uint64_t h, std::uint64_t square, std::uint64_t low_term, std::uint32_t c1) {
  const Wide p = static_cast<Wide>(h) * square;
  return static_cast<std::uint64_t>(p & kPrime) + static_cast<std::uint64_t>(p >> 61) + low_term + c1 + 1;
}

// Three or four characters more, all but the last below 256: h -> h *
// base^n + `terms`, where `terms` is the sum of the reduced (c + 1) *
// base^k of the characters before the last (at most three, below 3 * 2^61)
// folded once (below 2^61 + 3), plus the last's c + 1. With base^n < 2^60
// this keeps the bound of the steps above, and the terms are summed apart
// from the chain: one product per four characters stands in the way of the
// next.
std::uint64_t multi_step(std::uint64_t h, std::uint64_t power_n, std::uint64_t low_terms, std::uint32_t last) {
  const Wide p = static_cast<Wide>(h) * power_n;
  const std::uint64_t terms = (low_terms & kPrime) + (low_terms >> 61) + last + 1;
  return static_cast<std::uint64_t>(p & kPrime) + static_cast<std::uint64_t>(p >> 61) + terms;
}

// A chain value reduced: below 2^63 + 2^34, one fold leaves it below
// 2^61 + 5.
std::uint64_t chain_value(std::uint64_t h) { return reduce((h & kPrime) + (h >> 61)); }

// The windows counted so far, by content: open addressing over the window
// hash (uniform, the base being secret), one flat array instead of a node per
// window. A slot is free while its length is 0 (no counted phrase is empty).
// The text's characters are `Unit`s: code points, or bytes of ASCII.
template <class Unit>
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

  WindowCounts(const Unit* text, std::size_t expected) : text_(text) {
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
          std::memcmp(text_ + e.start, text_ + start, length * sizeof(Unit)) == 0) {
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

  const Unit* text_;
  std::vector<Entry> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

// Whether each set is counted (16 to 30,000 spans, each inside the text),
// and the places where their spans start or end as bits of `marks`. A set
// found to have a span outside the text leaves the marks of the spans
// before it: more places only split the hash chains elsewhere (see
// boundary_prefix), they change no hash.
std::array<bool, 2> mark_valid_sets(const std::array<std::pair<const Span*, std::size_t>, 2>& sets, std::size_t size,
                                    std::vector<std::uint64_t>& marks) {
  std::array<bool, 2> valid{};
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const auto [spans, n] = sets[s];
    if (n < kMinSpans || n > kMaxSpans || spans == nullptr) continue;
    if (marks.empty()) marks.assign(size / 64 + 1, 0);
    valid[s] = true;
    for (std::size_t i = 0; i < n; ++i) {
      const Span& span = spans[i];
      if (span.start > span.end || span.end > size) {
        valid[s] = false;
        break;
      }
      marks[span.start >> 6] |= std::uint64_t{1} << (span.start & 63);
      marks[span.end >> 6] |= std::uint64_t{1} << (span.end & 63);
    }
  }
  return valid;
}

// A set's spans as the ranking reads them: window [i, last] runs from the
// start of span i to the end of span `last`. Given as records (in any order,
// a window may then end before it starts), or, for cut sets, as the places
// where the spans start followed by the end of the last (in order).
struct SpanRecords {
  static constexpr bool kOrdered = false;
  const Span* spans;
  std::uint64_t start(std::size_t i) const noexcept { return spans[i].start; }
  std::uint64_t end(std::size_t last) const noexcept { return spans[last].end; }
};
struct SpanStarts {
  static constexpr bool kOrdered = true;
  const std::uint64_t* starts;
  std::uint64_t start(std::size_t i) const noexcept { return starts[i]; }
  std::uint64_t end(std::size_t last) const noexcept { return starts[last + 1]; }
};

// One window of a set: its hash, its length in characters and its first
// span (where it starts is that span's start).
struct Window {
  std::uint64_t hash;
  std::uint32_t length;
  std::uint32_t first;
};

// Prefix hashes at every place x marked (where a span of a valid set
// starts or ends: the only places a window hash reads; the other entries
// are left unset):
// P(x) = sum of (text[k] + 1) * base^(x - 1 - k) over o <= k < x, from an
// origin o at or before x, by one chain from the origin through the
// marked places (a product per character, or per two, three or four where
// all but the last are below 256), reduced where it is stored. A stretch
// between two marked places longer than any counted window lies inside no
// window, so its end becomes
// a new origin (P = 0) and its characters are not hashed: every window
// then has its start and end from one origin, and its hash P(end) -
// P(start) * base^(end - start) is the polynomial hash of its characters
// alone. Any places marked besides give the same hashes: a window's start
// and end are marked, and between them no stretch is longer than the
// window.
//
// Each P(x) goes to `store(x, P(x))`, in increasing x up to `size` (places
// marked past it are not read).
template <class Unit, class Store>
void boundary_prefix(const Unit* text, std::size_t size, const std::vector<std::uint64_t>& marks, const HashKey& key,
                     Store&& store) {
  const std::uint64_t base = key.base;
  std::uint64_t at = 0;  // the last place hashed
  std::uint64_t h = 0;   // the chain at `at`, P(at) unreduced
  const std::size_t words = std::min(marks.size(), size / 64 + 1);
  for (std::size_t word = 0; word < words; ++word) {
    std::uint64_t bits = marks[word];
    if (word == size / 64) bits &= ~std::uint64_t{0} >> (63 - size % 64);
    for (; bits != 0; bits &= bits - 1) {
      const std::uint64_t x = word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
      if (x - at > kMaxPhraseChars) {
        h = 0;
      } else {
        std::uint64_t k = at;
        for (; k + 4 <= x; k += 4) {
          if (sizeof(Unit) == 1 || (text[k] | text[k + 1] | text[k + 2]) < key.low.size()) {
            h = multi_step(h, key.fourth, key.low3[text[k]] + key.low2[text[k + 1]] + key.low[text[k + 2]],
                           text[k + 3]);
          } else {
            h = chain_step(chain_step(h, base, text[k]), base, text[k + 1]);
            h = chain_step(chain_step(h, base, text[k + 2]), base, text[k + 3]);
          }
        }
        if (x - k == 3 && (sizeof(Unit) == 1 || (text[k] | text[k + 1]) < key.low.size())) {
          h = multi_step(h, key.cube, key.low2[text[k]] + key.low[text[k + 1]], text[k + 2]);
          k += 3;
        }
        for (; k + 2 <= x; k += 2) {
          if (sizeof(Unit) == 1 || text[k] < key.low.size()) {
            h = pair_step(h, key.square, key.low[text[k]], text[k + 1]);
          } else {
            h = chain_step(chain_step(h, base, text[k]), base, text[k + 1]);
          }
        }
        if (k < x) h = chain_step(h, base, text[k]);
      }
      store(x, chain_value(h));
      at = x;
    }
  }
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

namespace {

// The ranking of the valid sets, with the places marked where their spans
// start and end.
template <class Unit, class Spans>
std::vector<Phrase> rank_marked(const Unit* text, const std::array<std::pair<Spans, std::size_t>, 2>& sets,
                                const std::array<bool, 2>& valid, const std::vector<std::uint64_t>& marks,
                                std::size_t size, bool halves_repeat_with_content) {
  std::size_t most = 0;  // spans of the largest set counted
  for (std::size_t s = 0; s < sets.size(); ++s) {
    if (valid[s]) most = std::max(most, sets[s].second);
  }
  WindowCounts<Unit> counts(text, 128);
  if (most > 0) {
    const HashKey& key = hash_key();
    const std::array<std::uint64_t, kMaxPhraseChars + 1>& power = key.power;
    // P at every marked place, by place; or, for spans given as their
    // starts in order, by span: at_span[s][i] is P at the start of span i
    // of set s (and i = n at its end), read in the order the windows go.
    std::unique_ptr<std::uint64_t[]> prefix;
    std::array<std::unique_ptr<std::uint64_t[]>, 2> at_span;
    if constexpr (Spans::kOrdered) {
      // Every start of a valid set, and its end, is marked, each set's
      // starts go up, and no place past the end is read: at each place, a
      // set's next span start is either the place (then P is its value) or
      // further on (then P is written there and written again later). A set
      // not counted waits at a start no place reaches, writing into `spare`.
      const std::uint64_t never[1] = {UINT64_MAX};
      std::uint64_t spare[1];
      std::array<const std::uint64_t*, 2> start{never, never};  // each set's next span start
      std::array<std::uint64_t*, 2> out{spare, spare};
      for (std::size_t s = 0; s < sets.size(); ++s) {
        if (!valid[s]) continue;
        at_span[s].reset(new std::uint64_t[sets[s].second + 1]);
        out[s] = at_span[s].get();
        start[s] = sets[s].first.starts;
      }
      const std::uint64_t* first_start = start[0];
      const std::uint64_t* second_start = start[1];
      std::uint64_t* first_out = out[0];
      std::uint64_t* second_out = out[1];
      boundary_prefix(text, size, marks, key, [&](std::uint64_t x, std::uint64_t value) {
        *first_out = value;
        *second_out = value;
        const std::size_t first_here = *first_start == x ? 1 : 0;
        const std::size_t second_here = *second_start == x ? 1 : 0;
        // Past a set's end (the last place marked) nothing is read again.
        first_out += first_here;
        first_start += first_here;
        second_out += second_here;
        second_start += second_here;
      });
    } else {
      prefix.reset(new std::uint64_t[size + 1]);
      boundary_prefix(text, size, marks, key, [&prefix](std::uint64_t x, std::uint64_t value) { prefix[x] = value; });
    }
    // Each window of a set, with its hash, taken once; the exact count then
    // visits the windows again from these records, in the same order. The
    // windows left out of it are dropped as soon as their counters are read
    // (the ones kept move down over them), so the records in use stay few,
    // and the room grows only when a width's windows would not fit.
    std::size_t room = 2 * most;
    std::unique_ptr<Window[]> windows(new Window[room]);
    // Per start, whether the window of the width before is known rare.
    std::vector<std::uint8_t> rare;
    std::vector<std::uint8_t> seen;
    for (std::size_t s = 0; s < sets.size(); ++s) {
      if (!valid[s]) continue;
      const Spans spans = sets[s].first;
      const std::size_t n = sets[s].second;
      const std::uint64_t* const span_prefix = at_span[s].get();
      // Most windows occur once or twice, and only those seen at least
      // kMinCount times in one set can rank. Each window is counted as it
      // is visited, in a table of small saturating counters indexed by its
      // hash, which stays in the core's cache; a counter can only run ahead of the
      // true count (windows sharing it), never behind, so a window whose
      // counter stays below kMinCount is left out of the exact count without
      // changing any phrase that ranks.
      std::size_t slots = 1 << 12;
      while (slots < 2 * 4 * n && slots < (std::size_t{1} << 18)) slots <<= 1;
      seen.assign(slots, 0);
      const std::uint64_t slot_mask = slots - 1;  // a window's counter: the low bits of its hash
      // Where a window's characters fix where its spans are cut (see the
      // header), every occurrence of a window's phrase has the same two
      // halves, so a window with a half seen fewer than kMinCount times
      // cannot reach kMinCount either; it is not counted at all, and it is
      // itself rare as a half of the next width. The widths go in order, so
      // a half's counter is complete when it is asked.
      rare.assign(n, 0);
      constexpr std::size_t kAhead = 16;
      // Eight rare flags at a time: where every byte of (rare[i..i+8) |
      // rare[i+half..i+half+8)) is 1, the eight windows from i are all left
      // out (most are, from the second width on).
      constexpr std::uint64_t kEight = 0x0101010101010101ull;
      const auto eight = [&rare](std::size_t at) {
        std::uint64_t flags;
        std::memcpy(&flags, rare.data() + at, sizeof flags);
        return flags;
      };
      std::size_t m = 0;
      std::size_t counted = 0;
      std::size_t k = 0;  // windows chosen for the exact count
      for (const std::size_t width : {2, 4, 8, 16}) {
        const std::size_t half = width / 2;
        const bool pruning = halves_repeat_with_content && width > 2;
        // At the first width no flag is set yet.
        const auto visit = [&](std::size_t i, auto flagged) {
          if (flagged && (rare[i] | rare[i + half]) != 0) return;
          const std::uint64_t start = spans.start(i);
          const std::uint64_t end = spans.end(i + width - 1);
          if (!Spans::kOrdered && end < start) return;
          const std::uint64_t length = end - start;
          if (length < kMinPhraseChars || length > kMaxPhraseChars) return;
          std::uint64_t p_end;
          std::uint64_t p_start;
          if constexpr (Spans::kOrdered) {
            p_end = span_prefix[i + width];
            p_start = span_prefix[i];
          } else {
            p_end = prefix[end];
            p_start = prefix[start];
          }
          const std::uint64_t h = reduce(p_end + kPrime - mul_mod(p_start, power[length]));
          const auto slot = static_cast<std::uint32_t>(h & slot_mask);
          std::uint8_t& counter = seen[slot];
          counter = static_cast<std::uint8_t>(counter + (counter < kMinCount ? 1 : 0));
          windows[m++] = Window{h, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(i)};
        };
        if (m + (n - width + 1) > room) {  // n >= kMinSpans >= width
          const std::size_t grown = std::max(m + (n - width + 1), 2 * room);
          std::unique_ptr<Window[]> larger(new Window[grown]);
          std::copy(windows.get(), windows.get() + m, larger.get());
          windows = std::move(larger);
          room = grown;
        }
        std::size_t i = 0;
        if (pruning) {
          for (; i + width + 7 <= n; i += 8) {
            // A byte 1 here for each of the eight whose halves are both
            // not known rare: only those are visited.
            std::uint64_t open = ~(eight(i) | eight(i + half)) & kEight;
            for (; open != 0; open &= open - 1) {
              visit(i + static_cast<std::size_t>(__builtin_ctzll(open) >> 3), std::false_type{});
            }
          }
          for (; i + width <= n; ++i) visit(i, std::true_type{});
        } else {
          // No flag is set where the widths are not pruned.
          for (; i + width <= n; ++i) visit(i, std::false_type{});
        }
        if (halves_repeat_with_content) {
          // The flags for the next width, in place: a window left out had a
          // half known rare (read before it is overwritten, the half at
          // i + half lying ahead), so it is rare itself; one visited and not
          // counted proves nothing (0); one counted is rare when its counter
          // stayed low. At the first width no flag is set yet.
          const std::size_t starts = n - width + 1;  // n >= kMinSpans >= width
          if (width > 2 && width < 16) {
            std::size_t j = 0;
            for (; j + 8 <= starts; j += 8) {
              const std::uint64_t left_out = eight(j) | eight(j + half);
              std::memcpy(rare.data() + j, &left_out, sizeof left_out);
            }
            for (; j < starts; ++j) rare[j] = rare[j] | rare[j + half];
          }
          // The windows counted go on to the exact count where their
          // counter reached kMinCount, in order. A phrase's windows all
          // have this width (its characters fix its spans), so a counter
          // still low now belongs to a phrase that cannot rank in this set.
          for (std::size_t j = counted; j < m; ++j) {
            const Window w = windows[j];
            const bool low = seen[w.hash & slot_mask] < kMinCount;
            rare[w.first] = low ? 1 : 0;
            windows[k] = w;
            k += low ? 0 : 1;
          }
          m = k;
        }
        counted = m;
      }
      if (!halves_repeat_with_content) {
        // Spans of any kind: one phrase may be windows of several widths,
        // so the counters are read once all are counted.
        for (std::size_t j = 0; j < m; ++j) {
          if (j + kAhead < m) __builtin_prefetch(&seen[windows[j + kAhead].hash & slot_mask]);
          const Window w = windows[j];
          windows[k] = w;
          k += seen[w.hash & slot_mask] >= kMinCount ? 1 : 0;
        }
      }
      for (std::size_t c = 0; c < k; ++c) {
        if (c + kAhead < k) counts.prefetch(windows[c + kAhead].hash);
        const Window& w = windows[c];
        typename WindowCounts<Unit>::Entry& e = counts.at(spans.start(w.first), w.length, w.hash);
        if (e.set != static_cast<int>(s)) {
          e.set = static_cast<int>(s);
          e.local = 0;
        }
        ++e.local;
        e.best = std::max(e.best, e.local);
      }
    }
  }

  struct Ranked {
    Phrase phrase;
    std::uint64_t score;
  };
  std::vector<Ranked> ranked;
  for (const typename WindowCounts<Unit>::Entry& c : counts.slots()) {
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

}  // namespace

std::vector<Phrase> rank_phrases(const std::uint32_t* text, std::size_t size, const Span* first,
                                 std::size_t first_count, const Span* second, std::size_t second_count,
                                 bool halves_repeat_with_content) {
  const std::array<std::pair<const Span*, std::size_t>, 2> sets = {{{first, first_count}, {second, second_count}}};
  std::vector<std::uint64_t> marks;
  const std::array<bool, 2> valid = mark_valid_sets(sets, size, marks);
  const std::array<std::pair<SpanRecords, std::size_t>, 2> records = {
      {{SpanRecords{first}, first_count}, {SpanRecords{second}, second_count}}};
  return rank_marked(text, records, valid, marks, size, halves_repeat_with_content);
}

namespace {

template <class Unit>
std::vector<Phrase> rank_cut(const Unit* text, std::size_t size, const std::uint64_t* first, std::size_t first_count,
                             const std::uint64_t* second, std::size_t second_count,
                             const std::vector<std::uint64_t>& marks) {
  const std::array<std::pair<SpanStarts, std::size_t>, 2> sets = {
      {{SpanStarts{first}, first_count}, {SpanStarts{second}, second_count}}};
  std::array<bool, 2> valid{};
  for (std::size_t s = 0; s < sets.size(); ++s) {
    valid[s] = sets[s].second >= kMinSpans && sets[s].second <= kMaxSpans && sets[s].first.starts != nullptr;
  }
  return rank_marked(text, sets, valid, marks, size, true);
}

}  // namespace

std::vector<Phrase> rank_cut_phrases(const std::uint32_t* text, std::size_t size, const std::uint64_t* first,
                                     std::size_t first_count, const std::uint64_t* second, std::size_t second_count,
                                     const std::vector<std::uint64_t>& marks) {
  return rank_cut(text, size, first, first_count, second, second_count, marks);
}

std::vector<Phrase> rank_cut_phrases(const unsigned char* ascii, std::size_t size, const std::uint64_t* first,
                                     std::size_t first_count, const std::uint64_t* second, std::size_t second_count,
                                     const std::vector<std::uint64_t>& marks) {
  return rank_cut(ascii, size, first, first_count, second, second_count, marks);
}

}  // namespace brindlecoast::service::optimizer::native::routines
