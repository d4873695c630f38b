// The summary the tray and the status command show: sign-in state from the
// key folder, the code switch, and today's requests read straight from the
// local database without ever creating or locking it for long.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::supervisor {
namespace {

namespace service = brindlecoast::service;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

struct Row {
  std::string tenant;
  double started;
  std::optional<std::int64_t> saved;
};

void insert(const std::filesystem::path& database, const std::vector<Row>& rows) {
  service::storage::Store store("sqlite:///" + database.string(), "", true, "", service::storage_modules());
  store.tx([&](service::sql::Connection& c) {
    int n = 0;
    for (const Row& row : rows) {
      service::sql::Params params{{"id", "r" + std::to_string(n++)}, {"tenant", row.tenant}, {"started", row.started}};
      params.set("saved", row.saved ? service::sql::Value(*row.saved) : service::sql::Value());
      c.execute("INSERT INTO requests (id, tenant, started, state, estimated_tokens, reserved_cost, local_saved_tokens) "
                "VALUES (:id, :tenant, :started, 'complete', 0, 0, :saved)",
                params);
    }
  });
  store.close();
}

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST(LocalMidnight, IsTodaysStartInTheLocalZone) {
  const ScopedEnv zone("TZ", "Europe/Berlin");
  tzset();
  // 2026-03-29 is the spring change there: midnight is still winter time
  // (UTC+1), although noon of that day is summer time.
  EXPECT_EQ(local_midnight(1774778400.0 /* 2026-03-29 12:00 +02:00 */), 1774738800.0);
  EXPECT_EQ(local_midnight(1774738800.0), 1774738800.0);
  EXPECT_EQ(local_midnight(1774738799.5), 1774738800.0 - 86400);
  const ScopedEnv utc("TZ", "UTC");
  tzset();
  EXPECT_EQ(local_midnight(86400.0 * 20000 + 5), 86400.0 * 20000);
}

TEST(LocalSavings, CountsTodaysLocalRowsFromMidnightOn) {
  ScratchDir dir;
  const auto database = dir / "local.sqlite";
  const double midnight = 1'800'000'000.0;
  insert(database, {{"local", midnight - 1, 500},
                    {"local", midnight, 100},
                    {"local", midnight + 10, std::nullopt},
                    {"local", midnight + 20, -30},
                    {"acme", midnight + 30, 7000}});
  const Savings got = local_savings(database, midnight);
  // The unsettled row counts as a request and adds nothing; the row one
  // second before midnight and the other tenant's row are not counted.
  EXPECT_EQ(got.requests, 3);
  EXPECT_EQ(got.saved_tokens, 70);
}

// The requests and saved tokens of the local rows at or after `since`,
// counted one by one.
Savings recount(const std::vector<Row>& rows, double since) {
  Savings out;
  for (const Row& row : rows) {
    if (row.tenant != "local" || row.started < since) continue;
    ++out.requests;
    out.saved_tokens += row.saved.value_or(0);
  }
  return out;
}

// Local midnight falls on a UTC hour, between two, or on a day of a clock
// change; rows on and beside it, on the next UTC hours' edges and later in
// the day are counted as a plain sum of the rows counts them.
TEST(LocalSavings, TodaysBucketsAndRowsCountAsTheRowsDo) {
  struct Case {
    const char* zone;
    double now;
  };
  const Case cases[] = {
      {"UTC", 1'800'000'000.0},
      {"Asia/Kolkata", 1'800'000'000.0},      // +05:30
      {"Asia/Kathmandu", 1'800'000'000.0},    // +05:45
      {"America/St_Johns", 1'800'000'000.0},  // -03:30 (-02:30 in summer)
      {"Europe/Berlin", 1774778400.0},        // 2026-03-29, the spring change
      {"Australia/Lord_Howe", 1791075600.0},  // 2026-10-04, +10:30 to +11:00 at 02:00
      {"America/St_Johns", 1793512800.0},     // 2026-11-01, -02:30 to -03:30, a 25-hour day
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.now));
    const ScopedEnv zone("TZ", c.zone);
    tzset();
    const double midnight = local_midnight(c.now);
    const double hour = std::floor(midnight / 3600) * 3600;
    std::vector<Row> rows;
    std::int64_t saved = 1;
    for (const double at : {midnight - 1, std::nextafter(midnight, 0.0), midnight, midnight + 0.25, hour + 3600 - 0.5,
                            std::nextafter(hour + 3600, 0.0), hour + 3600, hour + 7200 + 17, c.now, midnight + 86399}) {
      rows.push_back({"local", at, saved});
      rows.push_back({"local", at, std::nullopt});
      rows.push_back({"local", at, -saved / 3});
      rows.push_back({"other", at, 1000});
      saved *= 7;
    }
    ScratchDir dir;
    insert(dir / "local.sqlite", rows);
    for (const double since : {midnight, midnight - 1, midnight + 0.25, hour + 3600}) {
      const Savings got = local_savings(dir / "local.sqlite", since);
      const Savings want = recount(rows, since);
      EXPECT_EQ(got.requests, want.requests) << since - midnight;
      EXPECT_EQ(got.saved_tokens, want.saved_tokens) << since - midnight;
    }
  }
  tzset();
}

// A database an older optimizer left has no saved tokens in its buckets,
// or not in all of them, or no buckets at all: its rows are summed one by
// one, still read-only.
TEST(LocalSavings, ADatabaseOfAnOlderStoreIsSummedFromItsRows) {
  const double midnight = 1'800'000'000.0 - 1800;
  const std::vector<Row> rows = {{"local", midnight - 5, 9}, {"local", midnight + 5, 40}, {"local", midnight + 4000, -3},
                                 {"local", midnight + 9000, std::nullopt}};
  const std::pair<const char*, int> olders[] = {{"ALTER TABLE request_tallies DROP COLUMN saved", 4},
                                                {"DROP TABLE request_tallies", 1},
                                                // Saved tokens in the hour buckets only.
                                                {"UPDATE request_tallies SET saved = 0 WHERE span = 1", 5}};
  for (const auto& [older, version] : olders) {
    SCOPED_TRACE(older);
    ScratchDir dir;
    const auto database = dir / "local.sqlite";
    insert(database, rows);
    service::storage::Store store("sqlite:///" + database.string(), "", false, "", service::storage_modules());
    store.tx([&](service::sql::Connection& c) {
      for (const char* name : {"insert", "update", "move", "delete"}) {
        c.execute(std::string("DROP TRIGGER requests_tallies_") + name);
      }
      c.execute(older);
      c.execute("UPDATE schema_modules SET version = " + std::to_string(version) + " WHERE module = 'store'");
    });
    store.close();
    const Savings got = local_savings(database, midnight);
    EXPECT_EQ(got.requests, 3);
    EXPECT_EQ(got.saved_tokens, 37);
    service::storage::Store after("sqlite:///" + database.string(), "", false, "", service::storage_modules());
    EXPECT_FALSE(after.ready());  // nothing was migrated by the read
    after.close();
  }
}

TEST(LocalSavings, GivesZerosForEveryDatabaseItCannotRead) {
  ScratchDir dir;
  // Characters that a URI form would read as query, fragment or escape.
  const auto odd = dir / "a?mode=rw#x%41";
  insert(dir / "plain.sqlite", {{"local", 10.0, 5}});
  std::filesystem::create_directories(odd);
  std::filesystem::rename(dir / "plain.sqlite", odd / "local.sqlite");
  EXPECT_EQ(local_savings(odd / "local.sqlite", 0).requests, 1);

  EXPECT_EQ(local_savings(dir / "missing.sqlite", 0).requests, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));

  write_file(dir / "text.sqlite", "this is not a database, only text of some length to be sure\n");
  service::storage::Store other("sqlite:///" + (dir / "empty.sqlite").string(), "", false, "",
                                service::storage_modules());
  other.tx([](service::sql::Connection& c) { c.execute("CREATE TABLE unrelated (x INTEGER)"); });
  other.close();
  for (const char* name : {"text.sqlite", "empty.sqlite"}) {
    const Savings got = local_savings(dir / name, 0);
    EXPECT_EQ(got.requests, 0) << name;
    EXPECT_EQ(got.saved_tokens, 0) << name;
  }
}

class SummaryTest : public testing::Test {
 protected:
  SummaryTest()
      : key_env_("PELMORA_KEY_FILE", (dir_ / "keys" / "pilot.key").string()),
        gateway_("PELMORA_GATEWAY", "http://127.0.0.1:9"),
        compaction_("PELMORA_COMPACTION", std::nullopt),
        recovery_("PELMORA_TOOL_RECOVERY", std::nullopt) {
    std::filesystem::create_directories(dir_ / "keys");
    std::filesystem::create_directories(dir_ / "home");
  }
  std::shared_ptr<Supervisor> make() { return Supervisor::create({.home = dir_ / "home"}); }
  std::filesystem::path keys() const { return dir_ / "keys"; }

  ScratchDir dir_;
  ScopedEnv key_env_;
  ScopedEnv gateway_;
  ScopedEnv compaction_;
  ScopedEnv recovery_;
};

TEST_F(SummaryTest, SignInStateComesFromTheKeyFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool marker;
    bool signed_in;
    bool unlinked;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, false, false, false},
      {"marker without a key", std::nullopt, true, false, false},
      {"key and marker", "mg_K", true, true, true},
      {"key only", "mg_K", false, true, false},
      {"blank key", " \n", false, true, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(keys() / "pilot.key");
    std::filesystem::remove(keys() / "key.unlinked");
    if (c.key) write_file(keys() / "pilot.key", *c.key);
    if (c.marker) write_file(keys() / "key.unlinked", "401");
    const Summary got = make()->summary();
    EXPECT_EQ(got.signed_in, c.signed_in) << c.name;
    EXPECT_EQ(got.unlinked, c.unlinked) << c.name;
  }
}

TEST_F(SummaryTest, ReadsTheTenantFileAfreshAndIgnoresAnInvalidOne) {
  auto session = make();
  EXPECT_EQ(session->summary().tenant, std::nullopt);
  write_file(keys() / "tenant", "acme\n");
  EXPECT_EQ(session->summary().tenant, "acme");
  write_file(keys() / "tenant", "beta.2:x-y_z");
  EXPECT_EQ(session->summary().tenant, "beta.2:x-y_z");
  // Text that cannot go into a meter id names no tenant: the last one known
  // stays.
  for (const std::string& bad : std::vector<std::string>{"has space", "a/b", std::string(129, 'a'), "", "\xc3\xa9"}) {
    write_file(keys() / "tenant", bad);
    EXPECT_EQ(session->summary().tenant, "beta.2:x-y_z") << bad;
  }
  auto fresh = make();
  EXPECT_EQ(fresh->summary().tenant, std::nullopt);
  fresh->set_tenant("given");
  EXPECT_EQ(fresh->summary().tenant, "given");
  EXPECT_EQ(fresh->summary().to_json().at("tenant").as_string(), "given");
}

TEST_F(SummaryTest, ShowsSwitchesSessionsAndSavingsWithoutCreatingTheDatabase) {
  auto session = make();
  Summary got = session->summary();
  EXPECT_TRUE(got.code);
  EXPECT_EQ(got.optimization, "default");
  EXPECT_EQ(got.sessions, 0);
  EXPECT_EQ(got.requests, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / "local.sqlite"));
  write_file(dir_ / "home" / "code.off", "");
  insert(dir_ / "home" / "local.sqlite", {{"local", now(), 1234}, {"local", now(), 1}});
  got = session->summary();
  EXPECT_FALSE(got.code);
  EXPECT_EQ(got.optimization, "custom");
  EXPECT_EQ(got.requests, 2);
  EXPECT_EQ(got.saved_tokens, 1235);
  const auto json = got.to_json();
  std::vector<std::string> names;
  for (const auto& [name, value] : json) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"tenant", "signed_in", "unlinked", "sessions", "code", "optimization",
                                              "requests", "saved_tokens"}));
}

TEST_F(SummaryTest, TickAttemptsAReportAtMostOncePerInterval) {
  write_file(keys() / "pilot.key", "mg_K");
  write_file(keys() / "tenant", "acme");
  auto session = make();
  EXPECT_EQ(session->last_meter_attempt(), 0);
  // The account service at the gateway is unreachable: the report fails and
  // the tick still answers.
  const Summary got = session->tick();
  EXPECT_EQ(got.tenant, "acme");
  const double first = session->last_meter_attempt();
  EXPECT_GT(first, 0);
  session->tick();
  EXPECT_EQ(session->last_meter_attempt(), first);
}

}  // namespace
}  // namespace pelmora_shell::supervisor
