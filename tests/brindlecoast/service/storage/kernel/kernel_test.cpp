// The storage kernel's module registry and migration: a module's tables made
// at one version are brought to the next by its own step, once; a database
// newer than the code is refused untouched; a database made before module
// versions were recorded opens and migrates. A named lock holds a second
// transaction back until the first ends.
#include "brindlecoast/service/storage/kernel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/database/test_database.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::storage::kernel {
namespace {

using sql::Column;
using sql::Table;
using sql::Type;
using test_support::Backend;

// A module of notes. Version 1: notes (tenant, id, text). Version 2: notes
// gain their word count, and each tenant's note count moves into a table of
// its own; both are carried over from the version 1 rows.
Module notes(int version, int* steps = nullptr) {
  Module module;
  module.name = "notes";
  module.version = version;
  module.declare = [version](sql::MetaData& meta) {
    std::vector<Column> columns = {Column("tenant", Type::String, 100).primary_key(),
                                   Column("id", Type::String, 36).primary_key(), Column("text", Type::Text).not_null()};
    if (version >= 2) columns.push_back(Column("words", Type::BigInt));
    meta.add(Table("kt_notes", std::move(columns)));
    if (version >= 2) {
      meta.add(Table("kt_note_counts",
                     {Column("tenant", Type::String, 100).primary_key(), Column("notes", Type::BigInt).not_null()}));
    }
  };
  if (version >= 2) {
    module.migrate = [steps](sql::Connection& c, int from, int to) {
      EXPECT_EQ(from, 1);
      EXPECT_EQ(to, 2);
      if (steps != nullptr) ++*steps;
      // Fails on a table that has the column already: the step must run
      // only on version 1 tables.
      c.execute("ALTER TABLE kt_notes ADD COLUMN words BIGINT");
      c.execute("UPDATE kt_notes SET words = LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1");
      c.execute("INSERT INTO kt_note_counts (tenant, notes) SELECT tenant, COUNT(*) FROM kt_notes GROUP BY tenant");
    };
  }
  return module;
}

class KernelMigrationTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { PELMORA_OPEN_TEST_DATABASE(db_, GetParam()); }

  std::unique_ptr<Kernel> kernel(Module module) const {
    auto out = std::make_unique<Kernel>(db_->url());
    out->add(std::move(module));
    return out;
  }

  std::vector<sql::Row> rows(const std::string& query) {
    std::unique_ptr<sql::Connection> c = db_->connect();
    return c->execute(query).rows;
  }
  void exec(const std::string& statement) { db_->connect()->execute(statement); }
  std::optional<std::int64_t> recorded(const std::string& module) {
    for (const sql::Row& row : rows("SELECT module, version FROM schema_modules")) {
      if (row.at(0).as_text() == module) return row.at(1).as_int();
    }
    return std::nullopt;
  }
  bool has_table(const std::string& name) {
    std::unique_ptr<sql::Connection> c = db_->connect();
    std::vector<std::string> names = c->table_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // A database with the notes module at version 1 and three notes.
  void version_1_database() {
    auto v1 = kernel(notes(1));
    v1->migrate();
    v1->tx("a", [](sql::Connection& c) {
      c.execute("INSERT INTO kt_notes (tenant, id, text) VALUES ('a', '1', 'one two three'), ('a', '2', 'four')");
    });
    v1->tx("b",
           [](sql::Connection& c) { c.execute("INSERT INTO kt_notes (tenant, id, text) VALUES ('b', '3', 'x y')"); });
    EXPECT_EQ(recorded("notes"), 1);
    EXPECT_TRUE(v1->ready());
  }

  // The notes module at version 2 over a version 1 database: not ready
  // before, migrated by one step, recorded at 2.
  std::unique_ptr<Kernel> upgraded(int& steps) {
    auto v2 = kernel(notes(2, &steps));
    EXPECT_FALSE(v2->ready());
    v2->migrate();
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(recorded("notes"), 2);
    return v2;
  }

  std::optional<test_support::TestDatabase> db_;
};

TEST_P(KernelMigrationTest, AModuleAtVersion1IsUpgradedTo2OnceWithItsRowsCarriedOver) {
  version_1_database();
  int steps = 0;
  auto v2 = upgraded(steps);
  EXPECT_TRUE(v2->ready());
  std::vector<std::string> texts;
  for (const sql::Row& row : rows("SELECT tenant, id, text, words FROM kt_notes ORDER BY id")) {
    texts.push_back(row.at(0).as_text() + " " + row.at(1).as_text() + " " + row.at(2).as_text() + " " +
                    std::to_string(row.at(3).as_int()));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a 1 one two three 3", "a 2 four 1", "b 3 x y 2"}));
  std::vector<std::string> counts;
  for (const sql::Row& row : rows("SELECT tenant, notes FROM kt_note_counts ORDER BY tenant")) {
    counts.push_back(row.at(0).as_text() + " " + std::to_string(row.at(1).as_int()));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"a 2", "b 1"}));

  // Migrated again, by this kernel or another of the same version: no step.
  v2->migrate();
  kernel(notes(2, &steps))->migrate();
  EXPECT_EQ(steps, 1);
}

TEST_P(KernelMigrationTest, AFreshDatabaseGetsTheModuleAtItsOwnVersionWithoutAStep) {
  int steps = 0;
  auto v2 = kernel(notes(2, &steps));
  v2->migrate();
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(recorded("notes"), 2);
  EXPECT_TRUE(has_table("kt_note_counts"));
  EXPECT_TRUE(v2->ready());
}

TEST_P(KernelMigrationTest, ADatabaseWithoutRecordedVersionsCountsItsModulesAtVersion1) {
  // As the code before the registry left a database: the tables, no record
  // of module versions.
  version_1_database();
  exec("DROP TABLE schema_modules");
  EXPECT_TRUE(kernel(notes(1))->ready());
  int steps = 0;
  upgraded(steps);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM kt_note_counts").at(0).at(0).as_int(), 2);
}

TEST_P(KernelMigrationTest, AModuleNewerThanTheCodeIsRefusedAndTheDatabaseLeftAsItWas) {
  version_1_database();
  kernel(notes(2))->migrate();
  exec("UPDATE schema_modules SET version = 3 WHERE module = 'notes'");
  exec("DROP TABLE kt_note_counts");
  auto v2 = kernel(notes(2));
  EXPECT_FALSE(v2->ready());
  EXPECT_EQ(test_support::failure_message([&] { v2->migrate(); }), "Unsupported database schema version");
  EXPECT_FALSE(has_table("kt_note_counts"));
  EXPECT_EQ(recorded("notes"), 3);
  // An older code is refused alike.
  EXPECT_EQ(test_support::failure_message([&] { kernel(notes(1))->migrate(); }), "Unsupported database schema version");
}

TEST_P(KernelMigrationTest, AFailingStepRollsTheWholeMigrationBack) {
  version_1_database();
  Module broken = notes(2);
  broken.migrate = [](sql::Connection& c, int, int) {
    c.execute("UPDATE kt_notes SET text = 'changed'");
    c.execute("SELECT no_such_column FROM kt_notes");
  };
  EXPECT_ANY_THROW(kernel(std::move(broken))->migrate());
  EXPECT_EQ(recorded("notes"), 1);
  EXPECT_FALSE(has_table("kt_note_counts"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM kt_notes WHERE text = 'changed'").at(0).at(0).as_int(), 0);
}

TEST_P(KernelMigrationTest, AStoreOnADatabaseMadeBeforeModuleVersionsOpensAndMigrates) {
  const std::vector<Install> modules = storage_modules();
  {
    Store made(db_->url(), "", true, "", modules);
    made.create_tenant("acme");
  }
  exec("DROP TABLE schema_modules");
  Store store(db_->url(), "", false, "", modules);
  // Every module counts at version 1 then; those at a later version now
  // are due an upgrade.
  bool all_first = true;
  for (const Module& module : store.modules()) all_first = all_first && module.version == 1;
  EXPECT_EQ(store.ready(), all_first);
  store.migrate();
  EXPECT_TRUE(store.ready());
  EXPECT_EQ(store.tenant("acme").id, "acme");
  EXPECT_EQ(rows("SELECT version FROM schema_version").size(), 1u);
  for (const Module& module : store.modules()) EXPECT_EQ(recorded(module.name), module.version) << module.name;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM schema_modules").at(0).at(0).as_int(),
            static_cast<std::int64_t>(store.modules().size()));
}

// A module of tags: one table, version 1.
Module tags() {
  Module module;
  module.name = "tags";
  module.declare = [](sql::MetaData& meta) {
    meta.add(Table("kt_tags", {Column("tenant", Type::String, 100).primary_key(), Column("tag", Type::Text)}));
  };
  return module;
}

TEST_P(KernelMigrationTest, MigratingNamedModulesLeavesEveryOtherModuleAsItWas) {
  version_1_database();
  int steps = 0;
  auto both = std::make_unique<Kernel>(db_->url());
  both->add(notes(2, &steps));
  both->add(tags());
  both->migrate_modules({"tags"});
  EXPECT_TRUE(has_table("kt_tags"));
  EXPECT_EQ(recorded("tags"), 1);
  // The notes module is due its step still: neither run nor recorded.
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(recorded("notes"), 1);
  EXPECT_FALSE(has_table("kt_note_counts"));
  EXPECT_FALSE(both->ready());
  EXPECT_EQ(test_support::failure_message([&] { both->migrate_modules({"labels"}); }),
            "Storage module labels is not registered");
  both->migrate();
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(both->ready());
}

TEST_P(KernelMigrationTest, AttachingRegistersOnceAndMigratesTheModuleAlone) {
  version_1_database();
  int steps = 0;
  auto v2 = kernel(notes(2, &steps));
  v2->attach(tags());
  v2->attach(tags());
  EXPECT_EQ(v2->modules().size(), 2u);
  EXPECT_EQ(recorded("tags"), 1);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(recorded("notes"), 1);
  // A module registered already is migrated as it is; at another version
  // it is refused, before anything runs.
  v2->attach(notes(2, &steps));
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(recorded("notes"), 2);
  EXPECT_EQ(test_support::failure_message([&] { v2->attach(notes(3)); }),
            "Storage module notes is registered at another version");
  EXPECT_EQ(recorded("notes"), 2);
}

// An in-memory database is one per kernel: the upgrade needs a database that
// outlives the kernel that made it.
INSTANTIATE_TEST_SUITE_P(Backends, KernelMigrationTest, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

TEST(KernelModules, RegistrationRefusesWhatCannotBeMigrated) {
  const auto with_name = [](std::string name) {
    Module module = notes(1);
    module.name = std::move(name);
    module.declare = {};
    return module;
  };
  struct Case {
    const char* label;
    Module module;
    std::string message;
  };
  Module unversioned = notes(1);
  unversioned.version = 0;
  Module stepless = notes(2);
  stepless.migrate = {};
  Module clash = with_name("other");
  clash.declare = [](sql::MetaData& meta) { meta.add(Table("kt_notes", {Column("id", Type::Integer).primary_key()})); };
  Module kernel_table = with_name("sneaky");
  kernel_table.declare = [](sql::MetaData& meta) {
    meta.add(Table(std::string(MODULES), {Column("id", Type::Integer).primary_key()}));
  };
  std::vector<Case> cases;
  cases.push_back({"empty name", with_name(""), "Invalid storage module name"});
  cases.push_back({"upper case", with_name("Notes"), "Invalid storage module name"});
  cases.push_back({"65 characters", with_name(std::string(65, 'n')), "Invalid storage module name"});
  cases.push_back({"taken name", notes(1), "Storage module notes is registered already"});
  cases.push_back({"version 0", std::move(unversioned), "Invalid storage module version"});
  cases.push_back({"version 2 without a step", std::move(stepless), "Storage module notes needs a migration step"});
  cases.push_back({"another module's table", std::move(clash), "Table kt_notes is declared by another storage module"});
  cases.push_back(
      {"the kernel's table", std::move(kernel_table), "Table schema_modules is declared by another storage module"});
  for (Case& c : cases) {
    Kernel kernel;
    kernel.add(notes(1));
    if (std::string(c.label) == "taken name" || std::string(c.label) == "version 0" ||
        std::string(c.label) == "version 2 without a step") {
      // These clash on the name before anything else; register under it anew.
      Kernel fresh;
      if (std::string(c.label) == "taken name") fresh.add(notes(1));
      EXPECT_EQ(test_support::failure_message([&] { fresh.add(c.module); }), c.message) << c.label;
      continue;
    }
    EXPECT_EQ(test_support::failure_message([&] { kernel.add(c.module); }), c.message) << c.label;
    // A refused module leaves the registry as it was.
    EXPECT_EQ(kernel.modules().size(), 1u) << c.label;
    EXPECT_EQ(kernel.meta().tables().size(), 1u) << c.label;
  }
  EXPECT_EQ(with_name(std::string(64, 'n')).name.size(), 64u);
  Kernel kernel;
  EXPECT_NO_THROW(kernel.add(with_name(std::string(64, 'n'))));
}

TEST(KernelModules, KeptObjectsAreFoundByNameAndType) {
  Kernel kernel;
  std::string& kept = kernel.keep("text", std::make_unique<std::string>("value"));
  EXPECT_EQ(&kernel.get<std::string>("text"), &kept);
  EXPECT_EQ(kernel.find<std::string>("absent"), nullptr);
  EXPECT_EQ(test_support::failure_message<core::RuntimeFailure>([&] { kernel.get<std::string>("absent"); }),
            "Storage module absent is not registered");
  EXPECT_EQ(test_support::failure_message<core::RuntimeFailure>([&] { kernel.find<int>("text"); }),
            "Storage module text is of another type");
  EXPECT_EQ(test_support::failure_message([&] { kernel.keep("text", std::make_unique<int>(1)); }),
            "Storage module text is kept already");
}

// On PostgreSQL a transaction that asks for a lock another one holds waits
// until that one commits, and then sees what it wrote. The waiting is read
// from the server's lock table, never from a clock.
TEST(KernelLock, ASecondHolderWaitsForTheFirstToCommit) {
  std::optional<test_support::TestDatabase> db;
  PELMORA_OPEN_TEST_DATABASE(db, Backend::Postgres);
  Kernel kernel(db->url());
  kernel.tx([](sql::Connection& c) { c.execute("CREATE TABLE kt_locked (id TEXT PRIMARY KEY)"); });
  const std::int64_t key = Kernel::lock_key("kernel-test:one");
  EXPECT_GE(key, 0);
  EXPECT_LT(key, std::int64_t{1} << 60);
  EXPECT_NE(key, Kernel::lock_key("kernel-test:two"));

  std::unique_ptr<sql::Connection> watcher = db->connect();
  auto waiting = [&] {
    // A lock on a 64-bit key shows its high half as classid, its low half
    // as objid.
    return watcher
        ->execute(
            "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objsubid = 1 "
            "AND classid::bigint = :high AND objid::bigint = :low",
            {{"high", key >> 32}, {"low", key & 0xffffffff}})
        .scalar()
        .as_int();
  };
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::int64_t seen = -1;
  std::thread second;
  kernel.tx([&](sql::Connection& c) {
    Kernel::lock(c, key);
    second = std::thread([&] {
      while (!held.load()) std::this_thread::yield();
      seen = kernel.tx([&](sql::Connection& d) {
        Kernel::lock(d, key);
        return d.execute("SELECT COUNT(*) FROM kt_locked").scalar().as_int();
      });
      done = true;
    });
    held = true;
    // Without the lock the second would finish here, before the insert.
    while (waiting() == 0 && !done.load()) std::this_thread::yield();
    c.execute("INSERT INTO kt_locked (id) VALUES ('first')");
  });
  second.join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(waiting(), 0);
}

// On SQLite the lock takes nothing: the write lock of every transaction
// excludes the others already.
TEST(KernelLock, OnSqliteItIsNoStatement) {
  Kernel kernel;
  EXPECT_NO_THROW(kernel.tx([](sql::Connection& c) { Kernel::lock(c, Kernel::lock_key("kernel-test:one")); }));
}

}  // namespace
}  // namespace brindlecoast::service::storage::kernel
