/*
 * Sets up a migrated store for each test, makes requests in a chosen state, reads and writes the
 * tables directly, and runs worker processes. SetUp opens the database first and the store on top
 * of it, and the other fixture methods then go through that one store and its engine. tally_drift
 * is the main check: it recounts the request rows in memory and compares the result with the count
 * tables. The free functions at the end start a child process and turn its end into one number.
 */
#include "store_testing.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/service/storage/rls_install.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/process.hpp"

extern char** environ;

namespace brindlecoast::service::storage::testing {

// The first store migrates without a role. On PostgresTenantRole the role is then installed
// through that store, which is replaced by one opened under the role. role_ must be set before
// open_store, and the second store need not initialize because the schema is already there.
void StoreTest::SetUp() {
  PELMORA_OPEN_TEST_DATABASE(db_, GetParam());
  store_ = std::make_unique<Store>(db_->url(), kKey, true, "", brindlecoast::service::storage_modules());
  if (GetParam() == test_support::Backend::PostgresTenantRole) {
    role_ = db_->role();
    rls::install(*store_, core::Json(role_));
    store_ = open_store(role_);
  }
}

// The store goes first, since it was opened on the database that db_ holds.
void StoreTest::TearDown() {
  store_.reset();
  db_.reset();
}

std::unique_ptr<Store> StoreTest::open_store(const std::string& rls_role, bool initialize) const {
  // An empty rls_role means the fixture's role_, which is itself empty except on
  // PostgresTenantRole.
  return std::make_unique<Store>(db_->url(), kKey, initialize, rls_role.empty() ? role_ : rls_role,
                                 brindlecoast::service::storage_modules());
}

std::vector<std::unique_ptr<Store>> StoreTest::stores(int n) const {
  std::vector<std::unique_ptr<Store>> out;
  for (int i = 0; i < n; ++i) out.push_back(memory() ? nullptr : open_store());
  return out;
}

// Every state but "pending" ends in finish, and "unknown" gets there simply by matching neither
// attempt. A refusal by admit is not caught here and reaches the test.
std::string StoreTest::request_in(const std::string& tenant, std::string_view state, const core::Json& changes,
                                  std::optional<std::int64_t> reserved) {
  const std::string request = request_id();
  store_->admit(tenant, request, "openai", "m", 100, reserved);
  if (state == "pending") return request;
  const core::Json usage = core::Json::object({{"input", 40}, {"cached_input", 10}, {"output", 5}});
  if (state == "complete") store_->attempt(request, tenant, 200, usage, 7, true);
  if (state == "unpriced") store_->attempt(request, tenant, 200, usage, std::nullopt, true);
  store_->finish(request, tenant, 200, changes);
  return request;
}

std::vector<sql::Row> StoreTest::rows(const std::string& query, const sql::Params& params) {
  sql::Checkout c = store_->engine().connect();
  return c->execute(query, params).rows;
}

// Table and condition become part of the SQL text, while values belong in params. The condition
// may not be empty, because WHERE is always written; hence the default "1 = 1".
std::int64_t StoreTest::count(const std::string& table, const std::string& where, const sql::Params& params) {
  return rows("SELECT COUNT(*) FROM " + table + " WHERE " + where, params).at(0).at(0).as_int();
}

void StoreTest::exec(const std::string& statement, const sql::Params& params) {
  sql::Checkout c = store_->engine().connect();
  c->execute(statement, params);
}

// Only the current store_ gets the clock: a store opened later needs its own set_clock.
void StoreTest::freeze_clock(double now) {
  clock_.set_wall(now);
  store_->set_clock(clock_);
}

namespace {

// A row's weight as admission and today's savings count it, bucket by
// bucket.
struct Weight {
  // A field that a bucket length does not use stays 0 in the recount, and the comparison covers
  // all five, so the tally must hold 0 there too.
  std::int64_t requests = 0, tokens = 0, unknown = 0, spend = 0, saved = 0;
  bool operator==(const Weight&) const = default;
};

// The double remainder rounds down for negative times as well: with span 16, second 100 gives 96
// and second -5 gives -16, where a single % would give 0.
std::int64_t floor_start(double started, std::int64_t span) {
  const auto second = static_cast<std::int64_t>(std::floor(started));
  return second - (((second % span) + span) % span);
}

std::string describe(const Weight& w) {
  return std::to_string(w.requests) + "/" + std::to_string(w.tokens) + "/" + std::to_string(w.unknown) + "/" +
         std::to_string(w.spend) + "/" + std::to_string(w.saved);
}

}  // namespace

// Builds the expected buckets from the rows, loads the stored ones, drops those below each
// tenant's pruning boundary from both, then reports differences in both directions. The tables are
// read by separate queries, so a writer active in between can show up as drift.
std::string StoreTest::tally_drift(bool owners) {
  using Key = std::tuple<std::string, std::int64_t, std::int64_t>;
  std::map<Key, Weight> expected, actual;
  std::map<std::string, std::int64_t> pending, counted;
  std::set<std::string> pending_ids, owned;
  for (const sql::Row& row :
       rows("SELECT id, tenant, started, state, provider, estimated_tokens, reserved_cost, input_tokens, "
            "output_tokens, cost_microusd, usage_complete, local_saved_tokens FROM requests")) {
    const std::string tenant = row["tenant"].as_text();
    const double started = row["started"].as_double();
    const bool complete = !row["usage_complete"].is_null() && row["usage_complete"].as_bool();
    // Reported usage replaces the estimate only once it is complete; until then the estimate
    // counts, even if some token columns are filled.
    const std::int64_t tokens = complete ? row["input_tokens"].opt_int().value_or(0) +
                                               row["output_tokens"].opt_int().value_or(0)
                                         : row["estimated_tokens"].as_int();
    const std::optional<std::int64_t> cost = row["cost_microusd"].opt_int();
    const std::int64_t reserved = row["reserved_cost"].as_int();
    const std::optional<std::string> provider = row["provider"].opt_text();
    // A cost of 0 is a known cost. A row without a provider counts as unknown, since an empty
    // optional differs from "service".
    const bool unknown = !cost && reserved == 0 && provider != "service";
    // A negative span -n stands for buckets of 1/n second, whose start is counted in those units.
    // A row started at 100.75 falls in 96 for span 16, 100 for 1, 3224 for -32 and 103168 for
    // -1024.
    for (const auto& [span, start] : {std::pair<std::int64_t, std::int64_t>{16, floor_start(started, 16)},
                                      {1, floor_start(started, 1)},
                                      {-32, static_cast<std::int64_t>(std::floor(started * 32))},
                                      {-1024, static_cast<std::int64_t>(std::floor(started * 1024))}}) {
      Weight& w = expected[{tenant, span, start}];
      ++w.requests;
      w.tokens += tokens;
      if (span == 1) w.saved += row["local_saved_tokens"].opt_int().value_or(0);
    }
    // Hour and day buckets carry spend but no tokens, and a reservation stands in until the cost
    // is known. Savings go to the second and hour buckets only, not to the day.
    for (std::int64_t span : {3600, 86400}) {
      Weight& w = expected[{tenant, span, floor_start(started, span)}];
      ++w.requests;
      w.unknown += unknown ? 1 : 0;
      w.spend += cost.value_or(reserved);
      if (span == 3600) w.saved += row["local_saved_tokens"].opt_int().value_or(0);
    }
    if (row["state"].as_text() == "pending") {
      ++pending[tenant];
      pending_ids.insert(row["id"].as_text());
    }
  }
  for (const sql::Row& row : rows("SELECT tenant, span, start, requests, CAST(tokens AS BIGINT) AS tokens, "
                                  "unknown_spend, CAST(spend AS BIGINT) AS spend, CAST(saved AS BIGINT) AS saved FROM request_tallies")) {
    actual[{row["tenant"].as_text(), row["span"].as_int(), row["start"].as_int()}] =
        Weight{row["requests"].as_int(), row["tokens"].as_int(), row["unknown_spend"].as_int(),
               row["spend"].as_int(), row["saved"].as_int()};
  }
  // Tenants at zero are left out because the recount has no entry for them either, and the two
  // maps are compared whole.
  for (const sql::Row& row : rows("SELECT tenant, pending FROM tenant_tallies WHERE pending <> 0")) {
    counted[row["tenant"].as_text()] = row["pending"].as_int();
  }
  for (const sql::Row& row : rows("SELECT request FROM request_owners")) owned.insert(row["request"].as_text());
  // Below a tenant's pruning boundary the rate buckets are no one's to
  // read (a window that reaches there counts the rows): left out.
  std::map<std::string, std::int64_t> pruned;
  for (const sql::Row& row : rows("SELECT tenant, pruned FROM tenant_tallies WHERE pruned IS NOT NULL")) {
    pruned[row["tenant"].as_text()] = row["pruned"].as_int();
  }
  auto below = [&](const Key& key) {
    const auto& [tenant, span, start] = key;
    auto found = pruned.find(tenant);
    if (found == pruned.end() || span > 16) return false;
    // The boundary is in whole seconds, so it is scaled for fractions: with pruned at 100, span
    // -32 drops starts below 3200. A 16-second bucket starting at 96 is dropped too, although it
    // reaches past 100. Hours and days are always compared.
    return span < 0 ? start < found->second * -span : start < found->second;
  };
  std::erase_if(expected, [&](const auto& entry) { return below(entry.first); });
  std::erase_if(actual, [&](const auto& entry) { return below(entry.first); });
  std::string out;
  for (const auto& [key, weight] : expected) {
    auto found = actual.find(key);
    const std::string got = found == actual.end() ? "missing" : describe(found->second);
    if (found == actual.end() || !(found->second == weight)) {
      out += std::get<0>(key) + " span " + std::to_string(std::get<1>(key)) + " at " + std::to_string(std::get<2>(key)) +
             ": rows say " + describe(weight) + ", tally " + got + "\n";
    }
  }
  // The loop above cannot see buckets that no row accounts for. One left behind with all zeros is
  // reported as well.
  for (const auto& [key, weight] : actual) {
    if (!expected.count(key)) {
      out += std::get<0>(key) + " span " + std::to_string(std::get<1>(key)) + " at " +
             std::to_string(std::get<2>(key)) + ": no rows, tally " + describe(weight) + "\n";
    }
  }
  std::erase_if(pending, [](const auto& entry) { return entry.second == 0; });
  if (pending != counted) {
    for (const auto& [tenant, n] : pending) {
      out += tenant + " pending: rows " + std::to_string(n) + ", tally " +
             std::to_string(counted.count(tenant) ? counted[tenant] : 0) + "\n";
    }
    for (const auto& [tenant, n] : counted) {
      if (!pending.count(tenant)) out += tenant + " pending: rows 0, tally " + std::to_string(n) + "\n";
    }
  }
  // The ids are compared, not just their number, so equal counts in this message mean that the
  // owners belong to other rows.
  if (owners && owned != pending_ids) {
    out += "owners: " + std::to_string(owned.size()) + " for " + std::to_string(pending_ids.size()) +
           " pending rows\n";
  }
  return out;
}

std::string request_id() { return core::uuid4(); }

int spawn_worker(const std::vector<std::string>& args, const std::string& output) {
  std::string program = test_support::built_executable("tests/pelmora_store_worker");
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // The pointers lead into the strings of argv, which must therefore not grow or change from here
  // until the spawn. The list has to end in a null pointer.
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: output is already the file when error is made a
  // copy of it, so both share one write position.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns its error number directly, so rc is tested and not errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) ADD_FAILURE() << "cannot start " << program;
  return rc == 0 ? pid : -1;
}

int wait_worker(int pid) {
  int status = 0;
  // waitpid would take 0 or a negative id as a group of children or any child, so the -1 of a
  // failed spawn is turned away first.
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A worker ended by SIGKILL, signal 9, gives 137, which stays apart from the 0, 1 and 2 that the
  // worker itself returns.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace brindlecoast::service::storage::testing
