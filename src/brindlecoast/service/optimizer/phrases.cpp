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

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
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

// One expression's tokens as they are cut: a run of body characters followed
// by a run of tail characters, where every character is one or the other.
// Characters of the tail class before the first body character belong to no
// token. A set that grows past `cap` spans is given up (and emptied): the
// ranking skips such a set whole.
class SpanCutter {
 public:
  explicit SpanCutter(std::size_t cap, std::size_t expected) : cap_(cap) { spans_.reserve(expected); }

  void step(bool tail, std::uint64_t index) {
    if (given_up_) return;
    if (!tail && (!in_token_ || in_tail_)) {
      if (in_token_) spans_.back().end = index;
      if (spans_.size() == cap_) {
        given_up_ = true;
        spans_ = {};
        return;
      }
      spans_.push_back(native::Span{index, index});
      in_token_ = true;
      in_tail_ = false;
    } else if (tail && in_token_) {
      in_tail_ = true;
    }
  }
  bool given_up() const noexcept { return given_up_; }
  std::vector<native::Span> finish(std::uint64_t length) {
    if (in_token_ && !given_up_) spans_.back().end = length;
    return std::move(spans_);
  }

 private:
  std::size_t cap_;
  std::vector<native::Span> spans_;
  bool in_token_ = false;
  bool in_tail_ = false;
  bool given_up_ = false;
};

// The white space of the expressions among ASCII characters, and "/".
constexpr std::array<std::uint8_t, 128> kAsciiKinds = [] {
  std::array<std::uint8_t, 128> kinds{};
  for (std::uint32_t c = 0; c < 128; ++c) kinds[c] = is_ascii_space(c) ? 1 : c == '/' ? 2 : 0;
  return kinds;
}();

// The span sets of the expressions in use, in characters, from one pass over
// the bytes: the word expression "\S+\s*", and the path expression
// "[^\s/]+[/\s]*" when the text holds a "/" (or `path_always` asks for it).
// A set past `cap` spans comes back empty; once every set is past it, the
// pass stops. With `units` (room for text.size() values), the same pass
// writes the text's code points there, as far as it went, and their number
// to `length`.
std::vector<std::vector<native::Span>> span_sets(std::string_view text, std::size_t cap, bool path_always = false,
                                                 std::uint32_t* units = nullptr, std::uint64_t* length = nullptr) {
  const bool with_path = path_always || text.find('/') != std::string_view::npos;
  SpanCutter word(cap, std::min<std::size_t>(cap, text.size() / 4 + 1));
  SpanCutter path(with_path ? cap : 0, with_path ? std::min<std::size_t>(cap, text.size() / 4 + 1) : 0);
  std::uint64_t index = 0;  // characters before pos
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool space;
    bool slash = false;
    std::size_t next = pos + 1;
    std::uint64_t chars = 1;
    if (byte < 0x80) {
      const std::uint8_t kind = kAsciiKinds[byte];
      space = kind == 1;
      slash = kind == 2;
      // Another character of the kind just met changes neither cutter's
      // state, so the rest of an ASCII run of one kind is only counted (and
      // copied).
      while (next < n && static_cast<unsigned char>(text[next]) < 0x80 &&
             kAsciiKinds[static_cast<unsigned char>(text[next])] == kind) {
        ++next;
      }
      chars = next - pos;
      if (units != nullptr) {
        for (std::size_t k = pos; k < next; ++k) units[index + (k - pos)] = static_cast<unsigned char>(text[k]);
      }
    } else {
      next = pos;
      const auto c = static_cast<std::uint32_t>(core::text::next(text, next));
      space = is_space(c);
      if (units != nullptr) units[index] = c;
    }
    word.step(space, index);
    if (with_path) path.step(space || slash, index);
    if (word.given_up() && (!with_path || path.given_up())) break;
    index += chars;
    pos = next;
  }
  if (length != nullptr) *length = index;
  std::vector<std::vector<native::Span>> sets;
  sets.push_back(word.finish(index));
  if (with_path) sets.push_back(path.finish(index));
  return sets;
}

// No cap: every span of the text.
constexpr std::size_t kWhole = SIZE_MAX;

// Non-overlapping occurrences, each search resuming at the end of the last;
// the count stops at `enough`, where the caller has its answer.
std::size_t count_occurrences(std::string_view text, std::string_view phrase, std::size_t enough) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (n < enough && pos + phrase.size() <= text.size()) {
    const void* hit = ::memmem(text.data() + pos, text.size() - pos, phrase.data(), phrase.size());
    if (hit == nullptr) break;
    ++n;
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + phrase.size();
  }
  return n;
}

struct Match {
  std::size_t begin;
  std::size_t phrase;
};

// Leftmost, then longest, non-overlapping matches of the phrases. Each
// phrase remembers its next occurrence and searches again only once the scan
// has passed it, so the text is not searched once per match.
std::vector<Match> scan(std::string_view text, const std::vector<std::string>& phrases) {
  constexpr std::size_t kNone = std::string_view::npos;
  auto find = [&](std::size_t i, std::size_t from) -> std::size_t {
    const std::string& p = phrases[i];
    if (from + p.size() > text.size()) return kNone;
    const void* hit = ::memmem(text.data() + from, text.size() - from, p.data(), p.size());
    return hit == nullptr ? kNone : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  };
  std::vector<std::size_t> next(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) next[i] = find(i, 0);
  std::vector<Match> matches;
  std::size_t cur = 0;
  for (;;) {
    std::size_t best = kNone;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      if (next[i] != kNone && next[i] < cur) next[i] = find(i, cur);
      if (next[i] == kNone) continue;
      if (best == kNone || next[i] < next[best] ||
          (next[i] == next[best] && phrases[i].size() > phrases[best].size())) {
        best = i;
      }
    }
    if (best == kNone) break;
    matches.push_back(Match{next[best], best});
    cur = next[best] + phrases[best].size();
  }
  return matches;
}

native::Ranking to_ranking(const std::uint32_t* units, const std::vector<native::Phrase>& rows) {
  native::Ranking ranking;
  ranking.reserve(rows.size());
  for (const native::Phrase& row : rows) {
    native::RankedPhrase entry;
    entry.score = row.length * (row.count - 1);
    entry.phrase.reserve(static_cast<std::size_t>(row.length));
    for (std::uint64_t k = row.start; k < row.start + row.length; ++k) {
      const std::uint32_t unit = units[static_cast<std::size_t>(k)];
      if (unit < 0x80) {
        entry.phrase.push_back(static_cast<char>(unit));
      } else {
        core::text::append(entry.phrase, static_cast<char32_t>(unit));
      }
    }
    ranking.push_back(std::move(entry));
  }
  return ranking;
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

std::vector<native::Span> word_spans(std::string_view text) { return span_sets(text, kWhole)[0]; }

std::vector<native::Span> path_spans(std::string_view text) { return span_sets(text, kWhole, true)[1]; }

native::Ranking portable_rank(std::string_view text) {
  // The ranking skips a set of more than kMaxSpans spans, so none is cut
  // past that; with no set left, there is nothing to rank.
  // The code points come from the same pass; when it stops early (every
  // set given up), they are not read.
  const std::unique_ptr<std::uint32_t[]> units(new std::uint32_t[text.size() + 1]);
  std::uint64_t length = 0;
  const std::vector<std::vector<native::Span>> sets =
      span_sets(text, native::routines::kMaxSpans, false, units.get(), &length);
  const std::vector<native::Span> none;
  const std::vector<native::Span>& first = sets[0];
  const std::vector<native::Span>& second = sets.size() > 1 ? sets[1] : none;
  if (first.size() < native::routines::kMinSpans && second.size() < native::routines::kMinSpans) return {};
  const std::vector<native::Phrase> rows = native::routines::rank_phrases(
      units.get(), length, first.data(), first.size(), second.data(), second.size());
  return to_ranking(units.get(), rows);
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

native::Ranking rank(std::string_view text) {
  const std::shared_ptr<const native::NativePhraseIndex> index = installed_native_phrase_index();
  if (!index) return portable_rank(text);
  try {
    return index->phrases(text, span_sets(text, kWhole));
  } catch (const core::IoFailure&) {
  } catch (const InvalidValue&) {
  } catch (const native::MissingEntryPoint&) {
  }
  return portable_rank(text);
}

Encoded candidate(std::string_view text) {
  const native::Ranking ranking = rank(text);
  std::vector<std::string> chosen;
  for (const native::RankedPhrase& entry : ranking) {
    const std::string& phrase = entry.phrase;
    if (phrase.empty()) continue;
    const bool inside = std::any_of(chosen.begin(), chosen.end(), [&](const std::string& c) {
      return c.find(phrase) != std::string::npos;
    });
    if (inside) continue;
    // A phrase is worth a dictionary entry when it occurs n >= 3 times and
    // (t - 5) * n > t + 10 for its t tokens: never when t <= 5, otherwise
    // from the smallest such n on, so the occurrences are counted only that
    // far (the phrase's own tokens are far cheaper than a search of the text).
    const auto t = static_cast<std::int64_t>(codec::tokens(phrase));
    if (t > 5) {
      const std::int64_t enough = std::max<std::int64_t>(3, (t + 10) / (t - 5) + 1);
      const auto n = static_cast<std::int64_t>(count_occurrences(text, phrase, static_cast<std::size_t>(enough)));
      if (n >= enough) chosen.push_back(phrase);
    }
    if (chosen.size() == MAX_PHRASES) break;
  }
  if (chosen.empty()) fail("no repeated phrases");

  std::vector<Match> matches = scan(text, chosen);
  std::vector<std::size_t> hits(chosen.size(), 0);
  for (const Match& m : matches) ++hits[m.phrase];
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (hits[i] >= 3) kept.push_back(chosen[i]);
  }
  if (kept.empty()) fail("overlapping phrases");
  // With every phrase kept, the scan over the kept ones is the one just made.
  if (kept.size() != chosen.size()) matches = scan(text, kept);

  JsonArray parts;
  std::size_t cur = 0;
  for (const Match& m : matches) {
    if (m.begin > cur) parts.emplace_back(std::string(text.substr(cur, m.begin - cur)));
    parts.emplace_back(Json::object({{"ref", Json(static_cast<std::int64_t>(m.phrase))}}));
    cur = m.begin + kept[m.phrase].size();
  }
  if (cur < text.size()) parts.emplace_back(std::string(text.substr(cur)));

  JsonArray dictionary;
  for (std::string& phrase : kept) dictionary.emplace_back(std::move(phrase));
  JsonObject envelope;
  envelope.set("format", Json(codec::TEXT_FORMAT));
  envelope.set("encoding", Json(KIND));
  envelope.set("decode", Json(DECODE_RULE));
  envelope.set("dictionary", Json(std::move(dictionary)));
  envelope.set("parts", Json(std::move(parts)));
  std::string packed = codec::dumps(Json(std::move(envelope)));

  const std::int64_t limit =
      std::max<std::int64_t>(codec::MIN_VERIFICATION_LIMIT, 4 * static_cast<std::int64_t>(core::text::length(text)));
  const Json restored = codec::decode(codec::strict_loads(packed), limit);
  if (!restored.is_string() || restored.as_string() != text) throw ProofFailure("phrase roundtrip");
  return Encoded{std::move(packed), std::string(KIND)};
}

}  // namespace brindlecoast::service::optimizer::phrases
