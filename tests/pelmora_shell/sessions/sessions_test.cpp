#include "pelmora_shell/sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/sqlite_settings.hpp"
#include "pelmora_shell/plans.hpp"
#include "pelmora_shell/webauth.hpp"
#include "support/database/test_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
using pelmora_shell::sessions::Sessions;
using test_support::Backend;

// An engine as the tenant store makes one: on SQLite with its connection
// settings and BEGIN IMMEDIATE, so that writers queue instead of failing.
sql::EngineOptions store_like(const test_support::TestDatabase& db, sql::EngineOptions options = {}) {
  if (!db.postgres()) {
    options.on_connect = sql::sqlite_setup;
    options.on_begin = sql::sqlite_begin;
  }
  return options;
}

class SessionGenerations : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    engine.emplace(db->url(), store_like(*db));
  }
  void TearDown() override {
    if (engine) engine->dispose();
  }

  std::int64_t rows() {
    auto c = engine->connect();
    return c->execute("SELECT count(*) FROM pelmora_session_generations").scalar().as_int();
  }

  std::optional<test_support::TestDatabase> db;
  std::optional<sql::Engine> engine;
};

TEST_P(SessionGenerations, CurrentStartsAtZeroWithoutMakingARow) {
  Sessions sessions(*engine);
  EXPECT_EQ(sessions.current("g-1"), 0);
  EXPECT_EQ(rows(), 0);
}

TEST_P(SessionGenerations, BumpMakesTheRowThenCountsUpStoringNow) {
  Sessions sessions(*engine);
  EXPECT_EQ(sessions.bump("g-1", 1234.5), 1);
  EXPECT_EQ(sessions.bump("g-1", 1300.25), 2);
  EXPECT_EQ(sessions.current("g-1"), 2);
  EXPECT_EQ(sessions.current("g-2"), 0);
  auto c = engine->connect();
  auto row = c->execute("SELECT tenant, generation, updated FROM pelmora_session_generations");
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(row.rows[0].at(0).as_text(), "g-1");
  EXPECT_EQ(row.rows[0].at(1).as_int(), 2);
  EXPECT_EQ(row.rows[0].at(2).as_double(), 1300.25);
}

TEST_P(SessionGenerations, BuildingTwiceKeepsTheTableAndItsRows) {
  Sessions first(*engine);
  first.bump("g-1");
  Sessions second(*engine);
  EXPECT_EQ(second.current("g-1"), 1);
  const auto created = pelmora_shell::plans::META().create(*engine, {&pelmora_shell::sessions::GENERATIONS()});
  EXPECT_TRUE(created.empty());
}

TEST_P(SessionGenerations, ACookieCountsOnlyAtTheGenerationItCarries) {
  Sessions sessions(*engine);
  const std::string secret(40, 's');
  const auto before = pelmora_shell::webauth::read_session(
      pelmora_shell::webauth::issue_session("g-1", "a@b.c", secret, 60, std::nullopt, sessions.current("g-1")),
      secret);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->generation, sessions.current("g-1"));
  sessions.bump("g-1");
  EXPECT_NE(before->generation, sessions.current("g-1"));
  const auto after = pelmora_shell::webauth::read_session(
      pelmora_shell::webauth::issue_session("g-1", "a@b.c", secret, 60, std::nullopt, sessions.current("g-1")),
      secret);
  EXPECT_EQ(after->generation, 1);
}

// Bumps from many threads at once, each on its own connection, as the
// service's worker threads and its other processes make them.
TEST_P(SessionGenerations, ConcurrentBumpsEachAddOne) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one shared connection";
  Sessions sessions(*engine);
  for (const auto& [tenant, threads] : std::vector<std::pair<std::string, int>>{{"g-first", 20}, {"g-many", 100}}) {
    SCOPED_TRACE(tenant);
    if (tenant == "g-many") sessions.bump(tenant);  // the row exists: bumps queue on it
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::mutex first_failure_lock;
    std::string first_failure;
    std::vector<std::int64_t> results(threads);
    std::vector<std::thread> pool;
    sql::EngineOptions options;
    options.pool_size = static_cast<std::size_t>(threads);
    options.max_overflow = 0;
    // A hundred connections opened at once on a loaded server can take
    // longer than the default ten seconds to be accepted.
    std::string url = db->url();
    if (db->postgres()) url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("connect_timeout=120");
    sql::Engine wide(url, store_like(*db, options));
    Sessions racing(wide);
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        try {
          results[i] = racing.bump(tenant);
        } catch (const std::exception& e) {
          if (failures++ == 0) {
            std::lock_guard lock(first_failure_lock);
            first_failure = e.what();
          }
        }
      });
    }
    go = true;
    for (auto& t : pool) t.join();
    wide.dispose();
    const int base = tenant == "g-many" ? 1 : 0;
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_EQ(sessions.current(tenant), base + threads);
    std::set<std::int64_t> distinct(results.begin(), results.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads));
  }
}

TEST_P(SessionGenerations, ConcurrentFirstBuildsOnAnEmptyDatabaseAllComeUp) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one shared connection";
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  std::vector<std::unique_ptr<sql::Engine>> engines;
  for (int i = 0; i < 8; ++i) engines.push_back(std::make_unique<sql::Engine>(db->url(), store_like(*db)));
  for (int i = 0; i < 8; ++i) {
    pool.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      try {
        Sessions s(*engines[i]);
      } catch (...) {
        ++failures;
      }
    });
  }
  go = true;
  for (auto& t : pool) t.join();
  for (auto& e : engines) e->dispose();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionGenerations,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
