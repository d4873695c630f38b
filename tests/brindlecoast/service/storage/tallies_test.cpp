// Admission's running counts against a recount of the rows: random
// sequences of every operation that changes request rows, each admission
// and preflight decided as counting the rows decides, and the counts equal
// to a recount after every step; the upgrade of a database made before the
// counts; and the counts after processes are killed mid-write.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <ctime>
#include <random>
#include <thread>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/local_time.hpp"
#include "brindlecoast/service/storage/tallies.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "store_testing.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;

// 2026-01-31 23:59:00 UTC: an hour, a day and a month end within a minute.
constexpr double kStart = 1769903940.0;

// A tenant's limits as the test sets them, which the reference reads.
struct Limits {
  bool enabled = true;
  std::int64_t max_inflight = 8;
  std::int64_t requests_per_minute = 60;
  std::int64_t tokens_per_minute = 200000;
  std::optional<std::int64_t> budgets[3];

  Json policy() const {
    Json out = Json::object({{"max_inflight", max_inflight},
                             {"requests_per_minute", requests_per_minute},
                             {"tokens_per_minute", tokens_per_minute}});
    const char* keys[] = {"hourly_budget_microusd", "daily_budget_microusd", "monthly_budget_microusd"};
    for (int i = 0; i < 3; ++i) out.as_object().set(keys[i], budgets[i] ? Json(*budgets[i]) : Json());
    return out;
  }
};

// One request row as admission reads it.
struct Row {
  std::string id;
  std::string tenant;
  double started = 0;
  std::string state;
  std::optional<std::string> provider;
  std::int64_t estimated = 0;
  std::int64_t reserved = 0;
  std::optional<std::int64_t> input, output, cost;
  bool complete = false;
};

double month_start(double now) {
  std::time_t seconds = static_cast<std::time_t>(std::floor(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  utc.tm_mday = 1;
  utc.tm_hour = utc.tm_min = utc.tm_sec = 0;
  return static_cast<double>(timegm(&utc));
}

// The decisions, made by counting the rows one by one.
class Reference {
 public:
  explicit Reference(std::vector<Row> rows) : rows_(std::move(rows)) {}

  std::string preflight(const std::string& tenant, const Limits& limits, double now) const {
    if (rate_rows(tenant, now) >= limits.requests_per_minute) return "request_rate_limit 429";
    if (pending(tenant) >= limits.max_inflight) return "tenant_concurrency_limit 429";
    return "ok";
  }

  std::string admit(const std::string& tenant, const Limits& limits, const std::string& provider,
                    const std::string& model, std::int64_t estimate, std::optional<std::int64_t> reserved,
                    double now) const {
    const bool service = provider == "service";
    if (!limits.enabled) return "tenant_inactive 403";
    if (!service && provider != "openai" && provider != "anthropic") return "model_or_provider_denied 403";
    if (pending(tenant) >= limits.max_inflight) return "tenant_concurrency_limit 429";
    if (rate_rows(tenant, now) >= limits.requests_per_minute) return "request_rate_limit 429";
    if (!(service && model == "usage")) {
      std::int64_t tokens = 0;
      for (const Row& r : rows_) {
        if (r.tenant == tenant && r.started > now - 60) {
          tokens += r.complete ? r.input.value_or(0) + r.output.value_or(0) : r.estimated;
        }
      }
      if (tokens + estimate > limits.tokens_per_minute) return "token_rate_limit 429";
    }
    const double since[3] = {now - std::fmod(now, 3600.0), now - std::fmod(now, 86400.0), month_start(now)};
    const char* names[] = {"hourly", "daily", "monthly"};
    for (int i = 0; i < 3; ++i) {
      if (service || !limits.budgets[i]) continue;
      if (!reserved) return "price_required_for_budget 422";
      std::int64_t unknown = 0, spend = 0;
      for (const Row& r : rows_) {
        if (r.tenant != tenant || r.started < since[i]) continue;
        if (!r.cost && r.reserved == 0 && r.provider != "service") ++unknown;
        spend += r.cost.value_or(r.reserved);
      }
      if (unknown > 0) return "unreconciled_spend 402";
      if (spend + *reserved > *limits.budgets[i]) return std::string(names[i]) + "_budget_limit 402";
    }
    return "ok";
  }

 private:
  std::int64_t pending(const std::string& tenant) const {
    std::int64_t n = 0;
    for (const Row& r : rows_) n += r.tenant == tenant && r.state == "pending" ? 1 : 0;
    return n;
  }
  std::int64_t rate_rows(const std::string& tenant, double now) const {
    std::int64_t n = 0;
    for (const Row& r : rows_) n += r.tenant == tenant && r.started > now - 60 ? 1 : 0;
    return n;
  }

  std::vector<Row> rows_;
};

// 00:00:00 local time of the day that holds `now`, as the desktop reads
// today's savings from.
using brindlecoast::core::local_midnight;

class TalliesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // Local midnight at half past a UTC hour: today's savings then read
    // the second buckets of the half hour after it.
    const char* zone = std::getenv("TZ");
    saved_zone_ = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    testing::StoreTest::SetUp();
    if (!store_) return;
    clock_.set_wall(kStart);
    store().set_clock(clock_);
  }

  std::vector<Row> ledger() {
    std::vector<Row> out;
    for (const sql::Row& r : rows("SELECT id, tenant, started, state, provider, estimated_tokens, reserved_cost, "
                                  "input_tokens, output_tokens, cost_microusd, usage_complete FROM requests")) {
      out.push_back(Row{r["id"].as_text(), r["tenant"].as_text(), r["started"].as_double(), r["state"].as_text(),
                        r["provider"].opt_text(), r["estimated_tokens"].as_int(), r["reserved_cost"].as_int(),
                        r["input_tokens"].opt_int(), r["output_tokens"].opt_int(), r["cost_microusd"].opt_int(),
                        !r["usage_complete"].is_null() && r["usage_complete"].as_bool()});
    }
    return out;
  }

  // Marks the database as left by the store at `version`, then opens it as
  // the service does (the login role migrates) and goes on under the
  // tenant role where the backend has one: not ready before, ready and at
  // the current version after.
  void upgrade_from(int version) {
    exec("UPDATE schema_modules SET version = " + std::to_string(version) + " WHERE module = 'store'");
    store_.reset();
    EXPECT_FALSE(open_store()->ready());
    open_store("", true).reset();
    store_ = open_store();
    store().set_clock(clock_);
    EXPECT_TRUE(store().ready());
    EXPECT_EQ(rows("SELECT version FROM schema_modules WHERE module = 'store'").at(0).at(0).as_int(), 10);
  }

  void TearDown() override {
    testing::StoreTest::TearDown();
    if (saved_zone_) {
      setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Today's savings of the tenant as the desktop reads them from the
  // buckets, against the rows: "" when they agree.
  std::string savings_drift(const std::string& tenant) {
    const double since = local_midnight(clock_.wall());
    std::string query = tallies::saved_since();
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"?1", ":tenant"}, {"?2", ":since"},
                                   {"?3", ":hour_end"}, {"?4", ":second_end"}}) {
      for (std::size_t at = query.find(from); at != std::string::npos; at = query.find(from, at)) {
        query.replace(at, from.size(), to);
      }
    }
    const sql::Params params{{"tenant", tenant},
                             {"since", since},
                             {"hour_end", tallies::hour_end(since)},
                             {"second_end", tallies::second_end(since)}};
    const sql::Row read = rows(query, params).at(0);
    const sql::Row counted =
        rows("SELECT COUNT(*), CAST(COALESCE(SUM(local_saved_tokens), 0) AS BIGINT) FROM requests WHERE tenant = "
             ":tenant AND started >= :since",
             params)
            .at(0);
    auto text = [](const sql::Value& v) {
      return v.kind() == sql::Value::Kind::Text ? v.as_text() : std::to_string(v.as_int());
    };
    const std::string got = text(read.at(0)) + " rows " + text(read.at(1)) + " saved";
    const std::string want = text(counted.at(0)) + " rows " + text(counted.at(1)) + " saved";
    return got == want ? "" : "today's savings: buckets " + got + ", rows " + want;
  }

  // A clock two hours ahead of the system's, read by the store once set.
  core::ManualClock later_;
  std::optional<std::string> saved_zone_;
};

// The seed of the random sequences: PELMORA_TALLY_SEED, else fixed.
std::uint64_t seed() {
  const char* given = std::getenv("PELMORA_TALLY_SEED");
  return given != nullptr ? std::strtoull(given, nullptr, 10) : 3406;
}

TEST_P(TalliesTest, RandomSequencesDecideAsARecountOfTheRows) {
  const std::uint64_t base = seed();
  std::mt19937_64 random(base + static_cast<std::uint64_t>(GetParam()));
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  auto between = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(random);
  };

  std::map<std::string, Limits> tenants;
  tenants["acme"] = Limits{true, 5, 14, 30000, {60000, 150000, 400000}};
  tenants["bolt"] = Limits{true, 3, 9, 9000, {}};
  tenants["cove"] = Limits{true, 6, 20, 50000, {std::nullopt, std::nullopt, 90000}};
  for (const auto& [id, limits] : tenants) store().create_tenant(id, limits.policy());

  // A settlement's change list, so that rows save tokens (or none).
  auto changes = [&]() -> Json {
    if (chance(0.3)) return Json();
    const std::int64_t before = between(0, 5000);
    return Json::array({Json::object(
        {{"encoding", chance(0.5) ? "code_elision_v1" : "stale_read_v1"}, {"before_tokens", before},
         {"after_tokens", between(0, before)}})});
  };
  const int steps = postgres() ? 2000 : 4000;
  int admitted = 0, refused = 0;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("seed " + std::to_string(base) + " step " + std::to_string(step));
    auto it = tenants.begin();
    std::advance(it, between(0, static_cast<std::int64_t>(tenants.size()) - 1));
    const std::string tenant = it->first;
    Limits& limits = it->second;
    const std::vector<Row> rows = ledger();
    std::vector<const Row*> mine;
    for (const Row& r : rows) {
      if (r.tenant == tenant) mine.push_back(&r);
    }
    auto pick = [&](auto&& accept) -> const Row* {
      std::vector<const Row*> fit;
      for (const Row* r : mine) {
        if (accept(*r)) fit.push_back(r);
      }
      return fit.empty() ? nullptr : fit[static_cast<std::size_t>(between(0, static_cast<std::int64_t>(fit.size()) - 1))];
    };
    const double roll = std::uniform_real_distribution<double>(0, 1)(random);
    if (roll < 0.34) {
      std::string provider = chance(0.1) ? "service" : chance(0.05) ? "mystery" : "openai";
      std::string model = provider == "service" && chance(0.5) ? "usage" : "m";
      std::int64_t estimate = chance(0.1) ? 0 : between(1, 4000);
      std::optional<std::int64_t> reserved =
          chance(0.1) ? std::nullopt : std::optional<std::int64_t>(chance(0.2) ? 0 : between(1, 20000));
      const std::string expected = Reference(rows).admit(tenant, limits, provider, model, estimate, reserved,
                                                         clock_.wall());
      const std::string got = testing::outcome(
          [&] { store().admit(tenant, testing::request_id(), provider, model, estimate, reserved); });
      ASSERT_EQ(got, expected);
      (got == "ok" ? admitted : refused)++;
    } else if (roll < 0.42) {
      ASSERT_EQ(testing::outcome([&] { store().preflight(tenant); }),
                Reference(rows).preflight(tenant, limits, clock_.wall()));
    } else if (roll < 0.55) {
      if (const Row* r = pick([&](const Row& row) { return row.state == "pending" || chance(0.1); })) {
        Json usage;
        if (chance(0.8)) {
          const std::int64_t input = between(0, 3000);
          usage = Json::object({{"input", input}, {"cached_input", between(0, input)}, {"output", between(0, 900)}});
        }
        std::optional<std::int64_t> price = chance(0.3) ? std::nullopt : std::optional<std::int64_t>(between(0, 9000));
        const bool complete = chance(0.8);
        if (chance(0.5)) {
          testing::outcome([&] { store().attempt(r->id, tenant, 200, usage, price, complete); });
        } else {
          // The last attempt with the settlement, in one transaction.
          testing::outcome([&] { store().settle(r->id, tenant, {200, usage, price, complete}, 200, changes()); });
        }
      }
    } else if (roll < 0.72) {
      if (const Row* r = pick([&](const Row& row) { return row.state == "pending" || chance(0.1); })) {
        ASSERT_EQ(testing::outcome([&] { store().finish(r->id, tenant, 200, changes(), 0, chance(0.1)); }), "ok");
      }
    } else if (roll < 0.78) {
      if (const Row* r = pick([](const Row& row) {
            return row.state == "unknown" || (row.state == "complete" && !row.cost);
          })) {
        const std::int64_t input = between(0, 2000);
        ASSERT_EQ(testing::outcome([&] {
                    store().reconcile(tenant, r->id,
                                      Json::object({{"input", input}, {"cached_input", 0}, {"output", between(0, 50)}}),
                                      Json(between(0, 5000)), Json("statement"));
                  }),
                  "ok");
      }
    } else if (roll < 0.81) {
      store().stale_requests(static_cast<double>(between(0, 400)));
    } else if (roll < 0.83) {
      const double days[] = {0.0005, 0.01, 0.04, 0.5, 2};
      store().purge(days[between(0, 4)]);
    } else if (roll < 0.85) {
      // A policy change: another limit, or the tenant switched off or on.
      if (chance(0.3)) {
        limits.enabled = !limits.enabled;
      } else {
        limits.max_inflight = between(1, 8);
        limits.requests_per_minute = between(3, 25);
        if (limits.budgets[0] || chance(0.2)) limits.budgets[0] = between(20000, 90000);
      }
      store().update_policy(tenant, limits.policy(), limits.enabled);
    } else if (roll < 0.88) {
      // Hand-written SQL: saved tokens set to null, negative or large; a
      // row moved to another hour with new savings; a whole tenant's rows
      // in one statement; a finished row inserted with its savings.
      const std::int64_t values[] = {0, -between(1, 900), between(1, 5000), std::int64_t{1} << 40};
      const sql::Value saved = chance(0.2) ? sql::Value() : sql::Value(values[between(0, 3)]);
      const double sub = std::uniform_real_distribution<double>(0, 1)(random);
      store().tx(tenant, [&](sql::Connection& c) {
        const Row* r = pick([](const Row&) { return true; });
        if (sub < 0.4 && r != nullptr) {
          c.execute("UPDATE requests SET local_saved_tokens = :saved WHERE id = :id", {{"saved", saved}, {"id", r->id}});
        } else if (sub < 0.6 && r != nullptr) {
          c.execute("UPDATE requests SET started = started + :by, local_saved_tokens = :saved WHERE id = :id",
                    {{"by", std::uniform_real_distribution<double>(-5000, 5000)(random)}, {"saved", saved}, {"id", r->id}});
        } else if (sub < 0.8) {
          c.execute("UPDATE requests SET local_saved_tokens = COALESCE(local_saved_tokens, 0) + 7 WHERE tenant = :tenant",
                    {{"tenant", tenant}});
        } else {
          c.execute("INSERT INTO requests (id, tenant, started, finished, state, estimated_tokens, reserved_cost, "
                    "local_saved_tokens) VALUES (:id, :tenant, :started, :started, 'complete', 0, 1, :saved)",
                    {{"id", testing::request_id()}, {"tenant", tenant},
                     {"started", clock_.wall() - std::uniform_real_distribution<double>(0, 7200)(random)},
                     {"saved", saved}});
        }
      });
    } else {
      // The clock: mostly short steps; across an hour, a day or a month;
      // back; or onto exactly a minute after a row, the rate window's edge.
      const double step_roll = std::uniform_real_distribution<double>(0, 1)(random);
      if (step_roll < 0.4) {
        clock_.set_wall(clock_.wall() + std::uniform_real_distribution<double>(0, 4)(random));
      } else if (step_roll < 0.6) {
        // Within a second: rows share its fractions' buckets.
        clock_.set_wall(clock_.wall() + std::uniform_real_distribution<double>(0, chance(0.5) ? 0.002 : 0.07)(random));
      } else if (step_roll < 0.75) {
        clock_.set_wall(clock_.wall() + std::uniform_real_distribution<double>(5, 70)(random));
      } else if (step_roll < 0.82) {
        clock_.set_wall(clock_.wall() + (chance(0.5) ? 3600 : 86400 * between(1, 12)));
      } else if (step_roll < 0.9) {
        clock_.set_wall(clock_.wall() - std::uniform_real_distribution<double>(0, chance(0.2) ? 4000 : 90)(random));
      } else if (const Row* r = pick([](const Row&) { return true; })) {
        // The window's edge on a row, or just beside it, or a bucket of a
        // fraction of a second away.
        const double edge = r->started + 60;
        const double near[] = {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 1e300), edge - 1.0 / 1024,
                               edge + 1.0 / 1024, edge - 1.0 / 32, edge + 1.0 / 32};
        clock_.set_wall(near[between(0, 6)]);
      }
    }
    const std::string drift = tally_drift();
    ASSERT_EQ(drift, "");
    if (step % 10 == 0) {
      for (const auto& entry : tenants) ASSERT_EQ(savings_drift(entry.first), "");
    }
  }
  // The sequence went through both outcomes often, or it proved little.
  EXPECT_GT(admitted, steps / 40);
  EXPECT_GT(refused, steps / 40);
}

// An hour of steady traffic, a request a second, across local midnight:
// the rate buckets outside every window go as the tenant admits, so once
// the half hour after midnight is over (whose second buckets today's
// savings read, and which stay) the table keeps its size; every read
// agrees with the rows all along.
TEST_P(TalliesTest, AnHourOfSteadyTrafficKeepsTheTableTheSameSize) {
  store().create_tenant("acme", Json::object({{"max_inflight", 100},
                                              {"requests_per_minute", 1000000},
                                              {"tokens_per_minute", std::int64_t{1} << 40}}));
  const double midnight = local_midnight(kStart) + 86400;
  ASSERT_NE(std::fmod(midnight, 3600.0), 0.0) << "the zone's midnight falls on a UTC hour";
  const double start = midnight - 600;
  const Json saved = Json::array({Json::object(
      {{"encoding", "code_elision_v1"}, {"before_tokens", 900}, {"after_tokens", 100}})});
  const std::string fine = "SELECT COUNT(*) FROM request_tallies WHERE span IN (16, 1, -32, -1024)";
  std::vector<std::int64_t> sizes;
  // Samples 640 seconds apart (the same place in a 16-second bucket), the
  // first a while after the half hour after midnight.
  for (int i = 1; i <= 3840; ++i) {
    // A fraction of a second that moves, so the finer buckets fill too.
    clock_.set_wall(start + i + 0.001 * (i % 997));
    const std::string request = testing::request_id();
    ASSERT_EQ(testing::outcome([&] { store().admit("acme", request, "openai", "m", 10, 1); }), "ok");
    store().finish(request, "acme", 200, i % 3 == 0 ? saved : Json());
    if (i >= 2560 && i % 640 == 0) {
      SCOPED_TRACE("after " + std::to_string(i) + " s");
      sizes.push_back(rows(fine).at(0).at(0).as_int());
      EXPECT_EQ(savings_drift("acme"), "");
      EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), "ok");
    }
  }
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[1], sizes[0]);
  EXPECT_EQ(sizes[2], sizes[0]);
  // About a minute and a half of a request a second in four lengths, and
  // the half hour's seconds.
  EXPECT_LT(sizes[0], 4 * 110 + 1800);
  EXPECT_GE(sizes[0], 1800);
  EXPECT_EQ(tally_drift(), "");
  // The clock set back past the pruned buckets: the window counts its rows.
  clock_.set_wall(start + 1800.5);
  const std::int64_t in_window =
      rows("SELECT COUNT(*) FROM requests WHERE started > :since", {{"since", clock_.wall() - 60}}).at(0).at(0).as_int();
  store().update_policy("acme", Json::object({{"max_inflight", 100}, {"requests_per_minute", in_window}}));
  EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), "request_rate_limit 429");
  EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 10, 1); }),
            "request_rate_limit 429");
  store().update_policy("acme", Json::object({{"max_inflight", 100}, {"requests_per_minute", in_window + 1}}));
  EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 10, 1); }), "ok");
}

// A database made before the counts: its rows are counted once by the
// upgrade, and admission then decides on them.
TEST_P(TalliesTest, AnUpgradeCountsTheRowsAlreadyThere) {
  if (memory()) GTEST_SKIP() << "an in-memory database belongs to one store";
  store().create_tenant("acme", Json::object({{"max_inflight", 3}, {"daily_budget_microusd", 1000}}));
  for (int i = 0; i < 3; ++i) request_in("acme", i == 0 ? "complete" : "pending", Json(), 1);
  // As the previous code left it: no triggers, no tables of the counts
  // (nor their grants to a tenant role), the store module at 1.
  for (const char* name : {"insert", "update", "move", "delete"}) {
    exec(std::string("DROP TRIGGER IF EXISTS requests_tallies_") + name + (postgres() ? " ON requests" : ""));
  }
  for (const char* table : {"request_tallies", "tenant_tallies", "request_owners"}) {
    exec(std::string("DROP TABLE ") + table);
  }
  upgrade_from(1);
  EXPECT_EQ(tally_drift(false), "");
  EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 1); }), "ok");
  EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 1); }),
            "tenant_concurrency_limit 429");
  EXPECT_EQ(tally_drift(false), "");
}

// A database whose counts have whole seconds only: the upgrade counts the
// fractions of a second, and the window's edge inside a second is exact.
TEST_P(TalliesTest, AnUpgradeCountsTheFractionsOfASecond) {
  if (memory()) GTEST_SKIP() << "an in-memory database belongs to one store";
  store().create_tenant("acme", Json::object({{"requests_per_minute", 5}}));
  const double second = std::floor(kStart);
  // Offsets of whole 1/4096 seconds, exact beside the second and a minute.
  for (double offset : {1.0 / 128, 0.25, 0.25 + 1.0 / 4096, 0.5, 31.0 / 32}) {
    clock_.set_wall(second + offset);
    store().admit("acme", testing::request_id(), "openai", "m", 1, 1);
  }
  exec("DELETE FROM request_tallies WHERE span < 0");
  upgrade_from(2);
  EXPECT_EQ(tally_drift(), "");
  // A minute on, the window holds the rows after its edge alone.
  const std::pair<double, std::string> edges[] = {{1.0 / 256, "request_rate_limit 429"},
                                                  {0.25, "ok"},
                                                  {0.25 + 1.0 / 4096, "ok"},
                                                  {0.75, "ok"}};
  for (const auto& [offset, expected] : edges) {
    clock_.set_wall(second + 60 + offset);
    EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), expected) << offset;
  }
  clock_.set_wall(second + 60 + 0.25);
  store().update_policy("acme", Json::object({{"requests_per_minute", 3}}));
  // Rows at 0.25 + 1/4096, 0.5 and 31/32 remain: three, the limit.
  EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), "request_rate_limit 429");
  clock_.set_wall(second + 60 + 0.25 + 1.0 / 4096);
  EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), "ok");
}

// A database of the version before the saved tokens: the second and hour
// buckets gain them, counted from every row once, and settlements keep
// them true.
TEST_P(TalliesTest, AnUpgradeCountsTheSavedTokensOfTheRows) {
  if (memory()) GTEST_SKIP() << "an in-memory database belongs to one store";
  store().create_tenant("acme");
  // As the previous version left it: hour buckets without the column, and
  // rows written after its triggers (here: none) had counted the others.
  for (const char* name : {"insert", "update", "move", "delete"}) {
    exec(std::string("DROP TRIGGER IF EXISTS requests_tallies_") + name + (postgres() ? " ON requests" : ""));
  }
  exec("ALTER TABLE request_tallies DROP COLUMN saved");
  const std::optional<std::int64_t> saved[] = {400, std::nullopt, -25, std::int64_t{1} << 41, 0};
  for (std::size_t i = 0; i < std::size(saved); ++i) {
    exec("INSERT INTO requests (id, tenant, started, finished, state, estimated_tokens, reserved_cost, "
         "local_saved_tokens) VALUES (:id, 'acme', :started, :started, 'complete', 0, 1, :saved)",
         {{"id", testing::request_id()}, {"started", kStart - 1800.0 * static_cast<double>(i)}, {"saved", saved[i]}});
  }
  upgrade_from(4);
  EXPECT_EQ(tally_drift(false), "");
  auto saved_in = [&](const char* span, std::int64_t from) {
    return rows(std::string("SELECT CAST(SUM(saved) AS BIGINT) FROM request_tallies WHERE span = ") + span +
                    " AND start >= :from",
                {{"from", from}})
        .at(0)
        .at(0)
        .as_int();
  };
  const std::int64_t all = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saved_in("1", all), 400 - 25 + (std::int64_t{1} << 41));
  const std::string request = testing::request_id();
  store().admit("acme", request, "openai", "m", 1, 1);
  store().finish(request, "acme", 200,
                 Json::array({Json::object({{"encoding", "code_elision_v1"}, {"before_tokens", 900}, {"after_tokens", 100}})}));
  EXPECT_EQ(tally_drift(false), "");
  EXPECT_EQ(saved_in("3600", all), 400 - 25 + (std::int64_t{1} << 41) + 800);
  // The older second buckets went as the tenant admitted again.
  EXPECT_EQ(saved_in("1", all), 400 + 800);
}

// A database of the version before the triggers' order holds older
// triggers (here: ones that count nothing): it is not ready until migrated,
// and the migration puts the current triggers in place over the same rows.
TEST_P(TalliesTest, AnUpgradeFromVersionSixInstallsTheCurrentTriggers) {
  if (memory()) GTEST_SKIP() << "an in-memory database belongs to one store";
  store().create_tenant("acme", Json::object({{"max_inflight", 2}}));
  request_in("acme", "pending", Json(), 1);
  if (postgres()) {
    exec("CREATE OR REPLACE FUNCTION pelmora_request_tallies() RETURNS trigger LANGUAGE plpgsql AS "
         "$body$ BEGIN RETURN NULL; END $body$");
  } else {
    for (const char* name : {"insert", "update", "move", "delete"}) {
      exec(std::string("DROP TRIGGER requests_tallies_") + name);
    }
  }
  upgrade_from(6);
  EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 1); }), "ok");
  EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 1); }),
            "tenant_concurrency_limit 429");
  EXPECT_EQ(tally_drift(), "");
}

// A database of the version before the buckets were kept without a rowid
// holds them in a table with one (SQLite): the migration makes the table
// again with every bucket, and the counts decide and stay true after it.
TEST_P(TalliesTest, AnUpgradeFromVersionSevenKeepsEveryBucket) {
  if (memory()) GTEST_SKIP() << "an in-memory database belongs to one store";
  store().create_tenant("acme", Json::object({{"requests_per_minute", 4}}));
  request_in("acme", "pending", Json(), 1);
  request_in("acme", "complete", Json(), 1);
  clock_.set_wall(kStart - 7200.25);
  request_in("acme", "complete", Json(), 1);
  clock_.set_wall(kStart);
  auto rowless = [&] {
    return rows("SELECT wr FROM pragma_table_list WHERE name = 'request_tallies'").at(0).at(0).as_int() == 1;
  };
  if (!postgres()) {
    EXPECT_TRUE(rowless());
    // As version 7 made the table.
    exec("CREATE TABLE kept AS SELECT * FROM request_tallies");
    exec("DROP TABLE request_tallies");
    exec("CREATE TABLE \"request_tallies\" (\"tenant\" VARCHAR(100) NOT NULL, \"span\" INTEGER NOT NULL, "
         "\"start\" BIGINT NOT NULL, \"requests\" BIGINT NOT NULL, \"tokens\" NUMERIC NOT NULL, "
         "\"unknown_spend\" BIGINT NOT NULL, \"spend\" NUMERIC NOT NULL, \"saved\" NUMERIC NOT NULL, "
         "PRIMARY KEY (\"tenant\", \"span\", \"start\"))");
    exec("INSERT INTO request_tallies SELECT * FROM kept");
    exec("DROP TABLE kept");
    EXPECT_FALSE(rowless());
  }
  const std::string buckets =
      "SELECT tenant, span, start, requests, tokens, unknown_spend, spend, saved FROM request_tallies "
      "ORDER BY tenant, span, start";
  const std::vector<sql::Row> before = rows(buckets);
  upgrade_from(7);
  if (!postgres()) {
    EXPECT_TRUE(rowless());
  }
  const std::vector<sql::Row> after = rows(buckets);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].values(), before[i].values()) << i;
  EXPECT_EQ(tally_drift(), "");
  for (const char* expected : {"ok", "ok", "request_rate_limit 429"}) {
    EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 1); }),
              expected);
  }
  EXPECT_EQ(tally_drift(), "");
}

// The rate window's start anywhere in its buckets: in either half of a
// 16-second bucket, of a second, of 1/32 and of 1/1024 second, on a row and
// beside it. Each time the rows and tokens counted are exactly those of the
// rows that started after it.
TEST_P(TalliesTest, TheWindowsStartIsExactAnywhereInItsBuckets) {
  const Json roomy = Json::object({{"max_inflight", 100000}, {"requests_per_minute", 100000},
                                   {"tokens_per_minute", 100000000}});
  store().create_tenant("acme", roomy);
  // A second that starts a 16-second bucket, a few minutes back.
  const double base = std::floor(kStart / 16) * 16 - 320;
  std::vector<double> offsets;
  for (int k = 0; k < 46; ++k) offsets.push_back(0.37 * k + 1.0 / 4096);
  // Clusters on either side of a second's, a 1/32's and a 1/1024's bounds.
  for (double bound : {5.0, 9.0 + 17.0 / 32, 12.0 + 3.0 / 32 + 29.0 / 1024}) {
    for (double d : {-3.0 / 4096, -1.0 / 4096, 0.0, 1.0 / 4096, 2.0 / 4096}) offsets.push_back(bound + d);
  }
  std::int64_t estimate = 1;
  for (double offset : offsets) {
    clock_.set_wall(base + offset);
    store().admit("acme", testing::request_id(), "openai", "m", estimate, 0);
    estimate = estimate % 997 + 13;
  }
  const double row = base + 0.37 * 20 + 1.0 / 4096;
  const double starts[] = {base, std::nextafter(base, 0.0), std::nextafter(base, 1e300), base + 0.2, base + 0.8,
                           base + 7.9, base + 8.1, base + 15.999, base + 16, base + 3 + 5.0 / 32 + 3.0 / 1024,
                           base + 3 + 20.0 / 32 + 25.0 / 1024, base + 10 + 31.0 / 32 + 31.0 / 1024, base + 5,
                           base + 9.0 + 17.0 / 32, base + 12.0 + 3.0 / 32 + 29.0 / 1024, row,
                           std::nextafter(row, 0.0), std::nextafter(row, 1e300), base + 16.3, base - 1};
  for (double start : starts) {
    SCOPED_TRACE(::testing::Message() << std::setprecision(17) << "window after " << start - base);
    std::int64_t rate_rows = 0, tokens = 0;
    for (const Row& r : ledger()) {
      if (r.started <= start) continue;
      ++rate_rows;
      tokens += r.estimated;
    }
    clock_.set_wall(start + 60);
    auto limited = [&](std::int64_t requests, std::int64_t token_limit) {
      Json policy = roomy;
      policy.as_object().set("requests_per_minute", requests);
      policy.as_object().set("tokens_per_minute", token_limit);
      store().update_policy("acme", policy);
    };
    limited(rate_rows + 1, 100000000);
    EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), "ok");
    limited(rate_rows, 100000000);
    EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), "request_rate_limit 429");
    limited(rate_rows + 1, tokens);
    EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 0); }),
              "token_rate_limit 429");
    // Admitted: a row of no tokens, now, which the next windows count too.
    EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 0, 0); }), "ok");
  }
  EXPECT_EQ(tally_drift(false), "");
}

// A database of the version before the 16-second buckets: the migration
// sums them from the one-second ones, and the window reads them at once.
TEST_P(TalliesTest, AnUpgradeFromVersionEightAddsTheSixteenSecondBuckets) {
  if (memory()) GTEST_SKIP() << "an in-memory database belongs to one store";
  store().create_tenant("acme", Json::object({{"requests_per_minute", 4}}));
  // Rows in three 16-second buckets of the last minute, and an hour back.
  for (double ago : {3600.5, 70.0, 55.5, 40.25, 33.0}) {
    clock_.set_wall(kStart - ago);
    request_in("acme", "complete", Json(), 1);
  }
  clock_.set_wall(kStart);
  exec("DELETE FROM request_tallies WHERE span = 16");
  upgrade_from(8);
  EXPECT_EQ(tally_drift(false), "");
  // The bucket of an hour back went as the tenant went on admitting.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM request_tallies WHERE span = 16").at(0).at(0).as_int(), 4);
  // Three rows in the window: one more request, then the limit.
  EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 1); }), "ok");
  EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), "request_rate_limit 429");
  clock_.set_wall(kStart + 27);
  EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), "ok");
  EXPECT_EQ(tally_drift(false), "");
}

// Processes killed at a random point of admission or settlement leave
// counts that agree with their rows.
TEST_P(TalliesTest, KilledWritersLeaveCountsThatAgreeWithTheRows) {
  if (memory()) GTEST_SKIP() << "processes cannot share an in-memory database";
  store().create_tenant("acme", Json::object({{"max_inflight", 100000}, {"requests_per_minute", 100000},
                                              {"tokens_per_minute", 100000000}}));
  test_support::ScratchDir scratch("pelmora-tallies-");
  std::mt19937 random(static_cast<unsigned>(seed()));
  for (int run = 0; run < 4; ++run) {
    const std::string output = (scratch.path() / ("settle" + std::to_string(run))).string();
    const int pid = testing::spawn_worker({"settle", db_->url(), "acme"}, output);
    for (int i = 0; i < 2000 && test_support::read_file(output).size() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    kill(pid, SIGKILL);
    EXPECT_EQ(testing::wait_worker(pid), 128 + SIGKILL);
  }
  EXPECT_GT(count("requests"), 0);
  EXPECT_EQ(tally_drift(), "");
}

// A process killed with requests pending: the next lease taken on this host
// releases them at once, where a live process's rows stay; a lease that
// lapsed releases its rows from any host.
TEST_P(TalliesTest, LeasesReleaseTheRowsOfProcessesThatAreGone) {
  if (memory()) GTEST_SKIP() << "processes cannot share an in-memory database";
  store().create_tenant("acme", Json::object({{"max_inflight", 6}}));
  test_support::ScratchDir scratch("pelmora-leases-");
  auto start = [&](const std::string& name, int count) {
    const std::string output = (scratch.path() / name).string();
    const int pid = testing::spawn_worker({"hold", db_->url(), "acme", std::to_string(count), "3600"}, output);
    for (int i = 0; i < 4000 && test_support::read_file(output) != "held\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(test_support::read_file(output), "held\n");
    return pid;
  };
  const int live = start("live", 2);
  const int doomed = start("doomed", 4);
  EXPECT_EQ(testing::outcome([&] { store().preflight("acme"); }), "tenant_concurrency_limit 429");
  kill(doomed, SIGKILL);
  EXPECT_EQ(testing::wait_worker(doomed), 128 + SIGKILL);

  // The store's clock is the real one here, as the workers' are.
  store().set_clock(core::system_clock());
  EXPECT_EQ(store().hold_lease(60), 4);
  EXPECT_EQ(count("requests", "state = 'pending'"), 2);
  EXPECT_EQ(count("requests", "state = 'unknown' AND finished IS NOT NULL"), 4);
  EXPECT_EQ(count("instances"), 2);
  EXPECT_EQ(tally_drift(), "");
  // Again: nothing more to release, and the live process keeps its rows.
  EXPECT_EQ(store().hold_lease(60), 0);
  EXPECT_EQ(testing::outcome([&] { store().admit("acme", testing::request_id(), "openai", "m", 1, 1); }), "ok");

  // Seen from two hours on, the live process's lease has lapsed.
  later_.set_wall(core::system_clock().wall() + 7200);
  store().set_clock(later_);
  EXPECT_EQ(store().hold_lease(60), 2);
  EXPECT_EQ(count("requests", "state = 'pending'"), 1);  // this store's own
  EXPECT_EQ(tally_drift(), "");
  kill(live, SIGKILL);
  EXPECT_EQ(testing::wait_worker(live), 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Backends, TalliesTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
