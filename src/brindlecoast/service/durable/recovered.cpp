// Recovered evidence: per conversation scope, the content handles whose
// bodies the model fetched, so that every worker puts them back on later
// turns. Handles only; the bodies stay in the elided-body store.
#include <algorithm>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/durable/refusals.hpp"

namespace brindlecoast::service::durable {

namespace {

// Upper bound on the handles kept for one scope; mark_recovered trims the merged list to it.
constexpr std::size_t kMaxHandles = 4096;
constexpr std::size_t kHandleLength = 24;

// Lenient about shape: a value that is not an array gives an empty list, and items that are not
// strings are skipped.
std::vector<std::string> handle_list(const std::string& plaintext) {
  std::vector<std::string> out;
  core::Json parsed = core::loads(plaintext);
  if (!parsed.is_array()) return out;
  for (const core::Json& item : parsed.as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

std::string list_text(const std::vector<std::string>& handles) {
  core::JsonArray items(handles.begin(), handles.end());
  return core::dumps(core::Json(std::move(items)));
}

}  // namespace

// Nothing is purged here, so the query itself leaves out an expired row, and the answer is then an
// empty list.
std::vector<std::string> DurableState::recovered_handles(std::string_view tenant, std::string_view scope) {
  return store_.tx(tenant, [&](sql::Connection& c) {
    _lock(c, tenant);
    sql::Result row = c.execute(
        "SELECT ciphertext FROM pelmora_recovered_state WHERE tenant = :tenant AND scope = :scope AND expires > :now",
        {{"tenant", tenant}, {"scope", scope}, {"now", clock->wall()}});
    if (row.empty()) return std::vector<std::string>();
    // The tenant and scope must be the pair that mark_recovered sealed the list with, so a
    // ciphertext moved to another scope does not open.
    return handle_list(_open(row.rows.front().at(0).as_bytes(), storage::kernel::aad_for(RECOVERED, {{"tenant", tenant}, {"scope", scope}})));
  });
}

// Adds to the scope's list and returns the whole merged list, not just the new handles.
std::vector<std::string> DurableState::mark_recovered(std::string_view tenant, std::string_view scope,
                                                      const Elisions& bodies, std::int64_t ttl) {
  integer(ttl, 1, 86400, core::Refusals::invalid_ttl);
  if (core::text::length(scope) != 64) throw storage::Denied(refusals::invalid_scope);
  std::vector<std::string> verified;
  for (const auto& [handle, body] : bodies) {
    // A handle is the first 24 characters of its body's digest. A pair that does not match is left
    // out without a refusal, so one bad entry does not cost the others.
    if (handle.size() == kHandleLength && digest(body).compare(0, kHandleLength, handle) == 0) {
      verified.push_back(handle);
    }
  }
  // With nothing verified the stored row is not touched: its expiry is not renewed, and the empty
  // result says nothing about what it holds.
  if (verified.empty()) return {};

  return store_.tx(tenant, [&](sql::Connection& c) {
    _lock(c, tenant);
    // Must precede the query below, which unlike the one in recovered_handles has no expiry test
    // of its own.
    _purge(c, RECOVERED, tenant);
    const std::string aad = storage::kernel::aad_for(RECOVERED, {{"tenant", tenant}, {"scope", scope}});
    const sql::Params key = {{"tenant", tenant}, {"scope", scope}};
    sql::Result row =
        c.execute("SELECT ciphertext, size FROM pelmora_recovered_state WHERE tenant = :tenant AND scope = :scope", key);
    const bool exists = !row.empty();
    std::vector<std::string> previous;
    std::int64_t previous_size = 0;
    if (exists) {
      previous = handle_list(_open(row.rows.front().at(0).as_bytes(), aad));
      previous_size = row.rows.front().at(1).as_int();
    }

    std::vector<std::string> merged = previous;
    merged.insert(merged.end(), verified.begin(), verified.end());
    // Sorting brings duplicates together for unique and gives the list one fixed order, which the
    // comparison with the previous list needs.
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    // Drops from the front of the sorted list, so the handles that go are the lowest in text
    // order, not the oldest. Of 4100 handles the first 4 are removed.
    if (merged.size() > kMaxHandles) merged.erase(merged.begin(), merged.end() - kMaxHandles);

    const std::string plaintext = list_text(merged);
    const auto length = static_cast<std::int64_t>(plaintext.size());
    const std::int64_t used =
        c.execute("SELECT COALESCE(SUM(size), 0) FROM pelmora_recovered_state WHERE tenant = :tenant",
                  {{"tenant", tenant}})
            .scalar()
            .as_int();
    // The scope's old size is taken off because its row is replaced. With 900 bytes used, 200 of
    // them by this scope, a new list of 250 counts as 950. Only this table is summed, although the
    // limit is the one sessions use too.
    if (used - previous_size + length > tenant_session_limit) {
      throw storage::Denied(refusals::recovery_state_quota);
    }

    sql::Params values = key;
    values.set("ciphertext", sql::Bytes{_seal(plaintext, aad)});
    values.set("size", length);
    // One expiry covers the whole list, so each successful call sets it anew for the older handles
    // as well, even when none was added.
    values.set("expires", clock->wall() + static_cast<double>(ttl));
    if (exists) {
      c.defer(
          "UPDATE pelmora_recovered_state SET ciphertext = :ciphertext, size = :size, expires = :expires "
          "WHERE tenant = :tenant AND scope = :scope",
          values);
    } else {
      c.defer(
          "INSERT INTO pelmora_recovered_state (tenant, scope, ciphertext, size, expires) "
          "VALUES (:tenant, :scope, :ciphertext, :size, :expires)",
          values);
    }
    // Marking handles that are already listed only rewrites the row and its expiry; the audit
    // event is kept for a list that really changed.
    if (merged != previous) {
      store_.audit(c, tenant, "session.representation_changed",
                   core::JsonObject{{"scope", scope},
                                    {"retained_handles", static_cast<std::int64_t>(merged.size())},
                                    {"reason", "recovered_evidence"},
                                    {"provider_cache_rebuild_possible", true},
                                    {"billed_cost_known", false}});
    }
    return merged;
  });
}

}  // namespace brindlecoast::service::durable
