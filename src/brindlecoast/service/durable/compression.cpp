// The tenant-shared compression cache.
//
// A miss runs the caller's computation (the optimizer) between two tenant
// transactions, never inside one: a slow computation must not hold the
// tenant's row on PostgreSQL, nor SQLite's one write transaction for the
// whole process, and a computation that itself reaches the store from
// another thread must not deadlock. The first transaction checks the policy,
// purges and looks up; the second checks the policy again, makes room and
// inserts. Two workers that miss together may both compute; the row stored
// first stays.
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/durable/internal.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/durable/refusals.hpp"

namespace brindlecoast::service::durable {

namespace {

constexpr std::int64_t kMaxEntries = 10000;
constexpr int kEvictionBatch = 64;

// Compact JSON with every non-ASCII character escaped; the ordinary reader
// reads it back (NaN and the infinities included).
std::string cache_text(const core::Json& value) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.allow_nan = true;
  return core::dumps(value, options);
}

}  // namespace

std::pair<core::Json, bool> DurableState::compression(std::string_view tenant, std::string_view key,
                                                      const std::function<core::Json()>& compute,
                                                      std::optional<std::int64_t> ttl) {
  const std::int64_t lifetime =
      integer(ttl.value_or(detail::kDefaultTtl), 1, detail::kMaxTtl, refusals::invalid_cache_ttl);
  detail::check_width(key, 64, "Invalid compression cache key");
  const std::string aad = storage::kernel::aad_for(CACHE, {{"tenant", tenant}, {"key", key}});
  const sql::Params row_key = {{"tenant", tenant}, {"key", key}};

  std::optional<core::Json> cached = store_.tx(tenant, [&](sql::Connection& c) -> std::optional<core::Json> {
    if (!_lock_policy(c, tenant).shared_cache_enabled.on) {
      throw storage::Denied(refusals::shared_cache_disabled);
    }
    _purge(c, CACHE, tenant);
    sql::Result row = c.execute(
        "SELECT ciphertext FROM pelmora_compression_cache WHERE tenant = :tenant AND \"key\" = :key", row_key);
    if (row.empty()) return std::nullopt;
    return core::loads(_open(row.rows.front().at(0).as_bytes(), aad));
  });
  if (cached) return {std::move(*cached), true};

  core::Json value = compute();
  std::string text = cache_text(value);
  const auto length = static_cast<std::int64_t>(text.size());
  if (length > cache_limit) return {std::move(value), false};

  store_.tx(tenant, [&](sql::Connection& c) {
    // Turned off while the value was computed: it is returned, not kept.
    if (!_lock_policy(c, tenant).shared_cache_enabled.on) return;
    _purge(c, CACHE, tenant);
    if (!c.execute("SELECT 1 FROM pelmora_compression_cache WHERE tenant = :tenant AND \"key\" = :key", row_key)
             .empty()) {
      return;
    }
    const sql::Row totals = c.execute(
        "SELECT COALESCE(SUM(size), 0), COUNT(*) FROM pelmora_compression_cache WHERE tenant = :tenant",
        {{"tenant", tenant}}).rows.at(0);
    std::int64_t used = totals.at(0).as_int();
    std::int64_t count = totals.at(1).as_int();
    // Evict the soonest to expire first (with one lifetime for every entry,
    // the oldest), reading them a batch at a time: at a full cache a miss
    // evicts about one entry, and need not read all 10,000.
    while (used + length > cache_limit || count >= kMaxEntries) {
      sql::Result entries = c.execute(
          "SELECT \"key\", size FROM pelmora_compression_cache WHERE tenant = :tenant ORDER BY expires LIMIT " +
              std::to_string(kEvictionBatch),
          {{"tenant", tenant}});
      if (entries.empty()) break;
      std::vector<std::string> evicted;
      for (const sql::Row& entry : entries.rows) {
        if (used + length <= cache_limit && count < kMaxEntries) break;
        evicted.push_back(entry.at(0).as_text());
        used -= entry.at(1).as_int();
        count -= 1;
      }
      detail::defer_list(c, "DELETE FROM pelmora_compression_cache WHERE tenant = ? AND \"key\" IN ",
                         {sql::Value(tenant)}, evicted);
    }
    c.defer(
        "INSERT INTO pelmora_compression_cache (tenant, \"key\", ciphertext, size, expires) "
        "VALUES (:tenant, :key, :ciphertext, :size, :expires)",
        {{"tenant", tenant},
         {"key", key},
         {"ciphertext", sql::Bytes{_seal(text, aad)}},
         {"size", length},
         {"expires", clock->wall() + static_cast<double>(lifetime)}});
  });
  return {std::move(value), false};
}

}  // namespace brindlecoast::service::durable
