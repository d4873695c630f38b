/*
 * Checks how the account application is put together and run: its routes and their order, where
 * its store comes from, what a session summary holds, and how the background passes start, log and
 * stop. Apps are built over an in-memory store with environment overrides already in place, as the
 * factory and start() read them. The summary test swaps the ledger and disputes for fixtures it
 * fills itself. The loop tests hand in passes and a log stream and call start and stop inside
 * their own event loop, so stream and counters must outlive the app.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/issuer.hpp"
#include "support/environment.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
using test_support::ScopedEnv;

// Tenant g-1 is created here because the summary test reads it and queues outbox rows under it.
std::shared_ptr<storage::Store> memory_store() {
  auto store = std::make_shared<storage::Store>("sqlite:///:memory:", "", true, "",
                                                brindlecoast::service::storage_modules());
  store->create_tenant("g-1");
  return store;
}

// Clears settings that the machine running the tests may carry. Declared first in a test, it is
// destroyed last, after the app and any narrower override.
struct Env {
  ScopedEnv secret{"PELMORA_SESSION_SECRET", std::string(40, 'k')};
  ScopedEnv notices{"PELMORA_NOTICES", std::nullopt};
  ScopedEnv reconcile{"PELMORA_RECONCILE", std::nullopt};
  ScopedEnv origin{"PELMORA_SITE_ORIGIN", std::nullopt};
  ScopedEnv proxies{"PELMORA_TRUSTED_PROXIES", std::nullopt};
};

// Asks for the index of the matching route without running its handler; -1 means that no route
// matches.
int route(const issuer::App& app, const std::string& method, const std::string& path) {
  net::Request request;
  request.method = method;
  request.path = path;
  request.raw_path = path;
  request.target = path;
  return app.route_of(request);
}

TEST(AccountApp, RoutesKeepTheirOrderAndOnlyBuiltOnesAnswer) {
  Env env;
  auto app = issuer::create_app(memory_store(), pelmora_shell::billing::Config{});
  const int config = route(*app, "GET", "/auth/config");
  const int everywhere = route(*app, "POST", "/auth/logout-everywhere");
  const int google = route(*app, "POST", "/auth/google");
  const int google_link = route(*app, "POST", "/auth/google/link");
  const int logout = route(*app, "POST", "/auth/logout");
  const int session = route(*app, "GET", "/auth/session");
  const int health = route(*app, "GET", "/health");
  // With the first index at least 0 and each later one strictly greater, none of the seven can be
  // -1.
  EXPECT_GE(config, 0);
  EXPECT_LT(config, everywhere);
  EXPECT_LT(everywhere, google);
  EXPECT_LT(google, google_link);
  EXPECT_LT(google_link, logout);
  EXPECT_LT(logout, session);
  EXPECT_LT(session, health);
  // HEAD has no route of its own here and resolves to the GET one.
  EXPECT_EQ(route(*app, "HEAD", "/health"), health);
  EXPECT_EQ(route(*app, "GET", "/meter"), -1);
}

TEST(AccountApp, StoreGivenMeansTheDatabaseVariableIsNotRead) {
  Env env;
  // 256 is out of range for an IPv4 octet, so a factory that tried to connect to this address
  // would fail.
  ScopedEnv url("PELMORA_DATABASE_URL", "postgresql://nobody@256.0.0.1:1/none");
  EXPECT_NO_THROW(issuer::create_app(memory_store(), pelmora_shell::billing::Config{}));
  ScopedEnv unset("PELMORA_DATABASE_URL", std::nullopt);
  try {
    // Without a store the variable is required, and the error has to name it.
    issuer::create_app();
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("PELMORA_DATABASE_URL"), std::string::npos);
  }
}

TEST(AccountApp, TwoAppsKeepSeparateRateMemories) {
  Env env;
  auto store = memory_store();
  auto first = issuer::create_app(store, pelmora_shell::billing::Config{});
  auto second = issuer::create_app(store, pelmora_shell::billing::Config{});
  // The limit is one call in 60 seconds: the first passes and the second is held back. The other
  // app shares the store yet starts from nothing, so the count lives in the app.
  EXPECT_FALSE(first->limited("start:1", 1, 60));
  EXPECT_TRUE(first->limited("start:1", 1, 60));
  EXPECT_FALSE(second->limited("start:1", 1, 60));
}

// The plan ledger's reads as a fixture.
class Ledger : public issuer::PlanReads {
 public:
  core::JsonObject plan_state;
  core::JsonObject plan_row;
  std::optional<core::JsonObject> change;
  core::JsonArray paid;
  std::optional<core::JsonObject> last;
  core::JsonObject state(const storage::TenantRecord&) override { return plan_state; }
  core::JsonObject row(std::string_view) override { return plan_row; }
  std::optional<core::JsonObject> scheduled(std::string_view) override { return change; }
  core::JsonArray payments(std::string_view) override { return paid; }
  // The expectation inside checks that the summary passes on the subscription from the plan row;
  // any other value fails the test.
  std::optional<core::JsonObject> last_plan_payment(std::string_view, std::string_view subscription) override {
    EXPECT_EQ(subscription, "sub_1");
    return last;
  }
};

class Disputes : public issuer::DisputeReads {
 public:
  core::JsonArray for_tenant(std::string_view) override {
    return core::JsonArray{core::Json::object({{"id", "dp_1"}})};
  }
};

core::JsonObject object(const std::string& text) { return core::loads(text).as_object(); }

TEST(SessionSummary, FiguresFromTheLedgerAndTheOutbox) {
  auto store = memory_store();
  Ledger ledger;
  EXPECT_FALSE(issuer::session_summary(*store, nullptr, nullptr, "g-1"));  // no ledger yet
  EXPECT_FALSE(issuer::session_summary(*store, &ledger, nullptr, "g-gone"));

  ledger.plan_state = object(R"({"state":"over_allowance","plan":"pro","paid_until":200000,"allowance":100,"used":150,"credit":20})");
  auto summary = issuer::session_summary(*store, &ledger, nullptr, "g-1");
  ASSERT_TRUE(summary);
  // The overspent allowance counts as 0, not -50, so the credit of 20 is what is left. With no
  // payment to go by, period_end is paid_until less a day: 200000 - 86400 = 113600.
  EXPECT_EQ(core::dumps(core::Json(*summary)),
            R"({"state":"over_allowance","plan":"pro","paid_until":200000,"period_end":113600.0,"left":20,)"
            R"("renewal":null,"intent":null,"app_seen":null,"currency":null,"disputes":[]})");

  ledger.plan_state = object(R"({"state":"active","plan":"plus","paid_until":0,"allowance":100,"used":30})");
  ledger.plan_row = object(R"({"subscription":"sub_1","renewal":"active"})");
  ledger.last = object(R"({"period_end":0})");
  ledger.change = object(R"({"intent":"downgrade"})");
  ledger.paid = core::JsonArray{core::Json::object({{"currency", "INR"}}), core::Json::object({{"currency", "USD"}})};
  store->tx("g-1", [&](brindlecoast::service::sql::Connection& c) {
    // app_seen is the later of the two creation times, cut to whole seconds.
    c.execute("INSERT INTO pelmora_billing_outbox (id, tenant, payload, state, attempts, created) "
              "VALUES ('e1', 'g-1', '{}', 'pending', 0, 1700000000.9), ('e2', 'g-1', '{}', 'pending', 0, 1600000000.5)");
  });
  Disputes disputes;
  summary = issuer::session_summary(*store, &ledger, &disputes, "g-1");
  ASSERT_TRUE(summary);
  // left is 100 - 30, with no credit to add. A period end of 0 is shown as null, and the currency
  // is that of the first payment listed.
  EXPECT_EQ(core::dumps(core::Json(*summary)),
            R"({"state":"active","plan":"plus","paid_until":0,"period_end":null,"left":70,"renewal":"active",)"
            R"("intent":"downgrade","app_seen":1700000000,"currency":"INR","disputes":[{"id":"dp_1"}]})");

  // A period end recorded with the payment takes the place of the one worked out from paid_until,
  // and loses its fraction.
  ledger.last = object(R"({"period_end":1800000000.7})");
  summary = issuer::session_summary(*store, &ledger, &disputes, "g-1");
  EXPECT_EQ(summary->find("period_end")->as_int(), 1800000000);
}

// Runs `body` on a loop that the test owns, then lets it wind down.
void on_loop(const std::function<net::Task<void>()>& body) {
  net::EventLoop loop(2);
  // The caller's function object stays alive until run returns, which the coroutine needs because
  // it uses the captures held there.
  loop.run(body());
}

net::Task<void> pause(double seconds) {
  co_await net::sleep_for(std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(seconds)));
}

TEST(AccountLoops, OnlyInstalledAndSwitchedOnLoopsStart) {
  Env env;
  auto store = memory_store();
  std::ostringstream log;
  issuer::AppOptions options;
  options.log = &log;
  {
    auto app = issuer::create_app(store, pelmora_shell::billing::Config{}, options);
    on_loop([&]() -> net::Task<void> {
      co_await app->start();
      // No pass installed: the factory's own notice sweep and billing sweep run.
      EXPECT_EQ(app->started(), (std::vector<std::string>{"notices", "billing"}));
      co_await app->stop();
    });
  }
  // Passes with no counts to report, so the log should stay empty through all the starts below.
  options.notices_pass = [](const std::atomic<bool>&) { return core::JsonObject(); };
  options.billing_pass = [](const std::atomic<bool>&) { return core::JsonObject(); };
  struct Case {
    std::optional<std::string> notices;
    std::optional<std::string> reconcile;
    std::vector<std::string> started;
  };
  // Only the exact text "off" switches a loop off: "OFF" and " off" leave both running.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"notices", "billing"}},
      {"off", std::nullopt, {"billing"}},
      {std::nullopt, "off", {"notices"}},
      {"off", "off", {}},
      {"OFF", " off", {"notices", "billing"}},
  };
  // One app serves all the cases, so this also shows that it can be started again after a stop, on
  // a new loop.
  auto app = issuer::create_app(store, pelmora_shell::billing::Config{}, options);
  for (const auto& c : cases) {
    ScopedEnv n("PELMORA_NOTICES", c.notices);
    ScopedEnv r("PELMORA_RECONCILE", c.reconcile);
    on_loop([&]() -> net::Task<void> {
      co_await app->start();  // switches are read at each start
      EXPECT_EQ(app->started(), c.started);
      co_await app->stop();
    });
  }
  EXPECT_EQ(log.str(), "");  // all-zero counts log nothing
}

TEST(AccountLoops, PassesLogCountsAndFailuresAndGoOn) {
  Env env;
  std::ostringstream log;
  std::atomic<int> passes{0};
  issuer::AppOptions options;
  options.log = &log;
  options.sweep_seconds = 0.05;
  // Far longer than the test runs, so the billing pass does not repeat while the notice pass does
  // so every 0.05 seconds.
  options.reconcile_seconds = 100;
  // The first pass reports a count, the second throws, the third reports zeros and later ones
  // count again. Reaching the fourth shows that neither a failure nor an idle pass ends the loop.
  options.notices_pass = [&](const std::atomic<bool>&) -> core::JsonObject {
    const int n = ++passes;
    if (n == 2) throw core::InvalidValue("mail api said no");
    if (n == 3) return object(R"({"sent":0,"pending":0,"failed":0})");
    return object(R"({"sent":1,"pending":0,"failed":0})");
  };
  options.billing_pass = [](const std::atomic<bool>&) { return object(R"({"replayed":2,"owed":0,"settled":0})"); };
  auto app = issuer::create_app(memory_store(), pelmora_shell::billing::Config{}, options);
  on_loop([&]() -> net::Task<void> {
    co_await app->start();
    // Waits for the fourth pass to begin, by which time the third is over; gives up after 200
    // pauses, about 4 seconds.
    for (int i = 0; i < 200 && passes.load() < 4; ++i) co_await pause(0.02);
    co_await app->stop();
  });
  EXPECT_GE(passes.load(), 4);
  const std::string lines = log.str();
  EXPECT_NE(lines.find("INFO:pelmora.notices:notices: {'sent': 1, 'pending': 0, 'failed': 0}\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("ERROR:pelmora.notices:notice sweep failed: brindlecoast::core::InvalidValue: mail api said no\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("INFO:pelmora.notices:billing sweep: {'replayed': 2, 'owed': 0, 'settled': 0}\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("'sent': 0"), std::string::npos);
}

TEST(AccountLoops, StopEndsAPassThatIsRunning) {
  Env env;
  std::ostringstream log;
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_stop{false};
  issuer::AppOptions options;
  options.log = &log;
  // Checks the flag between units, as a stoppable pass must. Left alone it would take at least 100
  // seconds, well past the 20 allowed below.
  options.notices_pass = [&](const std::atomic<bool>& stop) -> core::JsonObject {
    entered = true;
    // A long pass over many accounts, one unit at a time.
    for (int unit = 0; unit < 100000 && !stop.load(); ++unit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_stop = stop.load();
    // The count is not zero, so it would be logged if a stopped pass were treated like a finished
    // one.
    return object(R"({"sent":5,"pending":0,"failed":0})");
  };
  auto app = issuer::create_app(memory_store(), pelmora_shell::billing::Config{}, options);
  const auto began = std::chrono::steady_clock::now();
  on_loop([&]() -> net::Task<void> {
    co_await app->start();
    while (!entered.load()) co_await pause(0.01);
    // stop() has to wait for the running pass, since saw_stop is read right after the loop ends.
    co_await app->stop();
  });
  EXPECT_TRUE(saw_stop.load());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(log.str(), "");  // a stopped pass's counts are dropped, and no failure is logged
}

}  // namespace
