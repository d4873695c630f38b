// `pelmora ci`: the state file's form, the endpoints, the serving process's
// stop (stop file or signal) and its guard against overwriting a newer
// state, `ci stop`'s totals and waits, and the whole command through the
// desktop executable with a real optimizer.

#include "pelmora_shell/ci.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::ci {
namespace {

namespace core = brindlecoast::core;
namespace fs = std::filesystem;
using core::Json;
using core::JsonObject;

using test_support::wait_until;

// Returns the object by value, since the parsed document is a temporary that ends with this
// statement.
JsonObject object(const std::string& text) { return core::loads(text).as_object(); }

std::string read(const fs::path& path) { return core::read_file(path.string()); }

// The stream is a temporary, so the file is flushed and closed when write() returns and a
// following read sees the whole text. Existing content is replaced.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(CiStateTest, OneLineOfPythonsDefaultFormInAscii) {
  const JsonObject data = object(R"({"ok": true, "pid": 12, "started": 1700000000.25, "url": "caf\u00e9"})");
  EXPECT_EQ(state_text(data), R"({"ok": true, "pid": 12, "started": 1700000000.25, "url": "caf\u00e9"})");
  const test_support::ScratchDir dir;
  write_state(dir / "ci.json", data);
  EXPECT_EQ(read(dir / "ci.json"), state_text(data));
  EXPECT_FALSE(fs::exists(dir / "ci.tmp"));
}

TEST(CiEndpointsTest, CodexSettingsRideInThePathAndClaudeGetsHeaders) {
  const test_support::ScratchDir dir;
  launch::Environ env{{"PELMORA_HOME", dir.path().string()}, {"HOME", dir.path().string()}};
  // The two trailing slashes must go, or the paths joined on below would hold empty segments.
  const JsonObject e = endpoints("http://127.0.0.1:48213//", &env);
  std::vector<std::string> keys;
  for (const auto& [key, value] : e) keys.push_back(key);
  // The keys are compared as a list, so their order is part of what is pinned, not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "codex_base_url", "codex_responses_endpoint", "mcp_url",
                                            "claude_headers"}));
  const std::string settings = launch::codex_settings(std::nullopt, env);
  // An empty settings text would make the path checks below pass with nothing between /d/ and /v1,
  // so the test stops here first.
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(e.at("url").as_string(), "http://127.0.0.1:48213");
  EXPECT_EQ(e.at("codex_base_url").as_string(), "http://127.0.0.1:48213/d/" + settings + "/v1");
  EXPECT_EQ(e.at("codex_responses_endpoint").as_string(), "http://127.0.0.1:48213/d/" + settings + "/v1/responses");
  EXPECT_EQ(e.at("mcp_url").as_string(), "http://127.0.0.1:48213/mcp-recovery/");
  // Only the prefix is compared, because what follows run- is not fixed by the inputs here.
  EXPECT_NE(e.at("claude_headers").as_string().find("x-pelmora-session: run-"), std::string::npos);
}

// A session whose optimizer is a stand-in: it only counts its stops.
class CountingSession : public launch::Session {
 public:
  explicit CountingSession(bool starts) : starts_(starts) {}
  // A throw here is how a failed start reaches serve(), which records the message as the state's
  // error. On success the address ends in a slash, and the state file is expected to hold it
  // without one.
  std::string start() override {
    if (!starts_) throw core::RuntimeFailure("no port");
    return "http://127.0.0.1:1/";
  }
  void stop() override { ++stops; }
  // The optimizer looks alive for as long as it is asked, so only the stop file or a signal brings
  // serve() to an end in these tests.
  bool optimizer_exited() override { return false; }
  int optimizer_port() override { return 1; }
  void restart_on(int) override {}
  void report_meters() override {}
  std::chrono::seconds meter_interval() const override { return std::chrono::seconds(120); }
  // Atomic because stop() runs on the serving thread while the test reads the count from its own.
  std::atomic<int> stops{0};

 private:
  bool starts_;
};

struct Serving {
  explicit Serving(const fs::path& home, bool starts = true) : session(std::make_shared<CountingSession>(starts)) {
    // The thread starts in the constructor's body, when the members it writes to already exist. It
    // holds `this`, so a Serving must not move, and it takes its own copy of home because the
    // caller's path may be gone before serve() ends.
    thread = std::thread([this, home] {
      status = serve(home, [this](const std::optional<fs::path>&) { return session; });
      // Set after status, so a test that has seen done can read the final status.
      done = true;
    });
  }
  ~Serving() {
    // Destroying a thread that is still joinable would end the program. The join waits until
    // serve() returns, so a test has to ask for the stop first; the check covers tests that have
    // joined already.
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<CountingSession> session;
  std::atomic<int> status{-1};
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST(CiServeTest, TheStopFileOrASignalStopsTheOptimizerAndRecordsIt) {
  for (const bool by_signal : {false, true}) {
    const test_support::ScratchDir dir;
    // serve() must clear this file before it starts watching for one, otherwise it would take the
    // leftover as its own order to stop.
    write(dir / "ci.stop", "");  // a stale one from a serving process that died
    Serving serving(dir.path());
    // The state file is the sign that serve() is up. A SIGTERM sent before it is ready for one
    // could take the default action and end the whole test program.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "ci.json"); }, std::chrono::seconds(10)));
    const JsonObject running = object(read(dir / "ci.json"));
    EXPECT_TRUE(running.at("ok").as_bool());
    // serve() runs on a thread of this program, so the recorded process id is the test's own.
    EXPECT_EQ(running.at("pid").as_int(), ::getpid());
    EXPECT_EQ(running.at("url").as_string(), "http://127.0.0.1:1");
    EXPECT_EQ(running.find("stopped"), nullptr);
    EXPECT_FALSE(serving.done);
    if (by_signal) {
      // Aimed at the serving thread itself, because a signal sent to the process could be
      // delivered to any thread that does not block it.
      pthread_kill(serving.thread.native_handle(), SIGTERM);
    } else {
      write(dir / "ci.stop", "");
    }
    ASSERT_TRUE(wait_until([&] { return serving.done.load(); }, std::chrono::seconds(10)));
    EXPECT_EQ(serving.status, 0);
    EXPECT_EQ(serving.session->stops, 1);
    const JsonObject stopped = object(read(dir / "ci.json"));
    EXPECT_TRUE(stopped.at("stopped").is_number()) << by_signal;
    // The second write adds "stopped" but must carry the first "started" over, since the totals
    // are counted from it.
    EXPECT_EQ(stopped.at("started"), running.at("started"));
    EXPECT_FALSE(fs::exists(dir / "ci.stop"));
  }
}

TEST(CiServeTest, AFailedStartIsRecordedAndAnotherProcesssStateIsNeverOverwritten) {
  {
    const test_support::ScratchDir dir;
    Serving serving(dir.path(), false);
    // Joined by hand, because status is final only after serve() has returned. No stop file is
    // needed: the failed start ends it.
    serving.thread.join();
    EXPECT_EQ(serving.status, 1);
    const JsonObject failure = object(read(dir / "ci.json"));
    EXPECT_FALSE(failure.at("ok").as_bool());
    EXPECT_EQ(failure.at("error").as_string(), "no port");
  }
  // After a stop that timed out, a newer serving process owns the file: the
  // old one's "stopped" must not land on it.
  const test_support::ScratchDir dir;
  Serving serving(dir.path());
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "ci.json"); }, std::chrono::seconds(10)));
  const std::string newer = R"({"ok": true, "pid": 999999999, "started": 1.5, "url": "http://127.0.0.1:2"})";
  // The newer state goes in before the stop is asked for. In the other order the old process could
  // write "stopped" first, and this write would then hide it.
  write(dir / "ci.json", newer);
  write(dir / "ci.stop", "");
  serving.thread.join();
  // Byte for byte the same, so the old process neither added a member nor wrote the same data out
  // again.
  EXPECT_EQ(read(dir / "ci.json"), newer);
}

void make_requests(const fs::path& database) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // With a start of 100.0, row a counts because the bound is inclusive, and d at 99.9 does not.
  // Row b counts although its tenant is acme; its NULL tokens add 0 and its saving is -10. Row e
  // has a provider outside the three and f has none, so both are left out.
  const char* sql =
      "CREATE TABLE requests (id TEXT, tenant TEXT, started REAL, provider TEXT, input_tokens INTEGER,"
      " cached_tokens INTEGER, local_saved_tokens INTEGER);"
      "INSERT INTO requests VALUES ('a', 'local', 100.0, 'anthropic', 4000, 3000, 1000);"
      "INSERT INTO requests VALUES ('b', 'acme', 150.0, 'anthropic', NULL, NULL, -10);"
      "INSERT INTO requests VALUES ('c', 'local', 200.0, 'codex', 10, 0, 5);"
      "INSERT INTO requests VALUES ('d', 'local', 99.9, 'openai', 7, 0, 0);"
      "INSERT INTO requests VALUES ('e', 'local', 300.0, 'gemini', 9, 0, 9);"
      "INSERT INTO requests VALUES ('f', 'local', 300.0, NULL, 9, 0, 9);";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(CiTotalsTest, CountsTheThreeProvidersFromTheStartOn) {
  const test_support::ScratchDir dir;
  // Without a database the totals are zeros, not a failure, and asking for them must not create
  // the file, as opening it with SQLite's default flags could.
  const JsonObject zero = totals(0, dir.path());
  EXPECT_EQ(state_text(zero),
            R"({"requests": 0, "input_tokens": 0, "cached_tokens": 0, "saved_tokens": 0, "by_provider": {}})");
  EXPECT_FALSE(fs::exists(dir / "local.sqlite"));  // never made here
  make_requests(dir / "local.sqlite");
  JsonObject t = totals(100.0, dir.path());
  // Rows a, b and c remain: input is 4000 + 0 + 10 = 4010 and the saving is 1000 - 10 + 5 = 995.
  EXPECT_EQ(t.at("requests").as_int(), 3);
  EXPECT_EQ(t.at("input_tokens").as_int(), 4010);
  EXPECT_EQ(t.at("cached_tokens").as_int(), 3000);
  EXPECT_EQ(t.at("saved_tokens").as_int(), 995);
  core::DumpOptions sorted;
  // Sorted keys make the expected text independent of the order in which the providers come out of
  // the database.
  sorted.sort_keys = true;
  EXPECT_EQ(core::dumps(t.at("by_provider"), sorted),
            R"({"anthropic":{"cached_tokens":3000,"input_tokens":4000,"requests":2,"saved_tokens":990},)"
            R"("codex":{"cached_tokens":0,"input_tokens":10,"requests":1,"saved_tokens":5}})");
  write(dir / "local.sqlite", "not a database at all, not at all");
  // A file that cannot be read as a database must be reported; zeros would look like a run without
  // requests.
  EXPECT_THROW(totals(0, dir.path()), core::IoFailure);
}

// `pelmora ci` in-process, with the state folder from PELMORA_HOME.
struct Command {
  int status;
  std::string out, err;
};
Command ci(const std::vector<std::string>& argv) {
  std::ostringstream out, err;
  // This is the main of the ci namespace, not the program's entry point: argv starts with the word
  // after ci.
  const int status = main(argv, out, err);
  return {status, out.str(), err.str()};
}

TEST(CiMainTest, StatusStopAndTheirRefusals) {
  const test_support::ScratchDir dir;
  const test_support::ScopedEnv home("PELMORA_HOME", dir.path().string());
  // No word at all means status, and words after status are ignored.
  for (const auto& argv : {std::vector<std::string>{}, std::vector<std::string>{"status", "extra"}}) {
    const Command r = ci(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"ok\": false, \"error\": \"not started\"}\n");
  }
  // An option alone is no command, so --since=1 gets the usage text like any unknown word.
  for (const auto& word : {"foo", "--help", "--since=1"}) {
    const Command r = ci({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "usage: pelmora ci start | stop [--since <epoch seconds>] | status\n") << word;
  }
  // A bad --since fails before any file changes.
  const std::string running = R"({"ok": true, "pid": 999999999, "started": 150.0})";
  write(dir / "ci.json", running);
  for (const auto& argv : {std::vector<std::string>{"stop", "--since"}, std::vector<std::string>{"stop", "--since", "yesterday"}}) {
    const Command r = ci(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read(dir / "ci.json"), running);
    EXPECT_FALSE(fs::exists(dir / "ci.stop"));
  }
  EXPECT_EQ(ci({"status"}).out, running + "\n");
  // The serving process is gone: no wait, the stop file stays for the next
  // one to clear, the totals start at "started".
  make_requests(dir / "local.sqlite");
  // The process id in the state belongs to no running process, so stop should return at once; the
  // five seconds are only slack for a slow machine.
  const auto began = std::chrono::steady_clock::now();
  Command r = ci({"stop", "--since=5"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(object(r.out).at("stopped"), Json(true));
  // The two requests are b at 150.0 and c at 200.0, counted from the state's "started". Counting
  // from 5 would have given four, with a and d added.
  EXPECT_EQ(object(r.out).at("requests").as_int(), 2);
  EXPECT_TRUE(fs::exists(dir / "ci.stop"));
  EXPECT_FALSE(fs::exists(dir / "ci.json"));
  // The state file went with the last stop, so "stopped" is false and --since sets the start. The
  // first of the two wins: 1e2 gives the three rows from 100.0 on, while 9e9 would give none.
  r = ci({"stop", "--since", "1e2", "--since", "9e9"});
  EXPECT_EQ(r.out, R"({"stopped": false, "requests": 3, "input_tokens": 4010, "cached_tokens": 3000, )"
                   R"("saved_tokens": 995, "by_provider": {"anthropic": {"requests": 2, "input_tokens": 4000, )"
                   R"("cached_tokens": 3000, "saved_tokens": 990}, "codex": {"requests": 1, "input_tokens": 10, )"
                   R"("cached_tokens": 0, "saved_tokens": 5}}})"
                   "\n");
}

// The desktop executable with a real optimizer in front of the fake provider.
class CiCommand : public ::testing::Test {
 protected:
  CiCommand() {
    provider_ = test_support::start_process({test_support::built_executable("tests/fake-provider")},
                                            (dir_ / "provider.out").string());
    // The provider prints its port once it has one, and pelmora() needs that number for its
    // environment. The file is opened anew on each try, as it may still be empty or not yet there.
    wait_until([&] {
      std::ifstream in(dir_ / "provider.out");
      std::string word;
      return static_cast<bool>(in >> word >> port_) && word == "port";
    }, std::chrono::seconds(10));
  }
  ~CiCommand() override {
    ::kill(provider_, SIGTERM);
    ::waitpid(provider_, nullptr, 0);
  }
  test_support::ProcessResult pelmora(const std::vector<std::string>& args) {
    // The variables are set through env for the one command, which leaves this program's own
    // environment alone, so two threads can call pelmora() at once.
    std::vector<std::string> argv{"/usr/bin/env", "PELMORA_HOME=" + (dir_ / "h").string(),
                                  "HOME=" + dir_.path().string(),
                                  "PELMORA_ANTHROPIC_URL=http://127.0.0.1:" + std::to_string(port_),
                                  test_support::built_executable("bin/pelmora"), "ci"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv);
  }
  fs::path home() const { return dir_ / "h"; }

  // The log and state files live here, so the folder must outlast the provider: the destructor's
  // body ends the provider first, and the members go after it.
  test_support::ScratchDir dir_;
  pid_t provider_ = -1;
  int port_ = 0;
};

TEST_F(CiCommand, StartReusesTheRunningOptimizerAndStopEndsIt) {
  const auto first = pelmora({"start"});
  ASSERT_EQ(first.status, 0) << first.err;
  const JsonObject state = object(first.out);
  ASSERT_TRUE(state.at("ok").as_bool()) << first.out << read(home() / "ci.log");
  // What start prints is the state file's text plus a line break, so a job can read either one.
  EXPECT_EQ(first.out, read(home() / "ci.json") + "\n");
  const std::string codex = state.at("codex_base_url").as_string();
  EXPECT_TRUE(codex.ends_with("/d/f=lossy_code;r=1;m=1;c=soft=100000,hard=200000,pause=600/v1")) << codex;
  EXPECT_EQ(state.at("mcp_url").as_string(), state.at("url").as_string() + "/mcp-recovery/");
  const auto serving = static_cast<pid_t>(state.at("pid").as_int());
  // Signal 0 sends nothing; it only asks whether the process exists.
  EXPECT_EQ(::kill(serving, 0), 0);
  // A live process that is no serving process (a recycled id) is not alive.
  EXPECT_FALSE(alive(::getpid()));
  EXPECT_FALSE(alive(std::nullopt));

  const auto second = pelmora({"start"});
  EXPECT_EQ(second.out, first.out);  // reused: nothing spawned

  const auto stopped = pelmora({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  const JsonObject totals = object(stopped.out);
  EXPECT_EQ(totals.at("stopped"), Json(true));
  // The serving process was started by the command, not by this test, so it cannot be waited for
  // with waitpid and is polled instead. The probe goes on succeeding until the process has ended
  // and been reaped.
  EXPECT_TRUE(wait_until([&] { return ::kill(serving, 0) != 0; }, std::chrono::seconds(15)));
  EXPECT_FALSE(fs::exists(home() / "ci.json"));
  EXPECT_EQ(pelmora({}).out, "{\"ok\": false, \"error\": \"not started\"}\n");
}

TEST_F(CiCommand, TwoStartsAtOnceShareOneServingProcess) {
  test_support::ProcessResult a, b;
  // `a` is written on the other thread and must not be read before the join below.
  std::thread other([&] { a = pelmora({"start"}); });
  b = pelmora({"start"});
  other.join();
  ASSERT_TRUE(object(a.out).at("ok").as_bool()) << a.out << a.err;
  // The output contains the process id and the start time, so equal text means both commands
  // report the same serving process.
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(object(pelmora({"stop"}).out).at("stopped"), Json(true));
  const auto serving = static_cast<pid_t>(object(a.out).at("pid").as_int());
  EXPECT_TRUE(wait_until([&] { return ::kill(serving, 0) != 0; }, std::chrono::seconds(15)));
}

TEST_F(CiCommand, ARunnersSigtermStopsTheServingProcessInOrder) {
  const auto first = pelmora({"start"});
  const JsonObject state = object(first.out);
  ASSERT_TRUE(state.at("ok").as_bool()) << first.out;
  const auto serving = static_cast<pid_t>(state.at("pid").as_int());
  ASSERT_EQ(::kill(serving, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return ::kill(serving, 0) != 0; }, std::chrono::seconds(20)));
  // After a signal the state file stays, marked as stopped. This differs from `ci stop`, which
  // removes it.
  EXPECT_TRUE(object(read(home() / "ci.json")).at("stopped").is_number());
  // The optimizer went with it: nothing answers on its port any more.
  EXPECT_TRUE(wait_until([&] {
    // Without -f curl exits with 0 on an HTTP error too, so any answer at all counts as still
    // running. The limit of one second keeps each try short.
    return test_support::run_process({"/usr/bin/curl", "-s", "-m", "1", state.at("url").as_string() + "/health"})
               .status != 0;
  }, std::chrono::seconds(10)));
}

// Start after stop, round after round, as one runner's jobs do: each start
// brings up an optimizer of its own, and each stop leaves neither it nor its
// serving process, nor a state, stop or temporary file.
TEST_F(CiCommand, FiftyRoundsOfStartAndStopLeaveNothingBehind) {
  // The rounds share one state folder on purpose, so a leftover from one would disturb the next.
  // The checks are ASSERTs, which end the test at the first bad round and name it.
  for (int round = 0; round < 50; ++round) {
    const auto start = pelmora({"start"});
    ASSERT_EQ(start.status, 0) << round << start.err;
    const JsonObject state = object(start.out);
    ASSERT_TRUE(state.at("ok").as_bool()) << round << start.out << read(home() / "ci.log");
    const auto serving = static_cast<pid_t>(state.at("pid").as_int());
    const std::string url = state.at("url").as_string();
    const auto stop = pelmora({"stop"});
    ASSERT_EQ(stop.status, 0) << round << stop.err;
    ASSERT_EQ(object(stop.out).at("stopped"), Json(true)) << round << stop.out;
    ASSERT_TRUE(wait_until([&] { return ::kill(serving, 0) != 0; }, std::chrono::seconds(15))) << round;
    // Tried once, without waiting: when the serving process is gone, its optimizer must already be
    // gone too.
    ASSERT_NE(test_support::run_process({"/usr/bin/curl", "-s", "-m", "1", url + "/health"}).status, 0) << round;
    // The stop file is in the list because the serving process has to remove it on its way out; in
    // the earlier test with no living process it stays behind.
    for (const char* name : {"ci.json", "ci.stop", "ci.tmp"}) {
      ASSERT_FALSE(fs::exists(home() / name)) << round << " " << name;
    }
  }
}

}  // namespace
}  // namespace pelmora_shell::ci
