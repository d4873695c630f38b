/*
 * Checks the per-tenant session generation counter on each database backend: a tenant without a
 * row reads as 0, and each bump stores and returns the next number. Sessions prepares its table
 * when it is built, on a Kernel that the fixture opens over a fresh test database, and the tests
 * look past it with plain SQL to see what was really stored. A cookie carries the generation it
 * was issued at, so comparing it with the current one tells whether it still counts. The last
 * tests race bumps and first builds across threads and kernels.
 */
#include "pelmora_shell/sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/webauth.hpp"
#include "support/database/test_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
using brindlecoast::service::storage::kernel::Kernel;
using pelmora_shell::sessions::Sessions;
using test_support::Backend;

class SessionGenerations : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    kernel.emplace(db->url());
  }
  // The kernel is empty if SetUp ended early, hence the check. It is closed here, before the
  // members are destroyed.
  void TearDown() override {
    if (kernel) kernel->close();
  }

  // Counts by plain SQL on a connection of its own, so the result does not depend on the class
  // under test. The query fails if the table is missing, which makes a count of 0 also a proof
  // that the table exists.
  std::int64_t rows() {
    auto c = kernel->engine().connect();
    return c->execute("SELECT count(*) FROM pelmora_session_generations").scalar().as_int();
  }
  // The schema version recorded for the sessions module, or nullopt when that module has no
  // record.
  std::optional<std::int64_t> recorded() {
    auto c = kernel->engine().connect();
    for (const sql::Row& row : c->execute("SELECT module, version FROM schema_modules").rows) {
      if (row.at(0).as_text() == "sessions") return row.at(1).as_int();
    }
    return std::nullopt;
  }

  // Declared before the kernel, so it is destroyed after it and the database outlives its user.
  std::optional<test_support::TestDatabase> db;
  std::optional<Kernel> kernel;
};

TEST_P(SessionGenerations, CurrentStartsAtZeroWithoutMakingARow) {
  Sessions sessions(*kernel);
  // The 0 stands for a missing row; reading must not insert one, as the row count then shows.
  EXPECT_EQ(sessions.current("g-1"), 0);
  EXPECT_EQ(rows(), 0);
}

TEST_P(SessionGenerations, BumpMakesTheRowThenCountsUpStoringNow) {
  Sessions sessions(*kernel);
  EXPECT_EQ(sessions.bump("g-1", 1234.5), 1);
  EXPECT_EQ(sessions.bump("g-1", 1300.25), 2);
  EXPECT_EQ(sessions.current("g-1"), 2);
  EXPECT_EQ(sessions.current("g-2"), 0);
  auto c = kernel->engine().connect();
  auto row = c->execute("SELECT tenant, generation, updated FROM pelmora_session_generations");
  // The second bump updated the row in place, and asking for g-2 added none.
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(row.rows[0].at(0).as_text(), "g-1");
  EXPECT_EQ(row.rows[0].at(1).as_int(), 2);
  // Exact equality is fine here, since 1300.25 has an exact binary form.
  EXPECT_EQ(row.rows[0].at(2).as_double(), 1300.25);
}

TEST_P(SessionGenerations, BuildingTwiceKeepsTheTableAndItsRows) {
  Sessions first(*kernel);
  first.bump("g-1");
  Sessions second(*kernel);
  EXPECT_EQ(second.current("g-1"), 1);
  EXPECT_EQ(recorded(), 1);
  EXPECT_TRUE(kernel->ready());
}

// The table as the builds before the module made it, with their rows and no
// record of module versions: taken over at version 1, every row kept.
TEST_P(SessionGenerations, AnOlderBuildsGenerationsAreKeptAtVersion1) {
  {
    // The block ends before Sessions is built, so this connection is given back by then.
    sql::MetaData meta;
    meta.add(sql::Table("pelmora_session_generations", {sql::Column("tenant", sql::Type::String, 100).primary_key(),
                                                        sql::Column("generation", sql::Type::Integer).not_null(),
                                                        sql::Column("updated", sql::Type::Double).not_null()}));
    auto c = kernel->engine().connect();
    meta.create_missing(*c);
    c->execute(
        "INSERT INTO pelmora_session_generations (tenant, generation, updated) VALUES ('g-1', 3, 10.5), "
        "('g-2', 1, 20.25)");
  }
  Sessions sessions(*kernel);
  EXPECT_EQ(recorded(), 1);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(sessions.current("g-1"), 3);
  EXPECT_EQ(sessions.current("g-2"), 1);
  // Counting goes on from the generation taken over, 3 + 1, and does not start again.
  EXPECT_EQ(sessions.bump("g-1", 30), 4);
}

TEST_P(SessionGenerations, ACookieCountsOnlyAtTheGenerationItCarries) {
  Sessions sessions(*kernel);
  const std::string secret(40, 's');
  // Issued at generation 0. The reader gets only the cookie and the secret, so it can hand back
  // the generation but cannot judge it; that comparison is left to the caller.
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

// Bumps from many threads at once, each in a transaction of its own, on a
// kernel beside the test's, as the service's worker threads and its other
// processes make them.
TEST_P(SessionGenerations, ConcurrentBumpsEachAddOne) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one shared connection";
  Sessions sessions(*kernel);
  // With g-first the 20 threads also race to make the row; with g-many the row is there and 100
  // threads contend for it.
  for (const auto& [tenant, threads] : std::vector<std::pair<std::string, int>>{{"g-first", 20}, {"g-many", 100}}) {
    SCOPED_TRACE(tenant);
    if (tenant == "g-many") sessions.bump(tenant);  // the row exists: bumps queue on it
    // Threads spin on this flag, so the bumps start together instead of in the order the threads
    // were made.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::mutex first_failure_lock;
    std::string first_failure;
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::int64_t> results(threads);
    std::vector<std::thread> pool;
    // Another kernel over the database, as another process holds one.
    Kernel other(db->url());
    Sessions racing(other);
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        try {
          results[i] = racing.bump(tenant);
        } catch (const std::exception& e) {
          // The old value is 0 for exactly one thread, so only the first failure's text is kept.
          if (failures++ == 0) {
            std::lock_guard lock(first_failure_lock);
            first_failure = e.what();
          }
        }
      });
    }
    go = true;
    for (auto& t : pool) t.join();
    other.close();
    const int base = tenant == "g-many" ? 1 : 0;
    EXPECT_EQ(failures.load(), 0) << first_failure;
    // Read through the first kernel, so the bumps must have reached the database: 0 + 20 for
    // g-first, 1 + 100 for g-many.
    EXPECT_EQ(sessions.current(tenant), base + threads);
    std::set<std::int64_t> distinct(results.begin(), results.end());
    // The total alone would not show two threads being handed the same number.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads));
  }
}

TEST_P(SessionGenerations, ConcurrentFirstBuildsOnAnEmptyDatabaseAllComeUp) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one shared connection";
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  std::vector<std::unique_ptr<Kernel>> kernels;
  // The kernels are opened before the race, so only the building of Sessions runs concurrently.
  for (int i = 0; i < 8; ++i) kernels.push_back(std::make_unique<Kernel>(db->url()));
  for (int i = 0; i < 8; ++i) {
    pool.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      try {
        Sessions s(*kernels[i]);
      } catch (...) {
        // An exception leaving a thread's function would end the whole test program, so it is
        // counted instead.
        ++failures;
      }
    });
  }
  go = true;
  for (auto& t : pool) t.join();
  for (auto& k : kernels) k->close();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionGenerations,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
