#pragma once
// What the compression engine needs of durable, sealed tenant storage: the
// tenant-shared compression cache and the elision store, in which the
// recoverable lossy passes keep the exact originals before they replace
// anything. The tenant store's durable state implements it; tests implement
// it in memory.
//
// The engine reaches an implementation only through a `DurablePair` (the
// state and a tenant id) that its caller passes in `ApplyOptions`: `elision`
// for the lossy passes and re-insertion, `shared` for the shared cache.
//
// Failures an implementation reports, as the port's own kinds (the adapter
// over the store's durable state translates the store's refusals and the
// SQL layer's errors into them), and what the engine does with them:
// - `StoreRefused` for refusals (a feature the tenant's policy turns off,
//   encrypted storage not configured, a stored row that does not open:
//   "stored_content_unavailable", 503). The lossy passes and re-insertion
//   leave their text or body unchanged; the shared cache computes locally on
//   "stored_content_unavailable" and lets every other code through. It is a
//   core::Refusal with the store's code and status, so a refusal the engine
//   lets through reaches its caller as the refusal the store raised.
// - `StoreFailed` for storage failures: the text or body stays unchanged, or
//   the shared cache computes locally.
// Every other exception reaches the engine's caller.
//
// Header only: an implementation needs nothing of the engine's library.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::engine {

// Handle -> exact text, in order. A handle occurs once.
using Elisions = std::vector<std::pair<std::string, std::string>>;

// The lifetime, in seconds, with which the engine stores originals. It
// passes it explicitly, and keeps every sticky decision and sent form that
// names a stored original for slightly less, so that no marker outlives its
// original.
inline constexpr std::int64_t ELISION_TTL = 3600;

// The durable store declined the operation: the store's refusal, code and
// status unchanged.
class StoreRefused : public core::Refusal {
 public:
  explicit StoreRefused(const core::RefusalCode& entry) : core::Refusal(entry) {}
  explicit StoreRefused(const core::Refusal& refusal) : core::Refusal(refusal) {}
};

// The durable store could not do the operation (its database failed). The
// message is the store's.
class StoreFailed : public core::RuntimeFailure {
 public:
  explicit StoreFailed(const std::string& message) : core::RuntimeFailure(message, "store_failed") {}
};

class DurableStore {
 public:
  virtual ~DurableStore() = default;

  // The tenant-shared compression cache. A live entry for (tenant, key)
  // gives (its value read back from JSON, true): the engine's values are
  // two-element arrays [packed text, kind or null]. Otherwise calls
  // `compute()`, stores its result sealed as far as the tenant's cache limits
  // allow, and gives (that result, false). An exception of `compute`
  // propagates and nothing is stored.
  //
  // `compute` runs the optimizer: it must be called outside every database
  // transaction, so that no tenant row stays locked while it runs. `ttl`
  // (seconds, 1 to 86,400) absent means the store's default. Refusals:
  // "shared_cache_disabled" (403) when the tenant's policy turns the
  // shared cache off, "stored_content_unavailable" (503) when a stored entry
  // does not open. Neither kind is ever raised for an exception of
  // `compute`, which passes through unchanged.
  virtual std::pair<core::Json, bool> compression(std::string_view tenant, std::string_view key,
                                                  const std::function<core::Json()>& compute,
                                                  std::optional<std::int64_t> ttl = std::nullopt) = 0;

  // Stores each text of `table` sealed under its handle, with an expiry `ttl`
  // seconds from now (absent: the store's default); storing a handle that
  // exists refreshes it. Gives the handles now recoverable through
  // read_elisions, in table order. It stops at the first new text that would
  // pass the tenant's byte or row limit, so the result can lack handles of
  // the table. An empty table gives an empty list at once. Refusals:
  // "code_elision_disabled" (403) when the tenant's policy enables none of
  // the features that store originals, and the refusals of the tenant lock.
  virtual std::vector<std::string> store_elisions(std::string_view tenant, const Elisions& table,
                                                  std::optional<std::int64_t> ttl = std::nullopt) = 0;

  // The stored, unexpired texts of `handles` (at most the first 512
  // distinct ones are looked up), in order of first occurrence; handles not
  // stored or expired are absent. Refusals:
  // "stored_content_unavailable" (503) when a row does not open, and the
  // refusals of the tenant transaction.
  virtual Elisions read_elisions(std::string_view tenant, const std::vector<std::string>& handles) = 0;
};

// A durable store and the tenant whose rows the engine works on.
struct DurablePair {
  DurableStore* state = nullptr;
  std::string tenant;
};

}  // namespace brindlecoast::service::engine
