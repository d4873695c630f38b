/*
 * Kills writer processes in the middle of their work and checks that each claim in the database
 * still has its effect. The test creates the tables, forks three children that run loop(), waits
 * until enough payments are committed, sends SIGKILL and then compares claims, payments and
 * balances. No list of finished work survives the children, so the expected sums are rebuilt from
 * the claim ids alone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/plans.hpp"
#include "ledger_fixture.hpp"
#include "support/database/test_database.hpp"
#include "support/process.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace plans = pelmora_shell::plans;
namespace kernel = brindlecoast::service::storage::kernel;
using test_support::Backend;

// No checkpoint thread: the writers are forked. (The test's own looks at the
// tables.)
sql::EngineOptions store_like(bool postgres) {
  sql::EngineOptions options = plans_test::store_like(postgres);
  options.background_checkpoints = false;
  return options;
}

// A process that applies payments (grant and record_payment in one
// transaction) and meter events until it is killed.
[[noreturn]] void loop(const std::string& url, int worker) {
  try {
    kernel::Kernel store(url);
    plans::Plans ledger(store);
    for (int i = 0;; ++i) {
      const std::string id = "w" + std::to_string(worker) + "-" + std::to_string(i);
      // Both writes get the transaction's connection, so the claim, the credit and the payment row
      // commit together or not at all. Without &c a kill between them could leave a claim with no
      // payment.
      store.tx([&](sql::Connection& c) {
        if (ledger.grant("acme", "payg", id, {}, &c).is_object()) {
          ledger.record_payment(id, "acme", "payg", 500, "USD", {}, &c);
        }
      });
      // The token count follows from the number at the end of the id, which lets the parent
      // recompute the total later.
      ledger.consume("acme", 1 + i % 7, id, std::nullopt);
    }
  } catch (...) {
    // _exit leaves without running the exit handlers and buffers inherited from the parent. The
    // normal exit status also makes the WIFSIGNALED check in the parent fail.
    _exit(3);
  }
}

class PlansCrash : public ::testing::TestWithParam<Backend> {};

TEST_P(PlansCrash, KilledWritersLeaveEveryClaimWithItsEffect) {
  std::optional<test_support::TestDatabase> db;
  PELMORA_OPEN_TEST_DATABASE(db, GetParam());
  const bool postgres = db->postgres();
  {
    // Tables first, so the writers start at once.
    kernel::Kernel store(db->url());
    // Kernel and ledger are destroyed before the fork, since database connections must not be
    // carried into a child.
    plans::Plans ledger(store);
  }
  std::vector<pid_t> children;
  for (int w = 0; w < 3; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // loop() does not return, so a child never runs the rest of the test.
    if (pid == 0) loop(db->url(), w);
    children.push_back(pid);
  }
  // They write for a while, and until more than three payments are in
  // however slowly a loaded machine lets them start, and are then killed
  // wherever they are.
  {
    sql::Engine watcher(db->url(), store_like(postgres));
    const auto began = std::chrono::steady_clock::now();
    const auto paid = [&] {
      auto c = watcher.connect();
      return c->execute("SELECT COUNT(*) FROM pelmora_plan_events WHERE id LIKE 'pay:%'").scalar().as_int();
    };
    EXPECT_TRUE(test_support::wait_until(
        [&] { return std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(1500) && paid() > 3; },
        std::chrono::seconds(60)));
    watcher.dispose();
  }
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) {
    int status = 0;
    // Waiting also makes certain that no writer is still running when the tables are read.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "a writer stopped on its own";
  }

  sql::Engine engine(db->url(), store_like(postgres));
  auto c = engine.connect();
  std::set<std::string> pay_claims;
  std::map<std::string, std::int64_t> meter_claims;
  for (const auto& r : c->execute("SELECT id FROM pelmora_plan_events").rows) {
    const std::string id = r.at(0).as_text();
    if (id.rfind("pay:", 0) == 0) pay_claims.insert(id.substr(4));
    if (id.rfind("meter:", 0) == 0) meter_claims[id.substr(6)] = 0;
  }
  std::set<std::string> payments;
  for (const auto& r : c->execute("SELECT payment FROM pelmora_payments").rows) payments.insert(r.at(0).as_text());
  EXPECT_GT(pay_claims.size(), 3u);
  // A difference in either direction means that a transaction was torn: a claim without its
  // payment, or a payment without its claim.
  EXPECT_EQ(pay_claims, payments);
  std::int64_t tokens = 0;
  for (const auto& [id, ignored] : meter_claims) {
    // For example "w1-9" gives 9, and 1 + 9 % 7 = 3 tokens.
    const auto dash = id.rfind('-');
    tokens += 1 + std::stoll(id.substr(dash + 1)) % 7;
  }
  auto row = c->execute("SELECT credit, used FROM pelmora_plans WHERE tenant = 'acme'");
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(row.rows[0].at(0).as_int(),
            static_cast<std::int64_t>(pay_claims.size()) * plans::PAYG.tokens - tokens);
  // Pay-as-you-go grants open no month, so tokens come off the credit and leave `used` alone.
  EXPECT_EQ(row.rows[0].at(1).as_int(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, PlansCrash, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
