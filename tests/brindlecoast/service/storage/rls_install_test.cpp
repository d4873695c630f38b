// The row-level security installer, and tenant isolation under the role it
// installs.
#include <gtest/gtest.h>

#include <thread>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/rls_install.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/database/test_database.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::rls {
namespace {

using core::Json;
using storage::Store;
using test_support::Backend;

TEST(RlsInstall, NeedsPostgreSQLAndADedicatedRoleName) {
  Store store("sqlite:///:memory:", "", true, "", brindlecoast::service::storage_modules());
  EXPECT_EQ(test_support::failure_message([&] { install(store, Json("pelmora_tenant")); }), "PostgreSQL required");
  // The name is checked first.
  EXPECT_EQ(test_support::failure_message([&] { install(store, Json("tenant")); }),
            "Tenant role must be a dedicated pelmora_* SQL identifier");
  EXPECT_TRUE(store.ready());
}

class RlsInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db_, Backend::Postgres);
    role_ = db_->role();
    store_ = std::make_unique<Store>(db_->url(), "", true, "", brindlecoast::service::storage_modules());
    admin_ = db_->connect();
  }

  std::int64_t scalar(const std::string& query, const sql::Params& params = {}) {
    return admin_->execute(query, params).scalar().as_int();
  }

  std::int64_t policies() {
    return scalar("SELECT COUNT(*) FROM pg_policies WHERE schemaname = current_schema() AND policyname = :p",
                  {{"p", "pelmora_" + core::sha256_hex(role_).substr(0, 16)}});
  }

  std::optional<test_support::TestDatabase> db_;
  std::string role_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<sql::Connection> admin_;
};

TEST_F(RlsInstallTest, ReportsTheTenantTablesAndIsSafeToRepeat) {
  core::JsonObject report = install(*store_, Json(role_));
  std::vector<std::string> expected;
  for (const sql::Table& table : store_->meta().tables()) {
    if (table.name() != "schema_version" && table.name() != "pelmora_price_catalogs" &&
        table.name() != "storage_key_check") {
      expected.push_back(table.name());
    }
  }
  EXPECT_EQ(report.at("role"), Json(role_));
  ASSERT_EQ(report.at("tables").size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(report.at("tables").at(i), Json(expected[i]));
  EXPECT_EQ(report.at("tables").at(0), Json("tenants"));
  EXPECT_EQ(report.at("operator_pool_bypasses_rls"), Json(true));
  EXPECT_EQ(report.at("protection"), Json("tenant transactions only"));
  EXPECT_EQ(policies(), static_cast<std::int64_t>(expected.size()));

  EXPECT_TRUE(install(*store_, Json(role_)).identical(report));
  EXPECT_EQ(policies(), static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pg_roles WHERE rolname = :r AND NOT rolcanlogin AND NOT rolsuper AND NOT "
                   "rolbypassrls",
                   {{"r", role_}}),
            1);
}

TEST_F(RlsInstallTest, ConcurrentInstallsLeaveOnePolicyPerTable) {
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < 6; ++i)
    stores.push_back(std::make_unique<Store>(db_->url(), "", false, "", brindlecoast::service::storage_modules()));
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (auto& store : stores) {
    threads.emplace_back([&, s = store.get()] {
      install(*s, Json(role_));
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 6);
  EXPECT_EQ(policies(), static_cast<std::int64_t>(store_->meta().tables().size() - 3));
}

TEST_F(RlsInstallTest, AnExistingRoleThatCanLogInIsRefused) {
  admin_->execute_script("CREATE ROLE " + sql::quote_identifier(role_) + " LOGIN");
  EXPECT_EQ(test_support::failure_message([&] { install(*store_, Json(role_)); }),
            "Existing tenant role has unsafe attributes");
  EXPECT_EQ(policies(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.roleid WHERE r.rolname = :r",
                   {{"r", role_}}),
            0);
}

TEST_F(RlsInstallTest, TenantTransactionsSeeAndWriteOnlyTheirTenantsRows) {
  install(*store_, Json(role_));
  Store fenced(db_->url(), "", false, role_, brindlecoast::service::storage_modules());
  for (const char* tenant : {"a", "b"}) {
    store_->create_tenant(tenant);
    store_->admit(tenant, core::uuid4(), "openai", "m", 1, 0);
  }
  const std::string login = admin_->execute("SELECT current_user").scalar().as_text();

  fenced.tx("a", [&](sql::Connection& c) {
    EXPECT_EQ(c.execute("SELECT current_user").scalar().as_text(), role_);
    EXPECT_EQ(c.execute("SELECT current_setting('pelmora.tenant')").scalar().as_text(), "a");
    // Queries without any tenant condition see the tenant's rows only.
    EXPECT_EQ(c.execute("SELECT COUNT(*) FROM requests").scalar().as_int(), 1);
    EXPECT_EQ(c.execute("SELECT string_agg(id, ',') FROM tenants").scalar().as_text(), "a");
    EXPECT_EQ(c.execute("SELECT COUNT(*) FROM audit").scalar().as_int(), 1);
    // Updates reach only its rows.
    EXPECT_EQ(c.execute("UPDATE requests SET model = 'x'").affected, 1);
    EXPECT_EQ(c.execute("DELETE FROM api_keys").affected, 0);
  });
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM requests WHERE model = 'x'"), 1);

  // Writing another tenant's row fails the policy; global tables are closed.
  const std::pair<const char*, const char*> refused[] = {
      {"INSERT INTO audit (id, tenant, action, details, created) VALUES ('x', 'b', 'a.b', '{}', 0)", "42501"},
      {"UPDATE requests SET tenant = 'b'", "42501"},
      {"SELECT version FROM schema_version", "42501"},
      {"SELECT id FROM pelmora_price_catalogs", "42501"},
  };
  for (const auto& [statement, sqlstate] : refused) {
    try {
      fenced.tx("a", [&](sql::Connection& c) { c.execute(statement); });
      ADD_FAILURE() << "allowed: " << statement;
    } catch (const sql::DatabaseError& e) {
      EXPECT_EQ(e.sqlstate(), sqlstate) << statement << ": " << e.what();
    }
  }
  // The store's own operations keep working under the fence.
  EXPECT_EQ(fenced.tenant("b").id, "b");
  fenced.admit("b", core::uuid4(), "openai", "m", 1, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM requests WHERE tenant = 'b'"), 2);
  // Operator transactions run as the login role and see every row.
  fenced.tx([&](sql::Connection& c) {
    EXPECT_EQ(c.execute("SELECT current_user").scalar().as_text(), login);
    EXPECT_EQ(c.execute("SELECT COUNT(*) FROM requests").scalar().as_int(), 3);
  });

  // Pooled connections come back as the login role with the setting empty,
  // after a committed and after a failed tenant transaction alike.
  EXPECT_THROW(fenced.tx("a", [&](sql::Connection& c) { c.execute("SELECT nope"); }), sql::DatabaseError);
  for (int i = 0; i < 3; ++i) {
    sql::Checkout c = fenced.engine().connect();
    EXPECT_EQ(c->execute("SELECT current_user").scalar().as_text(), login);
    sql::Value setting = c->execute("SELECT current_setting('pelmora.tenant', true)").scalar();
    EXPECT_TRUE(setting.is_null() || setting.as_text().empty());
    EXPECT_FALSE(c->in_transaction());
  }
}

// Until row-level security is installed for the store's role, the store is
// not ready and names the step, and a tenant transaction is refused as the
// service refuses, not with the database's error; operator transactions
// work throughout.
TEST_F(RlsInstallTest, StoreWithTheRoleIsNotReadyUntilInstalledAndRefusesTenantTransactions) {
  Store fenced(db_->url(), "", false, role_, brindlecoast::service::storage_modules());
  store_->create_tenant("a");
  const auto tenant_call = [&] {
    try {
      return fenced.tenant("a").id;
    } catch (const storage::Denied& refusal) {
      return std::string(refusal.code()) + " " + std::to_string(refusal.status());
    }
  };
  const auto state = [&] {
    const std::optional<std::string> step = fenced.missing_step(role_);
    return std::string(fenced.ready() ? "ready" : "not ready") + ", " + step.value_or("nothing missing") + ", " +
           tenant_call();
  };
  const std::string refused = "not ready, rls-install, tenant_role_not_installed 503";
  const std::string quoted = sql::quote_identifier(role_);
  // No such role; then the role alone, without membership, grants or
  // policies.
  EXPECT_EQ(state(), refused);
  admin_->execute_script("CREATE ROLE " + quoted + " NOLOGIN");
  EXPECT_EQ(state(), refused);
  // The store without a role is ready and names nothing for itself, yet
  // names the step for the role.
  EXPECT_TRUE(store_->ready());
  EXPECT_EQ(store_->missing_step(""), std::nullopt);
  EXPECT_EQ(store_->missing_step(role_), std::optional<std::string>("rls-install"));

  install(*store_, Json(role_));
  EXPECT_EQ(state(), "ready, nothing missing, a");

  // One table without its policy, or without its grants, is a missing
  // installation again; installing anew mends both.
  const std::string policy = "pelmora_" + core::sha256_hex(role_).substr(0, 16);
  admin_->execute_script("DROP POLICY " + sql::quote_identifier(policy) + " ON memories");
  EXPECT_EQ(state(), "not ready, rls-install, a");
  install(*store_, Json(role_));
  admin_->execute_script("REVOKE ALL ON TABLE tenants FROM " + quoted);
  EXPECT_EQ(state(), refused);
  install(*store_, Json(role_));
  EXPECT_EQ(state(), "ready, nothing missing, a");
  EXPECT_EQ(fenced.tx([](sql::Connection& c) { return c.execute("SELECT COUNT(*) FROM tenants").scalar().as_int(); }),
            1);
}

}  // namespace
}  // namespace brindlecoast::service::rls
