// The request guard: what it records for each guarded call, what it never
// records, and that a call ended while it waits for an in-flight permit is
// settled and gives nothing back twice.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "brindlecoast/service/api/guard.hpp"
#include "brindlecoast/service/api/api_support.hpp"

namespace {

using namespace api_test;

// Holds the endpoints that wait on it until the test opens it.
struct Gate {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::atomic<int> entered{0};
  std::atomic<int> ran{0};

  void open() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->open = true;
    state->changed.notify_all();
  }
  api::Endpoint endpoint() {
    return [this](net::Request&) -> net::Task<net::Response> {
      ++ran;
      ++entered;
      // A pointer, not a copy: GCC 12 destroys a lambda that owns a
      // shared_ptr twice when it is a temporary of a co_await expression.
      State* shared = state.get();
      co_await net::run_blocking([shared] {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->open; });
      });
      co_return net::Response::json(200, Json::object({{"done", true}}));
    };
  }
};

bool eventually(const std::function<bool()>& done) { return Proxy::eventually(done, std::chrono::seconds(30)); }

TEST(ServiceGuard, EachCallLeavesOneRecordSettledWithWhatTheClientWasGiven) {
  struct Case {
    std::string path, name;
    api::Endpoint endpoint;
    int answered;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"/t/created", "memory",
       [](net::Request&) -> net::Task<net::Response> { co_return net::Response::json(201, Json::object({})); }, 201,
       "memory|201"},
      // An error answer the endpoint returns is recorded with its own status.
      {"/t/unavailable", "feedback",
       [](net::Request&) -> net::Task<net::Response> { co_return net::Response::error(503, "busy"); }, 503,
       "feedback|503"},
      // A refusal the endpoint raises reaches the client; the record says 500.
      {"/t/refused", "expand",
       [](net::Request&) -> net::Task<net::Response> {
         throw storage::Denied(core::Refusals::not_found);
         co_return net::Response::text(200, "");
       },
       404, "expand|500"},
      {"/t/failed", "optimize",
       [](net::Request&) -> net::Task<net::Response> {
         throw std::runtime_error("broken");
         co_return net::Response::text(200, "");
       },
       500, "optimize|500"},
  };
  ApiServer server({.extra = [&](net::Router& router, const api::Host& host) {
    for (const Case& c : cases) router.add(c.path, {"GET"}, api::guarded(host, c.name, c.endpoint));
  }});
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const Case& c : cases) {
    const Reply reply = server.call("GET", c.path);
    EXPECT_EQ(reply.status, c.answered) << c.path << " " << reply.body;
    // The guard adds nothing to the answer: no request identifier goes back.
    EXPECT_FALSE(reply.headers.find("x-pelmora-request-id")) << c.path;
    const std::vector<sql::Row> last =
        server.rows("SELECT id, model, status FROM requests WHERE model = '" + c.name + "'");
    ASSERT_EQ(last.size(), 1u) << c.path;
    EXPECT_EQ(c.name + "|" + std::to_string(last[0].at(2).as_int()), c.recorded);
    EXPECT_TRUE(std::regex_match(last[0].at(0).as_text(), uuid4)) << last[0].at(0).as_text();
    ids.insert(last[0].at(0).as_text());
  }
  EXPECT_EQ(ids.size(), cases.size());
  // Each guarded name asked for its own scope.
  EXPECT_EQ(server.scopes(), (std::vector<std::string>{"memory", "feedback", "tools", "tools"}));
}

TEST(ServiceGuard, RefusedCallsLeaveNoRecordAndNeverRunTheEndpoint) {
  Gate gate;
  Gate held;
  ApiServer server({.extra = [&](net::Router& router, const api::Host& host) {
    router.add("/t/run", {"GET"}, api::guarded(host, "usage", gate.endpoint()));
    router.add("/t/hold", {"GET"}, api::guarded(host, "memory", held.endpoint()));
  }});
  // Refused by the caller check.
  Reply reply = server.call("GET", "/t/run", "");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.headers.get("www-authenticate"),
            "Bearer resource_metadata=\"https://svc.test/.well-known/oauth-protected-resource\"");
  EXPECT_EQ(server.call("GET", "/t/run", "other").status, 401);
  // Refused by admission: the tenant's one concurrent request is taken.
  server.context->store().update_policy("t1", Json::object({{"requests_per_minute", 100000}, {"max_inflight", 1}}));
  Client holder(server.port(), 60000);
  holder.send(request_text("GET", "/t/hold", "x-pelmora-key: t1\r\n"));
  ASSERT_TRUE(eventually([&] { return held.entered == 1; }));
  reply = server.call("GET", "/t/run");
  EXPECT_EQ(reply.status, 429) << reply.body;
  EXPECT_EQ(reply.body, R"({"error":{"type":"tenant_concurrency_limit","message":"This tenant already has as many requests pending as its policy's \"max_inflight\" allows (8 by default); retry after a moment, or raise \"max_inflight\" in the policy."}})");
  EXPECT_EQ(reply.headers.get("retry-after"), "1");
  held.open();
  EXPECT_EQ(holder.read().status, 200);
  EXPECT_EQ(gate.ran, 0);
  EXPECT_EQ(server.records(), (std::vector<std::string>{"memory|200"}));
}

TEST(ServiceGuard, ScopesComeFromTheTableWhichHasNoDefault) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"usage", "usage"},   {"capabilities", "usage"}, {"feedback", "feedback"}, {"memory", "memory"},
      {"optimize", "tools"}, {"originals", "tools"},   {"expand", "tools"}};
  for (const auto& [name, scope] : table) EXPECT_EQ(api::scope_of(name), scope) << name;
  for (const std::string name : {"admin", "metadata", "dashboard", "unknown_control", "", "Usage"}) {
    EXPECT_THROW(api::scope_of(name), std::logic_error) << name;
    api::Host host;
    EXPECT_THROW(api::guarded(host, name, {}), std::logic_error) << name;
  }
}

// With every permit taken a guarded call waits rather than being refused; a
// waiting call whose client leaves is settled 500, and the permits all come
// back.
TEST(ServiceGuard, CallsWaitForAPermitAndOneAbandonedWhileWaitingIsSettled) {
  Gate gate;
  ApiServer server({.max_inflight = 1, .extra = [&](net::Router& router, const api::Host& host) {
    router.add("/t/slow", {"GET"}, api::guarded(host, "usage", gate.endpoint()));
  }});
  Client first(server.port(), 60000);
  first.send(request_text("GET", "/t/slow", "x-pelmora-key: t1\r\n"));
  ASSERT_TRUE(eventually([&] { return gate.entered == 1; }));
  auto leaving = std::make_unique<Client>(server.port(), 60000);
  leaving->send(request_text("GET", "/t/slow", "x-pelmora-key: t1\r\n"));
  Client waiting(server.port(), 60000);
  waiting.send(request_text("GET", "/t/slow", "x-pelmora-key: t1\r\n"));
  // Both are admitted before they wait: their records exist, pending.
  ASSERT_TRUE(eventually([&] { return server.rows("SELECT id FROM requests WHERE status IS NULL").size() == 3; }));
  leaving.reset();
  ASSERT_TRUE(eventually([&] { return server.rows("SELECT id FROM requests WHERE status = 500").size() == 1; }));
  gate.open();
  EXPECT_EQ(first.read().status, 200);
  EXPECT_EQ(waiting.read().status, 200);
  EXPECT_EQ(gate.ran, 2);
  server.stop();
  EXPECT_EQ(server.records(), (std::vector<std::string>{"usage|200", "usage|200", "usage|500"}));
  EXPECT_EQ(server.context->permits().available(), 1u);
}

// A stop that cancels the calls still running settles each of them, the ones
// waiting for a permit and the one inside its endpoint alike.
TEST(ServiceGuard, AStopMidWaitSettlesEveryCall) {
  Gate gate;
  ApiServer server({.max_inflight = 1,
                    .extra =
                        [&](net::Router& router, const api::Host& host) {
                          router.add("/t/slow", {"GET"}, api::guarded(host, "usage", gate.endpoint()));
                        },
                    .graceful_timeout = std::chrono::milliseconds(1)});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server.port(), 60000));
    clients.back()->send(request_text("GET", "/t/slow", "x-pelmora-key: t1\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return server.rows("SELECT id FROM requests WHERE status IS NULL").size() == 3; }));
  // The admitted call's row is written before it reaches its endpoint.
  ASSERT_TRUE(eventually([&] { return gate.entered == 1; }));
  std::thread stopping([&] { server.stop(); });
  // The waiting two are cancelled and settled first; the running one ends
  // once its blocking call returns.
  ASSERT_TRUE(eventually([&] {
    return server.rows("SELECT id FROM requests WHERE status = 500").size() == 2;
  }));
  gate.open();
  stopping.join();
  EXPECT_EQ(gate.ran, 1);
  // The one inside its endpoint may finish it before it sees the stop.
  const std::vector<std::string> records = server.records();
  EXPECT_TRUE(records == (std::vector<std::string>{"usage|500", "usage|500", "usage|500"}) ||
              records == (std::vector<std::string>{"usage|200", "usage|500", "usage|500"}));
  EXPECT_EQ(server.context->permits().available(), 1u);
}

}  // namespace

namespace {

// Many guarded calls over few permits, some clients leaving at random
// moments, then a stop while most still wait: every record is settled, with
// the endpoint's status or 500, and every permit is back.
TEST(ServiceGuardConcurrent, ManyCallsOverFewPermitsLeaveNothingPendingWhateverEndsThem) {
  Gate gate;
  ApiServer server({.max_inflight = 4,
                    .extra =
                        [&](net::Router& router, const api::Host& host) {
                          router.add("/t/slow", {"GET"}, api::guarded(host, "usage", gate.endpoint()));
                        },
                    .graceful_timeout = std::chrono::milliseconds(1)});
  std::mt19937 random(55);
  std::vector<std::unique_ptr<Client>> clients;
  int left = 0;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Client>(server.port(), 60000));
    clients.back()->send(request_text("GET", "/t/slow", "x-pelmora-key: t1\r\n"));
    // A client that leaves at once, at whatever point its call has reached.
    if (random() % 4 == 0) {
      clients.back().reset();
      ++left;
    }
  }
  ASSERT_TRUE(eventually([&] { return gate.entered == 4; }));
  ASSERT_TRUE(eventually([&] {
    return server.rows("SELECT id FROM requests WHERE status IS NULL").size() >= static_cast<std::size_t>(100);
  }));
  // More leave while they wait for a permit.
  for (auto& client : clients) {
    if (client && random() % 4 == 0) {
      client.reset();
      ++left;
    }
  }
  std::thread stopping([&] { server.stop(); });
  gate.open();
  stopping.join();
  EXPECT_GT(left, 0);
  EXPECT_TRUE(server.rows("SELECT id FROM requests WHERE status IS NULL").empty());
  EXPECT_TRUE(server.rows("SELECT id FROM requests WHERE status NOT IN (200, 500)").empty());
  EXPECT_GE(server.rows("SELECT id FROM requests").size(), static_cast<std::size_t>(100));
  EXPECT_EQ(server.context->permits().available(), 4u);
  EXPECT_EQ(server.context->settling(), 0u);
}

}  // namespace
