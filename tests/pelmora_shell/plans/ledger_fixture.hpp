#pragma once
// A ledger per test on a database of its own, on an engine set up as the
// tenant store sets up its own (on SQLite its connection settings and
// BEGIN IMMEDIATE, so that writers queue instead of failing).

#include <gtest/gtest.h>

#include <optional>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/sqlite_settings.hpp"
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
  explicit LedgerTest(std::size_t pool_size = 5) : pool_size_(pool_size) {}
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    engine.emplace(db->url(), store_like(db->postgres(), pool_size_));
    ledger.emplace(*engine);
  }
  void TearDown() override {
    ledger.reset();
    if (engine) engine->dispose();
  }

  std::optional<test_support::TestDatabase> db;
  std::optional<sql::Engine> engine;
  std::optional<pelmora_shell::plans::Plans> ledger;

 private:
  std::size_t pool_size_;
};

}  // namespace plans_test
