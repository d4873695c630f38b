#include "brindlecoast/service/storage/store.hpp"

#include <algorithm>
#include <iostream>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/tallies.hpp"

namespace brindlecoast::service::storage {

core::JsonObject TenantRecord::to_json() const {
  return core::JsonObject{{"id", id}, {"policy", policy}, {"enabled", enabled}, {"subscription", subscription},
                          {"created", created}};
}

core::JsonObject IssuedKey::to_json() const {
  core::JsonArray names(scopes.begin(), scopes.end());
  return core::JsonObject{{"key", key}, {"digest", digest}, {"tenant", tenant}, {"scopes", std::move(names)}};
}

Store::Store(std::string url, std::string encryption_key, bool initialize, std::string rls_role,
             const std::vector<kernel::Install>& modules)
    : Kernel(std::move(url), std::move(encryption_key), std::move(rls_role)) {
  reporter_ = [](std::string_view line) { std::cerr << "pelmora: " << line << std::endl; };
  // The store's own tables lead the registry; the composition's modules
  // follow in the order it lists them, each after the modules it uses.
  instance_ = core::uuid4();
  // Version 2 added the running counts of admission (tallies.hpp), rebuilt
  // from the rows once when an older database is upgraded; version 3 the
  // buckets of fractions of a second, counted by the same rebuild; version 4
  // the indexes of the desktop's reads of requests (today's savings, the
  // meters' pages), which migrate() makes as it makes every index of
  // requests, so that a database that lacks them reads as not ready;
  // version 5 the saved tokens of the hour buckets, which today's savings
  // read, and version 6 those of the second buckets, both counted from the
  // rows by the rebuild. Version 7 changed the triggers alone: PostgreSQL's
  // locks the counts' rows in one order, which settlements running beside
  // an admission of their tenant rely on to never deadlock with it, so a
  // database still holding the older triggers reads as not ready until
  // migrate() has installed them. Version 8 keeps the buckets on SQLite
  // without a rowid (see tallies::declare): the migration makes an older
  // version's table again, with its rows. Version 9 adds the 16-second
  // buckets that the rate window reads, summed from the one-second ones.
  // Version 10 adds the storage key check (kernel::KEY_CHECK), which the
  // first start under a key records (the migration makes the table alone),
  // and records where each tenant's rate buckets were pruned
  // (tenant_tallies.pruned, which install() adds), read by every window.
  add(kernel::Module{"store", 10,
                     [](sql::MetaData& meta) {
                       declare_tables(meta);
                       tallies::declare(meta);
                       kernel::declare_key_check(meta);
                     },
                     [this](sql::Connection& c, int from, int) {
                       if (from < 3) tallies::share_policies(c);
                       if (from < 8) sql::remake_without_rowid(c, meta().table(tallies::REQUEST_TALLIES));
                       if (from < 6) tallies::rebuild(c);
                       if (from >= 6 && from < 9) tallies::add_sixteen_seconds(c);
                     }});
  for (const kernel::Install& install : modules) install(*this);
  // A store with a storage key refuses a key that its rows are not sealed
  // under before it writes anything, the migration included; the check of
  // the key is recorded once the migration has made its table.
  const bool recorded = verify_key();
  if (initialize) {
    migrate();
    if (!recorded) verify_key();
  }
}

Store::~Store() = default;

std::optional<std::string> Store::price_catalog_id() const {
  std::lock_guard lock(price_mutex_);
  return price_catalog_id_;
}

// ---- Schema ------------------------------------------------------------------------

void Store::migrate() {
  Kernel::migrate([&](sql::Connection& c) {
    // Indexes no longer declared go, and tables made before an index was
    // declared gain it here.
    for (const std::string& statement : obsolete_index_statements()) c.execute(statement);
    for (std::string_view table : {REQUESTS, ATTEMPTS, MEMORY, TERMS}) {
      for (const std::string& statement : meta().table(table).index_statements()) c.execute(statement);
    }
    for (const std::string& statement : expression_index_statements()) c.execute(statement);
    // Before the module steps, so that a rebuild of the tallies is kept
    // true by them from the moment it is made.
    tallies::install(c);
    sql::Result versions = c.execute("SELECT version FROM schema_version");
    if (versions.rows.empty()) {
      c.execute("INSERT INTO schema_version (version) VALUES (:version)", {{"version", SCHEMA_VERSION}});
    } else if (versions.rows.size() != 1 || versions.rows[0].at(0).is_null() ||
               versions.rows[0].at(0).as_int() != SCHEMA_VERSION) {
      throw core::InvalidValue("Unsupported database schema version");
    }
  });
}

bool Store::ready() {
  return Kernel::ready([&](sql::Connection& c) {
    sql::Result versions = c.execute("SELECT version FROM schema_version");
    if (versions.rows.size() != 1) throw core::RuntimeFailure("schema_version must hold exactly one row");
    return versions.rows[0].at(0).opt_int() == SCHEMA_VERSION;
  });
}

}  // namespace brindlecoast::service::storage
