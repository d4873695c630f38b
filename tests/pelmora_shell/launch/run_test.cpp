// `run` end to end with a scripted session supervisor: what is printed, what
// the agent gets, and that no optimizer outlives the session however it
// ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "pelmora_shell/launch.hpp"
#include "pelmora_shell/launch/stage.hpp"

namespace pelmora_shell::launch {
namespace {

using testing::HealthServer;
using testing::Stage;
using namespace std::chrono_literals;

// Counts starts and stops so that the tests can check they pair up. The counters are atomic, so
// they can be read even if the session is used from another thread.
class CountedSession : public Session {
 public:
  explicit CountedSession(std::function<std::string()> on_start) : on_start_(std::move(on_start)) {}
  std::string start() override {
    ++starts;
    return on_start_();
  }
  void stop() override {
    // Counted before the throw, so a stop that fails is still seen as attempted.
    ++stops;
    if (stop_fails) throw std::runtime_error("stop failed");
  }
  bool optimizer_exited() override { return false; }
  int optimizer_port() override { return 1; }
  void restart_on(int) override {}
  void report_meters() override {}
  std::chrono::seconds meter_interval() const override { return std::chrono::seconds(120); }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  bool stop_fails = false;

 private:
  std::function<std::string()> on_start_;
};

class Run : public ::testing::Test {
 protected:
  RunContext context(const Environ& extra = {}) {
    RunContext out;
    out.environ = stage.environ(extra);
    // Reads the fixture's session when the factory is called, not when the context is built, so a
    // test may replace session beforehand.
    out.sessions = [this](const std::optional<std::filesystem::path>&) { return session; };
    out.probe = [](std::string_view) { return true; };
    out.retire_local_route = nullptr;  // never this machine's own Claude Code settings
    return out;
  }
  // Returns what run printed to stderr and puts the exit code in code, which stays as it was if
  // run throws.
  std::string run_capturing(const RunRequest& request, const RunContext& ctx, int& code) {
    ::testing::internal::CaptureStderr();
    try {
      code = run(request, ctx);
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      // The capture must be ended on this path too: GoogleTest allows only one at a time, and the
      // next CaptureStderr would abort.
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }
  Stage stage;
  std::shared_ptr<CountedSession> session =
      std::make_shared<CountedSession>([] { return std::string("http://127.0.0.1:6000"); });
};

TEST_F(Run, RoutesThroughItsOwnOptimizerAndStopsItWhateverTheEnding) {
  struct Case {
    std::string action;
    int code;
  };
  // An agent killed by a signal is reported as the negative signal number, so die:9 gives -9.
  for (const Case& c : {Case{"exit:0", 0}, Case{"exit:3", 3}, Case{"die:9", -9}}) {
    // The three cases share one session, so the count is reset to check each ending by itself.
    session->stops = 0;
    // No case expects -100, so a code that was never set shows up.
    int code = -100;
    const std::string err = run_capturing({"claude", {"-x"}}, context({{"FAKE_AGENT_DO", c.action}}), code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err, "pelmora: routing claude through http://127.0.0.1:6000 (this process only)\n");
    EXPECT_EQ(session->stops.load(), 1) << c.action;
  }
  // Read from what the agent process recorded, which shows that the planned URL really reached it.
  EXPECT_EQ(stage.record().at("env").at("ANTHROPIC_BASE_URL").as_string(), "http://127.0.0.1:6000");
}

TEST_F(Run, AFailedStopChangesNothing) {
  session->stop_fails = true;
  int code = -100;
  run_capturing({"codex", {}}, context({{"FAKE_AGENT_DO", "exit:4"}}), code);
  // The agent's own exit code wins over the exception thrown by stop.
  EXPECT_EQ(code, 4);
  EXPECT_EQ(session->stops.load(), 1);
}

TEST_F(Run, AnAgentThatCannotStartStillStopsTheOptimizer) {
  int code = -100;
  RunRequest request{"claude", {}};
  // A given executable is not checked when it is resolved, so the missing file is noticed only at
  // the launch, when the optimizer is already up and has to be stopped.
  request.executable = (stage.root() / "gone").string();
  EXPECT_THROW(run_capturing(request, context(), code), std::system_error);
  EXPECT_EQ(session->stops.load(), 1);
}

TEST_F(Run, AGivenOptimizerIsNeitherStartedNorStopped) {
  RunRequest request{"claude", {"-p", "hi"}};
  // With a URL given the session is left alone. The trailing slash is gone from the note below.
  request.url = "http://127.0.0.1:6100/";
  int code = -100;
  const std::string err = run_capturing(request, context(), code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "pelmora: routing claude through http://127.0.0.1:6100 (this process only)\n");
  EXPECT_EQ(session->starts.load(), 0);
  EXPECT_EQ(session->stops.load(), 0);
}

TEST_F(Run, AFailedStartRunsTheAgentDirectWithTheReason) {
  session = std::make_shared<CountedSession>(
      []() -> std::string { throw std::runtime_error("optimizer did not start; see /p/proxy.log\n  Invalid x\n"); });
  int code = -100;
  const std::string err = run_capturing(
      {"aider", {}}, context({{"FAKE_AGENT_DO", "exit:5"}, {"PELMORA_JOBS", "1"}, {"OPENAI_API_BASE", "http://x"}}),
      code);
  EXPECT_EQ(code, 5);
  // The failed start's note takes the place of the route line, and the quiet-jobs line still
  // follows it.
  EXPECT_EQ(err,
            "pelmora: optimizer did not start; starting aider on the direct API\n"
            "pelmora:   optimizer did not start; see /p/proxy.log\npelmora:   Invalid x\n"
            "pelmora: quiet jobs unavailable for this client; native tools retained\n");
  EXPECT_EQ(stage.record().at("env").find("OPENAI_API_BASE"), nullptr);
  EXPECT_EQ(session->stops.load(), 1);  // the failed start's own
}

TEST_F(Run, RefusalsComeBeforeAnythingStarts) {
  bool retired = false;
  RunContext ctx = context();
  ctx.retire_local_route = [&] {
    retired = true;
    return true;
  };
  int code = -100;
  EXPECT_THROW(run_capturing({"gemini", {}}, ctx, code), Refused);
  EXPECT_THROW(run_capturing({"nope", {}}, ctx, code), Refused);
  // Resolution comes first: a refused agent must leave neither an optimizer running nor the user's
  // settings changed.
  EXPECT_EQ(session->starts.load(), 0);
  EXPECT_FALSE(retired);
}

TEST_F(Run, OnlyTheClaudeAgentRetiresTheOldRoute) {
  int calls = 0;
  RunContext ctx = context();
  ctx.retire_local_route = [&] {
    ++calls;
    // True on the first call only, as when a route was found and removed; the second launch must
    // then print no line about it.
    return calls == 1;
  };
  int code = -100;
  EXPECT_EQ(run_capturing({"claude", {}}, ctx, code).rfind(
                "pelmora: removed the old loopback route from Claude Code's settings; `pelmora run claude` replaces "
                "it\npelmora: routing claude",
                0),
            0u);
  EXPECT_EQ(run_capturing({"claude", {}}, ctx, code).rfind("pelmora: routing claude", 0), 0u);
  run_capturing({"codex", {}}, ctx, code);
  // Planned as claude because of its name, but the generic form does not retire the route, so the
  // count stays at 2.
  run_capturing({"--", {(stage.bin() / "claude").string()}}, ctx, code);
  EXPECT_EQ(calls, 2);
  // A failure to retire the route is not fatal: it prints nothing ahead of the route line and the
  // agent still runs.
  ctx.retire_local_route = []() -> bool { throw std::runtime_error("settings.json must contain a JSON object"); };
  EXPECT_EQ(run_capturing({"claude", {}}, ctx, code).rfind("pelmora: routing claude", 0), 0u);
}

// Asked to end while its optimizer comes up, the launcher stops it and ends
// as the signal would; the agent never starts.
TEST_F(Run, ASignalDuringTheStartStopsTheOptimizer) {
  // Static, so that the handler can use it without a capture; a lambda with captures does not
  // convert to the plain function pointer that sa_handler needs.
  static std::atomic<int> seen{0};
  struct sigaction noting {};
  noting.sa_handler = [](int number) { seen.store(number); };
  sigemptyset(&noting.sa_mask);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction before {};
    // Installed before run, so the launcher finds this handler as the earlier one. With the
    // default action in place, raising the signal again would end the test process.
    sigaction(number, &noting, &before);
    seen = 0;
    // The start goes on to succeed after the signal, so the launcher must remember the signal and
    // cannot rely on the start failing.
    session = std::make_shared<CountedSession>([number] {
      ::kill(::getpid(), number);
      std::this_thread::sleep_for(50ms);  // a slow start goes on after the signal
      return std::string("http://127.0.0.1:6000");
    });
    // Removes the record of an earlier launch, so that the null record below proves no agent ran
    // this time.
    std::filesystem::remove(stage.record_path());
    int code = -100;
    const std::string err = run_capturing({"claude", {}}, context(), code);
    sigaction(number, &before, nullptr);
    // The same form as for an agent killed by that signal, for example -15 for SIGTERM.
    EXPECT_EQ(code, -number);
    EXPECT_EQ(err, "");
    EXPECT_EQ(session->stops.load(), 1);
    EXPECT_EQ(seen.load(), number);  // re-raised to the handler that was there
    EXPECT_TRUE(stage.record().is_null());
  }
}

TEST_F(Run, ForeignOrDrippingServerAtTheGivenAddressMeansDirect) {
  HealthServer foreign({HealthServer::reply(200, R"({"product":"Else"})")});
  HealthServer dripping({HealthServer::ours(), 300ms});
  for (const HealthServer* server : {&foreign, &dripping}) {
    RunContext ctx = context({{"ANTHROPIC_BASE_URL", "http://stale"}});
    // Without a scripted probe the address is really asked over HTTP.
    ctx.probe = nullptr;
    RunRequest request{"claude", {}};
    request.url = server->url();
    int code = -100;
    const auto begin = std::chrono::steady_clock::now();
    const std::string err = run_capturing(request, ctx, code);
    // At 300ms a byte the 17 bytes of an HTTP 200 status line alone would take about 5 seconds, so
    // ending within 3 shows that the probe gave up on the dripping server.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(err, "pelmora: no optimizer at " + server->url() + "; starting claude on the direct API\n");
    // The stale address must not reach the agent, or it would not be talking to the direct API.
    EXPECT_EQ(stage.record().at("env").find("ANTHROPIC_BASE_URL"), nullptr);
  }
}

}  // namespace
}  // namespace pelmora_shell::launch
