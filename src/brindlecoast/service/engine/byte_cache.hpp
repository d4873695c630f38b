#pragma once
// ByteCache: the engine's one in-memory cache type. A least-recently-used map
// bounded by the sum of sizes its callers declare, with a lifetime per entry.
//
// Keys are SHA-256 digests (every key the engine computes is the digest of a
// canonical JSON text, see key_of). Values are copied in and out; the engine
// stores immutable shared values (shared_ptr<const T>), so a copy costs one
// reference count and a holder can never change what the cache keeps.
//
// The cache never measures a value: `size` is what the caller declares.
// `put` refuses an entry larger than the whole budget (an older entry under
// the same key then stays), and otherwise evicts from the least recently used
// end until the new entry fits. Reading renews an entry's recency, never its
// lifetime; an entry is dead once the clock reaches its expiry.
//
// Memory: entries live in one slab and are found through an open-addressing
// index of 32-bit slots, so an entry costs about 80 bytes beyond its value
// (the smallest declared size the engine uses is 96). Values that leave the
// cache are released after the lock is let go, so freeing a large value never
// holds up other threads.
//
// Threads: one mutex per cache, held for the whole get or put. The hit and
// miss counters change under it and may be read without it.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "brindlecoast/core/clock.hpp"

namespace brindlecoast::service::engine {

using CacheKey = std::array<std::uint8_t, 32>;

inline constexpr std::int64_t DEFAULT_CACHE_BYTES = 32'000'000;
inline constexpr double DEFAULT_CACHE_TTL = 3600.0;

template <class V>
class ByteCache {
 public:
  explicit ByteCache(std::int64_t max_bytes = DEFAULT_CACHE_BYTES, double ttl = DEFAULT_CACHE_TTL,
                     const core::Clock& clock = core::system_clock())
      : max_bytes_(max_bytes), ttl_(ttl), clock_(clock) {}

  ByteCache(const ByteCache&) = delete;
  ByteCache& operator=(const ByteCache&) = delete;

  // A copy of the live value under `key`, or nothing (absent or dead). Counts
  // a hit or a miss; a dead entry found here leaves the cache.
  std::optional<V> get(const CacheKey& key) {
    std::vector<V> released;
    std::optional<V> found;
    {
      std::lock_guard guard(lock_);
      const std::size_t slot = find_slot(key);
      if (slot == kNoSlot) {
        misses_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
      }
      const std::uint32_t index = slots_[slot];
      Node& node = nodes_[index];
      if (node.expires <= clock_.monotonic()) {
        released.push_back(remove(slot));
        misses_.fetch_add(1, std::memory_order_relaxed);
      } else {
        unlink(index);
        link_last(index);
        hits_.fetch_add(1, std::memory_order_relaxed);
        found = node.value;
      }
    }
    return found;
  }

  // Stores `value` under `key` with the declared `size`. A `ttl` that is
  // given and non-zero replaces the cache's lifetime for this entry.
  void put(const CacheKey& key, V value, std::int64_t size, std::optional<double> ttl = std::nullopt) {
    if (size > max_bytes_) return;
    std::vector<V> released;
    {
      std::lock_guard guard(lock_);
      if (const std::size_t slot = find_slot(key); slot != kNoSlot) released.push_back(remove(slot));
      while (head_ != kNone && total_ + size > max_bytes_) released.push_back(remove(find_slot(nodes_[head_].key)));
      const double lifetime = ttl && *ttl != 0 ? *ttl : ttl_;
      const std::uint32_t index = allocate();
      Node& node = nodes_[index];
      node.key = key;
      node.value = std::move(value);
      node.size = size;
      node.expires = clock_.monotonic() + lifetime;
      link_last(index);
      insert_slot(index);
      total_ += size;
    }
  }

  std::int64_t max_bytes() const noexcept { return max_bytes_; }
  double ttl() const noexcept { return ttl_; }
  // The sum of the declared sizes of the entries present.
  std::int64_t size() const {
    std::lock_guard guard(lock_);
    return total_;
  }
  // Entries present, dead ones not yet found included.
  std::size_t count() const {
    std::lock_guard guard(lock_);
    return count_;
  }
  std::uint64_t hits() const noexcept { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const noexcept { return misses_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();

  struct Node {
    CacheKey key{};
    V value{};
    std::int64_t size = 0;
    double expires = 0;
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;  // also the free list's link
  };

  // SHA-256 output is uniform, so its first bytes are a good hash.
  static std::size_t hash(const CacheKey& key) noexcept {
    std::uint64_t h;
    std::memcpy(&h, key.data(), sizeof h);
    return static_cast<std::size_t>(h);
  }

  std::size_t find_slot(const CacheKey& key) const noexcept {
    if (slots_.empty()) return kNoSlot;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const std::uint32_t index = slots_[i];
      if (index == kNone) return kNoSlot;
      if (nodes_[index].key == key) return i;
    }
  }

  void insert_slot(std::uint32_t index) {
    // Keep the load at most 0.7 so that probe runs stay short.
    if ((count_ + 1) * 10 > slots_.size() * 7) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(nodes_[index].key) & mask;
    while (slots_[i] != kNone) i = (i + 1) & mask;
    slots_[i] = index;
    ++count_;
  }

  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, kNone);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint32_t index : old) {
      if (index == kNone) continue;
      std::size_t i = hash(nodes_[index].key) & mask;
      while (slots_[i] != kNone) i = (i + 1) & mask;
      slots_[i] = index;
    }
  }

  // Removes the entry at `slot` (backward-shift deletion keeps every probe
  // run unbroken) and hands back its value for release outside the lock.
  V remove(std::size_t slot) {
    const std::uint32_t index = slots_[slot];
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t j = (hole + 1) & mask; slots_[j] != kNone; j = (j + 1) & mask) {
      const std::size_t home = hash(nodes_[slots_[j]].key) & mask;
      // The entry at j may move into the hole unless its home lies
      // cyclically in (hole, j].
      const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = kNone;
    --count_;
    Node& node = nodes_[index];
    unlink(index);
    total_ -= node.size;
    V value = std::move(node.value);
    node.value = V{};
    node.next = free_;
    free_ = index;
    return value;
  }

  std::uint32_t allocate() {
    if (free_ != kNone) {
      const std::uint32_t index = free_;
      free_ = nodes_[index].next;
      return index;
    }
    nodes_.emplace_back();
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  void unlink(std::uint32_t index) noexcept {
    Node& node = nodes_[index];
    if (node.prev != kNone) nodes_[node.prev].next = node.next; else head_ = node.next;
    if (node.next != kNone) nodes_[node.next].prev = node.prev; else tail_ = node.prev;
    node.prev = node.next = kNone;
  }

  void link_last(std::uint32_t index) noexcept {
    Node& node = nodes_[index];
    node.prev = tail_;
    node.next = kNone;
    if (tail_ != kNone) nodes_[tail_].next = index; else head_ = index;
    tail_ = index;
  }

  const std::int64_t max_bytes_;
  const double ttl_;
  // Lifetimes run on its monotonic reading; it outlives the cache.
  const core::Clock& clock_;

  mutable std::mutex lock_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> slots_;
  std::uint32_t free_ = kNone;
  std::uint32_t head_ = kNone;  // least recently used
  std::uint32_t tail_ = kNone;  // most recently used
  std::size_t count_ = 0;
  std::int64_t total_ = 0;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace brindlecoast::service::engine
