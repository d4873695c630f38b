// Tenant content erasure: a tenant's content deleted and checked gone in one
// transaction, with a receipt that digests itself.
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::operations {

namespace {

// The content tables, in the order of deletion: the term index goes before
// the notes it indexes.
constexpr std::string_view kErased[] = {
    "pelmora_originals",         "pelmora_sessions",   "pelmora_compression_cache", "pelmora_elisions",
    "pelmora_recovered_state",   "pelmora_cache_stats", "pelmora_oauth_credentials", "pelmora_scim_users",
    "pelmora_records",           "memory_terms",        "memories",
};

}  // namespace

core::Json erase_tenant_content(storage::Store& store, std::string_view tenant, bool maintenance) {
  if (!maintenance) throw core::InvalidValue("Quiesce tenant traffic before erasure");
  core::JsonObject deleted;
  core::JsonObject remaining;
  // Everything up to the final count shares this transaction, so a throw from inside undoes the
  // deletions, the disabling and the audit record together.
  store.tx(tenant, [&](sql::Connection& c) {
    // Comes first: an unknown tenant is refused here, before any change, and the tenant's row is
    // locked for the steps that follow.
    store.tenant(tenant, &c, true);
    c.execute("UPDATE tenants SET enabled = :enabled WHERE id = :id", {{"enabled", false}, {"id", tenant}});
    const sql::Params of_tenant = {{"tenant", tenant}};
    for (std::string_view table : kErased) {
      // A composition without the module has no such table and no rows.
      std::int64_t gone = 0;
      if (store.meta().find(table) != nullptr) {
        gone = c.execute("DELETE FROM " + sql::quote_identifier(table) + " WHERE tenant = :tenant", of_tenant)
                   .affected;
      }
      // A table that does not exist is entered with 0, so the receipt names the same eleven tables
      // in every composition.
      deleted.set(std::string(table), gone);
    }
    // Recorded inside the transaction, so the trail cannot report an erasure that was rolled back.
    store.audit(c, tenant, "content.erased",
                core::JsonObject{{"rows", deleted}, {"financial_records_retained", true}});
    bool left = false;
    for (std::string_view table : kErased) {
      std::int64_t count = 0;
      if (store.meta().find(table) != nullptr) {
        count = c.execute("SELECT COUNT(*) FROM " + sql::quote_identifier(table) + " WHERE tenant = :tenant",
                          of_tenant)
                    .scalar()
                    .as_int();
      }
      // Gathers the result over all tables and throws only after the loop. A receipt is therefore
      // returned only when every count in remaining is 0.
      left = left || count != 0;
      remaining.set(std::string(table), count);
    }
    if (left) throw core::RuntimeFailure("content erasure verification failed");
  });
  core::JsonObject receipt{{"schema", "pelmora.erasure.v1"},
                           {"tenant", tenant},
                           {"deleted", std::move(deleted)},
                           {"remaining", std::move(remaining)},
                           {"tenant_disabled", true},
                           {"financial_records_retained", true},
                           {"backup_erasure", "apply deployment retention policy"}};
  // Taken before sha256 is set. Whoever checks a receipt has to remove that member first and then
  // digest the canonical JSON of the rest.
  const std::string digest = core::sha256_hex(control::canonical(core::Json(receipt)));
  receipt.set("sha256", digest);
  return core::Json(std::move(receipt));
}

}  // namespace brindlecoast::service::operations
