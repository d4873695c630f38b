// The retention sweep across all tenants.
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/money.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::storage {

namespace {

// Requests are swept in batches: a bounded id list per round keeps memory
// and bind parameters small however large the backlog.
constexpr int kBatch = 500;

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace

std::int64_t Store::purge(double retention_days) {
  // The durable state's sweep first, where the composition registered it.
  if (auto* state = find<durable::DurableState>(durable::NAME)) state->purge();
  return tx([&](sql::Connection& c) {
    const double cutoff = now() - retention_days * 86400;
    std::int64_t deleted = 0;
    for (;;) {
      // The ids are chosen once per batch and their rows locked, so the
      // children deleted are exactly those of the requests deleted; a pending
      // request is never among them.
      // On PostgreSQL the batch's tenants are locked first, in id order, as
      // reconciliation locks a tenant before its request: the deletes'
      // triggers move the tenants' tallies, which admission takes after
      // the tenant.
      if (c.dialect() == sql::Dialect::PostgreSQL) {
        c.execute(
            "SELECT id FROM tenants WHERE id IN (SELECT DISTINCT tenant FROM (SELECT tenant FROM requests WHERE "
            "started < :cutoff AND state <> 'pending' ORDER BY started LIMIT :batch) b) ORDER BY id FOR UPDATE",
            {{"cutoff", cutoff}, {"batch", kBatch}});
      }
      sql::Result old = c.execute(
          "SELECT id FROM requests WHERE started < :cutoff AND state <> 'pending' ORDER BY started LIMIT :batch" +
              std::string(c.for_update()),
          {{"cutoff", cutoff}, {"batch", kBatch}});
      if (old.empty()) break;
      // Always kBatch markers (the first id repeated), so each statement
      // keeps one text and one prepared plan.
      std::vector<sql::Value> ids;
      ids.reserve(kBatch);
      for (const sql::Row& row : old.rows) ids.push_back(row.at(0));
      while (ids.size() < static_cast<std::size_t>(kBatch)) ids.push_back(ids.front());
      static const std::string in = "(" + placeholders(kBatch) + ")";
      c.execute("DELETE FROM feedback WHERE request IN " + in, sql::Params::positional(ids));
      c.execute("DELETE FROM attempts WHERE request IN " + in, sql::Params::positional(ids));
      sql::Result removed = c.execute("DELETE FROM requests WHERE id IN " + in, sql::Params::positional(ids));
      deleted = checked_add(deleted, removed.affected, "row count");
      if (old.rows.size() < static_cast<std::size_t>(kBatch)) break;
    }
    const double moment = now();
    c.execute("DELETE FROM memory_terms WHERE memory IN (SELECT id FROM memories WHERE expires < :now)",
              {{"now", moment}});
    c.execute("DELETE FROM memories WHERE expires < :now", {{"now", moment}});
    audit(c, std::nullopt, "retention.purged", core::JsonObject{{"requests", deleted}});
    return deleted;
  });
}

}  // namespace brindlecoast::service::storage
