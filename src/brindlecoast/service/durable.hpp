#pragma once
// Durable encrypted state: per tenant, sealed with the store's cipher, what
// the optimizer must give back or reuse later (originals, session
// histories, the shared compression cache, elided code bodies, recovered
// evidence), beside two plain tables: price catalogues and prompt-cache
// statistics. Owned by the tenant store (Store::durable()).
//
// The seven tables live on the service registry (storage::META()). The five
// sealed tables expire: a row whose `expires` is at or before the clock is
// gone for every reader, and purge() deletes it.

#include <functional>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage {
class Store;
}

namespace brindlecoast::service::durable {

inline constexpr std::string_view OBJECTS = "pelmora_originals";
inline constexpr std::string_view SESSIONS = "pelmora_sessions";
inline constexpr std::string_view CACHE = "pelmora_compression_cache";
inline constexpr std::string_view ELISIONS = "pelmora_elisions";
inline constexpr std::string_view RECOVERED = "pelmora_recovered_state";
// Global, no tenant column: written only by Store::register_prices, never
// purged.
inline constexpr std::string_view CATALOGS = "pelmora_price_catalogs";
inline constexpr std::string_view CACHE_STATS = "pelmora_cache_stats";

// Adds the seven tables to `meta`.
void declare_tables(sql::MetaData& meta);

class DurableState {
 public:
  // Keeps the store; touches no database.
  explicit DurableState(storage::Store& store);

  storage::Store& store() const noexcept { return store_; }

  // Seconds since the epoch: every expiry written and tested uses it.
  std::function<double()> clock;

  // In one operator transaction, deletes from the five sealed tables, in
  // order, every row whose `expires` is at or before the clock (read anew
  // per table). Returns {table name: rows deleted} in that order. Price
  // catalogues and prompt-cache statistics are never purged.
  core::JsonObject purge();

 private:
  storage::Store& store_;
};

}  // namespace brindlecoast::service::durable
