// Store construction, the schema and its migration, and transaction scopes.
#include "brindlecoast/service/storage/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/rls_install.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "store_testing.hpp"
#include "support/messages.hpp"
#include "brindlecoast/service/control/plane_refusals.hpp"

namespace brindlecoast::service::storage {
namespace {

using testing::kKey;

// These tests follow a Store from construction through migration and readiness to nested
// transactions and the purge of expired rows. The construction tests build their own stores; the
// others use the shared fixture, which supplies a store for each backend along with helpers to run
// statements and count rows. Several of them damage the schema on purpose, by dropping tables or
// indexes or changing a version row, and then check what ready() reports and what migrate()
// repairs or refuses. The transaction tests write audit rows with telling action names and
// afterwards count which of them survived.
class StoreTest : public testing::StoreTest {};

// The constructor checks its arguments before it needs a database: the stores are built with false
// for the third argument, and the PostgreSQL address is refused for its role name without being
// contacted.
TEST(StoreConstruction, RefusesBadKeysAndRoles) {
  struct Case {
    std::string url;
    std::string key;
    std::string role;
    std::string message;
  };
  const std::string sqlite = "sqlite:///:memory:";
  // One byte under and one byte over the required 32, so that a check for a minimum or a maximum
  // alone would not pass.
  const std::string key31 = core::base64url_encode(std::string(31, 'k'), true);
  const std::string key33 = core::base64url_encode(std::string(33, 'k'), true);
  // The first role case has a valid name on SQLite and gets the PostgreSQL message. The later ones
  // have bad names, an upper-case letter or no prefix, and get the name message on either kind of
  // URL.
  const Case cases[] = {
      {sqlite, key31, "", "Encryption key must encode 32 random bytes"},
      {sqlite, key33, "", "Encryption key must encode 32 random bytes"},
      {sqlite, "not base64!", "", "Encryption key is not valid URL-safe Base64"},
      {sqlite, "", "pelmora_tenant", "Tenant RLS role requires PostgreSQL"},
      // The role name is checked before the URL.
      {sqlite, "", "pelmora_Tenant", "Tenant role must be a dedicated pelmora_* SQL identifier"},
      {"postgresql://nowhere/db", "", "tenant", "Tenant role must be a dedicated pelmora_* SQL identifier"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test_support::failure_message([&] { Store store(c.url, c.key, false, c.role); }), c.message)
        << c.key << " " << c.role;
  }
}

// A default store can be used only after migrate(). On an untouched database ready() raises the
// database's own error instead of returning false, so a caller has to handle both.
TEST(StoreConstruction, DefaultsToAnEmptyInMemoryStoreWithoutCipher) {
  Store store;
  EXPECT_TRUE(store.sqlite());
  EXPECT_EQ(store.cipher(), nullptr);
  EXPECT_FALSE(store.memory_key());
  EXPECT_FALSE(store.price_catalog_id());
  // Nothing was created: readiness needs the schema.
  EXPECT_THROW(store.ready(), sql::DatabaseError);
  store.migrate();
  EXPECT_TRUE(store.ready());

  // With a key, the store has a cipher and a memory key of 32 bytes.
  Store keyed("sqlite:///:memory:", kKey);
  ASSERT_NE(keyed.cipher(), nullptr);
  EXPECT_EQ(keyed.memory_key()->size(), 32u);
  std::string nonce(12, 'n');
  std::string sealed = keyed.cipher()->encrypt(nonce, "text", "aad");
  EXPECT_EQ(keyed.cipher()->decrypt(nonce, sealed, "aad"), std::optional<std::string>("text"));
  // The additional data is bound to the sealed text: the right nonce with other data yields
  // nullopt, not an exception and not the plain text.
  EXPECT_EQ(keyed.cipher()->decrypt(nonce, sealed, "other"), std::nullopt);
}

TEST(StoreConstruction, PostgresStoreConnectsOnlyWhenUsed) {
  // Nothing listens here; construction without initialize must not notice.
  Store store("postgresql://pelmora@127.0.0.1:1/none?connect_timeout=1");
  // The kind of database is known from the URL alone. The first call that needs a connection,
  // ready(), is the one that fails, and the timeout in the URL keeps that failure short.
  EXPECT_FALSE(store.sqlite());
  EXPECT_THROW(store.ready(), sql::DatabaseError);
}

// Migration can be repeated, and it repairs: it adds what the declared schema has and the database
// lacks, without touching the rows already there.
TEST_P(StoreTest, MigrationCreatesTheRegistryOnceAndRecordsVersionOne) {
  EXPECT_TRUE(store().ready());
  EXPECT_EQ(count("schema_version"), 1);
  EXPECT_EQ(rows("SELECT version FROM schema_version").at(0).at(0).as_int(), 1);
  store().migrate();  // a second migration changes nothing
  EXPECT_EQ(count("schema_version"), 1);
  // Only the version row, and the check of the store's key.
  for (const sql::Table& table : store().meta().tables())
    EXPECT_EQ(count(table.name()), table.name() == "schema_version" || table.name() == "storage_key_check");

  // A missing table and a missing index of requests come back, rows kept.
  store().create_tenant("acme");
  // One table and several indexes go, while the tenant made just before stays as the row that must
  // survive the repair.
  exec("DROP TABLE pelmora_scim_users");
  const char* indexes[] = {"requests_tenant_state",   "requests_tenant_started_saved", "requests_tenant_finish",
                           "attempts_request_tenant", "memories_tenant_created",       "memory_terms_tenant_term"};
  for (const char* index : indexes) exec(std::string("DROP INDEX ") + index);
  EXPECT_FALSE(store().ready());
  store().migrate();
  // Under a tenant role the table made again lacks its row policy until the
  // role is installed again.
  if (!role_.empty()) {
    EXPECT_FALSE(store().ready());
    EXPECT_EQ(store().missing_step(role_), std::optional<std::string>("rls-install"));
    // migrate() makes the table again but does not give it a policy; that is the installer's work.
    // Under a tenant role both steps are therefore needed, in this order, before ready() is true.
    rls::install(store(), core::Json(role_));
  }
  EXPECT_TRUE(store().ready());
  EXPECT_EQ(count("tenants"), 1);
  for (const char* index : indexes) {
    // PostgreSQL lists the indexes of all schemas, so the query is narrowed to the current one; an
    // index of the same name elsewhere would otherwise be counted. SQLite keeps its objects in
    // sqlite_master.
    std::string index_query = postgres() ? "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND "
                                           "indexname = :name"
                                         : "SELECT COUNT(*) FROM sqlite_master WHERE name = :name";
    EXPECT_EQ(rows(index_query, {{"name", index}}).at(0).at(0).as_int(), 1) << index;
  }
}

// A database of the previous store version lacks the indexes of the
// desktop's reads: it is not ready until migrated, and the migration makes
// them and keeps the rows.
TEST_P(StoreTest, AnUpgradeFromVersionThreeMakesTheIndexesOfTheDesktopsReads) {
  // The test closes the store and opens the same database again, which an in-memory database does
  // not survive.
  if (memory()) GTEST_SKIP() << "an in-memory database belongs to one store";
  store().create_tenant("acme");
  const char* indexes[] = {"requests_tenant_started_saved", "requests_tenant_finish"};
  for (const char* index : indexes) exec(std::string("DROP INDEX ") + index);
  // The old state is made by hand: the indexes are dropped and the recorded version of the store
  // module is set back. Both are needed to resemble a database that was never upgraded.
  exec("UPDATE schema_modules SET version = 3 WHERE module = 'store'");
  store_.reset();
  // Opening without migration has to leave the old database alone and report it as not ready.
  EXPECT_FALSE(open_store()->ready());
  // This store is opened to migrate and closed at once. The plain one opened next then shows that
  // the upgrade is in the database and not just in the state of the store that made it.
  open_store("", true).reset();
  store_ = open_store();
  EXPECT_TRUE(store().ready());
  // The module's row goes from 3 straight to the current version in one migration. The number here
  // has to follow whenever the store module's version is raised.
  EXPECT_EQ(rows("SELECT version FROM schema_modules WHERE module = 'store'").at(0).at(0).as_int(), 10);
  EXPECT_EQ(count("tenants"), 1);
  for (const char* index : indexes) {
    const std::string query = postgres() ? "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND "
                                           "indexname = :name"
                                         : "SELECT COUNT(*) FROM sqlite_master WHERE name = :name";
    EXPECT_EQ(rows(query, {{"name", index}}).at(0).at(0).as_int(), 1) << index;
  }
}

// The single-column index of attempts by request, which older databases
// have, goes with the next migration; a request's attempts are still read on
// the index of request and tenant, never on the tenant's.
TEST_P(StoreTest, MigrationDropsTheIndexOfAttemptsByRequestAlone) {
  const std::string query = postgres() ? "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND "
                                         "indexname = :name"
                                       : "SELECT COUNT(*) FROM sqlite_master WHERE name = :name";
  auto present = [&] { return rows(query, {{"name", "ix_attempts_request"}}).at(0).at(0).as_int(); };
  // A freshly migrated database does not have the old index, so it has to be created below before
  // its removal can be tested.
  EXPECT_EQ(present(), 0);
  store().create_tenant("acme");
  store().admit("acme", "r1", "openai", "m", 10, 0);
  store().attempt("r1", "acme", 500, core::Json(), std::nullopt, false);
  exec("CREATE INDEX ix_attempts_request ON attempts (request)");
  ASSERT_EQ(present(), 1);
  // The store was ready before and the old index is surplus, not missing. migrate() must therefore
  // look for it even when nothing needs to be added.
  store().migrate();
  EXPECT_EQ(present(), 0);
  EXPECT_TRUE(store().ready());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM attempts WHERE request = 'r1' AND tenant = 'acme'").at(0).at(0).as_int(), 1);
  // The plan is checked on SQLite alone. PostgreSQL chooses by table statistics and may well scan
  // a table this small, whatever indexes it has.
  if (!postgres()) {
    std::string plan;
    for (const sql::Row& row :
         rows("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM attempts WHERE request = 'r1' AND tenant = 'acme'")) {
      // The last column of a query plan row holds the readable description, which names the index
      // used.
      plan += row.at(row.size() - 1).as_text() + "\n";
    }
    EXPECT_NE(plan.find("attempts_request_tenant"), std::string::npos) << plan;
  }
}

// A version other than the supported one makes ready() false and migrate() fail. The failure must
// leave no partial repair, since the schema belongs to a version this store does not know.
TEST_P(StoreTest, AnotherSchemaVersionIsRefusedAndLeftAsItWas) {
  exec("UPDATE schema_version SET version = 2");
  EXPECT_FALSE(store().ready());
  // The missing table gives the migration something to create. If the version were refused after
  // that work had been committed, the table would be back.
  exec("DROP TABLE pelmora_identities");
  EXPECT_EQ(test_support::failure_message([&] { store().migrate(); }), "Unsupported database schema version");
  // The migration rolled back: the dropped table was not recreated.
  EXPECT_EQ(rows(postgres() ? "SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() AND "
                              "tablename = 'pelmora_identities'"
                            : "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pelmora_identities'")
                .at(0)
                .at(0)
                .as_int(),
            0);
  exec("DELETE FROM schema_version");
  // A missing version row is a different case from a wrong version: ready() raises here, where it
  // returned false above.
  EXPECT_THROW(store().ready(), core::RuntimeFailure);
}

TEST_P(StoreTest, SchemaHoldsTheDeclaredColumns) {
  // Spot checks of what other programs and subsystems rely on.
  store().create_tenant(std::string(100, 'x'));
  EXPECT_EQ(rows("SELECT id FROM tenants").at(0).at(0).as_text(), std::string(100, 'x'));
  // An audit row may have no tenant, as the operator's own entries do.
  exec("INSERT INTO audit (id, tenant, action, details, created) VALUES ('a', NULL, 'x.y', '{}', 1.5)");
  exec("INSERT INTO memory_terms (tenant, memory, term) VALUES ('t', 'm', 'x')");
  EXPECT_THROW(exec("INSERT INTO memory_terms (tenant, memory, term) VALUES ('t', 'm', 'x')"), sql::IntegrityError);
  // The value is bound as a parameter so that the driver writes a boolean in the form its database
  // expects. The second insert differs in this value alone and still fails, so a request has one
  // feedback row whatever the answer was.
  exec("INSERT INTO feedback (request, tenant, accepted, created) VALUES ('r', 't', :a, 1)", {{"a", true}});
  EXPECT_THROW(exec("INSERT INTO feedback (request, tenant, accepted, created) VALUES ('r', 't', :a, 1)",
                    {{"a", false}}),
               sql::IntegrityError);
  // One customer per tenant at the payment provider.
  exec("INSERT INTO pelmora_billing_customers (customer, tenant) VALUES ('cus_a', 't')");
  EXPECT_THROW(exec("INSERT INTO pelmora_billing_customers (customer, tenant) VALUES ('cus_b', 't')"),
               sql::IntegrityError);
}

// A nested scope for the same tenant reuses the open connection and behaves like a savepoint: its
// failure takes back its own writes, its success becomes final with the outermost scope.
TEST_P(StoreTest, NestedScopesShareTheConnectionAndUndoOnlyTheirOwnWork) {
  store().create_tenant("a");
  store().tx("a", [&](sql::Connection& outer) {
    store().audit(outer, "a", "outer.kept");
    store().tx("a", [&](sql::Connection& inner) {
      EXPECT_EQ(&inner, &outer);
      store().audit(inner, "a", "inner.kept");
    });
    // The exception is caught inside the outer scope. If it went further, the outer scope would
    // fail too and "outer.kept" would be lost.
    try {
      store().tx("a", [&](sql::Connection& inner) {
        store().audit(inner, "a", "inner.undone");
        throw std::runtime_error("inner failure");
      });
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_EQ(count("audit", "action = 'outer.kept'"), 1);
  EXPECT_EQ(count("audit", "action = 'inner.kept'"), 1);
  EXPECT_EQ(count("audit", "action = 'inner.undone'"), 0);

  // An error leaving the outermost scope undoes everything, and the thread
  // has no transaction afterwards.
  EXPECT_THROW(store().tx("a",
                          [&](sql::Connection& c) {
                            store().audit(c, "a", "all.undone");
                            throw Denied(brindlecoast::service::control::refusals::invalid_identifier);
                          }),
               Denied);
  EXPECT_EQ(count("audit", "action = 'all.undone'"), 0);
  // The nullopt means that this thread has no transaction at all, which is distinct from the value
  // given inside an operator's scope. A tenant left behind here would make later scopes on this
  // thread look nested.
  EXPECT_EQ(store().open_transaction_tenant(), std::nullopt);
}

TEST_P(StoreTest, AFailingNestedOperationUndoesOnlyItself) {
  // The limit is raised so that the repeated admission fails on the duplicate id and not on the
  // number of requests in flight.
  store().create_tenant("a", core::Json::object({{"max_inflight", 100}}));
  std::string first = testing::request_id();
  store().admit("a", first, "openai", "m", 1, 0);
  store().tx("a", [&](sql::Connection& c) {
    store().audit(c, "a", "outer.kept");
    // The repeated id fails on the key; the outer transaction goes on.
    EXPECT_THROW(store().admit("a", first, "openai", "m", 1, 0), sql::IntegrityError);
    // On PostgreSQL a failed statement blocks its transaction until a rollback. This admission can
    // work only if the failed one was rolled back to its own start. The two requests counted below
    // are the first and this one.
    store().admit("a", testing::request_id(), "openai", "m", 1, 0);
  });
  EXPECT_EQ(count("requests"), 2);
  EXPECT_EQ(count("audit", "action = 'outer.kept'"), 1);
}

// A tenant's transaction cannot be widened from within, neither to another tenant nor to the
// operator. The refusal comes from the store as a RuntimeFailure, and the open transaction stays
// usable.
TEST_P(StoreTest, ScopesForAnotherTenantOrTheOperatorInsideATenantAreRefused) {
  store().create_tenant("a");
  store().create_tenant("b");
  store().tx("a", [&](sql::Connection& c) {
    store().audit(c, "a", "kept");
    EXPECT_THROW(store().tx("b", [](sql::Connection&) {}), core::RuntimeFailure);
    EXPECT_THROW(store().tx([](sql::Connection&) {}), core::RuntimeFailure);
    // Store operations that open a scope themselves are held to the same rule, so even reading
    // another tenant is refused here.
    EXPECT_THROW(store().tenant("b"), core::RuntimeFailure);
    EXPECT_EQ(store().open_transaction_tenant(), std::optional<std::string>("a"));
  });
  EXPECT_EQ(count("audit", "action = 'kept'"), 1);
}

// The backends differ here on purpose of the test: the outer scope fails after the inner one has
// ended, and the fate of the inner row tells whether it had a transaction of its own.
TEST_P(StoreTest, TenantScopeInsideAnOperatorScope) {
  store().create_tenant("a");
  try {
    store().tx([&](sql::Connection& outer) {
      store().audit(outer, std::nullopt, "operator.undone");
      store().tx("a", [&](sql::Connection& inner) {
        // On PostgreSQL a transaction of its own; on SQLite it joins, and the
        // thread's transaction stays the operator's.
        EXPECT_EQ(store().open_transaction_tenant(), std::optional<std::string>(postgres() ? "a" : ""));
        EXPECT_EQ(&inner == &outer, !postgres());
        store().audit(inner, "a", "tenant.inner");
      });
      EXPECT_EQ(store().open_transaction_tenant(), std::optional<std::string>(""));
      throw std::runtime_error("outer failure");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count("audit", "action = 'operator.undone'"), 0);
  // On PostgreSQL the tenant's transaction was committed before the operator's failed, so its row
  // stays. On SQLite it was part of the operator's transaction and is undone with it. Code that
  // nests this way cannot count on the outer failure undoing the tenant's work.
  EXPECT_EQ(count("audit", "action = 'tenant.inner'"), postgres() ? 1 : 0);
}

TEST_P(StoreTest, ConcurrentThreadsSeeCommittedRowsAndWaitForTheWriter) {
  store().create_tenant("a");
  std::atomic<bool> inside{false};
  std::atomic<bool> second_done{false};
  std::thread first([&] {
    store().tx("a", [&](sql::Connection& c) {
      store().audit(c, "a", "first");
      // The flag is raised after the write, so on SQLite the first thread already holds the write
      // lock when the second one starts. The pause then gives the second time to finish too early
      // if it did not wait.
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!postgres()) {
        EXPECT_FALSE(second_done.load());  // SQLite: one writer at a time
      }
    });
  });
  while (!inside) std::this_thread::yield();
  std::thread second([&] {
    store().tx("a", [&](sql::Connection& c) { store().audit(c, "a", "second"); });
    // Set after the transaction has returned, so that true means committed and not merely started.
    second_done = true;
  });
  first.join();
  second.join();
  // Both rows are there: the second writer waited or ran alongside, but was not turned away.
  EXPECT_EQ(count("audit", "action IN ('first', 'second')"), 2);
}

TEST_P(StoreTest, DurablePurgeDeletesExpiredRowsOfTheSealedTablesOnly) {
  durable::DurableState& durable = durable::of(store());
  clock_.set_wall(1000.0);
  // The durable state has a clock of its own, so it has to be given the test's clock, or the
  // expiry times below would be compared with another time.
  durable.clock = clock_;
  sql::Bytes blob{"sealed"};
  // Around a present of 1000.0, the rows expiring at 999.0 and at exactly 1000.0 go and the one at
  // 1000.5 stays. A row has thus expired once its time is reached, not just passed.
  for (const auto& [handle, expires] : std::vector<std::pair<std::string, double>>{{"h1", 999.0}, {"h2", 1000.0},
                                                                                    {"h3", 1000.5}}) {
    exec("INSERT INTO pelmora_originals (handle, tenant, principal, ciphertext, size, sha256, expires, reads, "
         "read_bytes) VALUES (:h, 't', 'p', :c, 6, 's', :e, 0, 0)",
         {{"h", handle}, {"c", blob}, {"e", expires}});
  }
  // This session belongs to another tenant than the originals, which shows that one purge covers
  // all tenants.
  exec("INSERT INTO pelmora_sessions (tenant, scope, revision, ciphertext, size, expires) VALUES ('u', 's', 1, :c, "
       "6, 0)",
       {{"c", blob}});
  // These two rows are old as well, but their tables are not among those purged, so both must
  // still be there afterwards.
  exec("INSERT INTO pelmora_cache_stats (tenant, scope, cached_tokens, input_tokens, observed_ttl, last_seen, "
       "samples) VALUES ('t', 's', 1, 2, 3.0, 0, 1)");
  exec("INSERT INTO pelmora_price_catalogs (id, sha256, rates, created) VALUES ('v', 's', '{}', 0)");
  core::JsonObject counts = durable.purge();
  // The report also lists tables from which nothing was deleted, with 0. Comparing the text fixes
  // the order of the tables as well as the counts.
  EXPECT_EQ(core::dumps(core::Json(counts)),
            "{\"pelmora_originals\":2,\"pelmora_sessions\":1,\"pelmora_compression_cache\":0,"
            "\"pelmora_elisions\":0,\"pelmora_recovered_state\":0}");
  EXPECT_EQ(count("pelmora_originals"), 1);
  EXPECT_EQ(count("pelmora_cache_stats"), 1);
  EXPECT_EQ(count("pelmora_price_catalogs"), 1);
}

// Runs the TEST_P cases of this suite on each backend; the StoreConstruction tests are plain tests
// and run once.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
