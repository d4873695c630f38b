#pragma once
// Fixtures of the store tests: a migrated store on each backend, direct
// reads of its tables, and child processes that work on the same database.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/value.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "support/database/test_database.hpp"

namespace brindlecoast::service::storage::testing {

// A storage key for tests: URL-safe Base64 of 32 bytes, with padding.
inline constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A store on each backend, migrated, with a clock the test may move; on
// PostgresTenantRole the store runs its tenant transactions under a tenant
// role installed for the test.
class StoreTest : public ::testing::TestWithParam<test_support::Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  Store& store() { return *store_; }
  // Another store on the same database, as another process would open it
  // (with the test's tenant role, if any, unless one is given). On the
  // in-memory database it would be another, empty database.
  std::unique_ptr<Store> open_store(const std::string& rls_role = "", bool initialize = false) const;
  // One store per worker thread, as separate processes would hold (the
  // in-memory database has only the one: its entries are null and pick()
  // gives the test's store).
  std::vector<std::unique_ptr<Store>> stores(int n) const;
  Store& pick(std::vector<std::unique_ptr<Store>>& all, std::size_t i) { return all[i] ? *all[i] : store(); }

  // A new request of `tenant` (whose limits must admit it), admitted now and
  // left `state`: "pending"; "complete" (priced, cost 7); "unpriced"
  // (complete without a cost); "unknown" (settled without any attempt).
  // `changes` go to its settlement; `reserved` is its reserved cost.
  std::string request_in(const std::string& tenant, std::string_view state, const core::Json& changes = {},
                         std::optional<std::int64_t> reserved = 0);

  // Rows of a query run outside the store's transactions, as the login role.
  std::vector<sql::Row> rows(const std::string& query, const sql::Params& params = {});
  std::int64_t count(const std::string& table, const std::string& where = "1 = 1", const sql::Params& params = {});
  // Statements run the same way, for fixtures the store cannot make.
  void exec(const std::string& statement, const sql::Params& params = {});

  bool postgres() const { return db_->postgres(); }
  bool memory() const { return db_->backend() == test_support::Backend::SqliteMemory; }

  // From now on the store reads `clock_`, its wall reading set to `now`.
  void freeze_clock(double now);

  // What admission's running counts disagree on with a recount of the
  // request rows (pending rows per tenant; rows and accounted tokens per
  // second; rows, unknown-spend rows and spend per hour and per day), and
  // pending rows without an owner or owners of rows no longer pending: one
  // line per difference, empty when they agree. Owners are checked only
  // when `owners` (rows written past admission have none).
  std::string tally_drift(bool owners = true);

  std::optional<test_support::TestDatabase> db_;
  std::string role_;  // the tenant role of PostgresTenantRole
  std::unique_ptr<Store> store_;
  core::ManualClock clock_{0};
};

// Starts every thread's body at the same moment.
class Barrier {
 public:
  explicit Barrier(int parties) : waiting_(parties) {}
  void arrive_and_wait() {
    --waiting_;
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

// What `call` answers: "ok" when it returns, "<code> <status>" for a
// Denied, the message of an InvalidValue, "error: " and the message of any
// other failure.
template <typename Call>
std::string outcome(Call&& call) {
  try {
    call();
  } catch (const Denied& refusal) {
    return std::string(refusal.code()) + " " + std::to_string(refusal.status());
  } catch (const core::InvalidValue& invalid) {
    return invalid.what();
  } catch (const std::exception& failure) {
    // Unexpected: shown in the mismatch, and never lost in a thread.
    return std::string("error: ") + failure.what();
  }
  return "ok";
}

// A fresh random request id.
std::string request_id();

// Runs the store worker (the test helper executable) with `args`; returns
// its process id. Its standard output and error go to `output`.
int spawn_worker(const std::vector<std::string>& args, const std::string& output);
// Waits for a spawned process; returns its exit status, or 128 + signal.
int wait_worker(int pid);

}  // namespace brindlecoast::service::storage::testing
