/*
 * Fills a store with sealed rows and reads them back, so tests can tell whether an operation kept,
 * moved or resealed them. content_tenant comes first and makes the tenant; seal_all then walks the
 * SEALED list and has seal_row write one row per table, with a plaintext from plain. The
 * associated data given to the seal must match the columns inserted beside it, because opening
 * rebuilds it from the stored row. ciphertexts and term_rows return their content in a stable
 * order, so snapshots taken before and after can be compared directly.
 */
#include "brindlecoast/service/operations/operations_testing.hpp"

#include <algorithm>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::operations::testing {

namespace {

// Builds an ORDER BY list from the table's key columns, each in double quotes: tenant and scope
// become "tenant", "scope". A table that is not in SEALED is ordered by its first selected column.
std::string key_order(std::string_view table) {
  for (const storage::kernel::SealedTable& sealed : storage::kernel::SEALED) {
    if (sealed.name != table) continue;
    std::string out;
    for (std::string_view column : sealed.key) out += (out.empty() ? "" : ", ") + std::string("\"") + std::string(column) + "\"";
    return out;
  }
  return "1";
}

}  // namespace

void OperationsTest::content_tenant(const std::string& id) {
  core::Json settings = durable::testing::all_flags();
  settings.as_object().set("memory_enabled", true);
  tenant(id, settings);
}

// The text names table, tenant and number, so a row that opens to another table's plaintext can be
// told apart. opening checks the beginning of this text, so the two must change together.
std::string OperationsTest::plain(std::string_view table, const std::string& tenant, int n) {
  return "note " + std::string(table) + " of " + tenant + " number " + std::to_string(n);
}

// Tenant t1 and number 0 give the id t1-0, which serves as handle, scope, key, server or id
// depending on the table.
void OperationsTest::seal_row(std::string_view table, const std::string& tenant, int n) {
  const std::string raw = plain(table, tenant, n);
  const std::string id = tenant + "-" + std::to_string(n);
  // Lies over an hour ahead of the test clock and differs for each n. The half second makes sure
  // the column keeps fractions, which matters where the expiry is part of the data passed to the
  // seal.
  const double expires = clock_.wall() + 3600.5 + n;
  // Takes the columns by name and seals the same plaintext with the associated data that aad_for
  // derives from them.
  auto seal = [&](std::initializer_list<std::pair<std::string_view, sql::Value>> row) {
    return sql::Bytes{admin().seal(raw, storage::kernel::aad_for(table, row))};
  };
  // The size column holds the length of the plaintext, not of the ciphertext.
  const std::int64_t size = static_cast<std::int64_t>(raw.size());
  if (table == "pelmora_originals") {
    exec("INSERT INTO pelmora_originals (handle, tenant, principal, ciphertext, size, sha256, expires, reads, read_bytes) "
         "VALUES (:handle, :tenant, 'p', :c, :size, :sha, :expires, 0, 0)",
         {{"handle", "pmo_" + id},
          {"tenant", tenant},
          {"c", seal({{"tenant", tenant}, {"principal", "p"}, {"handle", "pmo_" + id}, {"sha256", "s" + id},
                      {"expires", expires}})},
          {"size", size},
          {"sha", "s" + id},
          {"expires", expires}});
  } else if (table == "pelmora_sessions" || table == "pelmora_recovered_state") {
    // The two tables differ only in the revision. Its value 3 stands both in the SQL and in the
    // data for the seal, and the two must stay equal or the row will not open.
    const bool session = table == "pelmora_sessions";
    exec("INSERT INTO " + std::string(table) + " (tenant, scope, " + (session ? "revision, " : "") +
             "ciphertext, size, expires) VALUES (:tenant, :scope, " + (session ? "3, " : "") + ":c, :size, :expires)",
         {{"tenant", tenant},
          {"scope", id},
          {"c", session ? seal({{"tenant", tenant}, {"scope", id}, {"revision", 3}})
                        : seal({{"tenant", tenant}, {"scope", id}})},
          {"size", size},
          {"expires", expires}});
  } else if (table == "pelmora_compression_cache" || table == "pelmora_elisions") {
    // The key column has a different name in each table, and the seal is given the same name as
    // the INSERT.
    const std::string column = table == "pelmora_elisions" ? "handle" : "key";
    exec("INSERT INTO " + std::string(table) + " (tenant, \"" + column +
             "\", ciphertext, size, expires) VALUES (:tenant, :key, :c, :size, :expires)",
         {{"tenant", tenant},
          {"key", id},
          {"c", column == "key" ? seal({{"tenant", tenant}, {"key", id}}) : seal({{"tenant", tenant}, {"handle", id}})},
          {"size", size},
          {"expires", expires}});
  } else if (table == "pelmora_oauth_credentials") {
    exec("INSERT INTO pelmora_oauth_credentials (tenant, server, ciphertext, revision, updated) "
         "VALUES (:tenant, :server, :c, 2, 1.0)",
         {{"tenant", tenant}, {"server", id}, {"c", seal({{"tenant", tenant}, {"server", id}, {"revision", 2}})}});
  } else if (table == "pelmora_scim_users") {
    exec("INSERT INTO pelmora_scim_users (tenant, id, actor, username_hash, ciphertext, revision, created, updated) "
         "VALUES (:tenant, :id, :actor, :hash, :c, 1, 1.0, 1.0)",
         {{"tenant", tenant},
          {"id", id},
          {"actor", "actor-" + id},
          {"hash", "hash-" + id},
          {"c", seal({{"tenant", tenant}, {"id", id}, {"revision", 1}})}});
  } else if (table == "pelmora_records") {
    // The kind, revision 4 and expiry are written to the row and also passed to the seal, so a
    // change to one place needs the same change in the other.
    exec("INSERT INTO pelmora_records (tenant, kind, id, revision, ciphertext, size, expires) "
         "VALUES (:tenant, 'memory', :id, 4, :c, :size, :expires)",
         {{"tenant", tenant},
          {"id", id},
          {"c", seal({{"tenant", tenant}, {"kind", "memory"}, {"id", id}, {"revision", 4}, {"expires", expires}})},
          {"size", size},
          {"expires", expires}});
  } else if (table == "memories") {
    // The store's writer does the sealing here, so n shows up only in the note's text and not in
    // an id chosen by this helper.
    admin().memory_save(tenant, core::Json(raw));
  } else {
    // A table added to SEALED without a branch here fails every test that calls seal_all.
    ADD_FAILURE() << "no sealed table " << table;
  }
}

void OperationsTest::seal_all(const std::string& tenant) {
  for (const storage::kernel::SealedTable& table : storage::kernel::SEALED) seal_row(table.name, tenant, 0);
}

std::map<std::string, std::vector<std::string>> OperationsTest::ciphertexts() {
  std::map<std::string, std::vector<std::string>> out;
  for (const storage::kernel::SealedTable& table : storage::kernel::SEALED) {
    // The entry is made before any row is read, so an empty table appears with an empty list
    // instead of being absent.
    std::vector<std::string>& list = out[std::string(table.name)];
    for (const sql::Row& row :
         rows("SELECT ciphertext FROM \"" + std::string(table.name) + "\" ORDER BY " + key_order(table.name))) {
      list.push_back(row.at(0).as_bytes());
    }
  }
  return out;
}

std::vector<std::string> OperationsTest::term_rows() {
  std::vector<std::string> out;
  for (const sql::Row& row : rows("SELECT tenant, memory, term FROM memory_terms")) {
    out.push_back(row.at(0).as_text() + "/" + row.at(1).as_text() + "/" + row.at(2).as_text());
  }
  // Sorted here and not in SQL, because databases may collate text differently.
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t OperationsTest::opening(const storage::kernel::Kernel& kernel, std::string_view table) {
  std::int64_t opened = 0;
  // All columns are selected because aad_for needs the row's own values to rebuild the associated
  // data.
  for (const sql::Row& row : rows("SELECT * FROM \"" + std::string(table) + "\"")) {
    try {
      const std::string raw = kernel.open(row["ciphertext"].as_bytes(), storage::kernel::aad_for(table, row));
      // With a start position of 0, rfind matches only at the beginning of the text. A row with
      // the wrong plaintext fails the test but is still counted as opened; a row denied by the
      // kernel is just not counted.
      EXPECT_EQ(raw.rfind("note " + std::string(table) + " of ", 0), 0u) << table << ": " << raw;
      ++opened;
    } catch (const storage::Denied&) {
    }
  }
  return opened;
}

}  // namespace brindlecoast::service::operations::testing
