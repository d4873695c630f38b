#pragma once
// Fixtures of the durable-state tests: a migrated store on SQLite (memory and
// file) and on PostgreSQL, the latter also with tenant transactions under the
// row-level security role; a clock the test moves; tenants with chosen
// policy flags; and reads of the tables outside the store.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/sql/value.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "support/database/test_database.hpp"

namespace brindlecoast::service::durable::testing {

// A storage key: URL-safe Base64 of 32 bytes.
inline constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr double kNow = 1767225600.0;

struct Variant {
  test_support::Backend backend;
  bool rls = false;  // tenant transactions under the installed tenant role
};
std::vector<Variant> all_variants();
std::string variant_name(const ::testing::TestParamInfo<Variant>& info);

// Every policy flag a durable family checks.
core::Json all_flags();

class DurableTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The store the operations run on (the tenant-role store under RLS).
  storage::Store& store() { return *store_; }
  DurableState& durable() { return durable::of(*store_); }
  // The store as the login role: tenants, policies, fixtures.
  storage::Store& admin() { return admin_ ? *admin_ : *store_; }
  // Another store on the same database, as the login role, with the clock
  // of this test; on the in-memory database there is no other.
  std::unique_ptr<storage::Store> open_store(bool key = true) const;

  // Creates a tenant whose policy holds `settings`.
  void tenant(const std::string& id, const core::Json& settings = all_flags());

  std::vector<sql::Row> rows(const std::string& query, const sql::Params& params = {});
  std::int64_t count(const std::string& table, const std::string& where = "1 = 1", const sql::Params& params = {});
  void exec(const std::string& statement, const sql::Params& params = {});
  // `n` rows of a sealed table with the key column `key` (handle, key,
  // scope): keys prefix + 0..n-1, each `size` bytes by its `size` column and
  // expiring one second after the one before; their ciphertext opens nowhere.
  void fill(std::string_view table, const std::string& key, const std::string& tenant, const std::string& prefix,
            int n, std::int64_t size, double first_expiry);
  // Row counts of the seven durable tables and the audit table.
  std::vector<std::int64_t> snapshot();

  bool postgres() const { return db_->postgres(); }
  bool memory() const { return db_->backend() == test_support::Backend::SqliteMemory; }
  // The SQLite file, empty on the other backends.
  std::string sqlite_path() const;

  std::optional<test_support::TestDatabase> db_;
  std::unique_ptr<storage::Store> admin_;
  std::unique_ptr<storage::Store> store_;
  std::string role_;
  core::ManualClock clock_{kNow};
};

// A 64-character scope and a 24-character handle of `body`.
std::string scope_of(const std::string& name);
std::string handle_of(const std::string& body);

// Fails the test unless `statement` throws storage::Denied with this code and
// status.
#define EXPECT_DENIED(statement, code_, status_)                                 \
  do {                                                                           \
    try {                                                                        \
      statement;                                                                 \
      ADD_FAILURE() << "no refusal from " #statement;                            \
    } catch (const ::brindlecoast::service::storage::Denied& denied_) {          \
      EXPECT_EQ(denied_.code(), code_) << #statement;                            \
      EXPECT_EQ(denied_.status(), status_) << #statement;                        \
    }                                                                            \
  } while (0)

}  // namespace brindlecoast::service::durable::testing
