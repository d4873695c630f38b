#pragma once
// A ledger per test on a database of its own, over a storage kernel of its
// own; `engine` is the kernel's, for the tests' direct looks at the tables.
// store_like() sets up an engine of a test's own as the kernel sets up its
// (on SQLite its connection settings and BEGIN IMMEDIATE, so that writers
// queue instead of failing).

#include <gtest/gtest.h>

#include <optional>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/sqlite_settings.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/plans.hpp"
#include "support/database/test_database.hpp"

namespace plans_test {

namespace sql = brindlecoast::service::sql;

inline sql::EngineOptions store_like(bool postgres, std::size_t pool_size = 5) {
  sql::EngineOptions options;
  options.pool_size = pool_size;
  options.max_overflow = 3 * pool_size;
  if (!postgres) {
    options.on_connect = sql::sqlite_setup;
    options.on_begin = sql::sqlite_begin;
  }
  return options;
}

class LedgerTest : public ::testing::TestWithParam<test_support::Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    kernel.emplace(db->url());
    engine = &kernel->engine();
    ledger.emplace(*kernel);
  }
  void TearDown() override {
    ledger.reset();
    engine = nullptr;
    kernel.reset();
  }

  std::optional<test_support::TestDatabase> db;
  std::optional<brindlecoast::service::storage::kernel::Kernel> kernel;
  sql::Engine* engine = nullptr;
  std::optional<pelmora_shell::plans::Plans> ledger;
};

}  // namespace plans_test
