#pragma once
// Conversation compaction: per conversation, the frozen head that stands in
// for the older part of the history, so that every later turn sends that same
// head plus what the client appended since and the provider's prompt cache
// stays valid between compactions.
//
// One Compactor belongs to each compression engine and lives as long as it.
// Its state is in memory only: a restart forgets every frozen head.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::compaction {

// Seconds an entry survives without a request.
inline constexpr double DEFAULT_TTL = 86'400.0;

// The state of one conversation.
struct Entry {
  // The frozen head: history items that replace the client's first
  // `covered` items; empty when there is none.
  core::JsonArray head;
  std::int64_t covered = 0;
  // Fingerprint of the client's first `covered` items.
  std::string hash;
  // Wall-clock time of the last request, and the quiet before it, in seconds.
  double seen = 0;
  double quiet = 0;
  // Requests made, the last one included.
  std::int64_t requests = 0;
  // Estimated size of what the client would have sent had it compacted on
  // its own, and the number of history items it sent.
  std::optional<double> client;
  std::int64_t client_len = 0;
};

class Compactor {
 public:
  explicit Compactor(double ttl = DEFAULT_TTL);
  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;

  // Seconds an entry survives without a request.
  const double ttl;
  // Scope -> entry; guarded by `lock`, which is never held across a request
  // and never taken twice on one path.
  std::unordered_map<std::string, Entry> state;
  std::mutex lock;
};

}  // namespace brindlecoast::service::compaction
