// The clients module on the storage kernel: a registry table an older build
// made, with no record of module versions, is taken over at version 1 with
// every row kept, and goes on recording; a newer one is refused untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/clients.hpp"
#include "support/database/test_database.hpp"
#include "support/messages.hpp"

namespace pelmora_shell::clients {
namespace {

namespace sql = brindlecoast::service::sql;
using brindlecoast::service::storage::kernel::Kernel;
using test_support::Backend;

// SetUp opens only the database, not a Kernel, because the tests must first lay down the older
// table and then watch what the constructors make of it.
class ClientsModule : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { PELMORA_OPEN_TEST_DATABASE(db, GetParam()); }

  // The registry's table exactly as the builds before the module made it,
  // with two accounts' rows.
  void older_database() {
    // The table is made straight through MetaData, with no Kernel or Clients involved, so nothing
    // here records a module version. 'old' may appear under both t1 and t2 because the primary key
    // is the pair of tenant and client.
    sql::MetaData meta;
    meta.add(sql::Table("pelmora_clients", {sql::Column("tenant", sql::Type::String, 100).primary_key(),
                                            sql::Column("client", sql::Type::String, 120).primary_key(),
                                            sql::Column("first_seen", sql::Type::Double).not_null(),
                                            sql::Column("last_seen", sql::Type::Double).not_null()}));
    auto c = db->connect();
    meta.create_missing(*c);
    c->execute(
        "INSERT INTO pelmora_clients (tenant, client, first_seen, last_seen) VALUES "
        "('t1', 'pelmora-desktop/0.3.4 (linux x86_64; core 0.6.2)', 100.5, 250.25), ('t1', 'old', 10, 20), "
        "('t2', 'old', 30, 40)");
  }
  // Sorting by the full key makes two readings comparable as plain strings. Times get six
  // decimals, so 100.5 reads as 100.500000.
  std::string rows() {
    std::string out;
    const std::string query =
        "SELECT tenant, client, first_seen, last_seen FROM pelmora_clients ORDER BY tenant, client";
    for (const auto& row : db->connect()->execute(query).rows) {
      out += row.at(0).as_text() + "|" + row.at(1).as_text() + "|" + std::to_string(row.at(2).as_double()) + "|" +
             std::to_string(row.at(3).as_double()) + "\n";
    }
    return out;
  }
  // Gives nullopt when schema_modules has no clients row; the table itself must already exist for
  // the query to run.
  std::optional<std::int64_t> recorded() {
    for (const sql::Row& row : db->connect()->execute("SELECT module, version FROM schema_modules").rows) {
      if (row.at(0).as_text() == "clients") return row.at(1).as_int();
    }
    return std::nullopt;
  }

  std::optional<test_support::TestDatabase> db;
};

TEST_P(ClientsModule, AnOlderBuildsRowsAreKeptAtVersion1AndGoOnRecording) {
  older_database();
  // Read before the Kernel exists, so the comparison covers both constructors.
  const std::string before = rows();
  Kernel kernel(db->url());
  const Clients clients(kernel);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(recorded(), 1);
  EXPECT_TRUE(kernel.ready());
  // The pair (t2, old) is already stored with 30 and 40, so this report must update that row: 30
  // stays and 40 becomes 50.
  clients.seen("t2", "old", 50);
  EXPECT_EQ(clients.of("t2").at(0).find("first_seen")->as_double(), 30.0);
  EXPECT_EQ(clients.of("t2").at(0).find("last_seen")->as_double(), 50.0);
  // t1 has two clients but counts once, at the one last seen at 250.25 rather than at 'old', seen
  // at 20. The 1 for 'old' comes from t2.
  EXPECT_EQ(clients.active(0), (std::map<std::string, std::int64_t>{
                                   {"old", 1}, {"pelmora-desktop/0.3.4 (linux x86_64; core 0.6.2)", 1}}));
}

TEST_P(ClientsModule, ADatabaseOfANewerVersionIsRefusedAndLeftAsItWas) {
  older_database();
  {
    // This first pass makes the module record its version; without that row the UPDATE below would
    // change nothing.
    Kernel kernel(db->url());
    const Clients clients(kernel);
  }
  db->connect()->execute("UPDATE schema_modules SET version = 2 WHERE module = 'clients'");
  Kernel kernel(db->url());
  // The Kernel itself opens the database without complaint; it is the Clients constructor that
  // throws.
  EXPECT_EQ(test_support::failure_message([&] { Clients{kernel}; }), "Unsupported database schema version");
  EXPECT_EQ(recorded(), 2);
  const std::string after = rows();
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3);
}

// The database must outlive the kernels that open it.
INSTANTIATE_TEST_SUITE_P(Backends, ClientsModule, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
}  // namespace pelmora_shell::clients
