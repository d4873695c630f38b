// The proxy as its own process (build/service/pelmora-proxy --passthrough),
// in front of a fake provider: chaos with clients that vanish, providers
// that fail and a SIGTERM in the middle, and settlement that outlasts its
// client and the stop signal; and the optimizing proxy with its optimizer
// worker pool.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <random>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "proxy_support.hpp"
#include "support/process.hpp"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using test_support::FakeReply;

// The proxy process, its output in files of the scratch folder.
class ProxyProcess {
 public:
  // `optimizing`: the proxy optimizes with the configuration's default
  // optimizer worker pool (worker processes of this same executable);
  // otherwise it passes requests through without a pool.
  // `extra`: members laid over the configuration file; `environment`:
  // NAME=value entries added to the process's environment.
  ProxyProcess(const test_support::FakeProvider& fake, const test_support::ScratchDir& dir, int max_inflight,
               int max_retries, bool optimizing = false, const Json& extra = Json::object(),
               const std::vector<std::string>& environment = {})
      : database_((dir / "s.db").string()), log_((dir / "proxy.log").string()) {
    Json config = Json::object({{"openai_url", fake.url()},
                                {"anthropic_url", fake.url()},
                                {"gemini_url", fake.url()},
                                {"codex_url", fake.url() + "/backend-api/codex"},
                                {"database_url", "sqlite:///" + database_},
                                {"optimizer_warmup_ms", 0},
                                {"timeout", 20}});
    if (!optimizing) config.as_object().set("optimizer_workers", Json(0));
    // A budget that a loaded machine under the sanitizers still meets.
    if (optimizing) config.as_object().set("optimizer_budget_ms", Json(5000));
    for (const auto& [name, value] : extra.as_object()) config.as_object().set(name, value);
    const std::string config_file = (dir / "proxy.json").string();
    test_support::write_file(config_file, brindlecoast::core::dumps(config));
    std::vector<std::string> args = {test_support::built_executable("service/pelmora-proxy")};
    if (!optimizing) args.push_back("--passthrough");
    // On a port it picks and names once it listens, which no other process
    // can take first.
    args.insert(args.end(), {"--config", config_file, "--port", "0", "--max-inflight", std::to_string(max_inflight),
                             "--max-retries", std::to_string(max_retries)});
    pid_ = test_support::start_process(args, log_, environment);
    if (pid_ < 0) return;
    const std::optional<std::uint16_t> bound = test_support::listening_port(log_, pid_);
    if (!bound) {
      ADD_FAILURE() << "the proxy did not come up: " << test_support::read_file(log_);
      return;
    }
    port_ = *bound;
    // Up when /health answers.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      Client probe(port_, 1000);
      if (probe.connected()) {
        probe.send(request_text("GET", "/health"));
        if (probe.read().status == 200) return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the proxy did not come up: " << test_support::read_file(log_);
  }
  ~ProxyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::uint16_t port() const { return port_; }
  const std::string& database() const { return database_; }
  std::string log() const { return test_support::read_file(log_); }
  void terminate() { ::kill(pid_, SIGTERM); }

  // The exit status once the process ended within `limit`; nothing when it
  // is still running.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  Reply call(const std::string& method, const std::string& target, const std::string& headers = "",
             const std::string& body = "") {
    Client client(port_);
    client.send(request_text(method, target, headers, body));
    return client.read(method == "HEAD");
  }

 private:
  std::uint16_t port_ = 0;
  std::string database_;
  std::string log_;
  pid_t pid_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The store's rows, read straight from the SQLite file.
std::vector<std::vector<std::string>> query(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::int64_t scalar(const std::string& file, const std::string& sql) { return std::stoll(query(file, sql).at(0).at(0)); }

const std::string kStream = R"({"model":"claude-x","max_tokens":5,"stream":true,"messages":[]})";
const std::string kAnthropic = "anthropic-version: 1\r\n";

FakeReply slow_stream(int chunks, int delay_ms) {
  FakeReply reply;
  reply.chunked = true;
  reply.headers = {{"content-type", "text/event-stream"}};
  for (int i = 0; i < chunks; ++i) reply.chunks.push_back({"data: {\"n\":" + std::to_string(i) + "}\n\n", delay_ms});
  return reply;
}

TEST(ProxyProcess, ConcurrentChaosLeavesNothingPendingAndStopsWithinTheDrain) {
  constexpr int kMaxInflight = 16;
  test_support::ScratchDir dir("pelmora-chaos-");
  test_support::FakeProvider fake;
  // What the provider answers, in arrival order: streams, resets, refusals
  // with a retry-after; canned replies once these run out.
  std::mt19937 random(11);
  for (int i = 0; i < 700; ++i) {
    switch (random() % 6) {
      case 0: {
        FakeReply reset = slow_stream(6, 2);
        reset.reset_after = 2;
        fake.script(reset);
        break;
      }
      case 1:
      case 2: {
        FakeReply busy = FakeReply::json(random() % 2 ? 429 : 503, Json::object());
        busy.headers.emplace_back("retry-after", "0");
        fake.script(busy);
        break;
      }
      default:
        fake.script(slow_stream(4, random() % 3));
    }
  }
  ProxyProcess proxy(fake, dir, kMaxInflight, 1);
  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 24; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 choice(100 + t);
      for (int i = next++; i < 500; i = next++) {
        Client client(proxy.port());
        const std::string request = request_text("POST", "/v1/messages", kAnthropic, kStream);
        switch (choice() % 5) {
          case 0:  // gone before the body is complete
            client.send(request.substr(0, request.size() - 10));
            client.kill();
            break;
          case 1:  // gone after the head
            client.send(request);
            client.head();
            client.kill();
            break;
          case 2: {  // gone mid-stream
            client.send(request);
            if (client.head().status == 200) client.chunk();
            client.kill();
            break;
          }
          default: {
            client.send(request);
            if (client.read().status != 0) ++answered;
          }
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_GT(answered.load(), 200);

  auto active = [&] {
    Reply status = proxy.call("GET", "/stats");
    return brindlecoast::core::loads(status.body).at("stats").at("active").as_int();
  };
  ASSERT_TRUE(Proxy::eventually([&] { return active() == 0; }, 10s)) << proxy.log();
  fake.clear_script();
  // No slot leaked: a full house of requests all get through.
  std::atomic<int> served{0};
  std::vector<std::thread> house;
  for (int i = 0; i < kMaxInflight; ++i) {
    house.emplace_back([&] {
      Reply got = proxy.call("POST", "/v1/messages", kAnthropic, kStream);
      if (got.status == 200 && got.complete) ++served;
    });
  }
  for (auto& t : house) t.join();
  EXPECT_EQ(served.load(), kMaxInflight) << proxy.log();
  // A reply is complete before its settlement ends; until the house is
  // settled the store still counts its requests against the tenant's limit.
  ASSERT_TRUE(Proxy::eventually([&] { return active() == 0; }, 10s)) << proxy.log();

  // SIGTERM with streams under way: they finish, then the process ends.
  for (int i = 0; i < 4; ++i) fake.script(slow_stream(6, 150));
  const std::size_t before = fake.requests().size();
  std::vector<std::thread> late;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    late.emplace_back([&] {
      Client client(proxy.port());
      client.send(request_text("POST", "/v1/messages", kAnthropic, kStream));
      Reply got = client.read();
      if (got.status == 200 && got.complete) ++finished;
    });
  }
  // Not an ASSERT: the streams' threads must be joined whatever happens.
  EXPECT_TRUE(fake.wait_for_requests(before + 4)) << proxy.log();
  std::this_thread::sleep_for(200ms);
  proxy.terminate();
  const std::optional<int> status = proxy.wait(30s);
  for (auto& t : late) t.join();
  ASSERT_TRUE(status.has_value()) << "still running after the drain" << proxy.log();
  EXPECT_EQ(*status, 0) << proxy.log();
  EXPECT_EQ(finished.load(), 4);

  const std::string& db = proxy.database();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM requests WHERE state = 'pending'"), 0);
  // Every attempt belongs to a request, none has more than the retries
  // allow, and a request is only retried after a retryable status.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM attempts WHERE request NOT IN (SELECT id FROM requests)"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM (SELECT request FROM attempts GROUP BY request HAVING COUNT(*) > 2)"), 0);
  EXPECT_EQ(scalar(db,
                   "SELECT COUNT(*) FROM (SELECT request FROM attempts GROUP BY request HAVING COUNT(*) = 2) "
                   "AS retried WHERE NOT EXISTS (SELECT 1 FROM attempts a WHERE a.request = retried.request "
                   "AND a.status IN (429, 502, 503, 504))"),
            0);
  // A request that met no retryable status made exactly one attempt, or
  // none when no reply came (it is then settled as a gateway failure).
  EXPECT_EQ(scalar(db,
                   "SELECT COUNT(*) FROM requests r WHERE NOT EXISTS (SELECT 1 FROM attempts a WHERE a.request = r.id "
                   "AND a.status IN (429, 502, 503, 504)) AND (SELECT COUNT(*) FROM attempts a WHERE a.request = r.id) "
                   "<> CASE WHEN r.status IN (502, 504) THEN 0 ELSE 1 END"),
            0);
  EXPECT_GT(scalar(db, "SELECT COUNT(*) FROM requests"), 300);
}

// Settlement outlives its client and the stop signal: with the store held
// up, the row is still written, the loop keeps answering, and the process
// ends once it is.
TEST(ProxyProcess, SettlementIsShieldedFromTheClientAndTheStop) {
  test_support::ScratchDir dir("pelmora-shield-");
  test_support::FakeProvider fake;
  fake.script(slow_stream(8, 200));
  ProxyProcess proxy(fake, dir, 8, 0);
  auto client = std::make_unique<Client>(proxy.port());
  client->send(request_text("POST", "/v1/messages", kAnthropic, kStream));
  ASSERT_EQ(client->head().status, 200);
  ASSERT_TRUE(client->chunk().has_value());

  // Another connection takes the database's write lock for two seconds: the
  // settlement's writes wait for it.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(proxy.database().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked = std::chrono::steady_clock::now();
  client->kill();
  std::this_thread::sleep_for(300ms);
  // The loop answers while the settlement waits for the store: the answer
  // comes with the lock still held and the row not yet settled (a loop held
  // by the settlement would answer only once it got through or gave up).
  EXPECT_EQ(proxy.call("GET", "/health").status, 200);
  EXPECT_EQ(query(proxy.database(), "SELECT state FROM requests"), (std::vector<std::vector<std::string>>{{"pending"}}));
  proxy.terminate();
  std::this_thread::sleep_for(2s - (std::chrono::steady_clock::now() - locked));
  EXPECT_FALSE(proxy.wait(0ms).has_value());  // still settling
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  const std::optional<int> status = proxy.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << proxy.log();
  const auto rows = query(proxy.database(), "SELECT state, status FROM requests");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"unknown", "200"}));
  EXPECT_EQ(scalar(proxy.database(), "SELECT COUNT(*) FROM attempts WHERE NOT complete"), 1);
}

// A proxy killed with every slot of the tenant held by open streams: the
// next proxy on the same store frees those slots when it starts, instead of
// refusing every request until the stale release.
TEST(ProxyProcess, ARestartAfterAKillFreesTheSlotsOfTheKilledProcess) {
  test_support::ScratchDir dir("pelmora-restart-");
  test_support::FakeProvider fake;
  for (int i = 0; i < 8; ++i) fake.script(slow_stream(100, 200));
  auto proxy = std::make_unique<ProxyProcess>(fake, dir, 8, 0);
  const std::string database = proxy->database();
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<Client>(proxy->port()));
    streams.back()->send(request_text("POST", "/v1/messages", kAnthropic, kStream));
    ASSERT_EQ(streams.back()->head().status, 200);
    ASSERT_TRUE(streams.back()->chunk().has_value());
  }
  EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM requests WHERE state = 'pending'"), 8);
  EXPECT_EQ(proxy->call("POST", "/v1/messages", kAnthropic, kStream).status, 429);
  proxy.reset();  // SIGKILL
  streams.clear();
  EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM requests WHERE state = 'pending'"), 8);

  fake.clear_script();
  fake.script(slow_stream(2, 10));
  ProxyProcess restarted(fake, dir, 8, 0);
  EXPECT_EQ(scalar(database, "SELECT COUNT(*) FROM requests WHERE state = 'unknown' AND finished IS NOT NULL"), 8);
  EXPECT_EQ(restarted.call("POST", "/v1/messages", kAnthropic, kStream).status, 200) << restarted.log();
  // Once the last one is settled nothing is held.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (scalar(database, "SELECT COUNT(*) FROM requests WHERE state = 'pending'") != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(scalar(database, "SELECT COALESCE(SUM(pending), 0) FROM tenant_tallies"), 0);
}

// The optimizing proxy as run.sh starts it: the optimizer worker pool
// starts this executable as its workers, and a large JSON tool output
// reaches the provider smaller.
TEST(ProxyProcess, OptimizesThroughItsWorkerPool) {
  test_support::ScratchDir dir("pelmora-optimizing-");
  test_support::FakeProvider fake;
  ProxyProcess proxy(fake, dir, 8, 0, /*optimizing=*/true);
  Json rows = Json::array();
  for (int i = 0; i < 800; ++i) {
    rows.as_array().push_back(Json::object({{"id", i},
                                            {"name", "item-" + std::to_string(i)},
                                            {"status", i % 3 == 0 ? "open" : "closed"},
                                            {"owner", "team-" + std::to_string(i % 7)}}));
  }
  const std::string output = brindlecoast::core::dumps(rows);
  ASSERT_GT(output.size(), 50'000u);
  const Json body = Json::object(
      {{"model", "claude-x"},
       {"max_tokens", 5},
       {"messages",
        Json::array({Json::object({{"role", "user"}, {"content", "list the items"}}),
                     Json::object({{"role", "assistant"},
                                   {"content", Json::array({Json::object({{"type", "tool_use"},
                                                                          {"id", "t1"},
                                                                          {"name", "list"},
                                                                          {"input", Json::object()}})})}}),
                     Json::object({{"role", "user"},
                                   {"content", Json::array({Json::object({{"type", "tool_result"},
                                                                          {"tool_use_id", "t1"},
                                                                          {"content", output}})})}})})}});
  const std::string sent = brindlecoast::core::dumps(body);
  const Reply reply = proxy.call("POST", "/v1/messages", kAnthropic, sent);
  ASSERT_EQ(reply.status, 200) << proxy.log();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_LT(fake.requests()[0].body.size(), sent.size() / 2) << proxy.log();
}

// A person starting the proxy by hand sees one line when it listens (its
// address, the store, the mode and durable state, never the key) and one
// when a stop has drained it; nothing else on a quiet start and stop.
TEST(ProxyProcess, SaysWhereItListensAndWhenItHasStopped) {
  struct Case {
    std::string name;
    bool optimizing;
    bool durable;
    std::string expected_tail;
  };
  // 32 bytes, URL-safe Base64: the form the store's key takes.
  const std::string key = "q2VxZ9uQm1l0y3Z6m3cX0bTtq2VxZ9uQm1l0y3Z6m3c=";
  const std::vector<Case> cases = {
      {"passthrough", false, false, "passthrough, durable state off)"},
      {"optimizing with durable state", true, true, "optimizing, durable state on)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDir dir("pelmora-lines-");
    test_support::FakeProvider fake;
    Json extra = Json::object();
    std::vector<std::string> environment;
    if (c.durable) {
      extra.as_object().set("durable_state_enabled", Json(true));
      environment.push_back("PELMORA_ENCRYPTION_KEY=" + key);
    }
    ProxyProcess proxy(fake, dir, 8, 0, c.optimizing, extra, environment);
    const std::string expected = "pelmora: listening on http://127.0.0.1:" + std::to_string(proxy.port()) +
                                 " (store sqlite " + proxy.database() + ", " + c.expected_tail;
    proxy.terminate();
    const std::optional<int> status = proxy.wait(30s);
    ASSERT_TRUE(status.has_value()) << proxy.log();
    EXPECT_EQ(*status, 0) << proxy.log();
    const std::string log = proxy.log();
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{expected, "pelmora: drained and stopped"})) << log;
    EXPECT_EQ(log.find(key), std::string::npos);
  }
}

// A proxy that cannot bind its port never claims to listen or to have
// drained.
TEST(ProxyProcess, ABindFailureClaimsNeitherLine) {
  test_support::ScratchDir dir("pelmora-bind-");
  test_support::FakeProvider fake;
  ProxyProcess first(fake, dir, 8, 0);
  const std::string config_file = (dir / "proxy.json").string();
  const test_support::ProcessResult second = test_support::run_process(
      {test_support::built_executable("service/pelmora-proxy"), "--passthrough", "--config", config_file, "--port",
       std::to_string(first.port())});
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("error while attempting to bind"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("pelmora: listening"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("drained and stopped"), std::string::npos) << second.err;
}

}  // namespace
