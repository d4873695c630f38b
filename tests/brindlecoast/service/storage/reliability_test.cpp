// The store under concurrency and failure: limits that hold across
// processes, settlement that happens once however it races, purges that
// leave no orphans, migrations that leave one schema, and processes killed in
// the middle of their work.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/service/storage/schema.hpp"
#include "store_testing.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;
using test_support::Backend;
using testing::Barrier;

Json usage(std::int64_t input) { return Json::object({{"input", input}, {"cached_input", 0}, {"output", 1}}); }

class ReliabilityTest : public testing::StoreTest {
 protected:
  // Holds a row lock on a connection of its own (PostgreSQL), as another
  // process would, until commit(): a tenant's, as its admissions and
  // settlements take it, or a request's, as its attempts take it.
  class RowLock {
   public:
    RowLock(ReliabilityTest& test, const std::string& table, const std::string& id,
            const std::string& mode = "FOR UPDATE")
        : test_(test), c_(test.store().engine().connect()) {
      c_->begin();
      c_->execute("SELECT id FROM " + table + " WHERE id = :id " + mode, {{"id", id}});
      xid_ = c_->execute("SELECT backend_xid::text FROM pg_stat_activity WHERE pid = pg_backend_pid()")
                 .scalar()
                 .as_text();
    }
    sql::Connection& connection() { return *c_; }
    // Waits until another transaction waits for this one's lock.
    void await_waiter() {
      for (int i = 0; i < 2000; ++i) {
        if (!test_.rows("SELECT 1 FROM pg_locks WHERE locktype = 'transactionid' AND transactionid::text = :x "
                        "AND NOT granted",
                        {{"x", xid_}})
                 .empty()) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      FAIL() << "nothing waited for the lock";
    }
    // True when another transaction waits for this one's lock now.
    bool waited_for() {
      return !test_.rows("SELECT 1 FROM pg_locks WHERE locktype = 'transactionid' AND transactionid::text = :x "
                         "AND NOT granted",
                         {{"x", xid_}})
                  .empty();
    }
    void commit() { c_->commit(); }

   private:
    ReliabilityTest& test_;
    sql::Checkout c_;
    std::string xid_;
  };

  // Logs every update of a request row, so a second settlement would show.
  void log_request_updates() {
    sql::Checkout c = store().engine().connect();
    if (postgres()) {
      c->execute_script(
          "CREATE TABLE settle_log (id VARCHAR(36), old_state VARCHAR(20), new_state VARCHAR(20));"
          "CREATE FUNCTION settle_audit() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
          "INSERT INTO settle_log VALUES (NEW.id, OLD.state, NEW.state); RETURN NEW; END $$;"
          "CREATE TRIGGER settle_audit AFTER UPDATE ON requests FOR EACH ROW EXECUTE FUNCTION settle_audit();");
    } else {
      c->execute_script(
          "CREATE TABLE settle_log (id TEXT, old_state TEXT, new_state TEXT);"
          "CREATE TRIGGER settle_audit AFTER UPDATE ON requests BEGIN "
          "INSERT INTO settle_log VALUES (NEW.id, OLD.state, NEW.state); END;");
    }
  }

  std::string scratch(const std::string& name) { return (scratch_.path() / name).string(); }

  test_support::ScratchDir scratch_{"pelmora-reliability-"};
};

TEST_P(ReliabilityTest, ConcurrentAdmissionsFromSeveralProcessesHoldEveryLimit) {
  if (memory()) GTEST_SKIP() << "processes cannot share an in-memory database";
  struct Scenario {
    std::string tenant;
    Json policy;
    std::int64_t reserved;
    std::string admitted_rows;  // which rows the limit counts
    std::int64_t limit;
  };
  const Scenario scenarios[] = {
      {"inflight", Json::object({{"max_inflight", 7}, {"requests_per_minute", 1000}}), 0, "state = 'pending'", 7},
      {"rate", Json::object({{"max_inflight", 1000}, {"requests_per_minute", 23}}), 0, "1 = 1", 23},
      {"budget",
       Json::object({{"max_inflight", 1000}, {"requests_per_minute", 1000}, {"daily_budget_microusd", 1000}}), 37,
       "1 = 1", 1000 / 37},
  };
  for (const Scenario& s : scenarios) store().create_tenant(s.tenant, s.policy);
  const std::string go = scratch("go");
  std::vector<int> pids;
  for (const Scenario& s : scenarios) {
    for (int p = 0; p < 4; ++p) {
      pids.push_back(testing::spawn_worker({"admit", db_->url(), s.tenant, "50", "1", std::to_string(s.reserved), go},
                                           scratch(s.tenant + std::to_string(p))));
    }
  }
  std::ofstream(go).put('\n');
  for (int pid : pids) EXPECT_EQ(testing::wait_worker(pid), 0);
  for (const Scenario& s : scenarios) {
    EXPECT_EQ(count("requests", "tenant = :t AND " + s.admitted_rows, {{"t", s.tenant}}), s.limit) << s.tenant;
    int admitted = 0;
    for (int p = 0; p < 4; ++p) {
      std::string line = test_support::read_file(scratch(s.tenant + std::to_string(p)));
      int a = 0, r = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "admitted %d refused %d", &a, &r), 2) << line;
      EXPECT_EQ(a + r, 50);
      admitted += a;
    }
    EXPECT_EQ(admitted, s.limit) << s.tenant;
  }
}

TEST_P(ReliabilityTest, ConcurrentSettlementsAndReleasesLeaveOneOutcome) {
  store().create_tenant("acme", Json::object({{"max_inflight", 1000}, {"requests_per_minute", 1000}}));
  log_request_updates();
  auto all = stores(8);
  for (int round = 0; round < 10; ++round) {
    std::string request = testing::request_id();
    store().admit("acme", request, "openai", "m", 10, 0);
    store().attempt(request, "acme", 200, usage(5), 3, true);
    Barrier barrier(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        Store& s = pick(all, i);
        barrier.arrive_and_wait();
        // Odd rounds race settlement with the stale release as well.
        if (round % 2 == 1 && i % 2 == 1) {
          s.stale_requests(-3600);
        } else {
          s.finish(request, "acme", 200 + static_cast<std::int64_t>(i));
        }
      });
    }
    for (auto& t : threads) t.join();
    auto updates = rows("SELECT old_state, new_state FROM settle_log WHERE id = :id", {{"id", request}});
    ASSERT_EQ(updates.size(), 1u) << "round " << round;
    EXPECT_EQ(updates[0].at(0).as_text(), "pending");
    auto row = rows("SELECT state, input_tokens, cost_microusd FROM requests WHERE id = :id", {{"id", request}}).at(0);
    if (row.at(0).as_text() == "complete") {
      EXPECT_EQ(row.at(1).as_int(), 5);
      EXPECT_EQ(row.at(2).as_int(), 3);
    } else {
      EXPECT_EQ(row.at(0).as_text(), "unknown");
      EXPECT_EQ(round % 2, 1);
    }
  }
}

TEST_P(ReliabilityTest, ConcurrentAttemptsAreCountedOrRefusedNeverLost) {
  store().create_tenant("acme", Json::object({{"max_inflight", 1000}, {"requests_per_minute", 1000}}));
  auto all = stores(6);
  for (int round = 0; round < 8; ++round) {
    std::string request = testing::request_id();
    store().admit("acme", request, "openai", "m", 10, 0);
    Barrier barrier(6);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        Store& s = pick(all, i);
        barrier.arrive_and_wait();
        if (i == 0) {
          s.finish(request, "acme", 200);
          return;
        }
        try {
          s.attempt(request, "acme", 200, usage(static_cast<std::int64_t>(i)), 1, true);
        } catch (const Denied& d) {
          EXPECT_EQ(d.code(), "request_not_pending");
          ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Every stored attempt went into the settlement.
    auto counted = rows("SELECT input_tokens FROM requests WHERE id = :id", {{"id", request}}).at(0).at(0).as_int();
    auto stored = rows("SELECT COALESCE(SUM(cost_microusd), 0), COUNT(*) FROM attempts WHERE request = :id",
                       {{"id", request}})
                      .at(0);
    std::int64_t stored_input = 0;
    for (const sql::Row& a : rows("SELECT usage FROM attempts WHERE request = :id", {{"id", request}})) {
      stored_input += core::loads(a.at(0).as_text()).at("input").as_int();
    }
    EXPECT_EQ(counted, stored_input) << "round " << round;
    EXPECT_EQ(stored.at(1).as_int() + refused, 5);
  }
}

// Admissions and settlements of one tenant interleaved: each admission's
// insert counts the tenant's pending rows (committed ones and its own, read
// afresh by a trigger), which never exceed `max_inflight`; each admitted
// request is settled once, with its attempt counted.
TEST_P(ReliabilityTest, ConcurrentAdmissionsAndSettlementsOfOneTenantKeepTheLimit) {
  constexpr int kLimit = 3;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  store().create_tenant("acme", Json::object({{"max_inflight", kLimit}, {"requests_per_minute", 100000},
                                              {"tokens_per_minute", 100000000}}));
  log_request_updates();
  if (postgres()) {
    store().engine().connect()->execute_script(
        "CREATE TABLE pending_log (pending BIGINT);"
        "CREATE FUNCTION pending_audit() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
        "INSERT INTO pending_log SELECT COUNT(*) FROM requests WHERE tenant = NEW.tenant AND state = 'pending'; "
        "RETURN NEW; END $$;"
        "CREATE TRIGGER pending_audit AFTER INSERT ON requests FOR EACH ROW EXECUTE FUNCTION pending_audit();");
  } else {
    exec("CREATE TABLE pending_log (pending INTEGER)");
    exec(
        "CREATE TRIGGER pending_audit AFTER INSERT ON requests BEGIN INSERT INTO pending_log SELECT COUNT(*) "
        "FROM requests WHERE tenant = NEW.tenant AND state = 'pending'; END");
  }
  auto all = stores(kThreads);
  Barrier barrier(kThreads);
  std::atomic<int> admitted{0};
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Store& s = pick(all, i);
      barrier.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const std::string request = testing::request_id();
        const std::string admission =
            testing::outcome([&] { s.admit("acme", request, "openai", "m", 10, 0); });
        if (admission == "tenant_concurrency_limit 429") continue;
        if (admission != "ok") {
          failures[i].push_back(admission);
          continue;
        }
        ++admitted;
        const std::string settled = testing::outcome([&] {
          s.attempt(request, "acme", 200, usage(4), 2, true);
          s.finish(request, "acme", 200);
        });
        if (settled != "ok") failures[i].push_back(settled);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  EXPECT_GT(admitted.load(), kLimit);
  EXPECT_LE(rows("SELECT MAX(pending) FROM pending_log").at(0).at(0).as_int(), kLimit);
  EXPECT_EQ(count("pending_log"), admitted.load());
  EXPECT_EQ(count("requests", "tenant = 'acme' AND state = 'complete' AND input_tokens = 4 AND cost_microusd = 2"),
            admitted.load());
  // One update per request: its settlement.
  EXPECT_EQ(count("settle_log", "old_state = 'pending' AND new_state = 'complete'"), admitted.load());
  EXPECT_EQ(count("settle_log"), admitted.load());
}

// Admission reads the tenant's record before it waits for the tenant's lock:
// a record changed in between decides, not the one read.
TEST_P(ReliabilityTest, ConcurrentRecordChangeBeforeTheLockDecidesAdmission) {
  if (!postgres()) GTEST_SKIP() << "SQLite's write transaction holds the database from its start";
  struct Case {
    std::string tenant;
    std::function<void(core::JsonObject& policy, bool& enabled)> change;
    std::string refusal;
  };
  const Case cases[] = {
      {"disabled", [](core::JsonObject&, bool& enabled) { enabled = false; }, "tenant_inactive 403"},
      {"inflight", [](core::JsonObject& policy, bool&) { policy.set("max_inflight", 1); },
       "tenant_concurrency_limit 429"},
      {"budget", [](core::JsonObject& policy, bool&) { policy.set("daily_budget_microusd", 15); },
       "daily_budget_limit 402"},
  };
  for (const Case& c : cases) {
    store().create_tenant(c.tenant);
    store().admit(c.tenant, testing::request_id(), "openai", "m", 1, 10);  // pending
    TenantRecord record = store().tenant(c.tenant);
    bool enabled = record.enabled;
    c.change(record.policy, enabled);
    RowLock lock(*this, "tenants", c.tenant);
    std::string outcome;
    std::thread admission([&] {
      try {
        store().admit(c.tenant, testing::request_id(), "openai", "m", 1, 10);
        outcome = "ok";
      } catch (const Denied& d) {
        outcome = std::string(d.code()) + " " + std::to_string(d.status());
      } catch (const std::exception& e) {
        outcome = e.what();
      }
    });
    lock.await_waiter();
    lock.connection().execute("UPDATE tenants SET policy = :p, enabled = :e WHERE id = :t",
                              {{"p", json_text(core::Json(record.policy))}, {"e", enabled}, {"t", c.tenant}});
    lock.commit();
    admission.join();
    EXPECT_EQ(outcome, c.refusal) << c.tenant;
    EXPECT_EQ(count("requests", "tenant = :t", {{"t", c.tenant}}), 1) << c.tenant;
  }
}

// Settlement reads the attempts before it waits for the request's lock: an
// attempt stored in between, which holds that lock while it stores, is
// counted.
TEST_P(ReliabilityTest, ConcurrentAttemptBeforeTheLockIsCountedBySettlement) {
  if (!postgres()) GTEST_SKIP() << "SQLite's write transaction holds the database from its start";
  store().create_tenant("acme");
  const std::string request = testing::request_id();
  store().admit("acme", request, "openai", "m", 10, 0);
  RowLock lock(*this, "requests", request);
  std::thread settlement([&] { store().finish(request, "acme", 200); });
  lock.await_waiter();
  lock.connection().execute(
      "INSERT INTO attempts (id, request, tenant, status, usage, cost_microusd, complete) "
      "VALUES (:id, :r, 'acme', 200, :u, 3, :c)",
      {{"id", testing::request_id()}, {"r", request}, {"u", json_text(usage(7))}, {"c", true}});
  lock.commit();
  settlement.join();
  auto row = rows("SELECT state, input_tokens, cost_microusd FROM requests WHERE id = :id", {{"id", request}}).at(0);
  EXPECT_EQ(row.at(0).as_text(), "complete");
  EXPECT_EQ(row.at(1).as_int(), 7);
  EXPECT_EQ(row.at(2).as_int(), 3);
}

// A settlement commits only once it holds the tenant's lock, so it is
// ordered with the tenant's admissions.
TEST_P(ReliabilityTest, ConcurrentSettlementWaitsForTheTenantsLock) {
  if (!postgres()) GTEST_SKIP() << "SQLite's write transaction holds the database from its start";
  store().create_tenant("acme");
  const std::string request = testing::request_id();
  store().admit("acme", request, "openai", "m", 10, 0);
  store().attempt(request, "acme", 200, usage(7), 3, true);
  RowLock lock(*this, "tenants", "acme");
  std::thread settlement([&] { store().finish(request, "acme", 200); });
  lock.await_waiter();
  EXPECT_EQ(count("requests", "id = :id AND state = 'pending'", {{"id", request}}), 1);
  lock.commit();
  settlement.join();
  EXPECT_EQ(count("requests", "id = :id AND state = 'complete' AND input_tokens = 7", {{"id", request}}), 1);
}

// The lock an admission holds of its tenant keeps other admissions out,
// not the tenant's settlements: they only add to the tallies what their
// rows move, and must not queue behind every admission of the tenant.
TEST_P(ReliabilityTest, ConcurrentSettlementsPassAnAdmissionHoldingItsTenant) {
  if (!postgres()) GTEST_SKIP() << "SQLite's write transaction holds the database from its start";
  store().create_tenant("acme");
  std::vector<std::string> requests;
  for (int i = 0; i < 2; ++i) {
    requests.push_back(testing::request_id());
    store().admit("acme", requests.back(), "openai", "m", 10, 0);
  }
  store().attempt(requests[0], "acme", 200, usage(7), 3, true);
  RowLock lock(*this, "tenants", "acme", "FOR NO KEY UPDATE");
  std::atomic<bool> done{false};
  std::string outcome;
  std::thread settlements([&] {
    outcome = testing::outcome([&] {
      store().finish(requests[0], "acme", 200);
      store().settle(requests[1], "acme", {200, usage(5), 2, true}, 200);
    });
    done = true;
  });
  bool waited = false;
  while (!done && !(waited = lock.waited_for())) std::this_thread::yield();
  lock.commit();
  settlements.join();
  EXPECT_FALSE(waited) << "a settlement waited for the admission's lock";
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(count("requests", "tenant = 'acme' AND state = 'complete'"), 2);
  EXPECT_EQ(tally_drift(), "");
}

// Admissions and settlements of one tenant from several processes, as the
// proxy makes them (the caller's record, each settlement with its final
// attempt in one transaction), meet on the same tally rows (the second's
// buckets, the pending count) in every order they come: none waits in a
// circle (which the database would break by failing one), and the counts
// stay those of the rows.
TEST_P(ReliabilityTest, ConcurrentAdmissionsAndOneStepSettlementsKeepTheCounts) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  store().create_tenant("acme", Json::object({{"max_inflight", 5}, {"requests_per_minute", 100000},
                                              {"tokens_per_minute", 100000000}}));
  auto all = stores(kThreads);
  Barrier barrier(kThreads);
  std::atomic<int> settled{0};
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Store& s = pick(all, i);
      const TenantRecord record = s.tenant("acme");
      barrier.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const std::string request = testing::request_id();
        const std::string admission =
            testing::outcome([&] { s.admit("acme", request, "openai", "m", 10, 0, &record); });
        if (admission == "tenant_concurrency_limit 429") continue;
        if (admission != "ok") {
          failures[i].push_back(admission);
          continue;
        }
        // Usage above the estimate, so the settlement moves the rate
        // window's tokens as well as the pending count.
        const std::string outcome = testing::outcome(
            [&] { s.settle(request, "acme", {200, usage(40 + round), 3, true}, 200); });
        if (outcome == "ok") {
          ++settled;
        } else {
          failures[i].push_back(outcome);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  EXPECT_GT(settled.load(), 0);
  EXPECT_EQ(count("requests", "tenant = 'acme' AND state = 'complete'"), settled.load());
  EXPECT_EQ(count("requests", "tenant = 'acme' AND state = 'pending'"), 0);
  EXPECT_EQ(tally_drift(), "");
}

TEST_P(ReliabilityTest, ConcurrentPurgeDuringSettlementLeavesNoOrphans) {
  store().create_tenant("acme", Json::object({{"max_inflight", 1000}, {"requests_per_minute", 100000},
                                              {"tokens_per_minute", 100000000}}));
  auto all = stores(5);
  std::atomic<bool> stop{false};
  std::atomic<int> settled{0};
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      Store& s = pick(all, i);
      while (!stop) {
        std::string request = testing::request_id();
        s.admit("acme", request, "openai", "m", 1, 0);
        try {
          s.attempt(request, "acme", 200, usage(2), 1, true);
          s.attempt(request, "acme", 200, usage(3), 1, true);
        } catch (const Denied& d) {
          ADD_FAILURE() << "a pending request lost: " << d.code();
        }
        s.finish(request, "acme", 200);
        ++settled;
      }
    });
  }
  std::int64_t purged = 0;
  Store& sweeper = pick(all, 4);
  // Sweeps for a while; SQLite writers of several connections queue on the
  // busy handler's backoff, so the sweeps are bounded in time as well.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int sweep = 0; sweep < 15 && std::chrono::steady_clock::now() < deadline; ++sweep) {
    purged += sweeper.purge(0);  // everything settled so far is old enough
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GT(purged, 0);
  EXPECT_GT(settled.load(), 0);
  EXPECT_EQ(count("attempts", "request NOT IN (SELECT id FROM requests)"), 0);
  EXPECT_EQ(count("requests", "state = 'complete' AND input_tokens <> 5"), 0);
  EXPECT_EQ(count("requests") + purged, settled.load());
}

TEST_P(ReliabilityTest, ConcurrentMigrationsLeaveOneSchemaVersion) {
  if (memory()) GTEST_SKIP() << "processes cannot share an in-memory database";
  // A database no one has migrated yet.
  test_support::TestDatabase fresh(postgres() ? Backend::Postgres : Backend::SqliteFile);
  const std::string go = scratch("go");
  std::vector<int> pids;
  for (int p = 0; p < 6; ++p) {
    pids.push_back(testing::spawn_worker({"migrate", fresh.url(), go}, scratch("m" + std::to_string(p))));
  }
  std::ofstream(go).put('\n');
  for (int p = 0; p < 6; ++p) {
    EXPECT_EQ(testing::wait_worker(pids[static_cast<std::size_t>(p)]), 0);
    EXPECT_EQ(test_support::read_file(scratch("m" + std::to_string(p))), "ready\n");
  }
  auto c = fresh.connect();
  EXPECT_EQ(c->execute("SELECT COUNT(*) FROM schema_version").scalar().as_int(), 1);
}

TEST_P(ReliabilityTest, KilledProcessesLeaveNoRowOrAConsistentRow) {
  if (memory()) GTEST_SKIP() << "processes cannot share an in-memory database";
  store().create_tenant("acme", Json::object({{"max_inflight", 100000}, {"requests_per_minute", 100000},
                                              {"tokens_per_minute", 100000000}}));
  for (int run = 0; run < 3; ++run) {
    std::string output = scratch("settle" + std::to_string(run));
    int pid = testing::spawn_worker({"settle", db_->url(), "acme"}, output);
    // Let it settle a few requests, then kill it at an arbitrary point.
    for (int i = 0; i < 2000 && test_support::read_file(output).size() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * run));
    kill(pid, SIGKILL);
    EXPECT_EQ(testing::wait_worker(pid), 128 + SIGKILL);
  }
  EXPECT_GT(count("requests", "state = 'complete'"), 0);
  // Settled rows are whole; unsettled ones carry nothing of a settlement.
  EXPECT_EQ(count("requests", "state NOT IN ('pending', 'complete')"), 0);
  EXPECT_EQ(count("requests", "state = 'complete' AND (finished IS NULL OR status <> 200 OR input_tokens <> 7 OR "
                              "cached_tokens <> 1 OR output_tokens <> 3 OR cost_microusd <> 5)"),
            0);
  EXPECT_EQ(count("requests", "state = 'pending' AND (finished IS NOT NULL OR status IS NOT NULL)"), 0);
  EXPECT_EQ(count("attempts", "request NOT IN (SELECT id FROM requests)"), 0);
  EXPECT_EQ(count("requests", "state = 'complete' AND id NOT IN (SELECT request FROM attempts)"), 0);
  // Nothing the killed processes held blocks the store.
  store().admit("acme", testing::request_id(), "openai", "m", 1, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReliabilityTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
