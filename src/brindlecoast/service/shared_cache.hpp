#pragma once
// Exact response L2 cache with explicit freshness; no embedding answer reuse.
//
// The second level of the proxy's response cache: complete provider replies
// kept as sealed control-plane records of kind "response_cache" in the
// tenant's durable store, so every proxy process on the store can answer an
// identical request from a reply another process fetched. A reply is found
// only under exactly the key it was stored under (the engine's response key),
// and lives at most 300 seconds.
//
// Both functions act only while the tenant policy's "response_cache_enabled"
// and "shared_cache_enabled" are both true, read afresh from the locked
// tenant row; otherwise get() misses and put() writes nothing, before the
// key is looked at. Each is one tenant transaction under the tenant fence, so
// one tenant's gets and puts run one after another; they block, and callers
// on an event loop run them on a worker thread. Nothing is caught: refusals
// (the tenant fence's, "invalid_identifier", "stored_content_unavailable",
// "invalid_ttl", "tenant_record_quota", "revision_conflict") and database
// errors reach the caller with the transaction rolled back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlecoast::service::storage::kernel {
class Kernel;
}

namespace brindlecoast::service::shared_cache {

// Bodies longer than this are never stored.
inline constexpr std::size_t kMaxBody = 1'000'000;
// The longest life of an entry, in seconds.
inline constexpr std::int64_t kMaxTtl = 300;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  std::int64_t status = 0;
  Headers headers;  // as stored: "content-type" and "content-encoding" in any letter case
  std::string body;
};

// The live reply stored under `key`, or nothing. A stored body that is not
// valid base64 is core::InvalidValue.
std::optional<Reply> get(storage::kernel::Kernel& store, std::string_view tenant, std::string_view key);

// Stores the reply under `key` for min(ttl, 300) seconds, replacing a live
// entry (its revision rises by one). Keeps only the headers named
// content-type and content-encoding (any letter case, under the names
// given). A body over kMaxBody bytes returns at once.
void put(storage::kernel::Kernel& store, std::string_view tenant, std::string_view key, std::int64_t status,
         const Headers& headers, std::string_view body, std::int64_t ttl);

}  // namespace brindlecoast::service::shared_cache
