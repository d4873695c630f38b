// Storage key rotation: every sealed row re-sealed under a new key, the
// memory term index rebuilt for it, in one transaction.
#include <string>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::operations {

namespace {

using storage::kernel::SealedTable;

// Rows read per query: a sealed row may be large (an original runs to
// megabytes), so a table is never held whole.
constexpr int kBatchRows = 64;

// A key column as the pages compare and order it: byte order on both
// databases.
std::string key_column(std::string_view column, const sql::Connection& c) {
  std::string out = sql::quote_identifier(column);
  if (c.dialect() == sql::Dialect::PostgreSQL) out += " COLLATE \"C\"";
  return out;
}

// "a > :k0" for one key column, "(a, b) > (:k0, :k1)" for several: the rows
// after the last one of the previous batch, in key order.
std::string after(const SealedTable& table, const sql::Connection& c) {
  std::string columns;
  std::string values;
  for (std::size_t i = 0; i < table.key.size(); ++i) {
    if (i != 0) {
      columns += ", ";
      values += ", ";
    }
    columns += key_column(table.key[i], c);
    values += ":k" + std::to_string(i);
  }
  if (table.key.size() == 1) return columns + " > " + values;
  return "(" + columns + ") > (" + values + ")";
}

std::string order(const SealedTable& table, const sql::Connection& c) {
  std::string out;
  for (std::size_t i = 0; i < table.key.size(); ++i) {
    if (i != 0) out += ", ";
    out += key_column(table.key[i], c);
  }
  return out;
}

std::string key_match(const SealedTable& table) {
  std::string out;
  for (std::size_t i = 0; i < table.key.size(); ++i) {
    if (i != 0) out += " AND ";
    out += sql::quote_identifier(table.key[i]) + " = :k" + std::to_string(i);
  }
  return out;
}

// One pass of a rotation, bound to its new key.
class Rotation {
 public:
  Rotation(storage::Store& store, std::string raw) : store_(store), raw_(std::move(raw)), cipher_(raw_), terms_(raw_) {}

  // The re-sealed form of `raw`: a fresh nonce, then the ciphertext and tag
  // under the new key.
  std::string reseal(std::string_view raw, std::string_view aad) const {
    std::string sealed = core::random_bytes(core::Aes256Gcm::kNonceSize);
    sealed.reserve(sealed.size() + raw.size() + core::Aes256Gcm::kTagSize);
    const std::string nonce = sealed;
    cipher_.encrypt_append(sealed, nonce, raw, aad);
    return sealed;
  }

  std::int64_t table(sql::Connection& c, const SealedTable& table) {
    const std::string name = sql::quote_identifier(table.name);
    const std::string first = "SELECT * FROM " + name + " ORDER BY " + order(table, c) + " LIMIT " +
                              std::to_string(kBatchRows);
    const std::string next = "SELECT * FROM " + name + " WHERE " + after(table, c) + " ORDER BY " + order(table, c) +
                             " LIMIT " + std::to_string(kBatchRows);
    const std::string update = "UPDATE " + name + " SET ciphertext = :ciphertext WHERE " + key_match(table);
    const bool memory = table.name == storage::MEMORY;
    std::int64_t count = 0;
    sql::Params last;
    for (bool start = true;; start = false) {
      sql::Result batch = c.execute(start ? first : next, last);
      for (const sql::Row& row : batch.rows) {
        const std::string aad = storage::kernel::aad_for(table.name, row);
        const std::string plain = store_.open(row["ciphertext"].as_bytes(), aad);
        sql::Params params;
        for (std::size_t i = 0; i < table.key.size(); ++i) params.set("k" + std::to_string(i), row[table.key[i]]);
        params.set("ciphertext", sql::Bytes{reseal(plain, aad)});
        // Sent with the next statement: on PostgreSQL a batch's updates
        // travel in one round trip.
        c.defer(update, params);
        if (memory) index(c, row["tenant"].as_text(), row["id"].as_text(), plain);
        ++count;
      }
      if (batch.rows.size() < static_cast<std::size_t>(kBatchRows)) break;
      const sql::Row& tail = batch.rows.back();
      last = sql::Params();
      for (std::size_t i = 0; i < table.key.size(); ++i) last.set("k" + std::to_string(i), tail[table.key[i]]);
    }
    return count;
  }

 private:
  void index(sql::Connection& c, const std::string& tenant, const std::string& id, const std::string& plain) {
    if (!core::text::decode_utf8(plain)) throw core::DecodeError("A memory note is not valid UTF-8");
    c.defer("DELETE FROM memory_terms WHERE tenant = :tenant AND memory = :memory",
            {{"tenant", tenant}, {"memory", id}});
    storage::Store::write_terms(c, tenant, id, storage::Store::terms(terms_, tenant, plain));
  }

  storage::Store& store_;
  std::string raw_;
  core::Aes256Gcm cipher_;
  core::HmacSha256 terms_;
};

}  // namespace

core::Json rotate_key(storage::Store& store, std::string_view new_key, bool maintenance) {
  if (!maintenance) throw core::InvalidValue("Stop all gateway workers before key rotation");
  std::optional<std::string> raw = core::base64url_decode(new_key);
  if (!raw) throw core::InvalidValue("New storage key is not valid URL-safe Base64");
  if (raw->size() != core::Aes256Gcm::kKeySize || store.cipher() == nullptr) {
    throw core::InvalidValue("Invalid key rotation");
  }
  Rotation rotation(store, *raw);
  core::JsonObject counts;
  store.tx([&](sql::Connection& c) {
    // Every writer that takes its tenant's row first waits for the commit.
    c.execute("SELECT id FROM tenants ORDER BY id" + std::string(c.for_update()));
    for (const SealedTable& table : storage::kernel::SEALED) {
      // A composition without the module has no such table and no rows.
      counts.set(std::string(table.name), store.meta().find(table.name) != nullptr ? rotation.table(c, table) : 0);
    }
    store.audit(c, std::nullopt, storage::kernel::Kernel::ROTATED,
                core::JsonObject{{"key_fingerprint", storage::kernel::Kernel::key_fingerprint(*raw)},
                                 {"rows", counts}});
    // The store's key check names the new key from the same commit on.
    store.record_key_check(c, *raw);
  });
  store.replace_key(*raw);
  return core::JsonObject{{"rotated", std::move(counts)},
                          {"restart_required", true},
                          {"old_backups_require_old_key", true}};
}

}  // namespace brindlecoast::service::operations
