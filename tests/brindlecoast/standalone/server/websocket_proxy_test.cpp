// The WebSocket relay end to end: the proxy on a port, the fake provider's
// WebSocket mode upstream and the ws-probe client on the agent's side.

#include <atomic>

#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "proxy_support.hpp"
#include "support/process.hpp"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using brindlecoast::core::JsonObject;
using test_support::FakeWebSocket;
using test_support::FakeWsStep;

const std::string kCreate = R"({"type": "response.create", "model": "m", "input": "hi"})";
const std::string kCanonical = R"({"type":"response.create","model":"m","input":"hi"})";

// ws-probe against the proxy; its output lines.
std::string probe(Proxy& proxy, const std::string& path, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {test_support::built_executable("tests/ws-probe"),
                                   "ws://127.0.0.1:" + std::to_string(proxy.port()) + path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return test_support::run_process(argv).out;
}

std::vector<std::string> passthrough(std::vector<std::string> more) {
  std::vector<std::string> argv = {"--header", "x-pelmora-mode: passthrough", "--wait", "8"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

bool settled(Proxy& proxy) {
  return Proxy::eventually([&] { return proxy.stats().at("active").as_int() == 0; });
}

FakeWsStep events(std::vector<std::string> texts, int close = 0, bool drop = false) {
  FakeWsStep step;
  for (auto& text : texts) step.events.push_back({std::move(text), 0});
  step.close_code = close;
  step.drop = drop;
  return step;
}

const std::string kCompleted =
    R"({"type":"response.completed","response":{"id":"r","status":"completed","output":[],)"
    R"("usage":{"input_tokens":12,"output_tokens":3}}})";

TEST(WebSocketRelay, RelaysBothWaysAndSettlesEachResponseBeforeItsEnd) {
  Proxy proxy;
  const std::string out =
      probe(proxy, "/v1/responses",
            passthrough({"--header", "x-custom: kept", "--header", "sec-websocket-protocol: a , ,b", "--send",
                         "hello {", "--send", "[1, 2]", "--send", kCreate, "--until", "response.completed"}));
  EXPECT_EQ(out.substr(0, out.find('\n')), "open a");
  EXPECT_NE(out.find("response.completed"), std::string::npos) << out;
  ASSERT_TRUE(proxy.fake.wait_for_messages(3));
  EXPECT_EQ(proxy.fake.websocket_messages(), (std::vector<std::string>{"hello {", "[1, 2]", kCanonical}));
  const auto requests = proxy.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-custom"), "kept");
  EXPECT_EQ(requests[0].header("x-pelmora-mode"), "");
  EXPECT_EQ(requests[0].header("sec-websocket-protocol"), "a, b");
  ASSERT_TRUE(settled(proxy));
  // The terminal event reached the agent after the records were written.
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'"), 0);
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = 200"), 1);
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM attempts WHERE complete"), 1);
  const Json stats = proxy.stats();
  EXPECT_EQ(stats.at("websocket_sessions").as_int(), 1);
  EXPECT_EQ(stats.at("requests").as_int(), 1);
  // The agent's close became the upstream's closing handshake with 1000.
  ASSERT_TRUE(proxy.fake.wait_for_client_closes(1));
  EXPECT_EQ(proxy.fake.websocket_close_codes(), std::vector<int>{1000});
}

TEST(WebSocketRelay, CloseCodesReachTheAgent) {
  struct Case {
    const char* name;
    FakeWebSocket script;
    std::vector<std::string> sends;
    std::string expected;
    int status;  // of the one request row, 0: none
    bool relay_closes_upstream;  // else the provider ended the session
  };
  FakeWebSocket silent;
  silent.replies = {FakeWsStep()};
  FakeWebSocket code4001;
  code4001.on_open = events({R"({"type":"hello"})"}, 4001);
  FakeWebSocket normal;
  normal.on_open = events({}, 1000);
  FakeWebSocket drop;
  drop.on_open = events({}, 0, true);
  FakeWebSocket reset_mid_response;
  reset_mid_response.replies = {events({R"({"type":"response.created"})"}, 0, true)};
  FakeWebSocket failed;
  failed.replies = {events({R"({"type":"error","error":{"code":"x"}})"})};
  const Case cases[] = {
      {"two creates in a row", silent, {kCreate, kCreate}, "close 1008", 499, true},
      {"provider closes with 4001", code4001, {}, "close 4001", 0, false},
      {"provider closes with 1000", normal, {}, "close 1000", 0, false},
      {"TCP drop", drop, {}, "close 1011", 0, false},
      {"reset mid-response", reset_mid_response, {kCreate}, "close 1011", 499, false},
  };
  for (const Case& c : cases) {
    Proxy proxy;
    proxy.fake.script_websocket(c.script);
    std::vector<std::string> argv = passthrough({});
    for (const auto& text : c.sends) argv.insert(argv.end(), {"--send", text});
    const std::string out = probe(proxy, "/v1/responses", argv);
    EXPECT_NE(out.find(c.expected + "\n"), std::string::npos) << c.name << ":\n" << out;
    ASSERT_TRUE(settled(proxy)) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = " + std::to_string(c.status)), 1)
          << c.name;
    }
    EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'"), 0) << c.name;
    // The agent's close code never reaches the provider: the relay ends its
    // side with the closing handshake and 1000.
    if (c.relay_closes_upstream) {
      ASSERT_TRUE(proxy.fake.wait_for_client_closes(1)) << c.name;
      EXPECT_EQ(proxy.fake.websocket_close_codes(), std::vector<int>{1000}) << c.name;
    } else {
      EXPECT_TRUE(proxy.fake.websocket_close_codes().empty()) << c.name;
    }
  }
  // An "error" or "response.failed" event ends its response: settled with
  // 502, relayed after.
  FakeWebSocket response_failed;
  response_failed.replies = {events({R"({"type":"response.failed","response":{"id":"r","status":"failed"}})"})};
  for (const auto& [script, until] : {std::pair{failed, "\"error\""}, std::pair{response_failed, "response.failed"}}) {
    Proxy proxy;
    proxy.fake.script_websocket(script);
    const std::string out = probe(proxy, "/v1/responses", passthrough({"--send", kCreate, "--until", until}));
    EXPECT_NE(out.find("done"), std::string::npos) << out;
    EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = 502 AND state <> 'pending'"), 1)
        << until;
  }
}

TEST(WebSocketRelay, TimeOutsEndTheSessionWith1011) {
  // A response in flight beyond `timeout`, and a session idle beyond its
  // limit, each close 1011 soon after their time, not after a fixed poll.
  Proxy proxy([](config::Config& c) { c.timeout = 1; },
              [](server::Application& app) { app.set_websocket_idle_limit(1500ms); });
  FakeWebSocket silent;
  silent.replies = {FakeWsStep()};
  proxy.fake.script_websocket(silent);
  auto started = std::chrono::steady_clock::now();
  std::string out = probe(proxy, "/v1/responses", passthrough({"--send", kCreate}));
  EXPECT_NE(out.find("close 1011\n"), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_TRUE(settled(proxy));
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = 499"), 1);
  started = std::chrono::steady_clock::now();
  out = probe(proxy, "/v1/responses", passthrough({}));
  EXPECT_NE(out.find("close 1011\n"), std::string::npos) << out;
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1400ms);
  ASSERT_TRUE(settled(proxy));
  // The watchdog ended both blocked reads by closing, not by cancelling:
  // the provider got its closing handshake with 1000 each time.
  ASSERT_TRUE(proxy.fake.wait_for_client_closes(2));
  EXPECT_EQ(proxy.fake.websocket_close_codes(), (std::vector<int>{1000, 1000}));
}

TEST(WebSocketRelay, AResponseTimesOutOnlyWhenTheProviderFallsSilent) {
  // `timeout` counts from the provider's last message of the response in
  // flight, not from its start: a response that streams an event every
  // 0.2 s for 3 s outlives a 1-s timeout whole; one whose provider falls
  // silent for longer after its first events still ends with 1011 and 499.
  Proxy proxy([](config::Config& c) { c.timeout = 1; });
  FakeWsStep streaming;
  for (int i = 0; i < 15; ++i) {
    streaming.events.push_back({R"({"type":"response.output_text.delta","delta":"x)" + std::to_string(i) + R"("})", 200});
  }
  streaming.events.push_back({kCompleted, 200});
  FakeWsStep stalls;
  stalls.events = {{R"({"type":"response.created"})", 0},
                   {R"({"type":"response.output_text.delta","delta":"a"})", 600},
                   {kCompleted, 1600}};
  FakeWebSocket script;
  script.replies = {streaming};
  proxy.fake.script_websocket(script);
  std::string out = probe(proxy, "/v1/responses", passthrough({"--send", kCreate, "--until", "response.completed"}));
  EXPECT_NE(out.find("x14"), std::string::npos) << out;
  EXPECT_NE(out.find("response.completed"), std::string::npos) << out;
  EXPECT_EQ(out.find("close 1011"), std::string::npos) << out;
  ASSERT_TRUE(settled(proxy));
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = 200"), 1);
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM attempts WHERE complete"), 1);

  script.replies = {stalls};
  proxy.fake.script_websocket(script);
  out = probe(proxy, "/v1/responses", passthrough({"--send", kCreate, "--until", "response.completed"}));
  EXPECT_NE(out.find(R"("delta":"a")"), std::string::npos) << out;
  EXPECT_EQ(out.find("response.completed"), std::string::npos) << out;
  EXPECT_NE(out.find("close 1011\n"), std::string::npos) << out;
  ASSERT_TRUE(settled(proxy));
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = 499"), 1);
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'"), 0);
}

TEST(WebSocketRelay, HostedRefusalsAndMessageChecks) {
  std::string key;
  Proxy proxy(
      [](config::Config& c) {
        hosted(c);
        c.max_body_bytes = 300;
        c.max_inflight = 1;
      },
      [&](server::Application& app) {
        app.context().store().create_tenant("acme", Json(JsonObject{{"requests_per_minute", 100000},
                                                         {"tokens_per_minute", 2000000000},
                                                         {"max_inflight", 64},
                                                         {"mode", "passthrough"}}));
        key = app.context().store().create_key("acme").key;
      });
  proxy.admin_key = std::string(32, 'a');
  const std::vector<std::string> auth = {"--header", "x-pelmora-key: " + key, "--wait", "8"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = auth;
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  EXPECT_EQ(probe(proxy, "/v1/chat/completions", auth), "HTTP/1.1 403 Forbidden\n");
  EXPECT_EQ(probe(proxy, "/v1/responses", {"--wait", "2"}), "HTTP/1.1 403 Forbidden\n");
  // A text the strict reader refuses never goes upstream; nor does a message
  // over the body limit.
  std::string out = probe(proxy, "/v1/responses",
                          with({"--send", R"({"type":"x","type":"response.create","model":"m"})"}));
  EXPECT_NE(out.find("close 1008\n"), std::string::npos) << out;
  out = probe(proxy, "/v1/responses", with({"--send", std::string(301, 'x')}));
  EXPECT_NE(out.find("close 1009\n"), std::string::npos) << out;
  EXPECT_TRUE(proxy.fake.websocket_messages().empty());
  ASSERT_TRUE(settled(proxy));
  // The one in-flight slot held by a session: the next handshake is refused.
  FakeWebSocket silent;
  silent.replies = {FakeWsStep()};
  proxy.fake.script_websocket(silent);
  const std::vector<std::string> holding = {test_support::built_executable("tests/ws-probe"),
                                            "ws://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/responses",
                                            "--header", "x-pelmora-key: " + key, "--wait", "2"};
  std::thread holder([&] { test_support::run_process(holding); });
  ASSERT_TRUE(Proxy::eventually([&] { return proxy.app->context().permits().available() == 0; }));
  EXPECT_EQ(probe(proxy, "/v1/responses", auth), "HTTP/1.1 403 Forbidden\n");
  holder.join();
  ASSERT_TRUE(settled(proxy));
  EXPECT_EQ(proxy.app->context().permits().available(), 1u);
}

// Holds the store's write lock from another connection for `hold`, so that
// every write of the proxy (admission, settlement) waits that long.
class WriteLock {
 public:
  WriteLock(const std::string& path, std::chrono::milliseconds hold)
      : thread_([path, hold, this] {
          auto connection = brindlecoast::service::sql::open_sqlite(path, std::chrono::seconds(30));
          connection->execute("BEGIN IMMEDIATE");
          taken_ = true;
          std::this_thread::sleep_for(hold);
          connection->execute("ROLLBACK");
        }) {
    while (!taken_) std::this_thread::sleep_for(1ms);
  }
  ~WriteLock() { thread_.join(); }

 private:
  std::atomic<bool> taken_ = false;
  std::thread thread_;
};

TEST(WebSocketRelay, AnAgentGoneDuringAdmissionOrSettlementLeavesEveryRecordSettledOnce) {
  // Admission waits a second; the agent leaves meanwhile. The response is
  // still admitted as one unit with its record, then settled as abandoned.
  // (The lock is taken once the session is open: the handshake's first
  // authorization writes too.)
  {
    Proxy proxy;
    const std::size_t slots = proxy.app->context().permits().available();
    FakeWebSocket silent;
    silent.replies = {FakeWsStep()};
    proxy.fake.script_websocket(silent);
    std::string out;
    std::thread agent([&] {
      out = probe(proxy, "/v1/responses",
                  {"--header", "x-pelmora-mode: passthrough", "--pause", "0.2", "--send", kCreate, "--wait", "0.5"});
    });
    ASSERT_TRUE(proxy.fake.wait_for_requests(1));
    {
      WriteLock lock((proxy.dir / "s.db").string(), 1000ms);
    }
    agent.join();
    EXPECT_EQ(out, "open -\ntimeout\n");
    ASSERT_TRUE(proxy.fake.wait_for_messages(1));
    ASSERT_TRUE(settled(proxy));
    EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = 499 AND state <> 'pending'"), 1);
    EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests"), 1);
    ASSERT_TRUE(Proxy::eventually([&] { return proxy.app->context().permits().available() == slots; }));
  }
  // The terminal event arrives while the store is locked and the agent
  // leaves before the settlement ends: settled once, as complete.
  {
    Proxy proxy;
    const std::size_t slots = proxy.app->context().permits().available();
    FakeWebSocket slow;
    FakeWsStep step = events({R"({"type":"response.created"})"});
    step.events.push_back({kCompleted, 300});
    slow.replies = {step};
    proxy.fake.script_websocket(slow);
    std::thread agent([&] {
      const std::string out =
          probe(proxy, "/v1/responses", {"--header", "x-pelmora-mode: passthrough", "--send", kCreate, "--wait", "0.8"});
      EXPECT_EQ(out.find("response.completed"), std::string::npos) << out;
    });
    ASSERT_TRUE(proxy.fake.wait_for_messages(1));
    {
      WriteLock lock((proxy.dir / "s.db").string(), 1500ms);
    }
    agent.join();
    ASSERT_TRUE(settled(proxy));
    EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = 200 AND state <> 'pending'"), 1);
    EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests"), 1);
    EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM attempts WHERE complete"), 1);
    ASSERT_TRUE(Proxy::eventually([&] { return proxy.app->context().permits().available() == slots; }));
  }
}

TEST(WebSocketRelay, AResponseStartDuringTheLastOnesSettlementIsAdmitted) {
  // The terminal event arrives while the store is locked, so its settlement
  // waits; the agent's next "response.create" arrives meanwhile. The
  // settlement has already let go of the response, so the next one is no
  // overlap: it waits for its admission and runs.
  Proxy proxy;
  FakeWebSocket script;
  FakeWsStep first = events({R"({"type":"response.created"})"});
  first.events.push_back({kCompleted, 300});
  std::string second_completed = kCompleted;
  second_completed.replace(second_completed.find(R"("id":"r")"), 8, R"("id":"r2")");
  script.replies = {first, events({second_completed})};
  proxy.fake.script_websocket(script);
  std::string out;
  std::thread agent([&] {
    out = probe(proxy, "/v1/responses", passthrough({"--send", kCreate, "--pause", "0.8", "--send", kCreate,
                                                      "--until", R"("id":"r2")"}));
  });
  ASSERT_TRUE(proxy.fake.wait_for_messages(1));
  {
    WriteLock lock((proxy.dir / "s.db").string(), 1500ms);
  }
  agent.join();
  EXPECT_EQ(out.find("close"), std::string::npos) << out;
  EXPECT_NE(out.find("done\n"), std::string::npos) << out;
  EXPECT_EQ(proxy.fake.websocket_messages(), (std::vector<std::string>{kCanonical, kCanonical}));
  ASSERT_TRUE(settled(proxy));
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = 200 AND state <> 'pending'"), 2);
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests"), 2);
}

TEST(WebSocketRelay, HttpRequestsAndSessionsShareTheInFlightSlots) {
  Proxy proxy([](config::Config& c) { c.max_inflight = 2; });
  // One slot held by an HTTP request whose reply takes 1.5 s, one by a
  // silent session.
  test_support::FakeReply slow = test_support::FakeReply::json(
      200, Json::object({{"id", "r"}, {"object", "chat.completion"}, {"choices", Json::array({})}}));
  slow.head_delay_ms = 1500;
  proxy.fake.script(slow);
  FakeWebSocket silent;
  silent.replies = {FakeWsStep()};
  proxy.fake.script_websocket(silent);
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string json = "content-type: application/json\r\nx-pelmora-mode: passthrough\r\n";
  std::thread http([&] { EXPECT_EQ(proxy.call("POST", "/v1/chat/completions", json, chat).status, 200); });
  ASSERT_TRUE(Proxy::eventually([&] { return proxy.app->context().permits().available() == 1; }));
  std::thread session([&] { probe(proxy, "/v1/responses", passthrough({"--wait", "1.5"})); });
  ASSERT_TRUE(Proxy::eventually([&] { return proxy.app->context().permits().available() == 0; }));
  // Full: an HTTP request waits about 0.1 s for a slot, then 429; a
  // handshake is refused.
  const auto started = std::chrono::steady_clock::now();
  const Reply refused = proxy.call("POST", "/v1/chat/completions", json, chat);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 1000ms);
  EXPECT_EQ(probe(proxy, "/v1/responses", passthrough({})), "HTTP/1.1 403 Forbidden\n");
  http.join();
  session.join();
  // Both slots come back, once each.
  ASSERT_TRUE(settled(proxy));
  ASSERT_TRUE(Proxy::eventually([&] { return proxy.app->context().permits().available() == 2; }));
  EXPECT_EQ(proxy.call("POST", "/v1/chat/completions", json, chat).status, 200);
  EXPECT_TRUE(Proxy::eventually([&] { return proxy.app->context().permits().available() == 2; }));
}

// A response start runs the provider route's stages as a message of its
// session, not as a request of its own: a draining application still lets
// an agent's session and its responses through, a handshake on the root
// path is no root probe, and the estimate is reserved once whatever
// max_retries says, since the relay never retries.
TEST(WebSocketRelay, AResponseStartIsAMessageOfItsSessionNotARequest) {
  std::vector<std::int64_t> reserved;
  for (const auto& [retries, path] : {std::pair{0, "/"}, std::pair{3, "/v1/responses"}}) {
    Proxy proxy([&](config::Config& c) { c.max_retries = retries; });
    proxy.app->drain();
    const std::string out = probe(proxy, path, passthrough({"--send", kCreate, "--until", "response.completed"}));
    EXPECT_NE(out.find("response.completed"), std::string::npos) << path << ":\n" << out;
    ASSERT_TRUE(settled(proxy));
    const auto rows = proxy.rows("SELECT tenant, status, estimated_tokens FROM requests");
    ASSERT_EQ(rows.size(), 1u) << path;
    EXPECT_EQ(rows[0]["tenant"].as_text(), "local");
    EXPECT_EQ(rows[0]["status"].as_int(), 200);
    reserved.push_back(rows[0]["estimated_tokens"].as_int());
  }
  EXPECT_EQ(reserved[0], reserved[1]);
  EXPECT_GT(reserved[0], 0);
}

}  // namespace
