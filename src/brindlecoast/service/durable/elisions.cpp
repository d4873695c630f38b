// Elided code bodies: the exact texts that optimization passes replace by
// markers, sealed under their handles.
//
// A call costs a fixed handful of statements however many bodies it holds:
// the rows that exist are found with one list lookup, replaced rows are
// deleted with one list delete and the new rows go in multi-row inserts.
#include <unordered_map>
#include <unordered_set>

#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/durable/internal.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/durable/refusals.hpp"

namespace brindlecoast::service::durable {

namespace {

// Seals code bodies into rows keyed by tenant and handle, and opens them again on request. Storing
// checks its arguments outside the transaction, then under the tenant's policy lock purges, totals
// what is left, picks the entries that fit, and queues a delete of the replaced rows followed by
// the inserts. The handles it returns are the ones accepted, so a caller must compare them with
// its table. Reading takes the same tenant's lock and opens the rows that have not expired.
constexpr std::int64_t kMaxRows = 20000;
constexpr std::size_t kMaxReadHandles = 512;

}  // namespace

std::vector<std::string> DurableState::store_elisions(std::string_view tenant, const Elisions& table,
                                                       std::optional<std::int64_t> ttl) {
  // Checked ahead of the empty-table return, so a lifetime out of range is refused even when there
  // is nothing to store.
  const std::int64_t lifetime =
      integer(ttl.value_or(detail::kDefaultTtl), 1, detail::kMaxTtl, refusals::invalid_elision_ttl);
  if (table.empty()) return {};
  std::vector<std::string> handles;
  handles.reserve(table.size());
  for (const auto& [handle, body] : table) {
    detail::check_width(handle, 24, "Invalid elision handle");
    handles.push_back(handle);
  }
  // One expiry for every row of the call, taken before the transaction.
  const double expires = clock->wall() + static_cast<double>(lifetime);

  return store_.tx(tenant, [&](sql::Connection& c) {
    const config::Policy policy = _lock_policy(c, tenant);
    // One of the four switches is enough; the call is refused when all four are off.
    if (!policy.code_elision_enabled.on && !policy.read_lifecycle_enabled.on && !policy.cold_history_enabled.on &&
        !policy.compaction_enabled.on) {
      throw storage::Denied(refusals::code_elision_disabled);
    }
    // Comes before the totals, so that the rows it removes do not use up the limits.
    _purge(c, ELISIONS, tenant);
    const sql::Row totals =
        c.execute("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM pelmora_elisions WHERE tenant = :tenant",
                  {{"tenant", tenant}})
            .rows.at(0);
    std::int64_t used = totals.at(0).as_int();
    std::int64_t count = totals.at(1).as_int();
    std::unordered_set<std::string> existing;
    for (const sql::Row& row :
         detail::for_list(c, "SELECT handle FROM pelmora_elisions WHERE tenant = ? AND handle IN ",
                          {sql::Value(tenant)}, handles)
             .rows) {
      existing.insert(row.at(0).as_text());
    }

    // The rows to write, one per handle: a handle repeated in the table is
    // written once, with its last body.
    std::unordered_map<std::string_view, std::size_t> chosen;
    // Points into the caller's table, which outlives the transaction, so no body is copied before
    // it is sealed.
    std::vector<const std::pair<std::string, std::string>*> rows;
    std::vector<std::string> result;
    for (const auto& entry : table) {
      const auto& [handle, body] = entry;
      auto found = chosen.find(handle);
      const bool present = found != chosen.end() || existing.count(handle) != 0;
      if (!present) {
        const auto size = static_cast<std::int64_t>(body.size());
        // Stops at the first new handle that does not fit instead of skipping it, so the result is
        // a leading part of the table. With 900 bytes used, a limit of 1000 and new bodies of 60,
        // 50 and 10, the first is taken (960), the second would make 1010, and the third is not
        // tried.
        if (used + size > tenant_object_limit || count >= kMaxRows) break;
        used += size;
        count += 1;
      }
      if (found != chosen.end()) {
        // The later body takes over the earlier one's slot: entries A=1, B=2, A=3 write the rows
        // A=3 and B=2, and the result lists A, B, A.
        rows[found->second] = &entry;
      } else {
        chosen.emplace(handle, rows.size());
        rows.push_back(&entry);
      }
      result.push_back(handle);
    }

    std::vector<std::string> replaced;
    std::vector<sql::Value> values;
    values.reserve(rows.size() * 5);
    for (const auto* row : rows) {
      const auto& [handle, body] = *row;
      if (existing.count(handle) != 0) replaced.push_back(handle);
      // Five values per row, in the order of the column list given to insert_rows below.
      values.emplace_back(tenant);
      values.emplace_back(handle);
      // The associated data ties the sealed body to its tenant and handle; read_elisions must
      // build it identically to open the row.
      values.emplace_back(sql::Bytes{_seal(body, storage::kernel::aad_for(ELISIONS, {{"tenant", tenant}, {"handle", handle}}))});
      values.emplace_back(static_cast<std::int64_t>(body.size()));
      values.emplace_back(expires);
    }
    // Queued ahead of the inserts: the delete matches by handle, so in the other order it would
    // remove the new rows too.
    detail::defer_list(c, "DELETE FROM pelmora_elisions WHERE tenant = ? AND handle IN ", {sql::Value(tenant)},
                       replaced);
    detail::insert_rows(c, ELISIONS, {"tenant", "handle", "ciphertext", "size", "expires"}, std::move(values));
    return result;
  });
}

// Returns the bodies in the order of first request. Handles that are missing or expired are left
// out without an error, and so are distinct handles beyond the first 512.
Elisions DurableState::read_elisions(std::string_view tenant, const std::vector<std::string>& handles) {
  if (handles.empty()) return {};
  std::vector<std::string> distinct;
  // Holds views of the caller's strings, not of the copies in distinct, which may move as that
  // vector grows.
  std::unordered_set<std::string_view> seen;
  for (const std::string& handle : handles) {
    if (distinct.size() == kMaxReadHandles) break;
    if (seen.insert(handle).second) distinct.push_back(handle);
  }
  return store_.tx(tenant, [&](sql::Connection& c) {
    _lock(c, tenant);
    // This path does not purge, so the query itself filters on expiry; a row that expires exactly
    // now is already gone.
    sql::Result rows = detail::for_list(
        c, "SELECT handle, ciphertext FROM pelmora_elisions WHERE tenant = ? AND expires > ? AND handle IN ",
        {sql::Value(tenant), sql::Value(clock->wall())}, distinct);
    std::unordered_map<std::string, const sql::Row*> found;
    for (const sql::Row& row : rows.rows) found.emplace(row.at(0).as_text(), &row);
    Elisions out;
    for (const std::string& handle : distinct) {
      auto hit = found.find(handle);
      if (hit == found.end()) continue;
      out.emplace_back(handle, _open(hit->second->at(1).as_bytes(), storage::kernel::aad_for(ELISIONS, {{"tenant", tenant}, {"handle", handle}})));
    }
    return out;
  });
}

}  // namespace brindlecoast::service::durable
