// The agent's child process, signal forwarding and the session watch, with
// the stand-in agent and a scripted session supervisor.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pelmora_shell/launch.hpp"
#include "pelmora_shell/launch/stage.hpp"

namespace pelmora_shell::launch {
namespace {

using testing::Stage;
using namespace std::chrono_literals;

// A supervisor whose optimizer dies and comes back as the test says.
class ScriptedSession : public Session {
 public:
  std::string start() override { return "http://127.0.0.1:5555"; }
  void stop() override { ++stops; }
  // Takes the lock because the killer thread in one test sets `dead` while run_child is still
  // running.
  bool optimizer_exited() override {
    std::lock_guard<std::mutex> lock(mutex);
    return dead;
  }
  int optimizer_port() override { return 5555; }
  // Records the port before deciding the outcome, so failed attempts are counted too. A working
  // restart clears `dead`; a failing one leaves it set and throws, so the next check sees the
  // optimizer gone again.
  void restart_on(int port) override {
    std::lock_guard<std::mutex> lock(mutex);
    restarts.push_back(port);
    if (restart_works) dead = false;
    if (!restart_works) throw std::runtime_error("optimizer did not start; see proxy.log");
  }
  // Counts before throwing, so a failed report still shows in `meters`.
  void report_meters() override {
    ++meters;
    if (meters_fail) throw std::runtime_error("meter post failed");
  }
  // Far longer than any run here; the test that counts reports sets a 60 ms interval in its
  // WatchOptions instead.
  std::chrono::seconds meter_interval() const override { return std::chrono::seconds(120); }
  void kill_optimizer() {
    std::lock_guard<std::mutex> lock(mutex);
    dead = true;
  }

  // Guards `dead` and `restarts`; `meters` is atomic instead.
  std::mutex mutex;
  bool dead = false;
  bool restart_works = true;
  bool meters_fail = false;
  std::vector<int> restarts;
  std::atomic<int> meters{0};
  int stops = 0;
};

class Child : public ::testing::Test {
 protected:
  // Blocks until the agent ends and returns run_child's code: the agent's exit status, or minus
  // the signal number if a signal killed it. The argument with a space would arrive as two if
  // anything split the command line.
  int run(const Environ& extra, const std::shared_ptr<Session>& session = nullptr, WatchOptions options = {}) {
    const Environ environment = stage.environ(extra);
    return run_child((stage.bin() / "claude").string(), {"claude", "-x", "two words"}, environment, session, options);
  }
  static std::vector<int> ints(const brindlecoast::core::Json& list) {
    std::vector<int> out;
    for (const auto& item : list.as_array()) out.push_back(static_cast<int>(item.as_int()));
    return out;
  }
  Stage stage;
};

TEST_F(Child, ReturnsTheAgentsCodeAndRestoresTheHandlers) {
  struct sigaction before[3];
  const int numbers[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) sigaction(numbers[i], nullptr, &before[i]);
  struct Case {
    std::string action;
    int code;
  };
  // The sign keeps the two endings apart: exit:255 gives 255, while die:9 gives -9.
  for (const Case& c : {Case{"exit:0", 0}, Case{"exit:3", 3}, Case{"exit:255", 255}, Case{"die:9", -9},
                        Case{"die:2", -2}}) {
    EXPECT_EQ(run({{"FAKE_AGENT_DO", c.action}}), c.code) << c.action;
  }
  for (int i = 0; i < 3; ++i) {
    struct sigaction after {};
    sigaction(numbers[i], nullptr, &after);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << numbers[i];
    // The C library adds its restorer flag (SA_RESTORER) to any action it installs.
    constexpr int kRestorer = 0x04000000;
    EXPECT_EQ(after.sa_flags & ~kRestorer, before[i].sa_flags & ~kRestorer) << numbers[i];
  }
  // A negative code becomes 256 plus the code, so -9 gives 256 - 9 = 247; ordinary statuses pass
  // unchanged.
  EXPECT_EQ(exit_status(-9), 247);
  EXPECT_EQ(exit_status(-2), 254);
  EXPECT_EQ(exit_status(3), 3);
}

TEST_F(Child, StartsTheResolvedPathWithThePlannedEnvironmentOnly) {
  ::setenv("PELMORA_LAUNCH_TEST_LEAK", "1", 1);
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal and a blocked mask both survive fork and exec, so the agent would report
  // SIGPIPE and SIGUSR1 unless the launch resets them.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  EXPECT_EQ(run({{"ONLY_HERE", "yes"}}), 0);
  ::close(stray);
  // Undone here because the tests share one process and would inherit the changed state.
  sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::unsetenv("PELMORA_LAUNCH_TEST_LEAK");
  const auto record = stage.record();
  EXPECT_EQ(record.at("argv0").as_string(), (stage.bin() / "claude").string());
  EXPECT_EQ(stage.recorded_args(), (std::vector<std::string>{"-x", "two words"}));
  const auto& env = record.at("env");
  EXPECT_EQ(env.at("ONLY_HERE").as_string(), "yes");
  EXPECT_EQ(env.find("PELMORA_LAUNCH_TEST_LEAK"), nullptr);
  // Comparing sizes catches any extra variable, not just the one planted above.
  EXPECT_EQ(env.size(), stage.environ({{"ONLY_HERE", "yes"}}).size());
  EXPECT_EQ(ints(record.at("ignored")), std::vector<int>{});
  EXPECT_EQ(ints(record.at("blocked")), std::vector<int>{});
  EXPECT_EQ(ints(record.at("fds")), std::vector<int>{});
}

// Under nohup or in a background job the launcher inherits SIGHUP or SIGINT
// ignored; the agent keeps that, as a shell would.
TEST_F(Child, InheritedIgnoredInterruptAndHangUpStayIgnored) {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  EXPECT_EQ(run({}), 0);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  // The agent probes SIGINT before SIGHUP, which fixes the order of this list.
  EXPECT_EQ(ints(stage.record().at("ignored")), (std::vector<int>{SIGINT, SIGHUP}));
}

TEST_F(Child, AMissingProgramFailsBeforeAnyHandlerIsTaken) {
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  // The failed start has to surface as an exception in the caller, not as an exit code from a
  // child.
  EXPECT_THROW(run_child((stage.root() / "gone").string(), {"gone"}, {}, nullptr), std::system_error);
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(Child, SignalsSentToTheLauncherReachTheAgent) {
  // run blocks until the agent ends, so the signal has to come from a second thread. It waits at
  // most 500 x 5 ms = 2.5 s for the record, well inside the agent's 5 s wait.
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    std::thread sender([&] {
      // Once the agent is up (its record is there), signal the launcher.
      for (int i = 0; i < 500 && stage.record().is_null(); ++i) std::this_thread::sleep_for(5ms);
      ::kill(::getpid(), number);
    });
    const int code = run({{"FAKE_AGENT_DO", "wait:5000"}});
    sender.join();
    // 100 + number is the agent's own exit after taking the signal, 115 for SIGTERM; had the
    // signal killed it, the code would be -15.
    EXPECT_EQ(code, 100 + number) << number;
    EXPECT_EQ(ints(stage.record().at("signals")), std::vector<int>{number});
    // A leftover record would make the next sender fire at once, perhaps before run_child has its
    // handler in place, and the signal could then end the test process.
    std::filesystem::remove(stage.record_path());
  }
}

// Signals keep coming while agents start and end: the launcher survives
// every one, none reaches a process after its agent has been collected, and
// the handler that was there before is back each time.
TEST_F(Child, ManySignalsAsTheAgentExits) {
  // Static so that the handler, a lambda without captures, can reach it.
  static std::atomic<int> kept{0};
  struct sigaction counting {};
  counting.sa_handler = [](int) { kept.fetch_add(1); };
  counting.sa_flags = SA_RESTART;
  sigemptyset(&counting.sa_mask);
  struct sigaction before {};
  // Must be installed before the sender starts, since the default action of SIGHUP would end the
  // test process.
  sigaction(SIGHUP, &counting, &before);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (!done) {
      ::kill(::getpid(), SIGHUP);
      sent.fetch_add(1);
      std::this_thread::sleep_for(200us);
    }
  });
  // At least 40 agents, and more until 1000 signals have been sent, however fast the agents
  // finish.
  for (int i = 0; i < 40 || sent.load() < 1000; ++i) {
    // A forwarded hang-up may end the agent before it exits by itself.
    const int code = run({{"FAKE_AGENT_DO", "exit:7"}});
    // The agent blocks SIGHUP early in main: one that lands before that kills it (-1), a later one
    // stays pending while it exits with 7.
    EXPECT_TRUE(code == 7 || code == -SIGHUP) << code;
  }
  // The sender is stopped and joined before the old action returns, or a late SIGHUP could meet
  // the default one.
  done = true;
  sender.join();
  sigaction(SIGHUP, &before, nullptr);
  EXPECT_GE(sent.load(), 1000);
  EXPECT_GT(kept.load(), 0);
}

TEST_F(Child, ADeadOptimizerIsRestoredOnItsPortTwiceThenGivenUp) {
  auto session = std::make_shared<ScriptedSession>();
  WatchOptions options;
  options.interval = 20ms;
  // Deaths come at about 100, 200 and 300 ms, each followed by several 20 ms checks. Two restarts
  // use up the attempts, so the third death brings only the final message.
  std::thread killer([&] {
    for (int death = 0; death < 3; ++death) {
      std::this_thread::sleep_for(100ms);
      session->kill_optimizer();
    }
  });
  ::testing::internal::CaptureStderr();
  const int code = run({{"FAKE_AGENT_DO", "wait:700"}, {"FAKE_AGENT_KEEP", "1"}}, session, options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  killer.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(session->restarts, (std::vector<int>{5555, 5555}));
  EXPECT_EQ(err,
            "pelmora: optimizer exited; restoring the same session endpoint (attempt 1/2). An interrupted request may "
            "need retrying.\n"
            "pelmora: optimizer exited; restoring the same session endpoint (attempt 2/2). An interrupted request may "
            "need retrying.\n"
            "pelmora: optimizer recovery exhausted; this running agent still uses its original URL. Exit and resume "
            "the agent directly to bypass Pelmora.\n");
  // With FAKE_AGENT_KEEP=1 the agent would have recorded a signal and carried on, so an empty list
  // shows that the watch sent it none.
  EXPECT_EQ(stage.record().at("signals").size(), 0u);
}

TEST_F(Child, FailedRestartsUseUpTheAttemptsAndMetersGoOn) {
  auto session = std::make_shared<ScriptedSession>();
  session->dead = true;
  session->restart_works = false;
  session->meters_fail = true;
  WatchOptions options;
  options.interval = 20ms;
  // The 400 ms run has room for about six reports; only three are required, to allow for a slow
  // machine.
  options.meter_interval = 60ms;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({{"FAKE_AGENT_DO", "wait:400"}, {"FAKE_AGENT_KEEP", "1"}}, session, options), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(session->restarts.size(), 2u);
  EXPECT_NE(err.find("(attempt 2/2)"), std::string::npos);
  // Equal first and last positions mean one occurrence at most; the next check rules out none at
  // all, where both would be npos.
  EXPECT_EQ(err.find("exhausted"), err.rfind("exhausted"));
  EXPECT_NE(err.find("exhausted"), std::string::npos);
  EXPECT_EQ(err.find("meter"), std::string::npos);
  std::this_thread::sleep_for(50ms);  // the last report's thread
  EXPECT_GE(session->meters.load(), 3);

  auto never = std::make_shared<ScriptedSession>();
  never->dead = true;
  // With no attempts allowed, the first check that finds the optimizer dead goes straight to the
  // final message.
  options.restart_limit = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({{"FAKE_AGENT_DO", "wait:100"}, {"FAKE_AGENT_KEEP", "1"}}, never, options), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pelmora: optimizer recovery exhausted; this running agent still uses its original URL. Exit and resume "
            "the agent directly to bypass Pelmora.\n");
  EXPECT_TRUE(never->restarts.empty());
}

TEST_F(Child, NoSupervisorMeansOnlyTheWait) {
  WatchOptions options;
  // Short enough for several checks within the 60 ms wait, so a watch running without a session
  // would have time to show itself.
  options.interval = 10ms;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({{"FAKE_AGENT_DO", "wait:60"}, {"FAKE_AGENT_KEEP", "1"}}, nullptr, options), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace pelmora_shell::launch
