/*
 * Drives supervisors through start, health check, restart, failure and stop with real child
 * processes. A Session joins a scratch state folder, the variable that selects the fake
 * optimizer's behaviour, and a supervisor; some tests add a second supervisor on the same folder
 * to fix its port. Outcomes are read from the status, the child's pid, the files under sessions
 * and the text in proxy.log. Listener either occupies a port or plays the server side of a health
 * probe.
 */
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/descriptor.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/environment.hpp"
#include "support/health_stub.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::supervisor {
namespace {

using namespace std::chrono_literals;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

// A missing folder gives an empty list, so "no records" holds whether the folder was never made or
// has been emptied. The order is unspecified, which is harmless while the expected lists hold at
// most one name.
std::vector<std::string> records(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// A supervisor over a scratch state folder that starts the stand-in
// optimizer in the mode given.
struct Session {
  // Members are built in this order: the folder and the variable exist before the supervisor that
  // uses them. Destruction runs the other way, after the destructor body has stopped the child, so
  // the folder outlives the process writing into it.
  ScratchDir dir;
  ScopedEnv mode;
  std::shared_ptr<Supervisor> supervisor;
  explicit Session(const std::string& fake_mode, std::optional<int> port = std::nullopt)
      : mode("PELMORA_FAKE_OPTIMIZER", fake_mode),
        supervisor(Supervisor::create({.home = dir.path(),
                                       .port = port,
                                       .executable = test_support::built_executable("tests/fake-optimizer")})) {}
  ~Session() { supervisor->stop(); }
  std::string log() const { return read_file(dir / "proxy.log"); }
};

// Holds a loopback port the way another program would.
struct Listener {
  brindlecoast::core::Descriptor fd{::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  Listener() {
    // The port stays 0 in the zeroed address, which lets the kernel pick a free one; getsockname
    // then reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd.get(), 4);
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
};

// Turns a RuntimeFailure into its message, so that a test can compare text. The fixed "(no
// failure)" stands for a normal return, and an exception of an unrelated type passes on to the
// test.
std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const brindlecoast::core::RuntimeFailure& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(LifecycleTest, StartRecordsAndStopsAHealthyOptimizer) {
  Session s("healthy");
  // The session's own supervisor is not started here. A second one gets a port known beforehand,
  // so the URL, the command line and the record can be compared exactly.
  const int wanted = free_port();
  auto supervisor = Supervisor::create({.home = s.dir.path(), .port = wanted,
                                        .executable = test_support::built_executable("tests/fake-optimizer")});
  const std::string url = supervisor->start();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(wanted));
  EXPECT_EQ(supervisor->status(), Status::running);
  EXPECT_TRUE(supervisor->optimizer_alive());
  const pid_t pid = supervisor->process()->pid();

  // The child: the program, --proxy and the six arguments; SIGINT ignored;
  // the trace paths of the state folder.
  EXPECT_EQ(command_line(pid),
            (std::vector<std::string>{test_support::built_executable("tests/fake-optimizer"), "--proxy", "--config",
                                      (s.dir / "proxy.json").string(), "--host", "127.0.0.1", "--port",
                                      std::to_string(wanted)}));
  EXPECT_NE(s.log().find("fake-optimizer sigint=ignored prefix=" + (s.dir / "prefix.log").string() +
                         " limit=" + (s.dir / "limits.jsonl").string() + " key=" + read_file(s.dir / "local.secret")),
            std::string::npos)
      << s.log();
  ::kill(pid, SIGINT);
  // Gives the signal time to act; a child that did not ignore SIGINT would be gone by the next
  // check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(supervisor->optimizer_alive());

  // The record: one line, written before the health check answered.
  const std::string record = read_file(s.dir / "sessions" / (std::to_string(pid) + ".json"));
  // Stops before the start time, the one value the test cannot predict. The closing brace is then
  // checked as the last character, so no newline may follow it.
  const std::string prefix = "{\"pid\": " + std::to_string(pid) + ", \"owner\": " + std::to_string(::getpid()) +
                             ", \"port\": " + std::to_string(wanted) + ", \"started\": ";
  EXPECT_EQ(record.substr(0, prefix.size()), prefix);
  EXPECT_EQ(record.back(), '}');
  EXPECT_EQ(supervisor->sessions().size(), 1u);

  // A second start while the child runs changes nothing.
  supervisor->start_optimizer();
  EXPECT_EQ(supervisor->process()->pid(), pid);

  // The policy was computed even though the stand-in keeps no store.
  ASSERT_TRUE(supervisor->policy());
  EXPECT_EQ(supervisor->policy()->at("max_inflight").as_int(), 32);

  supervisor->stop();
  EXPECT_EQ(supervisor->status(), Status::stopped);
  // The process object stays available after stop, which is how the test can ask whether the child
  // has really ended.
  EXPECT_TRUE(supervisor->process()->exited());
  EXPECT_EQ(records(s.dir / "sessions"), std::vector<std::string>{});
  supervisor->stop();  // again: nothing to do
  EXPECT_EQ(supervisor->status(), Status::stopped);
}

TEST(LifecycleTest, TakenPortIsReplacedAndRequiredPortIsNeverExchanged) {
  const Listener taken;
  // The taken port is only a preference here, so start_optimizer may move to another one. A port
  // passed to start_optimizer itself is a requirement.
  Session s("healthy", taken.port);
  s.supervisor->start_optimizer();
  EXPECT_NE(s.supervisor->optimizer_port(), taken.port);
  const int port = *s.supervisor->optimizer_port();
  // A restart on the session's port after its optimizer died.
  ::kill(s.supervisor->process()->pid(), SIGKILL);
  // kill only sends the signal. Without the wait, the next start could still find the old child
  // running and leave it in place.
  s.supervisor->process()->wait();
  const pid_t killed = s.supervisor->process()->pid();
  s.supervisor->start_optimizer(START_SECONDS, port);
  EXPECT_EQ(s.supervisor->status(), Status::running);
  EXPECT_EQ(s.supervisor->optimizer_port(), port);
  const pid_t running = s.supervisor->process()->pid();
  // Only the new optimizer's record: the dead one's owner lives on, so no
  // reaping would remove a record left behind.
  EXPECT_NE(running, killed);
  EXPECT_EQ(records(s.dir / "sessions"), std::vector<std::string>{std::to_string(running) + ".json"});
  ::kill(running, SIGKILL);
  s.supervisor->process()->wait();
  // Neither value is the port the session last used, and the listener holds the second. The
  // refusal must come before any spawn, so the pid and port still describe the killed optimizer,
  // while the status already reads starting.
  for (int required : {port + 1, taken.port}) {
    EXPECT_EQ(failure_of([&] { s.supervisor->start_optimizer(START_SECONDS, required); }),
              "session endpoint unavailable; refusing to change its port");
    EXPECT_EQ(s.supervisor->process()->pid(), running);  // nothing spawned
    EXPECT_EQ(s.supervisor->optimizer_port(), port);
    EXPECT_EQ(s.supervisor->status(), Status::starting);
  }
}

TEST(LifecycleTest, LostBindIsRetriedOnAFreshPortWithinThreeSpawns) {
  Session s("bind:2");
  const std::string url = s.supervisor->start();
  // The fake optimizer leaves one "x" per spawn: two lost binds and the third, successful attempt.
  EXPECT_EQ(read_file(s.dir / "fake-spawns"), "xxx");
  EXPECT_EQ(s.supervisor->status(), Status::running);
  // The lost attempts' records are gone; only the running one stays.
  EXPECT_EQ(records(s.dir / "sessions"),
            std::vector<std::string>{std::to_string(s.supervisor->process()->pid()) + ".json"});

  // Replaces the mode in the environment of the whole process. The first session is not disturbed,
  // since its child is already running.
  Session always("bind");
  const std::string message = failure_of([&] { always.supervisor->start_optimizer(); });
  // Only the first line is compared; what follows the newline is quoted from the log.
  EXPECT_EQ(message.substr(0, message.find('\n')), "optimizer did not start; see " + (always.dir / "proxy.log").string());
  EXPECT_EQ(always.supervisor->status(), Status::failed);
  std::size_t lines = 0;
  // Counts matches by searching on from one past the last hit, and reads the log anew on each
  // turn. Three matches mean that the start gave up after its third spawn.
  for (std::size_t at = 0; (at = always.log().find("address already in use", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(records(always.dir / "sessions"), std::vector<std::string>{});
}

TEST(LifecycleTest, RequiredPortCollisionEndsTheStartAtOnce) {
  Session s("bind");
  const int port = free_port();
  auto supervisor = Supervisor::create({.home = s.dir.path(), .port = port,
                                        .executable = test_support::built_executable("tests/fake-optimizer")});
  // The port is now required as well as preferred. A retry would need a different port, so a
  // single lost bind has to end the start, where the test above saw three attempts.
  EXPECT_NE(failure_of([&] { supervisor->start_optimizer(START_SECONDS, port); }).find("optimizer did not start"),
            std::string::npos);
  std::size_t spawns = 0;
  // The fake optimizer's opening log line serves as the spawn counter.
  for (std::size_t at = 0; (at = s.log().find("fake-optimizer sigint", at)) != std::string::npos; ++at) ++spawns;
  EXPECT_EQ(spawns, 1u);
}

TEST(LifecycleTest, FailureMessageQuotesTheLastEightLogLines) {
  Session s("exit");
  std::string old;
  for (int i = 1; i <= 20; ++i) old += "line " + std::to_string(i) + "\n";
  write_file(s.dir / "proxy.log", old);
  const auto begun = std::chrono::steady_clock::now();
  const std::string message = failure_of([&] { s.supervisor->start(); });
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);  // an exit ends the start at once
  // What the child appended. This works only because a start adds to the existing log and does not
  // truncate it.
  const std::string fake = s.log().substr(old.size());
  EXPECT_EQ(message, "optimizer did not start; see " + (s.dir / "proxy.log").string() +
                         "\n  line 15\n  line 16\n  line 17\n  line 18\n  line 19\n  line 20\n  " +
                         fake.substr(0, fake.find('\n')) + "\n  fake-optimizer: giving up");
  EXPECT_EQ(s.supervisor->status(), Status::failed);
}

TEST(LifecycleTest, SilentOrForeignOptimizerFailsAtTheDeadline) {
  for (const char* mode : {"hang", "wrong"}) {
    SCOPED_TRACE(mode);
    Session s(mode);
    const auto begun = std::chrono::steady_clock::now();
    // Neither mode makes the child exit, so the start has to use up its full 0.6 seconds before
    // failing. The upper bound of 5 seconds is loose to allow for a busy machine.
    const std::string message = failure_of([&] { s.supervisor->start_optimizer(0.6); });
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(message.substr(0, 29), "optimizer did not start; see ");
    EXPECT_TRUE(s.supervisor->process()->exited());  // terminated, not left behind
    EXPECT_EQ(records(s.dir / "sessions"), std::vector<std::string>{});
  }
  // A time limit of zero fails even a healthy optimizer, yet the child is spawned and must be
  // ended again.
  Session zero("healthy");
  EXPECT_NE(failure_of([&] { zero.supervisor->start_optimizer(0); }), "(no failure)");
  EXPECT_TRUE(zero.supervisor->process()->exited());
}

TEST(LifecycleTest, EmptyLogGivesTheBareMessageAndSpawnFailuresPassThrough) {
  ScratchDir dir;
  // A program that cannot be started: the failure passes through, no record.
  auto missing = Supervisor::create({.home = dir.path(), .executable = dir / "nothing-here"});
  EXPECT_THROW(missing->start_optimizer(), brindlecoast::core::IoFailure);
  // A failed spawn leaves the status at starting and no process object; stop must cope with that
  // and bring the status to stopped.
  EXPECT_EQ(missing->status(), Status::starting);
  EXPECT_FALSE(missing->process());
  EXPECT_EQ(records(dir / "sessions"), std::vector<std::string>{});
  missing->stop();
  EXPECT_EQ(missing->status(), Status::stopped);

  // A child that writes nothing and exits: "see <log>" and nothing more.
  write_file(dir / "quiet", "#!/bin/sh\nexit 4\n");
  // The script needs the execute bit, or this would repeat the spawn failure above and not show a
  // child that ends in silence.
  std::filesystem::permissions(dir / "quiet", std::filesystem::perms::owner_all);
  auto quiet = Supervisor::create({.home = dir.path(), .executable = dir / "quiet"});
  EXPECT_EQ(failure_of([&] { quiet->start_optimizer(); }), "optimizer did not start; see " + (dir / "proxy.log").string());
}

TEST(HealthTest, OnlyAReadyPelmoraCounts) {
  const test_support::ClosedPort nothing;
  EXPECT_EQ(probe_health(nothing.port(), 1s), Health::refused);  // nothing listens
  Session wrong("wrong");
  EXPECT_FALSE(wrong.supervisor->optimizer_alive());  // no port yet
  // Ready takes a 200 reply whose complete body is a JSON object with the right product. In the
  // chunked case, hexadecimal 14 announces 20 bytes and the closing brace comes in a chunk of its
  // own. The reply declaring 99 bytes delivers 21 and then ends, so it does not count although its
  // JSON is whole.
  const struct {
    const char* reply;
    Health want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 35\r\n\r\n{\"status\":\"ok\",\"product\":\"Pelmora\"}", Health::ready},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n{\"product\":\"Pelmora\"\r\n1\r\n}\r\n0\r\n\r\n",
       Health::ready},
      {"HTTP/1.0 200 OK\r\n\r\n{\"product\":\"Pelmora\"}", Health::ready},  // body to the close
      {"HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"product\":\"Other\"}", Health::not_ready},
      {"HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n[{\"product\":\"Pelmora\"}]", Health::not_ready},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Health::not_ready},
      {"HTTP/1.1 503 Unavailable\r\nContent-Length: 21\r\n\r\n{\"product\":\"Pelmora\"}", Health::not_ready},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{\"product\":\"Pelmora\"}", Health::not_ready},  // cut short
      {"garbage", Health::not_ready},
      {"", Health::not_ready},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Listener listener;
    // The probe blocks until it has a reply, so the server side needs its own thread. The listener
    // is already bound and listening, so the probe cannot be refused by arriving before accept.
    std::thread server([&] { test_support::answer(::accept(listener.fd.get(), nullptr, nullptr), c.reply); });
    EXPECT_EQ(probe_health(listener.port, 2s), c.want);
    // Must come before the listener goes out of scope, because the thread uses its descriptor.
    server.join();
  }
  // A listener that never answers is not ready once the time-out passes.
  Listener silent;
  // The kernel completes the connection from the listen queue without any accept. The probe
  // therefore connects and waits for a reply, which makes the result not_ready and not refused.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_health(silent.port, 300ms), Health::not_ready);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
}

TEST(MeterTest, ReportNeedsAKeyAndATenant) {
  ScratchDir dir;
  const ScopedEnv key("PELMORA_KEY_FILE", (dir / "pilot.key").string());
  auto supervisor = Supervisor::create({.home = dir.path()});
  // Nothing is sent without a key, but the attempt time is still set.
  EXPECT_EQ(supervisor->report_meters(), 0);
  EXPECT_GT(supervisor->last_meter_attempt(), 0);
  EXPECT_FALSE(supervisor->tenant_key());
  write_file(dir / "pilot.key", " dev-key \n");
  // The supervisor existed before this file did, so the key is read when asked for, with the
  // blanks and newline around it trimmed.
  EXPECT_EQ(supervisor->tenant_key(), "dev-key");
  EXPECT_FALSE(supervisor->unlinked());
  write_file(dir / "key.unlinked", "401");
  EXPECT_TRUE(supervisor->unlinked());
  supervisor->set_tenant("acme");
  EXPECT_EQ(supervisor->report_meters(), 0);
}

TEST(SupervisorTest, CloudAndDefaults) {
  ScratchDir dir;
  {
    const ScopedEnv gateway("PELMORA_GATEWAY", std::nullopt);
    EXPECT_EQ(Supervisor::create({.home = dir.path()})->cloud(), DEFAULT_CLOUD);
    // An explicit address takes its place ahead of the default, and both trailing slashes go, not
    // just one.
    EXPECT_EQ(Supervisor::create({.home = dir.path(), .cloud = "https://x.invalid//"})->cloud(), "https://x.invalid");
  }
  {
    const ScopedEnv gateway("PELMORA_GATEWAY", std::string("https://gw.invalid/"));
    EXPECT_EQ(Supervisor::create({.home = dir.path()})->cloud(), "https://gw.invalid");
  }
  {
    // Empty is not the same as unset here: it yields an empty address, where the unset variable
    // gives DEFAULT_CLOUD.
    const ScopedEnv gateway("PELMORA_GATEWAY", std::string(""));
    EXPECT_EQ(Supervisor::create({.home = dir.path()})->cloud(), "");
  }
  auto supervisor = Supervisor::create({.home = dir.path(), .port = 8830});
  EXPECT_EQ(supervisor->optimizer_url(), "http://127.0.0.1:8830");
  EXPECT_EQ(supervisor->status(), Status::stopped);
  supervisor->stop();  // never spawned: no signal, no record, no report
  EXPECT_EQ(supervisor->status(), Status::stopped);
  EXPECT_FALSE(std::filesystem::exists(dir / "sessions"));
  EXPECT_TRUE(DEFAULT_CLOUD.ends_with(".invalid"));
  EXPECT_TRUE(DEFAULT_GATEWAY.ends_with(".invalid"));
}

}  // namespace
}  // namespace pelmora_shell::supervisor
