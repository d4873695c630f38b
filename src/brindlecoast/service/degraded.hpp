#pragma once
// The counters of degraded requests: each counts the times one kind of
// failure was caught and the request went on in a lesser form (a cache read
// given up, an original not stored, a record not written after the reply).
// Such a failure never reaches the client, so these counts are the only
// trace it leaves; the status and metrics routes show them after the process
// counters, in the order of the list below, under these names.
//
// The counters are atomics: most of these failures are caught off the event
// loop, on the worker threads that run the store's calls and the engine, and
// carrying each one back to the loop as a value only to count it there would
// change every call that can fail. Relaxed increments suffice, as nothing is
// ordered by them.
//
// Header only.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brindlecoast::service::degraded {

// Each entry: the counter's name (stable, snake case) and what it counts.
#define PELMORA_DEGRADED_COUNTERS(COUNTER)                                                                         \
  COUNTER(cache_stats_read_failures,                                                                               \
          "cache mode could not read the prompt-cache statistics it learned: the request froze no prefix")         \
  COUNTER(cache_observation_failures,                                                                              \
          "a reply's prompt-cache usage could not be recorded: cache mode learned nothing from it")                \
  COUNTER(shared_cache_read_failures,                                                                              \
          "the shared response cache could not be read: the engine's own cached answer, or none, stood")           \
  COUNTER(shared_cache_write_failures, "a complete reply could not be kept in the shared response cache")          \
  COUNTER(shared_compression_failures,                                                                             \
          "the tenant-shared compression cache failed: the text's decision was computed locally")                  \
  COUNTER(elision_store_failures,                                                                                  \
          "originals could not be stored (refused or failed): the texts they stand for went unchanged, or the "    \
          "conversation uncompacted")                                                                              \
  COUNTER(elision_read_failures,                                                                                   \
          "stored originals could not be read back: re-insertion left the body as it was, or the expansion loop "  \
          "answered the model without them")                                                                       \
  COUNTER(recovery_mark_failures, "the originals a model fetched could not be marked recovered in durable state")  \
  COUNTER(optimizer_deferrals,                                                                                     \
          "the optimizer did not finish a text (deadline, busy or failed worker): the text went unchanged")        \
  COUNTER(settlement_failures,                                                                                     \
          "the settlement after a reply failed (its attempt, its request row, the response caches)")

enum class Kind : std::size_t {
#define PELMORA_DEGRADED_KIND(name, doc) name,
  PELMORA_DEGRADED_COUNTERS(PELMORA_DEGRADED_KIND)
#undef PELMORA_DEGRADED_KIND
};

struct Description {
  Kind kind;
  std::string_view name;
  std::string_view doc;
};

// Every counter, in the list's order.
inline constexpr Description kAll[] = {
#define PELMORA_DEGRADED_DESCRIPTION(name, doc) {Kind::name, #name, doc},
    PELMORA_DEGRADED_COUNTERS(PELMORA_DEGRADED_DESCRIPTION)
#undef PELMORA_DEGRADED_DESCRIPTION
};
inline constexpr std::size_t kCount = std::size(kAll);

// One set of the counters; shared by every thread that serves requests.
class Counters {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  void count(Kind kind) noexcept { values_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed); }
  std::int64_t value(Kind kind) const noexcept {
    return values_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::int64_t>, kCount> values_{};
};

// Counts on `counters` when there are any: a component built without them
// (a test's engine, a tool) counts nothing.
inline void count(Counters* counters, Kind kind) noexcept {
  if (counters) counters->count(kind);
}

}  // namespace brindlecoast::service::degraded
