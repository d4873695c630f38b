#pragma once
// Fixtures of the store tests: a migrated store on each backend, direct
// reads of its tables, and child processes that work on the same database.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/value.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "support/database/test_database.hpp"

namespace brindlecoast::service::storage::testing {

// A storage key for tests: URL-safe Base64 of 32 bytes, with padding.
inline constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A store on each backend, migrated, with a clock the test may move; on
// PostgresTenantRole the store runs its tenant transactions under a tenant
// role installed for the test.
class StoreTest : public ::testing::TestWithParam<test_support::Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  Store& store() { return *store_; }
  // Another store on the same database, as another process would open it
  // (with the test's tenant role, if any, unless one is given). On the
  // in-memory database it would be another, empty database.
  std::unique_ptr<Store> open_store(const std::string& rls_role = "", bool initialize = false) const;

  // Rows of a query run outside the store's transactions, as the login role.
  std::vector<sql::Row> rows(const std::string& query, const sql::Params& params = {});
  std::int64_t count(const std::string& table, const std::string& where = "1 = 1", const sql::Params& params = {});
  // Statements run the same way, for fixtures the store cannot make.
  void exec(const std::string& statement, const sql::Params& params = {});

  bool postgres() const { return db_->postgres(); }
  bool memory() const { return db_->backend() == test_support::Backend::SqliteMemory; }

  // The store's clock reads `now_` (fixed) while set.
  void freeze_clock(double now);

  std::optional<test_support::TestDatabase> db_;
  std::string role_;  // the tenant role of PostgresTenantRole
  std::unique_ptr<Store> store_;
  double now_ = 0;
};

// A fresh random request id.
std::string request_id();

// Runs the store worker (the test helper executable) with `args`; returns
// its process id. Its standard output and error go to `output`.
int spawn_worker(const std::vector<std::string>& args, const std::string& output);
// Waits for a spawned process; returns its exit status, or 128 + signal.
int wait_worker(int pid);

}  // namespace brindlecoast::service::storage::testing
