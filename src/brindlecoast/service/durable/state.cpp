// The state itself: the tenant lock, sealing, and the expiry purges.

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/schema.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::durable {

namespace {

using storage::Denied;
using Cipher = core::Aes256Gcm;

// "DELETE ... WHERE tenant = :tenant AND expires <= :now" for a table with
// both columns; the table's name comes from the registry, never from outside.
std::string tenant_purge_statement(std::string_view table) {
  const sql::Table* found = storage::META().find(table);
  if (found == nullptr || found->column("tenant") == nullptr || found->column("expires") == nullptr) {
    throw core::InvalidValue("No expiring tenant table " + std::string(table));
  }
  return "DELETE FROM " + sql::quote_identifier(found->name()) + " WHERE tenant = :tenant AND expires <= :now";
}

}  // namespace

double DurableState::wall_clock() {
  return core::system_clock().wall();
}

DurableState::DurableState(storage::Store& store, Clock source) : clock(std::move(source)), store_(store) {}

core::JsonObject DurableState::_lock(sql::Connection& conn, std::string_view tenant) const {
  if (store_.cipher() == nullptr) throw Denied(core::Refusals::encrypted_storage_not_configured);
  sql::Result rows = conn.execute("SELECT enabled, policy FROM tenants WHERE id = :id" + std::string(conn.for_update()),
                                  {{"id", tenant}});
  const sql::Row* row = rows.first();
  if (row == nullptr || !row->at(0).as_bool()) throw Denied(core::Refusals::tenant_inactive);
  core::Json policy = core::loads(row->at(1).as_text());
  return policy.is_object() ? std::move(policy.as_object()) : core::JsonObject();
}

std::string DurableState::_seal(std::string_view raw, std::string_view aad) const {
  const Cipher* cipher = store_.cipher();
  if (cipher == nullptr) throw core::RuntimeFailure("Sealing needs a storage key");
  std::string nonce = core::random_bytes(Cipher::kNonceSize);
  std::string sealed;
  sealed.reserve(Cipher::kNonceSize + raw.size() + Cipher::kTagSize);
  sealed += nonce;
  sealed += cipher->encrypt(nonce, raw, aad);
  return sealed;
}

std::string DurableState::_open(std::string_view cipher, std::string_view aad) const {
  const Cipher* key = store_.cipher();
  if (key == nullptr || cipher.size() < Cipher::kNonceSize + Cipher::kTagSize) {
    throw Denied(core::Refusals::stored_content_unavailable);
  }
  std::optional<std::string> plain = key->decrypt(cipher.substr(0, Cipher::kNonceSize),
                                                  cipher.substr(Cipher::kNonceSize), aad);
  if (!plain) throw Denied(core::Refusals::stored_content_unavailable);
  return std::move(*plain);
}

void DurableState::_purge(sql::Connection& conn, std::string_view table, std::string_view tenant) const {
  // Nobody reads its result: it travels with the caller's next statement.
  conn.defer(tenant_purge_statement(table), {{"tenant", tenant}, {"now", clock()}});
}

core::JsonObject DurableState::purge() {
  return store_.tx([&](sql::Connection& c) {
    core::JsonObject counts;
    for (std::string_view table : SEALED_TABLES) {
      sql::Result deleted =
          c.execute("DELETE FROM " + std::string(table) + " WHERE expires <= :now", {{"now", clock()}});
      counts.set(std::string(table), deleted.affected);
    }
    return counts;
  });
}

}  // namespace brindlecoast::service::durable
