#include "brindlecoast/service/optimizer/phrases.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/standalone/codec/wire_proof.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"

namespace brindlecoast::service::optimizer::phrases {
namespace {

using core::InvalidValue;
using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace codec = standalone::codec;
namespace pychars = core::pychars;

[[noreturn]] void fail(const char* message) { throw InvalidValue(message); }

constexpr bool is_ascii_space(std::uint32_t c) noexcept { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

bool is_space(std::uint32_t c) noexcept {
  if (c < 0x80) return is_ascii_space(c);
  return pychars::is_space(static_cast<char32_t>(c));
}

// One expression's tokens: a run of body characters followed by a run of
// tail characters, where every character is one or the other. A token starts
// at each body character that is the text's first or follows a tail
// character, and ends where the next one starts (the last at the end of the
// text); tail characters before the first body character belong to no token.
// A set that grows past `cap` spans is given up (and emptied): the ranking
// skips such a set whole.
//
// Two token starts have a tail character between them, so a text of b
// bytes has at most b / 2 + 1 of them (or `cap`, when fewer): the starts go
// into room for about one in eight bytes at first (and a stretch), grown
// up to that bound ahead of each stretch that might not fit, and one place
// more, for the end.
class SpanSet {
 public:
  SpanSet(std::size_t cap, std::size_t bytes, std::size_t stretch)
      : limit_(std::min(cap, bytes / 2 + 1)),
        room_(std::min(limit_, bytes / 8 + stretch)),
        starts_(new std::uint64_t[room_ + 1]) {}

  // Room for `more` starts past those so far, or for as many as the bound.
  void reserve(std::size_t more) {
    if (count_ + more > room_ && room_ < limit_) grow(std::min(limit_, std::max(2 * room_, count_ + more)));
  }

  // A token starts at character `index`.
  void start(std::uint64_t index) {
    if (count_ < room_) {
      starts_[count_++] = index;
    } else {
      given_up_ = true;  // only where room_ is the cap: one start more than it
    }
  }
  bool given_up() const noexcept { return given_up_; }
  // The number of spans (0 when given up).
  std::size_t size() const noexcept { return given_up_ ? 0 : count_; }
  // Where the spans start, followed by `length` (the last one's end): what
  // the ranking of cut sets reads.
  const std::uint64_t* starts(std::uint64_t length) {
    starts_[count_] = length;
    return starts_.get();
  }
  // The spans, the last ending at `length`.
  std::vector<native::Span> finish(std::uint64_t length) const {
    std::vector<native::Span> spans;
    if (given_up_ || count_ == 0) return spans;
    spans.resize(count_);
    for (std::size_t i = 0; i + 1 < count_; ++i) spans[i] = native::Span{starts_[i], starts_[i + 1]};
    spans[count_ - 1] = native::Span{starts_[count_ - 1], length};
    return spans;
  }

 private:
  void grow(std::size_t room) {
    std::unique_ptr<std::uint64_t[]> larger(new std::uint64_t[room + 1]);
    std::copy(starts_.get(), starts_.get() + count_, larger.get());
    starts_ = std::move(larger);
    room_ = room;
  }

  std::size_t limit_;
  std::size_t room_;
  std::unique_ptr<std::uint64_t[]> starts_;
  std::size_t count_ = 0;
  bool given_up_ = false;
};

// The token starts of the expressions in use, in characters, from one pass
// over the bytes: the word expression "\S+\s*" (tail: white space), and the
// path expression "[^\s/]+[/\s]*" (tail: white space and "/") when the text
// holds a "/" (or `path_always` asks for it). A set past `cap` spans is given
// up; once every set is, the pass stops. With `units` (room for text.size()
// values), the same pass writes the text's code points there, as far as it
// went; with `marks` (text.size() / 64 + 2 words, all 0), it sets the bits of
// the places where a token of either set starts (those of a set given up
// too), and of the number of characters (the marks the ranking of cut sets
// takes; it is then cut to that number / 64 + 1 words).
//
// Sixteen bytes at a time while they are ASCII: each byte is one character,
// its class comes from comparisons, and the tokens starting there are the
// body bytes whose previous character is a tail (or that start the text).
// Any other character goes one at a time, decoded; the same rule decides.
struct Cut {
  SpanSet word;
  SpanSet path;
  bool with_path;
  std::uint64_t length = 0;  // characters, as far as the pass went
};

Cut cut(std::string_view text, std::size_t cap, bool path_always, std::uint32_t* units,
        std::vector<std::uint64_t>* marks) {
  const bool with_path = path_always || text.find('/') != std::string_view::npos;
  // The text goes by stretches of kStretch bytes, the sets' room made
  // enough for a start at every byte of one (and of the block or the
  // character that may pass its end) before it: no stretch then outgrows
  // the room, which grows outside the pass over the bytes.
  constexpr std::size_t kStretch = 1024;
  constexpr std::size_t kPast = 16;
  Cut out{SpanSet(cap, text.size(), kStretch + kPast),
          SpanSet(with_path ? cap : 0, with_path ? text.size() : 0, kStretch + kPast), with_path};
  SpanSet& word = out.word;
  SpanSet& path = out.path;
  std::uint64_t* const bits = marks != nullptr ? marks->data() : nullptr;
  bool word_tail = true;  // the previous character is a tail (or there is none)
  bool path_tail = true;
  std::uint64_t index = 0;  // characters before pos
  const std::size_t n = text.size();
  const char* const data = text.data();
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t stop = std::min(n, pos + kStretch);
    word.reserve(stop - pos + kPast);
    if (with_path) path.reserve(stop - pos + kPast);
    while (pos < stop) {
#if defined(__SSE2__)
      if (n - pos >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
        const auto wide = static_cast<unsigned>(_mm_movemask_epi8(v));
        const unsigned ascii = wide == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(wide));
        if (ascii > 0) {
          const unsigned keep = (1u << ascii) - 1;
          // Bytes in [lo, lo + count), by a signed comparison after a shift.
          const auto range = [&v](int lo, int count) {
            const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
            return static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + count)))));
          };
          const unsigned space = (range(0x09, 5) | range(0x1C, 5)) & keep;
          unsigned starts = ~space & ((space << 1) | unsigned{word_tail}) & keep;
          unsigned marked = starts;
          word_tail = ((space >> (ascii - 1)) & 1u) != 0;
          for (; starts != 0; starts &= starts - 1) word.start(index + static_cast<unsigned>(__builtin_ctz(starts)));
          if (with_path) {
            const unsigned tail =
                (space | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('/'))))) & keep;
            starts = ~tail & ((tail << 1) | unsigned{path_tail}) & keep;
            marked |= starts;
            path_tail = ((tail >> (ascii - 1)) & 1u) != 0;
            for (; starts != 0; starts &= starts - 1) path.start(index + static_cast<unsigned>(__builtin_ctz(starts)));
          }
          if (bits != nullptr) {
            // Sixteen places from `index`: into its word, and what passes its
            // end into the next (there is one: index + 16 <= n).
            const std::uint64_t word_bits = std::uint64_t{marked} << (index & 63);
            bits[index >> 6] |= word_bits;
            if ((index & 63) > 48) bits[(index >> 6) + 1] |= std::uint64_t{marked} >> (64 - (index & 63));
          }
          if (units != nullptr) {
            // All sixteen are written; those past the ASCII ones are written
            // again as the pass goes on (index + 16 <= n: room enough).
            const __m128i zero = _mm_setzero_si128();
            const __m128i low = _mm_unpacklo_epi8(v, zero);
            const __m128i high = _mm_unpackhi_epi8(v, zero);
            auto* out_units = reinterpret_cast<__m128i*>(units + index);
            _mm_storeu_si128(out_units, _mm_unpacklo_epi16(low, zero));
            _mm_storeu_si128(out_units + 1, _mm_unpackhi_epi16(low, zero));
            _mm_storeu_si128(out_units + 2, _mm_unpacklo_epi16(high, zero));
            _mm_storeu_si128(out_units + 3, _mm_unpackhi_epi16(high, zero));
          }
          index += ascii;
          pos += ascii;
          if (word.given_up() && (!with_path || path.given_up())) break;
          continue;
        }
      }
#endif
      std::size_t next = pos + 1;
      std::uint32_t c = static_cast<unsigned char>(data[pos]);
      if (c >= 0x80) {
        next = pos;
        c = static_cast<std::uint32_t>(core::text::next(text, next));
      }
      const bool space = is_space(c);
      bool marked = !space && word_tail;
      if (marked) word.start(index);
      word_tail = space;
      if (with_path) {
        const bool tail = space || c == '/';
        if (!tail && path_tail) {
          path.start(index);
          marked = true;
        }
        path_tail = tail;
      }
      if (marked && bits != nullptr) bits[index >> 6] |= std::uint64_t{1} << (index & 63);
      if (units != nullptr) units[index] = c;
      ++index;
      pos = next;
      if (word.given_up() && (!with_path || path.given_up())) break;
    }
    if (word.given_up() && (!with_path || path.given_up())) break;
  }
  out.length = index;
  if (bits != nullptr) {
    bits[index >> 6] |= std::uint64_t{1} << (index & 63);
    marks->resize(index / 64 + 1);
  }
  return out;
}

// The span sets of the expressions in use (see cut()): the word set, and the
// path set when the text holds a "/" or `path_always` asks for it; a set past
// `cap` spans comes back empty.
std::vector<std::vector<native::Span>> span_sets(std::string_view text, std::size_t cap, bool path_always = false) {
  Cut c = cut(text, cap, path_always, nullptr, nullptr);
  std::vector<std::vector<native::Span>> sets;
  sets.push_back(c.word.finish(c.length));
  if (c.with_path) sets.push_back(c.path.finish(c.length));
  return sets;
}

// No cap: every span of the text.
constexpr std::size_t kWhole = SIZE_MAX;

// Where a phrase occurs in the text, found only as far as asked: `chain_`
// holds its first occurrence and then, each, the first at or after the end
// of the one before (what a search that resumes after each match finds);
// `complete_` once there is none after the last. The choice counts along
// the chain and the scan asks for the first occurrence from a place on, so
// the chain found for the count answers the scan too.
class Occurrences {
 public:
  static constexpr std::size_t kNone = PhraseSearch::kNone;

  Occurrences(std::string_view text, std::string phrase) : finder_(text, std::move(phrase)) {}

  const std::string& phrase() const noexcept { return finder_.phrase(); }

  // The chain's length, counted no further than `enough`.
  std::size_t count(std::size_t enough) {
    while (chain_.size() < enough && !complete_) extend();
    return std::min(chain_.size(), enough);
  }

  // The first occurrence at or after `from`, or kNone. With c the last
  // chain occurrence before `from` and e its end, none starts in [e, the
  // next chain occurrence), so the answer is that next one (the chain grows
  // until it reaches `from`), unless `from` lies inside c: then one that
  // starts in [from, e) overlaps c, which only a phrase overlapping itself
  // (a proper prefix equal to a suffix) can do, and is searched for there.
  std::size_t first_from(std::size_t from) {
    // The scan asks for places in increasing order: the occurrences before
    // `from` are counted on from those before the place asked last (from
    // the chain's start when asked for an earlier place).
    if (from < last_from_) before_ = 0;
    last_from_ = from;
    for (;;) {
      // k: the chain's occurrences before `from`.
      std::size_t k = before_;
      while (k < chain_.size() && chain_[k] < from) ++k;
      before_ = k;
      if (k > 0) {
        const std::size_t last_end = chain_[k - 1] + phrase().size();
        if (from < last_end && overlaps_itself()) {
          const std::size_t hit = finder_.find(from, last_end - 1 + phrase().size());
          if (hit != kNone) return hit;
        }
      }
      if (k < chain_.size()) return chain_[k];
      if (complete_) return kNone;
      extend();
    }
  }

 private:
  void extend() {
    const std::size_t hit = finder_.find(chain_.empty() ? 0 : chain_.back() + phrase().size(), kNone);
    if (hit == kNone) {
      complete_ = true;
    } else {
      chain_.push_back(hit);
    }
  }

  // Whether a proper prefix of the phrase is also its suffix (the prefix
  // function's last value), found once when first asked.
  bool overlaps_itself() {
    if (overlaps_ < 0) {
      const std::size_t m = phrase().size();
      std::vector<std::uint32_t> border(m, 0);
      for (std::size_t i = 1; i < m; ++i) {
        std::uint32_t b = border[i - 1];
        while (b > 0 && phrase()[i] != phrase()[b]) b = border[b - 1];
        if (phrase()[i] == phrase()[b]) ++b;
        border[i] = b;
      }
      overlaps_ = m > 0 && border[m - 1] > 0 ? 1 : 0;
    }
    return overlaps_ == 1;
  }

  std::vector<std::size_t> chain_;
  std::size_t before_ = 0;     // chain occurrences before last_from_
  std::size_t last_from_ = 0;  // the place first_from() was asked for last
  bool complete_ = false;
  int overlaps_ = -1;  // unknown until asked
  PhraseSearch finder_;
};

struct Match {
  std::size_t begin;
  std::size_t phrase;
};

// Leftmost, then longest, non-overlapping matches of the phrases. Each
// phrase remembers its next occurrence and asks again only once the scan
// has passed it, so the text is not searched once per match.
std::vector<Match> scan(std::vector<Occurrences*>& phrases) {
  constexpr std::size_t kNone = Occurrences::kNone;
  const std::size_t count = phrases.size();
  std::vector<std::size_t> next(count);  // kNone (above any place) once there is none
  std::vector<std::size_t> length(count);
  for (std::size_t i = 0; i < count; ++i) {
    next[i] = phrases[i]->first_from(0);
    length[i] = phrases[i]->phrase().size();
  }
  std::vector<Match> matches;
  std::size_t cur = 0;
  for (;;) {
    std::size_t best = 0;
    std::size_t best_at = kNone;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (next[i] < cur) next[i] = phrases[i]->first_from(cur);
      const std::size_t at = next[i];
      if (at < best_at || (at == best_at && length[i] > best_length)) {
        best = i;
        best_at = at;
        best_length = length[i];
      }
    }
    if (best_at == kNone) break;
    matches.push_back(Match{best_at, best});
    cur = best_at + best_length;
  }
  return matches;
}

// The text of a ranked row: its code points in UTF-8, written in place into
// `phrase` (room for four bytes a character, then cut to what was written).
void phrase_into(std::string& phrase, const std::uint32_t* units, const native::Phrase& row) {
  phrase.resize(static_cast<std::size_t>(row.length) * 4);
  char* out = phrase.data();
  for (std::uint64_t k = row.start; k < row.start + row.length; ++k) {
    out = core::text::put(out, units[static_cast<std::size_t>(k)]);
  }
  phrase.resize(static_cast<std::size_t>(out - phrase.data()));
}

// The portable ranking's rows, over the code points in `units`. When the
// text is ASCII (as many code points as bytes: any other character takes two
// bytes or more), code point k is byte k, so a row's text is the slice of
// the text at the same place.
struct PortableRows {
  std::unique_ptr<std::uint32_t[]> units;
  std::vector<native::Phrase> rows;
  std::string_view ascii;  // the text, when it is ASCII
};

// The text of a ranked row: a slice of an ASCII text, else written into
// `room` (and valid until it is written again).
std::string_view phrase_view(const PortableRows& portable, const native::Phrase& row, std::string& room) {
  if (!portable.ascii.empty()) {
    return portable.ascii.substr(static_cast<std::size_t>(row.start), static_cast<std::size_t>(row.length));
  }
  phrase_into(room, portable.units.get(), row);
  return room;
}

PortableRows portable_rows(std::string_view text) {
  // The ranking skips a set of more than kMaxSpans spans, so none is cut
  // past that; with no set left, there is nothing to rank.
  // The code points come from the same pass; when it stops early (every
  // set given up), they are not read. An ASCII text is ranked over its
  // bytes (the same characters), without code points.
  const bool ascii = core::text::is_ascii(text);
  PortableRows out;
  if (ascii) out.ascii = text;
  if (!ascii) out.units.reset(new std::uint32_t[text.size() + 1]);
  std::vector<std::uint64_t> marks(text.size() / 64 + 2, 0);
  Cut c = cut(text, native::routines::kMaxSpans, false, out.units.get(), &marks);
  const std::size_t first = c.word.size();
  const std::size_t second = c.with_path ? c.path.size() : 0;
  if (first < native::routines::kMinSpans && second < native::routines::kMinSpans) return out;
  const std::uint64_t length = c.length;
  const std::uint64_t* const first_starts = c.word.starts(length);
  const std::uint64_t* const second_starts = c.with_path ? c.path.starts(length) : nullptr;
  if (ascii) {
    out.rows = native::routines::rank_cut_phrases(reinterpret_cast<const unsigned char*>(text.data()), length,
                                                  first_starts, first, second_starts, second, marks);
  } else {
    out.rows = native::routines::rank_cut_phrases(out.units.get(), length, first_starts, first, second_starts,
                                                  second, marks);
  }
  return out;
}

// ---- Native index cache ---------------------------------------------------------

struct CacheEntry {
  std::string path;
  std::string digest;
  std::shared_ptr<const native::NativePhraseIndex> index;
};

struct Cache {
  std::mutex lock;
  std::list<CacheEntry> entries;  // most recently used first
};

Cache& cache() {
  static Cache instance;
  return instance;
}

struct Installed {
  std::mutex lock;
  std::shared_ptr<const native::NativePhraseIndex> index;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

}  // namespace

PhraseSearch::PhraseSearch(std::string_view text, std::string phrase) : text_(text), phrase_(std::move(phrase)) {
  // A pair ending at phrase index i (1 <= i < m) lies m - 1 - i before the
  // phrase's end; a hash that no pair has allows m - 1. After a window
  // whose last pair matched is compared in vain, the least shift is the one
  // the other pairs give for that hash.
  const std::size_t m = phrase_.size();
  if (m < 2) return;
  shift_.fill(static_cast<std::uint16_t>(std::min<std::size_t>(m - 1, UINT16_MAX)));
  const auto* ne = reinterpret_cast<const unsigned char*>(phrase_.data());
  for (std::size_t i = std::max<std::size_t>(1, m > UINT16_MAX ? m - UINT16_MAX : 1); i + 1 < m; ++i) {
    shift_[pair_hash(ne[i - 1], ne[i])] = static_cast<std::uint16_t>(m - 1 - i);
  }
  const std::size_t last = pair_hash(ne[m - 2], ne[m - 1]);
  shift_after_miss_ = shift_[last];
  shift_[last] = 0;
}

std::size_t PhraseSearch::find(std::size_t from, std::size_t end) const {
  const std::size_t m = phrase_.size();
  end = std::min(end, text_.size());
  if (from > end || end - from < m) return kNone;
  if (m < 2) return plain_find(from, end);
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* ne = reinterpret_cast<const unsigned char*>(phrase_.data());
  std::size_t budget = 2 * (end - from) + 4 * m;
  const std::size_t last = end - m;
  for (std::size_t s = from; s <= last;) {
    const unsigned char* tail = data + s + m - 1;
    const std::uint16_t d = shift_[pair_hash(tail[-1], tail[0])];
    if (d != 0) {
      s += d;
      continue;
    }
    if (data[s] == ne[0] && std::memcmp(data + s, ne, m) == 0) return s;
    if (budget < m) return plain_find(s + 1, end);
    budget -= m;
    s += shift_after_miss_;
  }
  return kNone;
}

std::size_t PhraseSearch::plain_find(std::size_t from, std::size_t end) const {
  if (from > end || end - from < phrase_.size()) return kNone;
  const void* hit = ::memmem(text_.data() + from, end - from, phrase_.data(), phrase_.size());
  return hit == nullptr ? kNone : static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
}

std::size_t needed_occurrences(std::string_view phrase) {
  // The smallest n >= 3 with (t - 5) * n > t + 10 is floor((t + 10) /
  // (t - 5)) + 1 when that is above 3, which it is only for t < 13: from 13
  // tokens on it is 3 whatever t is, so the tokens are counted no further.
  constexpr std::size_t kSameFrom = 13;
  const auto t = static_cast<std::int64_t>(codec::tokens_below(phrase, kSameFrom));
  if (t <= 5) return 0;
  return static_cast<std::size_t>(std::max<std::int64_t>(3, (t + 10) / (t - 5) + 1));
}

std::vector<native::Span> word_spans(std::string_view text) { return span_sets(text, kWhole)[0]; }

std::vector<native::Span> path_spans(std::string_view text) { return span_sets(text, kWhole, true)[1]; }

native::Ranking portable_rank(std::string_view text) {
  const PortableRows portable = portable_rows(text);
  native::Ranking ranking;
  ranking.reserve(portable.rows.size());
  std::string room;
  for (const native::Phrase& row : portable.rows) {
    ranking.push_back(native::RankedPhrase{row.length * (row.count - 1), std::string(phrase_view(portable, row, room))});
  }
  return ranking;
}

std::shared_ptr<const native::NativePhraseIndex> native_index(std::string_view path, std::string_view digest) {
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->path == path && it->digest == digest) {
        c.entries.splice(c.entries.begin(), c.entries, it);
        return c.entries.front().index;
      }
    }
  }
  // Built outside the lock: loading hashes the whole library file. Two
  // threads that miss together may both build one; either is correct.
  auto index = std::make_shared<const native::NativePhraseIndex>(path, digest);
  std::lock_guard<std::mutex> guard(c.lock);
  c.entries.push_front(CacheEntry{std::string(path), std::string(digest), index});
  while (c.entries.size() > NATIVE_CACHE_SIZE) c.entries.pop_back();
  return index;
}

void install_native_phrase_index(std::shared_ptr<const native::NativePhraseIndex> index) {
  std::lock_guard<std::mutex> guard(installed().lock);
  installed().index = std::move(index);
}

std::shared_ptr<const native::NativePhraseIndex> installed_native_phrase_index() {
  std::lock_guard<std::mutex> guard(installed().lock);
  return installed().index;
}

// The native index's ranking, or nothing where rank() falls back to the
// portable one.
std::optional<native::Ranking> native_rank(std::string_view text) {
  const std::shared_ptr<const native::NativePhraseIndex> index = installed_native_phrase_index();
  if (!index) return std::nullopt;
  try {
    return index->phrases(text, span_sets(text, kWhole));
  } catch (const core::IoFailure&) {
  } catch (const InvalidValue&) {
  } catch (const native::MissingEntryPoint&) {
  }
  return std::nullopt;
}

native::Ranking rank(std::string_view text) {
  std::optional<native::Ranking> ranking = native_rank(text);
  return ranking ? std::move(*ranking) : portable_rank(text);
}

namespace {

// The phrases of rank(text) in their order, each made into text only when
// the choice comes to it (it often stops well before the last).
class RankedPhrases {
 public:
  explicit RankedPhrases(std::string_view text) : native_(native_rank(text)) {
    if (!native_) portable_ = portable_rows(text);
  }
  std::size_t size() const noexcept { return native_ ? native_->size() : portable_.rows.size(); }
  // Whether the text is known to be ASCII (the portable ranking found as
  // many characters as bytes).
  bool ascii() const noexcept { return !native_ && !portable_.ascii.empty(); }
  // Phrase i, valid until the next call: most are only looked at (found
  // inside one already chosen, or too short), and are not copied.
  std::string_view operator[](std::size_t i) {
    return native_ ? std::string_view((*native_)[i].phrase) : phrase_view(portable_, portable_.rows[i], room_);
  }

 private:
  std::optional<native::Ranking> native_;
  PortableRows portable_;
  std::string room_;  // the last phrase of a text that is not ASCII
};

}  // namespace

Encoded candidate(std::string_view text) {
  RankedPhrases ranking(text);
  std::vector<Occurrences> chosen;
  chosen.reserve(MAX_PHRASES);
  for (std::size_t r = 0; r < ranking.size(); ++r) {
    const std::string_view phrase = ranking[r];
    if (phrase.empty()) continue;
    const bool inside = std::any_of(chosen.begin(), chosen.end(), [&](const Occurrences& c) {
      return c.phrase().find(phrase) != std::string::npos;
    });
    if (inside) continue;
    // A phrase is worth a dictionary entry when it occurs n >= 3 times and
    // (t - 5) * n > t + 10 for its t tokens, so from needed_occurrences() on;
    // the occurrences are counted only that far.
    const std::size_t enough = needed_occurrences(phrase);
    if (enough > 0) {
      Occurrences occurrences(text, std::string(phrase));
      if (occurrences.count(enough) >= enough) {
        chosen.push_back(std::move(occurrences));
      }
    }
    if (chosen.size() == MAX_PHRASES) break;
  }
  if (chosen.empty()) fail("no repeated phrases");

  std::vector<Occurrences*> scanned;
  for (Occurrences& c : chosen) scanned.push_back(&c);
  std::vector<Match> matches = scan(scanned);
  std::vector<std::size_t> hits(chosen.size(), 0);
  for (const Match& m : matches) ++hits[m.phrase];
  std::vector<Occurrences*> kept;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (hits[i] >= 3) kept.push_back(&chosen[i]);
  }
  if (kept.empty()) fail("overlapping phrases");
  // With every phrase kept, the scan over the kept ones is the one just made.
  if (kept.size() != chosen.size()) matches = scan(kept);

  // The envelope {"format", "encoding", "decode", "dictionary", "parts"} in
  // the wire form, its parts written straight after the rest: the same
  // text as the writer gives for the whole tree, without building the parts.
  JsonArray dictionary;
  for (const Occurrences* phrase : kept) dictionary.emplace_back(phrase->phrase());
  JsonObject head;
  head.set("format", Json(codec::TEXT_FORMAT));
  head.set("encoding", Json(KIND));
  head.set("decode", Json(DECODE_RULE));
  head.set("dictionary", Json(std::move(dictionary)));
  std::string packed = codec::dumps(Json(std::move(head)));
  packed.pop_back();  // the closing brace
  packed += ",\"parts\":[";
  std::size_t cur = 0;
  bool first = true;
  auto separate = [&] {
    if (!first) packed += ',';
    first = false;
  };
  for (const Match& m : matches) {
    if (m.begin > cur) {
      separate();
      core::dumps_string_to(packed, text.substr(cur, m.begin - cur));
    }
    separate();
    packed += "{\"ref\":";
    packed += std::to_string(m.phrase);
    packed += '}';
    cur = m.begin + kept[m.phrase]->phrase().size();
  }
  if (cur < text.size()) {
    separate();
    core::dumps_string_to(packed, text.substr(cur));
  }
  packed += "]}";

  // The proof: the packed text read back and decoded gives the text. The
  // reader refuses a packed text that is not UTF-8 (surrogates allowed)
  // before anything else; for one that is, the wire reading proves the
  // envelope straight from its text when it can, and otherwise (or on any
  // doubt) the full reading and decoding judge, their failures passing
  // through as they are. From an ASCII text the writer writes ASCII only.
  if ((!ranking.ascii() && !core::text::is_valid(packed)) || !codec::wire_decodes_to(packed, text)) {
    const std::int64_t limit =
        std::max<std::int64_t>(codec::MIN_VERIFICATION_LIMIT, 4 * static_cast<std::int64_t>(core::text::length(text)));
    const Json restored = codec::decode(codec::strict_loads(packed), limit);
    if (!restored.is_string() || restored.as_string() != text) throw ProofFailure("phrase roundtrip");
  }
  return Encoded{std::move(packed), std::string(KIND)};
}

}  // namespace brindlecoast::service::optimizer::phrases
