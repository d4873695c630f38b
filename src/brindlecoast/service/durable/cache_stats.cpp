// Prompt-cache statistics: per conversation scope, the latest warm-prefix
// size and a lower bound of the provider's cache lifetime. Plain rows.
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::durable {

// Keeps one statistics row per tenant and scope, which observe_cache writes and cache_stats reads
// back. Both take the tenant lock as the first step of their transaction, so the read of a row and
// the write that follows from it are not interleaved with another call for the tenant. An
// observation replaces the token counts and the last-seen time and adds one to the samples, while
// the lifetime bound can only stay or grow. Negative counts are dropped before the store is
// touched.
void DurableState::observe_cache(std::string_view tenant, std::string_view scope, std::int64_t cached_tokens,
                                 std::int64_t input_tokens) {
  if (cached_tokens < 0 || input_tokens < 0) return;
  // Read before waiting for the lock: an observation that waited may be
  // older than the row it finds.
  const double now = clock->wall();
  store_.tx(tenant, [&](sql::Connection& c) {
    _lock(c, tenant);
    sql::Params values = {{"tenant", tenant}, {"scope", scope}, {"cached", cached_tokens},
                          {"input", input_tokens}, {"now", now}};
    sql::Result row = c.execute(
        "SELECT observed_ttl, last_seen, samples FROM pelmora_cache_stats WHERE tenant = :tenant AND scope = :scope" +
            std::string(c.for_update()),
        values);
    if (row.empty()) {
      // A first observation has no earlier one to measure from, so the bound starts at zero.
      values.set("ttl", 0.0);
      c.defer(
          "INSERT INTO pelmora_cache_stats (tenant, scope, cached_tokens, input_tokens, observed_ttl, last_seen, "
          "samples) VALUES (:tenant, :scope, :cached, :input, :ttl, :now, 1)",
          values);
      return;
    }
    const sql::Row& stored = row.rows.front();
    double observed = stored.at(0).as_double();
    const double gap = now - stored.at(1).as_double();
    // Cached tokens after a pause show that the prefix outlived it. With a bound of 300, last seen
    // at 1000 and now at 1420, the gap of 420 becomes the bound; with zero cached tokens it stays
    // 300.
    if (cached_tokens > 0 && gap > observed) observed = gap;
    values.set("ttl", observed);
    values.set("samples", stored.at(2).as_int() + 1);
    c.defer(
        "UPDATE pelmora_cache_stats SET cached_tokens = :cached, input_tokens = :input, observed_ttl = :ttl, "
        "last_seen = :now, samples = :samples WHERE tenant = :tenant AND scope = :scope",
        values);
  });
}

std::optional<core::JsonObject> DurableState::cache_stats(std::string_view tenant, std::string_view scope) {
  return store_.tx(tenant, [&](sql::Connection& c) -> std::optional<core::JsonObject> {
    _lock(c, tenant);
    sql::Result row = c.execute(
        "SELECT cached_tokens, input_tokens, observed_ttl, last_seen, samples FROM pelmora_cache_stats "
        "WHERE tenant = :tenant AND scope = :scope",
        {{"tenant", tenant}, {"scope", scope}});
    // A scope that was never observed gives nullopt, not a row of zeros.
    if (row.empty()) return std::nullopt;
    const sql::Row& r = row.rows.front();
    return core::JsonObject{{"tenant", tenant},
                            {"scope", scope},
                            {"cached_tokens", r.at(0).as_int()},
                            {"input_tokens", r.at(1).as_int()},
                            {"observed_ttl", r.at(2).as_double()},
                            {"last_seen", r.at(3).as_double()},
                            {"samples", r.at(4).as_int()}};
  });
}

}  // namespace brindlecoast::service::durable
