// SQLite transactions of several threads share one COMMIT: bodies queued
// behind a running one run after it in its transaction, each undone alone
// when it fails, all failed when the COMMIT fails; reads run beside the
// writer.
#include "brindlecoast/service/storage/kernel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "support/database/test_database.hpp"

namespace brindlecoast::service::storage::kernel {
namespace {

using test_support::Backend;

// Waits, yielding, until `ready` holds: the test's threads reach a state
// the kernel reports (a body queued), never a moment on a clock.
template <typename Ready>
void wait_until(Ready ready) {
  while (!ready()) std::this_thread::yield();
}

class KernelBatchTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db_, GetParam());
    kernel_ = std::make_unique<Kernel>(db_->url());
    kernel_->tx([](sql::Connection& c) {
      c.execute("CREATE TABLE kt_rows (id TEXT PRIMARY KEY, tenant TEXT NOT NULL)");
      c.execute("CREATE TABLE kt_parents (id TEXT PRIMARY KEY)");
      c.execute(
          "CREATE TABLE kt_children (id TEXT PRIMARY KEY, parent TEXT REFERENCES kt_parents (id) DEFERRABLE "
          "INITIALLY DEFERRED)");
      c.execute("CREATE TABLE kt_counter (n BIGINT NOT NULL)");
      c.execute("INSERT INTO kt_counter (n) VALUES (0)");
    });
  }
  void TearDown() override { kernel_.reset(); }

  std::vector<std::string> ids(const std::string& table) {
    return kernel_->tx([&](sql::Connection& c) {
      std::vector<std::string> out;
      for (const sql::Row& row : c.execute("SELECT id FROM " + table + " ORDER BY id").rows) {
        out.push_back(row.at(0).as_text());
      }
      return out;
    });
  }
  // A thread whose tx() for "a" writes the row a1 and keeps its batch open
  // until `release` holds; `leading` is set, and `thread` names it, once it
  // holds the batch.
  std::thread leader_holding(std::function<bool()> release, std::atomic<bool>& leading, std::thread::id& thread) {
    return std::thread([this, release = std::move(release), &leading, &thread] {
      kernel_->tx("a", [&](sql::Connection& c) {
        thread = std::this_thread::get_id();
        insert(c, "a1", "a");
        leading = true;
        wait_until(release);
      });
    });
  }
  // A thread whose tx() for "a" writes the parent 'p' and keeps its batch
  // open until `queued` bodies wait behind it; `leading` is set once it
  // holds the batch. Its tx() must fail with the batch's COMMIT.
  std::thread leader_of_failing_batch(std::size_t queued, std::atomic<bool>& leading) {
    return std::thread([this, queued, &leading] {
      Kernel& k = *kernel_;
      EXPECT_THROW(k.tx("a",
                        [&](sql::Connection& c) {
                          c.execute("INSERT INTO kt_parents (id) VALUES ('p')");
                          leading = true;
                          wait_until([&] { return k.queued() == queued; });
                        }),
                   sql::IntegrityError);
    });
  }
  static void insert(sql::Connection& c, const std::string& id, const std::string& tenant) {
    c.execute("INSERT INTO kt_rows (id, tenant) VALUES (:id, :tenant)", {{"id", id}, {"tenant", tenant}});
  }

  std::optional<test_support::TestDatabase> db_;
  std::unique_ptr<Kernel> kernel_;
};

// Tenant "a" leads; "b" and "c" queue behind it in that order. b fails after
// its insert: its row alone is undone and its own error reaches it. c runs
// under its own tenant on the leading thread, sees a's row and not b's, and
// returns its result.
TEST_P(KernelBatchTest, QueuedBodiesRunAfterTheLeaderInItsTransaction) {
  Kernel& k = *kernel_;
  std::atomic<bool> leading{false};
  std::thread::id leader_thread;
  std::thread a = leader_holding([&] { return k.queued() == 2; }, leading, leader_thread);
  wait_until([&] { return leading.load(); });
  std::thread b([&] {
    EXPECT_THROW(k.tx("b",
                      [&](sql::Connection& c) {
                        insert(c, "b1", "b");
                        throw core::InvalidValue("b changed its mind");
                      }),
                 core::InvalidValue);
  });
  wait_until([&] { return k.queued() == 1; });
  struct Seen {
    std::int64_t rows = 0;
    std::optional<std::string> tenant;
    std::thread::id thread;
  };
  Seen seen;
  std::thread c([&] {
    seen = k.tx("c", [&](sql::Connection& conn) {
      Seen out{conn.execute("SELECT COUNT(*) FROM kt_rows").scalar().as_int(), k.open_transaction_tenant(),
               std::this_thread::get_id()};
      insert(conn, "c1", "c");
      return out;
    });
  });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(seen.rows, 1);
  EXPECT_EQ(seen.tenant, "c");
  EXPECT_EQ(seen.thread, leader_thread);
  EXPECT_EQ(ids("kt_rows"), (std::vector<std::string>{"a1", "c1"}));
  EXPECT_EQ(k.open_transaction_tenant(), std::nullopt);
}

// A body whose write the COMMIT refuses (a deferred foreign key) fails the
// whole batch: every tx() of it throws, and nothing of it is stored.
TEST_P(KernelBatchTest, AFailedCommitFailsEveryBodyOfTheBatch) {
  Kernel& k = *kernel_;
  std::atomic<bool> leading{false};
  std::thread a = leader_of_failing_batch(1, leading);
  wait_until([&] { return leading.load(); });
  EXPECT_THROW(
      k.tx("b", [](sql::Connection& c) { c.execute("INSERT INTO kt_children (id, parent) VALUES ('c', 'none')"); }),
      sql::IntegrityError);
  a.join();
  EXPECT_TRUE(ids("kt_parents").empty());
  EXPECT_TRUE(ids("kt_children").empty());
  // The writer works again afterwards.
  k.tx("a", [](sql::Connection& c) { c.execute("INSERT INTO kt_parents (id) VALUES ('q')"); });
  EXPECT_EQ(ids("kt_parents"), std::vector<std::string>{"q"});
}

// Read-modify-write bodies from many threads at once lose no update: the
// bodies of a batch run one after another. Every fifth fails after its
// write and is undone alone.
TEST_P(KernelBatchTest, ConcurrentBodiesCountExactly) {
  Kernel& k = *kernel_;
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          k.tx("t" + std::to_string(t), [&](sql::Connection& c) {
            const std::int64_t n = c.execute("SELECT n FROM kt_counter").scalar().as_int();
            c.execute("UPDATE kt_counter SET n = :n", {{"n", n + 1}});
            if (i % 5 == 4) throw core::InvalidValue("undone");
          });
        } catch (const core::InvalidValue&) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), kThreads * kEach / 5);
  EXPECT_EQ(k.tx([](sql::Connection& c) { return c.execute("SELECT n FROM kt_counter").scalar().as_int(); }),
            kThreads * kEach - failed.load());
}

// What a submitted call's finish saw.
struct Finished {
  std::atomic<bool> called{false};
  std::exception_ptr failure;
  std::thread::id thread;
  std::int64_t committed_rows = -1;  // read at the finish, beside the writer
};

// A call submitted while a batch gathers is queued and its thread goes on
// at once; the batch's leader runs it after its own body, under the call's
// tenant (another tenant's transaction is refused inside it), and finishes
// it only once its write is committed.
TEST_P(KernelBatchTest, ASubmittedCallRunsInTheGatheringBatchWithoutItsThreadWaiting) {
  Kernel& k = *kernel_;
  std::atomic<bool> leading{false};
  std::atomic<bool> go_on{false};
  std::thread::id leader_thread;
  std::thread a = leader_holding([&] { return go_on.load(); }, leading, leader_thread);
  wait_until([&] { return leading.load(); });
  Finished seen;
  std::optional<std::string> tenant_inside;
  bool other_tenant_refused = false;
  std::atomic<bool> ran{false};
  k.submit(
      "b",
      [&] {
        ran = true;
        tenant_inside = k.open_transaction_tenant();
        k.tx("b", [&](sql::Connection& c) { insert(c, "b1", "b"); });
        try {
          k.tx("c", [&](sql::Connection& c) { insert(c, "c1", "c"); });
        } catch (const core::RuntimeFailure&) {
          other_tenant_refused = true;
        }
      },
      [&](std::exception_ptr failure) {
        seen.failure = failure;
        seen.thread = std::this_thread::get_id();
        seen.committed_rows = k.read(std::nullopt, [](sql::Connection& c) {
          return c.execute("SELECT COUNT(*) FROM kt_rows").scalar().as_int();
        });
        seen.called = true;
      });
  // Back here while the leader still holds its body: nothing of b ran.
  EXPECT_EQ(k.queued(), 1u);
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(seen.called.load());
  go_on = true;
  a.join();
  ASSERT_TRUE(seen.called.load());
  EXPECT_EQ(seen.failure, nullptr);
  EXPECT_EQ(seen.thread, leader_thread);
  EXPECT_EQ(seen.committed_rows, 2);
  EXPECT_EQ(tenant_inside, "b");
  EXPECT_TRUE(other_tenant_refused);
  EXPECT_EQ(ids("kt_rows"), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(k.open_transaction_tenant(), std::nullopt);
}

// A submitted call that throws keeps what its finished transactions wrote,
// loses what its failed one wrote, and its finish gets what it threw. One
// that finds no batch leads its own on the calling thread.
TEST_P(KernelBatchTest, ASubmittedCallThatThrowsKeepsItsFinishedTransactions) {
  Kernel& k = *kernel_;
  Finished seen;
  k.submit(
      "b",
      [&] {
        k.tx("b", [&](sql::Connection& c) { insert(c, "b1", "b"); });
        try {
          k.tx("b", [&](sql::Connection& c) {
            insert(c, "b2", "b");
            throw core::InvalidValue("b2 is undone");
          });
        } catch (const core::InvalidValue&) {
        }
        throw core::InvalidValue("b changed its mind");
      },
      [&](std::exception_ptr failure) {
        seen.failure = failure;
        seen.thread = std::this_thread::get_id();
        seen.called = true;
      });
  ASSERT_TRUE(seen.called.load());
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_THROW(std::rethrow_exception(seen.failure), core::InvalidValue);
  EXPECT_EQ(ids("kt_rows"), std::vector<std::string>{"b1"});
}

// A COMMIT that fails fails the submitted calls of its batch too: each
// finish gets the failure and nothing of the batch is stored.
TEST_P(KernelBatchTest, AFailedCommitReachesTheFinishOfEverySubmittedCall) {
  Kernel& k = *kernel_;
  std::atomic<bool> leading{false};
  std::thread a = leader_of_failing_batch(2, leading);
  wait_until([&] { return leading.load(); });
  Finished good;
  Finished bad;
  auto finish_into = [](Finished& into) {
    return [&into](std::exception_ptr failure) {
      into.failure = failure;
      into.called = true;
    };
  };
  k.submit(
      "b", [&] { k.tx("b", [](sql::Connection& c) { c.execute("INSERT INTO kt_parents (id) VALUES ('q')"); }); },
      finish_into(good));
  k.submit(
      "c",
      [&] {
        k.tx("c", [](sql::Connection& c) { c.execute("INSERT INTO kt_children (id, parent) VALUES ('c', 'none')"); });
      },
      finish_into(bad));
  a.join();
  ASSERT_TRUE(good.called.load());
  ASSERT_TRUE(bad.called.load());
  EXPECT_THROW(std::rethrow_exception(good.failure), sql::IntegrityError);
  EXPECT_THROW(std::rethrow_exception(bad.failure), sql::IntegrityError);
  EXPECT_TRUE(ids("kt_parents").empty());
  EXPECT_TRUE(ids("kt_children").empty());
}

// Read-modify-write calls submitted from many threads, beside tx() bodies
// of others, lose no update; every fifth call fails after its write and
// keeps it, every seventh body fails inside its transaction and loses it.
TEST_P(KernelBatchTest, ConcurrentSubmittedCallsAndWaitingBodiesCountExactly) {
  Kernel& k = *kernel_;
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  auto bump = [](sql::Connection& c) {
    const std::int64_t n = c.execute("SELECT n FROM kt_counter").scalar().as_int();
    c.execute("UPDATE kt_counter SET n = :n", {{"n", n + 1}});
  };
  std::atomic<int> finished{0};
  std::atomic<int> failed_after{0};
  std::atomic<int> undone{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string tenant = "t" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          k.submit(
              tenant,
              [&, i, tenant] {
                k.tx(tenant, bump);
                if (i % 5 == 4) throw core::InvalidValue("failed after its write");
              },
              [&](std::exception_ptr failure) {
                if (failure) ++failed_after;
                ++finished;
              });
        } else {
          try {
            k.tx(tenant, [&](sql::Connection& c) {
              bump(c);
              if (i % 7 == 6) throw core::InvalidValue("undone");
            });
          } catch (const core::InvalidValue&) {
            ++undone;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), kThreads / 2 * kEach);
  EXPECT_EQ(failed_after.load(), kThreads / 2 * kEach / 5);
  EXPECT_EQ(undone.load(), kThreads / 2 * (kEach / 7));
  EXPECT_EQ(k.tx([](sql::Connection& c) { return c.execute("SELECT n FROM kt_counter").scalar().as_int(); }),
            kThreads * kEach - undone.load());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, KernelBatchTest, ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile),
                         test_support::backend_test_name);

// A kernel on each backend, with an empty table kt_rows.
class KernelOnEachBackend : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { PELMORA_OPEN_TEST_DATABASE(db_, GetParam()); }
  static void empty_rows(Kernel& k) {
    k.tx([](sql::Connection& c) {
      c.execute("CREATE TABLE IF NOT EXISTS kt_rows (id TEXT PRIMARY KEY)");
      c.execute("DELETE FROM kt_rows");
    });
  }
  std::optional<test_support::TestDatabase> db_;
};

// Where nothing batches (PostgreSQL, or a thread with a transaction open)
// a submitted call runs at once on the calling thread, its transactions
// joining the open one, and is finished before submit() returns.
class KernelSubmitTest : public KernelOnEachBackend {};

TEST_P(KernelSubmitTest, RunsAtOnceWhereNothingBatches) {
  Kernel k(db_->url());
  empty_rows(k);
  auto insert_row = [&k](const std::string& id) {
    k.tx("a", [&](sql::Connection& c) { c.execute("INSERT INTO kt_rows (id) VALUES (:id)", {{"id", id}}); });
  };
  auto count = [](sql::Connection& c) { return c.execute("SELECT COUNT(*) FROM kt_rows").scalar().as_int(); };
  bool finished = false;
  std::thread::id thread;
  std::exception_ptr failure;
  auto finish = [&](std::exception_ptr f) {
    failure = f;
    thread = std::this_thread::get_id();
    finished = true;
  };
  if (GetParam() == Backend::Postgres) {
    k.submit("a", [&] { insert_row("one"); }, finish);
    EXPECT_TRUE(finished);
    EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(k.read(std::nullopt, count), 1);
  }
  // Inside an open transaction the call joins it, and goes with its rollback.
  finished = false;
  EXPECT_THROW(k.tx("a",
                    [&](sql::Connection&) {
                      k.submit("a", [&] { insert_row("two"); }, finish);
                      EXPECT_TRUE(finished);
                      EXPECT_EQ(failure, nullptr);
                      throw core::InvalidValue("rolled back");
                    }),
               core::InvalidValue);
  EXPECT_EQ(k.read(std::nullopt, count), GetParam() == Backend::Postgres ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, KernelSubmitTest,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

// read() on an SQLite file runs while a write transaction is open and sees
// the last committed state; inside a transaction it joins it.
TEST(KernelRead, AReadRunsBesideAnOpenWriteAndSeesWhatWasCommitted) {
  test_support::TestDatabase db(Backend::SqliteFile);
  Kernel k(db.url());
  k.tx([](sql::Connection& c) { c.execute("CREATE TABLE kt_rows (id TEXT PRIMARY KEY)"); });
  k.tx([](sql::Connection& c) { c.execute("INSERT INTO kt_rows (id) VALUES ('committed')"); });
  auto count = [](sql::Connection& c) { return c.execute("SELECT COUNT(*) FROM kt_rows").scalar().as_int(); };
  std::atomic<bool> written{false};
  std::atomic<bool> read{false};
  std::thread writer([&] {
    k.tx([&](sql::Connection& c) {
      c.execute("INSERT INTO kt_rows (id) VALUES ('open')");
      EXPECT_EQ(k.read(std::nullopt, count), 2);  // joins the open transaction
      written = true;
      wait_until([&] { return read.load(); });
    });
  });
  wait_until([&] { return written.load(); });
  EXPECT_EQ(k.read("a", count), 1);
  read = true;
  writer.join();
  EXPECT_EQ(k.read(std::nullopt, count), 2);
}

// read() on an idle SQLite file's writer, which batches also use: a read
// never sees a batch's uncommitted writes, a failing read leaves the writer
// fit for the next batch, and what was committed is what is read. Every
// write adds 2 in two steps (some fail between them and are undone), so a
// read that saw a transaction half done would find an odd count.
TEST(KernelRead, ConcurrentReadsOnAndBesideTheWriterSeeOnlyCommittedState) {
  test_support::TestDatabase db(Backend::SqliteFile);
  Kernel k(db.url());
  k.tx([](sql::Connection& c) {
    c.execute("CREATE TABLE kt_counter (n BIGINT NOT NULL)");
    c.execute("INSERT INTO kt_counter (n) VALUES (0)");
  });
  auto count = [](sql::Connection& c) { return c.execute("SELECT n FROM kt_counter").scalar().as_int(); };
  EXPECT_THROW(k.read("a", [&](sql::Connection& c) -> std::int64_t {
    count(c);
    throw core::InvalidValue("read failed");
  }),
               core::InvalidValue);
  constexpr int kWriters = 4;
  constexpr int kEach = 60;
  std::atomic<int> failed{0};
  std::atomic<bool> odd{false};
  std::atomic<bool> backwards{false};
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          k.tx("t" + std::to_string(t), [&](sql::Connection& c) {
            c.execute("UPDATE kt_counter SET n = n + 1");
            if (i % 7 == 3) throw core::InvalidValue("undone");
            c.execute("UPDATE kt_counter SET n = n + 1");
          });
        } catch (const core::InvalidValue&) {
          ++failed;
        }
      }
      --writing;
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::int64_t last = 0;
      while (writing.load() > 0) {
        const std::int64_t n = k.read("r" + std::to_string(r), count);
        if (n % 2 != 0) odd = true;
        if (n < last) backwards = true;
        last = n;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(odd.load());
  EXPECT_FALSE(backwards.load());
  EXPECT_EQ(k.read(std::nullopt, count), 2 * (kWriters * kEach - failed.load()));
}

// The descriptors of this process open on `path`.
int descriptors_on(const std::filesystem::path& path) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::filesystem::read_symlink(entry.path(), ignored) == path) ++count;
  }
  return count;
}

class KernelReleaseTest : public KernelOnEachBackend {};

// An idle process's release: after four reads at once (four pooled
// connections beside the writer) a file keeps the writer alone, and no
// descriptor of the closed readers (SQLite holds those back while another
// connection of the process keeps a lock on the file); PostgreSQL keeps one
// idle connection; the in-memory database keeps its rows. The store goes on
// working afterwards.
TEST_P(KernelReleaseTest, LeavesOneConnectionAndTheRows) {
  Kernel k(db_->url());
  empty_rows(k);
  k.tx([](sql::Connection& c) { c.execute("INSERT INTO kt_rows (id) VALUES ('kept')"); });
  auto count = [](sql::Connection& c) { return c.execute("SELECT COUNT(*) FROM kt_rows").scalar().as_int(); };
  // The in-memory database's one connection takes its reads one at a time.
  const int at_once = GetParam() == Backend::SqliteMemory ? 1 : 4;
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < at_once; ++i) {
    readers.emplace_back([&] {
      k.read(std::nullopt, [&](sql::Connection& c) {
        ++inside;
        wait_until([&] { return inside.load() == at_once; });
        return count(c);
      });
    });
  }
  for (std::thread& reader : readers) reader.join();
  const bool file = GetParam() == Backend::SqliteFile;
  const std::filesystem::path path = file ? sql::parse_url(db_->url()).target : std::string();
  if (file) {
    EXPECT_GT(descriptors_on(path), 1);
  }

  k.release_connections();

  if (GetParam() != Backend::SqliteMemory) {
    EXPECT_EQ(k.engine().open_connections(), 1u);
  }
  if (file) {
    EXPECT_EQ(descriptors_on(path), 1);
  }
  EXPECT_EQ(k.tx(count), 1);
  k.tx([](sql::Connection& c) { c.execute("INSERT INTO kt_rows (id) VALUES ('after')"); });
  EXPECT_EQ(k.read(std::nullopt, count), 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, KernelReleaseTest,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage::kernel
