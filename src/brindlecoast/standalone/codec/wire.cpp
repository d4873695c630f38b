#include "brindlecoast/standalone/codec/wire.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/tokenizer.hpp"

namespace brindlecoast::standalone::codec {

namespace {

// The codec's encoding, taken once and kept for the process; a build that
// fails leaves nothing behind, so the next call tries again.
const service::tokenizer::Encoding& codec_encoding() {
  static const service::tokenizer::Encoding& enc = service::tokenizer::encoding();
  return enc;
}

using Digest = std::array<std::uint8_t, 32>;

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace

struct TokenScope::Counts {
  std::unordered_map<Digest, std::size_t, DigestHash> by_digest;
};

namespace {

// The counts of the thread's open scope; null when none is open.
thread_local TokenScope::Counts* scope_counts = nullptr;

std::atomic<int> plain_counting{0};

bool plain() noexcept { return plain_counting.load(std::memory_order_relaxed) > 0; }

// The scope's key for a text it keeps, or nothing.
std::optional<Digest> scope_key(std::string_view text) {
  if (scope_counts == nullptr || text.size() < TokenScope::kScopeMinBytes) return std::nullopt;
  return core::sha256(text);
}

void remember(const Digest& key, std::size_t count) {
  auto& counts = scope_counts->by_digest;
  if (counts.size() >= TokenScope::kScopeEntries) counts.clear();
  counts.emplace(key, count);
}

std::optional<std::size_t> recall(const Digest& key) {
  const auto& counts = scope_counts->by_digest;
  if (const auto it = counts.find(key); it != counts.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::size_t tokens(std::string_view text) {
  if (plain()) return codec_encoding().count_uncached(text);
  const std::optional<Digest> key = scope_key(text);
  if (!key) return codec_encoding().count(text);
  if (const std::optional<std::size_t> known = recall(*key)) return *known;
  const std::size_t count = codec_encoding().count(text);
  remember(*key, count);
  return count;
}

std::size_t tokens_below(std::string_view text, std::size_t stop) {
  if (plain()) return codec_encoding().count_uncached(text);
  const std::optional<Digest> key = scope_key(text);
  if (key) {
    if (const std::optional<std::size_t> known = recall(*key)) return *known;
  }
  const service::tokenizer::Encoding::Partial partial = codec_encoding().count_below(text, stop);
  if (key && partial.exact) remember(*key, partial.count);
  return partial.count;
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

std::size_t TokenScope::held() noexcept { return scope_counts == nullptr ? 0 : scope_counts->by_digest.size(); }

namespace testing {
PlainCounting::PlainCounting() { plain_counting.fetch_add(1); }
PlainCounting::~PlainCounting() { plain_counting.fetch_sub(1); }
}  // namespace testing

void initialize() { codec_encoding(); }

}  // namespace brindlecoast::standalone::codec
