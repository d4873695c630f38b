// Reconciliation: recording the established cost of requests whose usage was
// never settled in full.
#include <gtest/gtest.h>

#include "store_testing.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;
using testing::outcome;

// Builds the usage argument of Store::reconcile. The tests bring a request into some state,
// reconcile it with a cost, a usage and a reference, and then check the answer, the request row
// and the audit event. The parameters are Json rather than integers so that a case can pass a
// bool, a double or a negative number.
Json usage(Json input, Json cached, Json output) {
  return Json::object({{"input", input}, {"cached_input", cached}, {"output", output}});
}

class ReconcileTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    if (!store_) return;
    // Limits of 1000 keep the in-flight and per-minute checks out of the way, so the many requests
    // made here are not refused for their number.
    store().create_tenant("acme", Json::object({{"max_inflight", 1000}, {"requests_per_minute", 1000}}));
  }

  // Reads the columns that reconciliation sets as well as those it must leave alone. at(0) throws
  // if the request does not exist, which ends the test instead of comparing nothing.
  sql::Row row(const std::string& request) {
    return rows("SELECT state, usage_complete, cost_microusd, input_tokens, cached_tokens, output_tokens, finished, "
                "status, transforms, local_saved_tokens, reserved_cost, estimated_tokens FROM requests WHERE id = :id",
                {{"id", request}})
        .at(0);
  }

  // Gives the answer as text, "ok" or the error. The defaults are valid, so a test names only what
  // it varies. The amount comes before the usage here but after it in Store::reconcile, so take
  // care when moving a call from one to the other.
  std::string reconcile(const std::string& tenant, const std::string& request, const Json& amount = 5,
                        const Json& use = usage(10, 2, 3), const Json& reference = "inv-1") {
    return outcome([&] { store().reconcile(tenant, request, use, amount, reference); });
  }
};

TEST_P(ReconcileTest, ArgumentsAreCheckedBeforeAnythingIsRead) {
  const std::string amount_message = "Reconciliation needs nonnegative micro USD and an evidence reference";
  const std::string usage_message = "Invalid reconciled usage";
  // A valid usage with one extra key. It must be refused, so a kind of token that reconcile does
  // not record cannot be dropped silently.
  Json extra = usage(10, 2, 3);
  extra["cache_write"] = 1;
  struct Case {
    Json amount;
    Json use;
    Json reference;
    std::string expected;
  };
  // The amount must be a nonnegative integer, so 1.0, "5" and true fail. The reference must be a
  // string of 1 to 200 characters. The usage must be an object with exactly the three keys, each a
  // nonnegative integer, and cached input is part of input: 11 cached of 10 is refused. When both
  // are wrong, the amount and reference are reported first.
  const Case cases[] = {
      {true, usage(1, 0, 1), "r", amount_message},
      {1.0, usage(1, 0, 1), "r", amount_message},
      {Json(core::JsonNumber{"1.5"}), usage(1, 0, 1), "r", amount_message},
      {-1, usage(1, 0, 1), "r", amount_message},
      {"5", usage(1, 0, 1), "r", amount_message},
      {Json(), usage(1, 0, 1), "r", amount_message},
      {1, usage(1, 0, 1), "", amount_message},
      {1, usage(1, 0, 1), std::string(201, 'x'), amount_message},
      {1, usage(1, 0, 1), 42, amount_message},
      {1, usage(1, 0, 1), Json(), amount_message},
      // Both wrong: the first check reports.
      {-1, Json::array(), "", amount_message},
      {1, extra, "r", usage_message},
      {1, usage(1, 0, true), "r", usage_message},
      {1, usage(10, 11, 0), "r", usage_message},
      {1, usage(1, 0, -1), "r", usage_message},
      {1, usage(1.0, 0, 1), "r", usage_message},
      {1, Json::object({{"input", 1}, {"output", 1}}), "r", usage_message},
      {1, Json::array({1, 0, 1}), "r", usage_message},
      {1, Json(), "r", usage_message},
  };
  for (const Case& c : cases) {
    // An unknown tenant is never reached.
    EXPECT_EQ(reconcile("nobody", testing::request_id(), c.amount, c.use, c.reference), c.expected)
        << core::dumps(c.amount) << " " << core::dumps(c.use) << " " << core::dumps(c.reference);
  }
  EXPECT_EQ(count("audit", "action = 'usage.reconciled'"), 0);
  // The same tenant with valid arguments now gets the tenant's error, which shows that the cases
  // above stopped earlier.
  EXPECT_EQ(reconcile("nobody", testing::request_id()), "unknown_tenant 401");
}

// Follows one request from pending through release to reconciled, then tries to change it twice
// more.
TEST_P(ReconcileTest, RecordsTheCostOfAnUnknownRequestOnce) {
  // Released as stale: settlement never came.
  freeze_clock(1.7e9);
  const std::string stale = request_in("acme", "pending");
  // The request is now 7200 seconds old, past the 3600 given to stale_requests. The result of 1
  // confirms that this request was released.
  clock_.advance(7200);
  ASSERT_EQ(store().stale_requests(3600), 1);
  const sql::Row before = row(stale);

  // Cached input equal to the whole input is allowed; only more than the input is refused.
  EXPECT_EQ(reconcile("acme", stale, 1234, usage(1000, 1000, 50), "stmt 2024-05 line 17"), "ok");
  const sql::Row after = row(stale);
  EXPECT_EQ(after["state"].as_text(), "reconciled");
  EXPECT_TRUE(after["usage_complete"].as_bool());
  EXPECT_EQ(after["cost_microusd"].as_int(), 1234);
  EXPECT_EQ(after["input_tokens"].as_int(), 1000);
  EXPECT_EQ(after["cached_tokens"].as_int(), 1000);
  EXPECT_EQ(after["output_tokens"].as_int(), 50);
  // These columns describe the call as it ran. Reconciliation adds a cost and token counts
  // afterwards and must not rewrite them, so each is compared with the row read before.
  for (const char* kept : {"finished", "status", "transforms", "local_saved_tokens", "reserved_cost",
                           "estimated_tokens"}) {
    EXPECT_EQ(after[kept], before[kept]) << kept;
  }
  auto audits = rows("SELECT tenant, details FROM audit WHERE action = 'usage.reconciled'");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["tenant"].as_text(), "acme");
  // The event keeps the reference beside the amount, so a recorded cost can be traced to its
  // evidence.
  EXPECT_EQ(audits[0]["details"].as_text(),
            "{\"request\": \"" + stale + "\", \"reference\": \"stmt 2024-05 line 17\", \"cost_microusd\": 1234}");

  // Final: a second correction is refused and changes nothing.
  EXPECT_EQ(reconcile("acme", stale, 1, usage(1, 0, 1), "again"), "request_not_reconcilable 409");
  EXPECT_EQ(row(stale)["cost_microusd"].as_int(), 1234);
  EXPECT_EQ(count("audit", "action = 'usage.reconciled'"), 1);
  // Settlement does not touch it either.
  store().finish(stale, "acme", 500);
  EXPECT_EQ(row(stale)["state"].as_text(), "reconciled");
}

TEST_P(ReconcileTest, BoundaryArgumentsAreAccepted) {
  struct Case {
    Json amount;
    Json use;
    Json reference;
  };
  // The smallest and largest values that pass: no cost, no tokens, cached equal to input, a
  // reference of one blank, and the largest 64-bit amount. 200 times é is 200 characters but 400
  // bytes, so a limit in bytes would refuse it.
  const Case cases[] = {
      {0, usage(0, 0, 0), std::string(200, 'x')},
      {0, usage(7, 7, 0), " "},
      // Counted in characters, not bytes.
      {std::numeric_limits<std::int64_t>::max(), usage(1, 0, 1), [] {
         std::string r;
         for (int i = 0; i < 200; ++i) r += "\u00e9";
         return r;
       }()},
  };
  for (const Case& c : cases) {
    // Each case needs its own request because a reconciled one is final.
    const std::string request = request_in("acme", "unknown");
    EXPECT_EQ(reconcile("acme", request, c.amount, c.use, c.reference), "ok") << core::dumps(c.reference);
  }
}

// A request that is still running, one whose cost is known, an id that does not exist and another
// tenant's request all get the same answer.
TEST_P(ReconcileTest, OnlyOpenCostsOfTheTenantAreReconcilable) {
  store().create_tenant("beta");
  const std::string pending = request_in("acme", "pending");
  const std::string priced = request_in("acme", "complete");
  const std::string theirs = request_in("acme", "unknown");
  EXPECT_EQ(reconcile("acme", pending), "request_not_reconcilable 409");
  EXPECT_EQ(reconcile("acme", priced), "request_not_reconcilable 409");
  EXPECT_EQ(reconcile("acme", testing::request_id()), "request_not_reconcilable 409");
  // Another tenant's request is not found from there, also under the tenant
  // role's fence.
  EXPECT_EQ(reconcile("beta", theirs), "request_not_reconcilable 409");
  EXPECT_EQ(row(theirs)["state"].as_text(), "unknown");
  EXPECT_EQ(row(pending)["state"].as_text(), "pending");
  // The cost recorded at settlement is still there; the refused call carried an amount of 5.
  EXPECT_EQ(row(priced)["cost_microusd"].as_int(), 7);
  EXPECT_EQ(count("audit", "action = 'usage.reconciled'"), 0);
}

// Once a budget is set, a request without a known cost stops new admissions. The test shows that
// reconciling each such request opens the way again.
TEST_P(ReconcileTest, ABudgetGivenMidMonthNeverLocksTheTenantOut) {
  // Before any budget: an unpriced model, settled complete with no cost and
  // nothing reserved; then one released as stale.
  const std::string unpriced = request_in("acme", "unpriced");
  const std::string unknown = request_in("acme", "unknown");
  EXPECT_EQ(row(unpriced)["state"].as_text(), "complete");
  // Complete but without a cost: such a request can be reconciled, whereas a complete request with
  // a cost cannot.
  EXPECT_TRUE(row(unpriced)["cost_microusd"].is_null());

  store().update_policy("acme", Json::object({{"max_inflight", 1000},
                                              {"requests_per_minute", 1000},
                                              {"monthly_budget_microusd", 1000}}));
  // Each call admits a new request id with a cost of 10, so a repeated call is not taken for an
  // earlier request.
  auto admit = [&] { return outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 10); }); };
  EXPECT_EQ(admit(), "unreconciled_spend 402");
  EXPECT_EQ(reconcile("acme", unpriced, 300, usage(40, 10, 5), "provider statement"), "ok");
  // Still refused after the first reconciliation because the other request has no cost yet. One
  // open cost is enough to block.
  EXPECT_EQ(admit(), "unreconciled_spend 402");
  EXPECT_EQ(reconcile("acme", unknown, 600, usage(1, 0, 1), "provider statement"), "ok");
  EXPECT_EQ(admit(), "ok");
  // The reconciled costs count like settled ones: 900 + 10 spent of 1000.
  EXPECT_EQ(outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 91); }),
            "monthly_budget_limit 402");
  EXPECT_EQ(row(unpriced)["state"].as_text(), "reconciled");
}

// Reconcile has to look at how many rows its update changed. Having read the request in a
// reconcilable state is not enough to answer "ok".
TEST_P(ReconcileTest, ARowGoneBeforeTheUpdateIsReportedNotAnswered) {
  const std::string request = request_in("acme", "unknown");
  // The update finds nothing to change, as when the row was purged between
  // the read and the write.
  if (postgres()) {
    // A row trigger that returns NULL before an update makes PostgreSQL skip that row without an
    // error, so the statement succeeds with no row changed.
    exec("CREATE FUNCTION skip_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$");
    exec("CREATE TRIGGER skip_update BEFORE UPDATE ON requests FOR EACH ROW EXECUTE FUNCTION skip_update()");
  } else {
    // RAISE(IGNORE) has the same effect in SQLite: the update of this row is dropped and the
    // statement raises no error.
    exec("CREATE TRIGGER skip_update BEFORE UPDATE ON requests BEGIN SELECT RAISE(IGNORE); END");
  }
  EXPECT_EQ(reconcile("acme", request), "request_not_reconcilable 409");
  // No event may claim a reconciliation that changed nothing.
  EXPECT_EQ(count("audit", "action = 'usage.reconciled'"), 0);
  EXPECT_EQ(row(request)["state"].as_text(), "unknown");
}

// Six threads reconcile the same request at once. Exactly one may win, and the row must hold that
// thread's values.
TEST_P(ReconcileTest, ConcurrentReconciliationsApplyOnce) {
  constexpr int kThreads = 6;
  auto all = stores(kThreads);
  for (int round = 0; round < 3; ++round) {
    // Each round needs a new request, since the one before it is final.
    const std::string request = request_in("acme", "unknown");
    testing::Barrier barrier(kThreads);
    std::vector<std::string> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Store& s = pick(all, static_cast<std::size_t>(i));
        barrier.arrive_and_wait();
        // Every thread offers a different amount, 100 + i, so the stored cost shows who won: 103
        // means thread 3.
        answers[static_cast<std::size_t>(i)] =
            outcome([&] { s.reconcile("acme", request, usage(i, 0, 1), Json(100 + i), "ref"); });
      });
    }
    for (std::thread& t : threads) t.join();
    int applied = 0;
    int winner = -1;
    for (int i = 0; i < kThreads; ++i) {
      const std::string& answer = answers[static_cast<std::size_t>(i)];
      if (answer == "ok") {
        ++applied;
        winner = i;
      } else {
        // A thread that loses must get the ordinary refusal, not a lock or conflict error from the
        // database.
        EXPECT_EQ(answer, "request_not_reconcilable 409");
      }
    }
    // Asserted before winner is used, because with no winner it is still -1 and the next
    // comparison would mean nothing.
    ASSERT_EQ(applied, 1);
    EXPECT_EQ(row(request)["cost_microusd"].as_int(), 100 + winner);
    // The events of earlier rounds remain in the table, so the count is narrowed to those whose
    // details name this request.
    EXPECT_EQ(count("audit", "action = 'usage.reconciled' AND details LIKE :r", {{"r", "%" + request + "%"}}), 1);
  }
}

// Runs the fixture's tests once per backend, which matters most for the two trigger variants and
// the concurrent test.
INSTANTIATE_TEST_SUITE_P(Backends, ReconcileTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
