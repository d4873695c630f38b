/*
 * Races many threads against one ledger and checks that the final sums equal those of some serial
 * order. Each test prepares rows, lets together() release its threads at one moment, counts
 * outcomes in atomics and reads the tables after the join. Exceptions are caught inside each
 * worker, because one that left a thread would end the whole process. The last test races the
 * construction of two ledgers instead of calls on one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/sql/sqlite_settings.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/plans.hpp"
#include "ledger_fixture.hpp"
#include "support/database/test_database.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace plans = pelmora_shell::plans;
namespace kernel = brindlecoast::service::storage::kernel;
using brindlecoast::core::Json;
using test_support::Backend;

// Runs `work(i)` on `n` threads that start together.
void together(int n, const std::function<void(int)>& work) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The index is copied because the loop variable changes while earlier threads are still
    // waiting. Everything else is held by reference, which works since all threads are joined
    // before this function returns.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      work(i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
}

class PlansConcurrent : public plans_test::LedgerTest {};

TEST_P(PlansConcurrent, ChangesOfOneAccountSerialiseAndEachMeterEventCountsOnce) {
  const double now = 1000.0;
  ASSERT_TRUE(ledger->grant("acme", "payg", "seed").is_object());
  for (int i = 0; i < 50; ++i) ledger->grant("acme", "payg", "seed-" + std::to_string(i));
  // A live month with no room: every meter event is paid from the credit,
  // which never runs out, so the order of commits cannot change the sums.
  {
    auto c = engine->connect();
    c->execute("UPDATE pelmora_plans SET paid_until = 1e12, allowance = 0, used = 0 WHERE tenant = 'acme'");
  }
  const std::int64_t start = ledger->row("acme")["credit"].as_int();
  std::atomic<int> counted{0};
  std::atomic<int> failures{0};
  std::atomic<std::int64_t> taken{0};
  // 200 calls: each of 100 event ids sent twice, with credit changes and a
  // grant among them.
  together(204, [&](int i) {
    // Calls i and i + 100 carry the same event id and the same token count, so it makes no
    // difference to the sums which of the two wins.
    try {
      if (i == 200) {
        taken += ledger->remove_credit("acme", 3000, now);
      } else if (i == 201) {
        ledger->add_credit("acme", 500, now);
      } else if (i == 202) {
        ledger->grant("acme", "payg", "late", {.now = now});
      } else if (i == 203) {
        ledger->add_credit("acme", 7, now);
      } else if (ledger->consume("acme", 100 + i % 100, "e" + std::to_string(i % 100), now)) {
        ++counted;
      }
    } catch (const sql::IntegrityError&) {
      // A racing resend of one event id may lose on the key; it counts nothing.
    } catch (const std::exception& e) {
      ++failures;
      ADD_FAILURE() << e.what();
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counted.load(), 100);
  std::int64_t tokens = 0;
  // One count per event id: 100 + 101 + ... + 199 = 14950 tokens.
  for (int i = 0; i < 100; ++i) tokens += 100 + i;
  Json row = ledger->row("acme");
  EXPECT_EQ(taken.load(), 3000);
  EXPECT_EQ(row["used"].as_int(), tokens);
  // The 51 seed grants give 1020000000, so the expected credit is 1020000000 - 14950 - 3000 + 507
  // + 20000000 = 1039982557. A lost update or an event counted twice would shift it.
  EXPECT_EQ(row["credit"].as_int(), start - tokens - 3000 + 500 + 7 + 20000000);
  auto c = engine->connect();
  EXPECT_EQ(c->execute("SELECT count(*) FROM pelmora_plan_events WHERE id LIKE 'meter:%'").scalar().as_int(), 100);
}

TEST_P(PlansConcurrent, OnePaymentAppliesOnceAndCompareAndSetsHaveOneWinner) {
  ledger->start_checkout("sub", "acme", "plus", "USD", "new");
  ledger->queue_task("task", "acme", "refund");
  ledger->record_payment("pay", "acme", "plus", 1000, "USD");
  std::atomic<int> applied{0};
  std::atomic<int> moved{0};
  std::atomic<int> leased{0};
  std::atomic<int> failures{0};
  together(50, [&](int i) {
    try {
      if (i < 10) {
        // A grant that loses the race on its key is caught here, so that the same thread still
        // goes on to the checkout, lease and refund calls below.
        try {
          if (ledger->grant("acme", "payg", "once").is_object()) ++applied;
        } catch (const sql::IntegrityError&) {
        }
      }
      if (ledger->move_checkout("sub", "created", "authorized")) ++moved;
      // All threads pass the same time, so the winner's lease cannot have run out for the others.
      if (ledger->lease_task("task", 10.0)) ++leased;
      if (i < 20) ledger->refunded("pay", 70);
    } catch (const std::exception& e) {
      ++failures;
      ADD_FAILURE() << e.what();
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(moved.load(), 1);
  EXPECT_EQ(leased.load(), 1);
  EXPECT_EQ(ledger->row("acme")["credit"].as_int(), 20000000);
  EXPECT_EQ(ledger->payment("pay")["refunded"].as_int(), 1000);  // min(1000, 20 x 70)

  ledger->record_payment("pay2", "acme", "plus", 1000, "USD");
  // The total stays under the amount here, 20 x 30 = 600 of 1000, so even one lost addition shows.
  // Above, the cap would hide some, as 15 of the 20 refunds already reach it.
  together(20, [&](int) { ledger->refunded("pay2", 30); });
  EXPECT_EQ(ledger->payment("pay2")["refunded"].as_int(), 600);
}

TEST_P(PlansConcurrent, RacingFirstRemembersKeepTheFirstId) {
  std::atomic<int> failures{0};
  together(10, [&](int i) {
    try {
      ledger->remember_razorpay_plan("plus:500:USD", "plan_" + std::to_string(i));
    } catch (const std::exception& e) {
      ++failures;
      ADD_FAILURE() << e.what();
    }
  });
  EXPECT_EQ(failures.load(), 0);
  // Which of the ten ids gets in first depends on scheduling, so just its presence is checked.
  EXPECT_TRUE(ledger->razorpay_plan("plus:500:USD"));
}

// In-memory SQLite is left out because it has a single connection, over which threads could not
// race.
INSTANTIATE_TEST_SUITE_P(Backends, PlansConcurrent, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

// Two processes starting at once on one empty database: each kernel creates
// the ledger's tables under the kernel's migration lock, so neither races on
// the catalogue nor fails on a table the other just made.
TEST(PlansConcurrentConstruction, TwoLedgersBuiltAtOnceOnAnEmptyDatabaseBothComeUp) {
  for (Backend backend : {Backend::SqliteFile, Backend::Postgres}) {
    // This test takes no backend parameter, so it has to pass over Postgres itself when no server
    // URL is configured.
    if (backend == Backend::Postgres && !test_support::postgres_url()) continue;
    test_support::TestDatabase db(backend);
    // Separate kernels on one URL stand for the two processes; threads sharing one kernel would
    // not test the lock between kernels.
    kernel::Kernel first(db.url());
    kernel::Kernel second(db.url());
    std::atomic<int> failures{0};
    together(2, [&](int i) {
      try {
        plans::Plans built(i == 0 ? first : second);
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
    EXPECT_EQ(failures.load(), 0);
    kernel::Kernel third(db.url());
    third.add(plans::module());
    third.add(plans::disputes_module());
    EXPECT_TRUE(third.ready());
  }
}

}  // namespace
