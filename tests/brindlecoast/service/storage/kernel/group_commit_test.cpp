// Group commit on SQLite: outermost transactions of many threads that share
// one COMMIT still behave as if each had committed alone. A member that
// fails leaves no trace and takes nothing of the others with it; a member
// that returns has its writes committed, seen at once by another
// connection; members read what earlier members wrote; and the process
// writes with one connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::storage::kernel {
namespace {

TEST(GroupCommit, ConcurrentTransactionsCommitEachSuccessAloneAndNoFailure) {
  test_support::ScratchDir scratch("pelmora-group-commit-");
  const std::string url = "sqlite:///" + (scratch.path() / "group.db").string();
  Kernel kernel(url);
  kernel.tx([](sql::Connection& c) {
    c.execute("CREATE TABLE counter (n BIGINT NOT NULL)");
    c.execute("INSERT INTO counter (n) VALUES (0)");
    c.execute("CREATE TABLE marks (id TEXT PRIMARY KEY, seen BIGINT NOT NULL)");
  });
  // Reads outside any transaction, on a connection of its own: only what
  // is committed.
  sql::Engine reader(url);

  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  std::atomic<int> succeeded{0};
  std::atomic<int> uncommitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sql::Checkout look = reader.connect();
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const bool fails = i % 5 == 0;
        try {
          kernel.tx([&](sql::Connection& c) {
            // Counted on what earlier members wrote, uncommitted or not.
            const std::int64_t n = c.execute("SELECT n FROM counter").scalar().as_int();
            c.execute("UPDATE counter SET n = :n", {{"n", n + 1}});
            c.execute("INSERT INTO marks (id, seen) VALUES (:id, :n)", {{"id", id}, {"n", n + 1}});
            if (fails) throw core::InvalidValue("refused");
          });
          ++succeeded;
          if (look->execute("SELECT COUNT(*) FROM marks WHERE id = :id", {{"id", id}}).scalar().as_int() != 1) {
            ++uncommitted;
          }
        } catch (const core::InvalidValue&) {
          EXPECT_TRUE(fails) << id;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(uncommitted.load(), 0);
  EXPECT_EQ(succeeded.load(), kThreads * kEach * 4 / 5);
  sql::Checkout look = reader.connect();
  // Every success counted once, in some order of the members, and no
  // failure's write left.
  EXPECT_EQ(look->execute("SELECT n FROM counter").scalar().as_int(), succeeded.load());
  EXPECT_EQ(look->execute("SELECT COUNT(*) FROM marks").scalar().as_int(), succeeded.load());
  EXPECT_EQ(look->execute("SELECT COUNT(DISTINCT seen) FROM marks").scalar().as_int(), succeeded.load());
  EXPECT_EQ(look->execute("SELECT COUNT(*) FROM marks WHERE id LIKE '%-0' OR id LIKE '%-5'").scalar().as_int(), 0);
  EXPECT_EQ(kernel.engine().open_connections(), 1u);
}

// Inside a member, a nested transaction that fails undoes its own writes
// alone; a member that fails undoes its own alone.
TEST(GroupCommit, ANestedFailureUndoesItsSavepointOnly) {
  test_support::ScratchDir scratch("pelmora-group-commit-");
  Kernel kernel("sqlite:///" + (scratch.path() / "nested.db").string());
  kernel.tx([](sql::Connection& c) { c.execute("CREATE TABLE rows (v TEXT NOT NULL)"); });
  kernel.tx([&](sql::Connection& c) {
    c.execute("INSERT INTO rows (v) VALUES ('outer')");
    EXPECT_THROW(kernel.tx([](sql::Connection& inner) {
                   inner.execute("INSERT INTO rows (v) VALUES ('inner')");
                   throw core::InvalidValue("inner refused");
                 }),
                 core::InvalidValue);
  });
  EXPECT_THROW(kernel.tx([](sql::Connection& c) {
                 c.execute("INSERT INTO rows (v) VALUES ('refused')");
                 throw core::InvalidValue("refused");
               }),
               core::InvalidValue);
  const auto values = kernel.tx([](sql::Connection& c) { return c.execute("SELECT v FROM rows ORDER BY v"); });
  ASSERT_EQ(values.rows.size(), 1u);
  EXPECT_EQ(values.rows[0].at(0).as_text(), "outer");
}

}  // namespace
}  // namespace brindlecoast::service::storage::kernel
