#include "brindlecoast/standalone/codec/wire.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include "brindlecoast/service/tokenizer.hpp"

namespace brindlecoast::standalone::codec {

namespace {

// The codec's encoding, taken once and kept for the process; a build that
// fails leaves nothing behind, so the next call tries again.
const service::tokenizer::Encoding& codec_encoding() {
  static const service::tokenizer::Encoding& enc = service::tokenizer::encoding();
  return enc;
}

using Encoding = service::tokenizer::Encoding;

std::uint64_t rotate(std::uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }

std::uint64_t word_at(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A fast hash of a whole text (four lanes that fold in a word with a multiply
// each, then multiply-rotate rounds and a final mix). Only a hint: the scope
// compares the bytes themselves before it answers from a kept count, and two
// texts with one hash merely share a slot.
std::uint64_t content_hash(std::string_view text) noexcept {
  constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ull;
  constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4Full;
  constexpr std::uint64_t k3 = 0x165667B19E3779F9ull;
  const auto round = [](std::uint64_t lane, std::uint64_t w) { return rotate(lane + w * k2, 31) * k1; };
  // The bulk: each lane folds its word in with one multiply.
  const auto fold = [](std::uint64_t lane, std::uint64_t w) { return (lane ^ w) * k1 + (lane >> 29); };
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t a = k1 + k2, b = k2, c = 0, d = 0 - k1;
  for (; n >= 32; n -= 32, p += 32) {
    a = fold(a, word_at(p));
    b = fold(b, word_at(p + 8));
    c = fold(c, word_at(p + 16));
    d = fold(d, word_at(p + 24));
  }
  std::uint64_t h = rotate(a, 1) + rotate(b, 7) + rotate(c, 12) + rotate(d, 18) + text.size() * k3;
  for (; n >= 8; n -= 8, p += 8) h = rotate(h ^ round(0, word_at(p)), 27) * k1 + k3;
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  h = rotate(h ^ round(0, tail), 27) * k1 + k3;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  return h ^ (h >> 32);
}

}  // namespace

struct TokenScope::Counts {
  struct Entry {
    std::string text;
    Encoding::Progress progress;
    bool exact = false;
  };
  std::unordered_map<std::uint64_t, Entry> by_hash;
  std::deque<std::uint64_t> order;  // the keys, oldest first
  std::size_t bytes = 0;
  // How many entries hold a text of each size: a text of a size no entry
  // has is known to be absent without its hash.
  std::unordered_map<std::size_t, std::size_t> sizes;

  void add_size(std::size_t size) { ++sizes[size]; }
  void drop_size(std::size_t size) {
    const auto it = sizes.find(size);
    if (--it->second == 0) sizes.erase(it);
  }
  bool may_hold(std::string_view text) const { return sizes.contains(text.size()); }
  // Where texts were last looked up from, with their hashes: the router and
  // the codec ask about the same strings again and again, and a string met
  // at the same address and size is compared with the entry of its last
  // hash before its whole hash is taken again. Only a hint: an entry
  // answers only for its very bytes.
  struct Seen {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t key = 0;
  };
  std::array<Seen, 64> seen{};

  Seen& seen_slot(std::string_view text) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    return seen[((at >> 4) ^ (at >> 12) ^ text.size()) % seen.size()];
  }

  // The entry holding these very bytes, or null; `key` is the text's hash.
  Entry* find(std::string_view text, std::uint64_t& key) {
    Seen& last = seen_slot(text);
    if (last.data == text.data() && last.size == text.size()) {
      if (const auto it = by_hash.find(last.key); it != by_hash.end() && it->second.text == text) {
        key = last.key;
        return &it->second;
      }
    }
    key = content_hash(text);
    last = {text.data(), text.size(), key};
    if (const auto it = by_hash.find(key); it != by_hash.end() && it->second.text == text) return &it->second;
    return nullptr;
  }

  // Room for a text of `size` bytes, the oldest texts dropped for it.
  void make_room(std::size_t size) {
    while (!order.empty() && (by_hash.size() >= kScopeEntries || bytes + size > kScopeBytes)) {
      if (const auto it = by_hash.find(order.front()); it != by_hash.end()) {
        bytes -= it->second.text.size();
        drop_size(it->second.text.size());
        by_hash.erase(it);
      }
      order.pop_front();
    }
  }
};

namespace {

// The counts of the thread's open scope; null when none is open.
thread_local TokenScope::Counts* scope_counts = nullptr;

std::atomic<int> plain_counting{0};

bool plain() noexcept { return plain_counting.load(std::memory_order_relaxed) > 0; }

// Keeps the count of `text` (hash `key`) in the scope, in place of an entry
// of the same hash.
void keep(TokenScope::Counts& scope, std::uint64_t key, std::string_view text, const Encoding::Progress& progress,
          bool exact) {
  if (text.size() > TokenScope::kScopeBytes) return;
  if (const auto it = scope.by_hash.find(key); it != scope.by_hash.end()) {
    // Another text with the same hash: this one takes its place (and its
    // place in the order).
    scope.bytes = scope.bytes - it->second.text.size() + text.size();
    scope.drop_size(it->second.text.size());
    scope.add_size(text.size());
    it->second = {std::string(text), progress, exact};
    scope.make_room(0);
    return;
  }
  scope.make_room(text.size());
  scope.by_hash.emplace(key, TokenScope::Counts::Entry{std::string(text), progress, exact});
  scope.order.push_back(key);
  scope.bytes += text.size();
  scope.add_size(text.size());
}

// tokens_below through the open scope once it was asked: from the kept count
// of `entry`, which holds these very bytes (going on counting where it
// stopped, if need be), else (null) counted and kept under `key`, the text's
// hash.
std::size_t scoped_below(TokenScope::Counts& scope, std::string_view text, std::size_t stop,
                         TokenScope::Counts::Entry* entry, std::uint64_t key) {
  const Encoding& encoding = codec_encoding();
  if (entry != nullptr) {
    if (!entry->exact && entry->progress.count < stop) entry->exact = encoding.count_on(text, entry->progress, stop).exact;
    return entry->progress.count;
  }
  Encoding::Progress progress;
  const bool exact = encoding.count_on(text, progress, stop).exact;
  keep(scope, key, text, progress, exact);
  return progress.count;
}

// tokens_below through the open scope.
std::size_t scoped_below(TokenScope::Counts& scope, std::string_view text, std::size_t stop) {
  std::uint64_t key = 0;
  TokenScope::Counts::Entry* const entry = scope.find(text, key);
  return scoped_below(scope, text, stop, entry, key);
}

}  // namespace

std::size_t tokens(std::string_view text) { return tokens_below(text, SIZE_MAX); }

std::size_t tokens_below(std::string_view text, std::size_t stop) {
  if (plain()) return codec_encoding().count_uncached(text);
  if (scope_counts != nullptr && text.size() >= TokenScope::kScopeMinBytes) {
    return scoped_below(*scope_counts, text, stop);
  }
  return codec_encoding().count_below(text, stop).count;
}

std::size_t tokens_below_unkept(std::string_view text, std::size_t stop) {
  if (plain()) return codec_encoding().count_uncached(text);
  if (scope_counts != nullptr && text.size() >= TokenScope::kScopeMinBytes && scope_counts->may_hold(text)) {
    std::uint64_t key = 0;
    if (TokenScope::Counts::Entry* entry = scope_counts->find(text, key)) {
      return scoped_below(*scope_counts, text, stop, entry, key);
    }
  }
  return codec_encoding().count_below(text, stop).count;
}

void keep_tokens(std::string_view text, std::size_t count) {
  if (plain() || scope_counts == nullptr || text.size() < TokenScope::kScopeMinBytes) return;
  // An exact count of these very bytes stays as it is (keeping it again
  // would only copy the text once more, in the same place of the order).
  std::uint64_t key = 0;
  if (scope_counts->may_hold(text)) {
    if (const TokenScope::Counts::Entry* entry = scope_counts->find(text, key); entry != nullptr && entry->exact) return;
  } else {
    key = content_hash(text);
  }
  keep(*scope_counts, key, text, Encoding::Progress{count, text.size()}, true);
}

bool fewer_tokens(std::string_view a, std::string_view b) {
  if (a.size() <= b.size()) {
    const std::size_t first = tokens(a);
    return tokens_below(b, first + 1) > first;
  }
  const std::size_t second = tokens(b);
  return tokens_below(a, second) < second;
}

bool more_tokens_than(std::string_view text, double bound) {
  if (std::isnan(bound)) return false;
  if (bound < 0.0) return true;
  if (bound >= 9.0e15) return static_cast<double>(tokens(text)) > bound;
  const std::size_t stop = static_cast<std::size_t>(std::floor(bound)) + 1;
  return tokens_below(text, stop) >= stop;
}

TokenScope::TokenScope() {
  if (scope_counts != nullptr) return;
  counts_ = std::make_unique<Counts>();
  scope_counts = counts_.get();
}

TokenScope::~TokenScope() {
  if (counts_) scope_counts = nullptr;
}

std::size_t TokenScope::held() noexcept { return scope_counts == nullptr ? 0 : scope_counts->by_hash.size(); }

std::size_t TokenScope::held_bytes() noexcept { return scope_counts == nullptr ? 0 : scope_counts->bytes; }

namespace testing {
PlainCounting::PlainCounting() { plain_counting.fetch_add(1); }
PlainCounting::~PlainCounting() { plain_counting.fetch_sub(1); }
}  // namespace testing

void initialize() { codec_encoding(); }

}  // namespace brindlecoast::standalone::codec
