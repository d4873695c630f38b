// Policy versions through the hosted service's component endpoint: a
// version proposed, promoted on evaluated evidence, applied as the tenant's
// live policy and rolled back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/eval_gate/evidence.hpp"
#include "brindlecoast/core/clock.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;
namespace eval_evidence = brindlecoast::testing::eval_evidence;

class PolicyComponentsTest : public ::testing::Test {
 protected:
  PolicyComponentsTest()
      : proxy(
            [](config::Config& c) {
              hosted(c);
              c.durable_state_enabled = true;
              c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'e'), true);
            },
            [this](server::Application& app) {
              app.context().store().set_clock(recording);
              app.context().store().create_tenant("acme", policy({{"learning_enabled", true}}));
              key = app.context().store().create_key("acme", "client", Json::array({"manage"})).key;
            }) {}

  Reply call(const std::string& action, const Json& body) {
    return proxy.call("POST", "/pelmora/v1/" + action, "x-pelmora-key: " + key + "\r\n", dumps(body));
  }
  Json ok(const std::string& action, const Json& body) {
    const Reply reply = call(action, body);
    EXPECT_EQ(reply.status, 200) << action << " " << reply.body.substr(0, 400);
    return reply.status == 200 ? loads(reply.body) : Json();
  }
  std::string refused(const std::string& action, const Json& body, int status) {
    const Reply reply = call(action, body);
    EXPECT_EQ(reply.status, status) << action << " " << reply.body.substr(0, 400);
    try {
      return loads(reply.body).at("error").at("type").as_string();
    } catch (...) {
      return reply.body;
    }
  }
  std::string live_text() { return proxy.rows("SELECT policy FROM tenants WHERE id = 'acme'").at(0).at(0).as_text(); }

  // The three inputs of the evaluation for the version digest, in the
  // evidence member of a transition.
  static Json evidence(const std::string& sha256, int version, const Json& seed) {
    eval_evidence::Options options;
    options.version = version;
    options.clusters = 299;
    options.minimum_clusters = 299;
    options.policy_sha256 = sha256;
    options.seed = seed;
    const eval_evidence::Evidence e = eval_evidence::make(options);
    return Json::object({{"protocol", e.protocol},
                         {"manifest", e.manifest},
                         {"observations", e.observations},
                         {"policy_sha256", sha256}});
  }

  // The thread that read the clock value `at`.
  std::optional<std::thread::id> reader_of(const Json& at) {
    std::lock_guard guard(clock_lock);
    for (const auto& [value, thread] : readings) {
      if (Json(value) == at) return thread;
    }
    return std::nullopt;
  }

  // Holds the store's clock readings on `threads` until release_clock().
  void hold_clock(const std::set<std::thread::id>& threads) {
    std::lock_guard guard(clock_lock);
    hold_on = threads;
  }
  void release_clock() {
    std::lock_guard guard(clock_lock);
    hold_on.clear();
    clock_changed.notify_all();
  }
  // Waits until a reading is held, for at most `limit`.
  bool clock_held(std::chrono::seconds limit) {
    std::unique_lock guard(clock_lock);
    return clock_changed.wait_for(guard, limit, [this] { return held > 0; });
  }

  std::mutex clock_lock;
  std::condition_variable clock_changed;
  std::vector<std::pair<double, std::thread::id>> readings;
  std::set<std::thread::id> hold_on;
  std::size_t held = 0;
  // The store's clock: every wall reading a value of its own, noted with
  // the thread that read it. A reading on one of the threads in `hold_on`
  // waits there until the test lets it go.
  class RecordingClock final : public brindlecoast::core::Clock {
   public:
    explicit RecordingClock(PolicyComponentsTest& test) : test_(test) {}
    double wall() const noexcept override {
      std::unique_lock guard(test_.clock_lock);
      const double at = 1.8e9 + static_cast<double>(test_.readings.size()) / 1024;
      test_.readings.emplace_back(at, std::this_thread::get_id());
      if (test_.hold_on.contains(std::this_thread::get_id())) {
        ++test_.held;
        test_.clock_changed.notify_all();
        test_.clock_changed.wait(guard, [this] { return test_.hold_on.empty(); });
      }
      return at;
    }
    double monotonic() const noexcept override { return brindlecoast::core::system_clock().monotonic(); }

   private:
    PolicyComponentsTest& test_;
  };
  RecordingClock recording{*this};
  std::string key;
  Proxy proxy;
};

// The threads of the server loop's pool of long calls, each seen running
// one of two calls that wait for each other.
std::set<std::thread::id> long_threads(net::EventLoop& loop) {
  std::mutex lock;
  std::condition_variable both;
  std::set<std::thread::id> seen;
  std::promise<void> done[2];
  for (std::promise<void>& finished : done) {
    net::spawn(
        loop.executor(),
        [&]() -> net::Task<void> {
          co_await net::run_long([&] {
            std::unique_lock guard(lock);
            seen.insert(std::this_thread::get_id());
            both.notify_all();
            both.wait_for(guard, std::chrono::seconds(30), [&] { return seen.size() == 2; });
          });
          finished.set_value();
        },
        [](std::exception_ptr) {});
  }
  for (std::promise<void>& finished : done) finished.get_future().wait();
  return seen;
}

// Whether `count` blocking calls on the loop's request workers run all at
// once: each waits, for at most 30 s, until all of them have started.
bool all_at_once(net::EventLoop& loop, std::size_t count) {
  std::mutex lock;
  std::condition_variable arrived;
  std::size_t started = 0;
  std::vector<std::promise<bool>> met(count);
  for (std::promise<bool>& result : met) {
    net::spawn(
        loop.executor(),
        [&]() -> net::Task<void> {
          const bool all = co_await net::run_blocking([&] {
            std::unique_lock guard(lock);
            ++started;
            arrived.notify_all();
            return arrived.wait_for(guard, std::chrono::seconds(30), [&] { return started == count; });
          });
          result.set_value(all);
        },
        [](std::exception_ptr) {});
  }
  bool all = true;
  for (std::promise<bool>& result : met) all = result.get_future().get() && all;
  return all;
}

TEST_F(PolicyComponentsTest, AVersionIsProposedPromotedAppliedAndRolledBack) {
  const Json proposed =
      ok("policy-propose", Json::object({{"key", "v1"}, {"settings", Json::object({{"max_inflight", 5}})}}));
  const Json& value = proposed.at("value");
  EXPECT_EQ(dumps(Json::array({proposed.at("revision"), value.at("state"), value.at("history"), value.at("evidence"),
                               Json(static_cast<std::int64_t>(value.at("sha256").as_string().size()))})),
            R"([1,"draft",[],null,64])");
  const std::string sha256 = value.at("sha256").as_string();

  auto move = [&](int expected, const std::string& target, const Json& evidence, const Json& consent) {
    return Json::object(
        {{"key", "v1"}, {"expected", expected}, {"target", target}, {"evidence", evidence}, {"consent", consent}});
  };
  EXPECT_EQ(refused("policy-transition", move(1, "active", Json(), Json(false)), 409), "invalid_policy_transition");
  EXPECT_EQ(ok("policy-transition", Json::object({{"key", "v1"}, {"expected", 1}, {"target", "shadow"}}))
                .at("value")
                .at("state"),
            Json("shadow"));

  const Json pass = evidence(sha256, 2, Json(1));
  EXPECT_EQ(refused("policy-transition", move(2, "canary", pass, Json("yes")), 422),
            "passing_bound_evaluation_and_consent_required");
  EXPECT_EQ(refused("policy-transition", move(2, "canary", evidence(sha256, 1, Json(1)), Json(true)), 422),
            "matched_protocol_v2_required");
  EXPECT_EQ(refused("policy-transition", move(2, "canary", evidence(sha256, 2, Json()), Json(true)), 422),
            "deterministic_bootstrap_seed_required");
  // Evidence the evaluation cannot read is the endpoint's invalid request.
  Json broken = pass;
  broken.as_object()["observations"] = Json("rows");
  EXPECT_EQ(refused("policy-transition", move(2, "canary", broken, Json(true)), 400), "invalid_component_request");

  const Json canary = ok("policy-transition", move(2, "canary", pass, Json(true)));
  EXPECT_EQ(canary.at("revision"), Json(3));
  EXPECT_EQ(canary.at("value").at("evidence").at("report").at("decision"), Json("PASS"));
  const Json active = ok("policy-transition", move(3, "active", pass, Json(true)));
  EXPECT_EQ(active.at("value").at("state"), Json("active"));
  EXPECT_EQ(active.at("value").at("evidence").at("report").at("decision"), Json("PASS"));

  // Applied against the digest of the live policy the client sees.
  const std::string before = live_text();
  const std::string live_sha =
      brindlecoast::service::durable::digest(brindlecoast::service::control::canonical(loads(before)));
  EXPECT_EQ(
      refused("policy-apply", Json::object({{"key", "v1"}, {"expected", 4}, {"expected_current_sha256", "x"}}), 409),
      "live_policy_changed");
  const Json applied =
      ok("policy-apply", Json::object({{"key", "v1"}, {"expected", 4}, {"expected_current_sha256", live_sha}}));
  EXPECT_EQ(dumps(applied), R"({"applied":true,"revision":5,"policy_sha256":")" + sha256 + R"("})");
  EXPECT_EQ(live_text(), brindlecoast::service::control::canonical(value.at("settings")));
  EXPECT_EQ(proxy.app->context().store().tenant("acme").policy.at("max_inflight"), Json(5));

  EXPECT_EQ(dumps(ok("policy-rollback", Json::object({{"key", "v1"}, {"expected", 5}}))),
            R"({"rolled_back":true,"revision":6})");
  EXPECT_EQ(loads(live_text()), loads(before));
  EXPECT_EQ(refused("policy-rollback", Json::object({{"key", "v1"}, {"expected", 6}}), 409),
            "live_policy_changed_or_not_applied");

  // The outcome watch takes the tenant's own request ids.
  const std::string request = proxy.rows("SELECT id FROM requests LIMIT 1").at(0).at(0).as_text();
  const Json watched =
      ok("policy-outcomes", Json::object({{"key", "v1"}, {"expected", 6}, {"request_ids", Json::array({request})}}));
  EXPECT_EQ(watched.at("value").at("latest_outcomes").at("samples"), Json(1));
  EXPECT_EQ(
      refused("policy-outcomes", Json::object({{"key", "v1"}, {"expected", 7}, {"request_ids", Json::array()}}), 400),
      "invalid_outcome_set");
  EXPECT_EQ(refused("policy-outcomes",
                    Json::object({{"key", "v1"}, {"expected", 7}, {"request_ids", Json::array({Json::array()})}}), 400),
            "invalid_component_request");
}

// A promotion's evaluation, and the writes around it, run on the pool of
// long calls: the move's history entry carries the clock reading of its
// write, and the thread that read it is one of that pool's, not a worker
// that serves requests, while the promotion's admission is a request
// worker's.
TEST_F(PolicyComponentsTest, APromotionRunsOnThePoolOfLongCalls) {
  const std::set<std::thread::id> long_pool = long_threads(proxy.running->loop());
  ASSERT_EQ(long_pool.size(), 2u);

  const std::string sha256 =
      ok("policy-propose", Json::object({{"key", "v1"}, {"settings", Json::object({{"max_inflight", 5}})}}))
          .at("value")
          .at("sha256")
          .as_string();
  ok("policy-transition", Json::object({{"key", "v1"}, {"expected", 1}, {"target", "shadow"}}));
  const Json canary = ok("policy-transition", Json::object({{"key", "v1"},
                                                            {"expected", 2},
                                                            {"target", "canary"},
                                                            {"evidence", evidence(sha256, 2, Json(1))},
                                                            {"consent", true}}));
  ASSERT_EQ(canary.at("value").at("evidence").at("report").at("decision"), Json("PASS"));

  const std::optional<std::thread::id> promoted = reader_of(canary.at("value").at("history").as_array().back().at("at"));
  ASSERT_TRUE(promoted.has_value());
  EXPECT_TRUE(long_pool.contains(*promoted));
  // Its admission did not: that is a short call, not the pool's.
  const std::vector<sql::Row> started = proxy.rows(
      "SELECT started FROM requests WHERE model = 'component:policy-transition' ORDER BY started DESC LIMIT 1");
  ASSERT_EQ(started.size(), 1u);
  const std::optional<std::thread::id> admitted = reader_of(Json(started.at(0).at(0).as_double()));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_FALSE(long_pool.contains(*admitted));
}

// A promotion holds no request worker while it is on the pool of long
// calls: with the promotion stopped there (inside its first store call),
// every request worker of the loop still takes a call at once, all of them
// waiting for each other; let go, the promotion passes.
TEST_F(PolicyComponentsTest, APromotionNeverHoldsARequestWorker) {
  net::EventLoop& loop = proxy.running->loop();
  const std::set<std::thread::id> long_pool = long_threads(loop);
  ASSERT_EQ(long_pool.size(), net::kLongWorkers);

  const std::string sha256 =
      ok("policy-propose", Json::object({{"key", "v1"}, {"settings", Json::object({{"max_inflight", 5}})}}))
          .at("value")
          .at("sha256")
          .as_string();
  ok("policy-transition", Json::object({{"key", "v1"}, {"expected", 1}, {"target", "shadow"}}));
  const Json move = Json::object({{"key", "v1"},
                                  {"expected", 2},
                                  {"target", "canary"},
                                  {"evidence", evidence(sha256, 2, Json(1))},
                                  {"consent", true}});

  hold_clock(long_pool);
  std::future<Reply> promotion = std::async(std::launch::async, [&] { return call("policy-transition", move); });
  const bool stopped = clock_held(std::chrono::seconds(60));
  // The request workers the test server's loop has (EventLoop's default).
  constexpr std::size_t kRequestWorkers = 8;
  const bool workers_free = stopped && all_at_once(loop, kRequestWorkers);
  const bool still_running = promotion.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  release_clock();

  EXPECT_TRUE(stopped) << "the promotion never read the store's clock on the pool of long calls";
  EXPECT_TRUE(workers_free) << "a request worker was held while the promotion ran";
  EXPECT_TRUE(still_running);
  const Reply reply = promotion.get();
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 400);
  EXPECT_EQ(loads(reply.body).at("value").at("evidence").at("report").at("decision"), Json("PASS"));
}

}  // namespace
