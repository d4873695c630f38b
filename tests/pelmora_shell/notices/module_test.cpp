// The notices module on the tenant store's kernel: a database whose claim
// table an older build made (with no record of module versions) is taken
// over at version 1 with every claim kept; a fresh one gets the table; a
// newer one is refused untouched.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/notices/sweep.hpp"
#include "pelmora_shell/plans.hpp"
#include "support/database/test_database.hpp"
#include "support/messages.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace notices = pelmora_shell::notices;
namespace plans = pelmora_shell::plans;
using test_support::Backend;

// The claim table exactly as the builds before the module made it.
void older_claim_table(sql::Connection& c) {
  sql::MetaData meta;
  meta.add(sql::Table("pelmora_notices", {sql::Column("key", sql::Type::String, 220).primary_key(),
                                          sql::Column("tenant", sql::Type::String, 100).not_null().indexed(),
                                          sql::Column("kind", sql::Type::String, 40).not_null(),
                                          sql::Column("sent", sql::Type::Double).not_null()}));
  meta.create_missing(c);
}

class NoticesModule : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    // The tenant store as the service migrated it, before any notice.
    const storage::Store migrated(db->url(), "", true, "", brindlecoast::service::storage_modules());
  }

  std::vector<std::string> claims() {
    std::vector<std::string> out;
    const std::string query = "SELECT key, tenant, kind, sent FROM pelmora_notices ORDER BY key";
    for (const sql::Row& row : db->connect()->execute(query).rows) {
      out.push_back(row.at(0).as_text() + " " + row.at(1).as_text() + " " + row.at(2).as_text() + " " +
                    std::to_string(row.at(3).as_double()));
    }
    return out;
  }
  std::optional<std::int64_t> recorded() {
    for (const sql::Row& row : db->connect()->execute("SELECT module, version FROM schema_modules").rows) {
      if (row.at(0).as_text() == "notices") return row.at(1).as_int();
    }
    return std::nullopt;
  }

  std::optional<test_support::TestDatabase> db;
};

TEST_P(NoticesModule, AnOlderBuildsClaimsAreKeptAtVersion1AndStillCountAsClaimed) {
  {
    auto c = db->connect();
    older_claim_table(*c);
    c->execute(
        "INSERT INTO pelmora_notices (key, tenant, kind, sent) VALUES "
        "('t1:usage80:1800864000', 't1', 'usage80', 1800000000.5), "
        "('t2:renewal:sub_2', 't2', 'renewal', 1700000000.25)");
  }
  const std::vector<std::string> before = claims();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(recorded(), std::nullopt);

  storage::Store store(db->url(), "", false, "", brindlecoast::service::storage_modules());
  plans::Plans ledger(store);
  const notices::Notices service(store, ledger);
  EXPECT_EQ(claims(), before);
  EXPECT_EQ(recorded(), 1);
  EXPECT_TRUE(store.ready());
  // A kept claim is one the sweep never makes again; a new one is made once.
  EXPECT_FALSE(service._claim("t1:usage80:1800864000", "t1", "usage80", 1800000100));
  EXPECT_TRUE(service._claim("t1:expired:1800864000", "t1", "expired", 1800000100));
  EXPECT_EQ(claims().size(), 3u);

  // Opened again, by a store that lists the module itself: nothing changes.
  storage::Store again(db->url(), "", false, "", brindlecoast::service::storage_modules());
  again.add(notices::module());
  const notices::Notices reopened(again, ledger);
  EXPECT_EQ(claims().size(), 3u);
  EXPECT_EQ(recorded(), 1);
}

TEST_P(NoticesModule, AFreshDatabaseGetsTheClaimTableAtVersion1) {
  storage::Store store(db->url(), "", false, "", brindlecoast::service::storage_modules());
  plans::Plans ledger(store);
  const notices::Notices service(store, ledger);
  EXPECT_EQ(recorded(), 1);
  EXPECT_TRUE(service._claim("t1:usage80:1", "t1", "usage80", 5));
  EXPECT_EQ(claims(), (std::vector<std::string>{"t1:usage80:1 t1 usage80 5.000000"}));
  service._release("t1:usage80:1");
  EXPECT_TRUE(claims().empty());
}

TEST_P(NoticesModule, ADatabaseOfANewerVersionIsRefusedAndLeftAsItWas) {
  {
    storage::Store store(db->url(), "", false, "", brindlecoast::service::storage_modules());
    plans::Plans ledger(store);
    const notices::Notices service(store, ledger);
    ASSERT_TRUE(service._claim("t1:usage80:1", "t1", "usage80", 5));
  }
  db->connect()->execute("UPDATE schema_modules SET version = 2 WHERE module = 'notices'");
  storage::Store store(db->url(), "", false, "", brindlecoast::service::storage_modules());
  plans::Plans ledger(store);
  EXPECT_EQ(test_support::failure_message([&] { notices::Notices(store, ledger); }),
            "Unsupported database schema version");
  EXPECT_EQ(recorded(), 2);
  EXPECT_EQ(claims().size(), 1u);
}

// The database must outlive the stores that open it.
INSTANTIATE_TEST_SUITE_P(Databases, NoticesModule, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
