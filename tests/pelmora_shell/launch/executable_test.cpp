// `pelmora run` through the built desktop executable with the stand-in
// agents on PATH: the exact lines on standard error, what the agent is
// started with, and the exit status the shell sees.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "pelmora_shell/launch/stage.hpp"
#include "support/process.hpp"

namespace pelmora_shell::launch {
namespace {

using testing::HealthServer;
using testing::Stage;

class Executable : public ::testing::Test {
 protected:
  // Runs build/bin/pelmora with exactly the stage's environment plus `extra`.
  test_support::ProcessResult pelmora(const std::vector<std::string>& args, const Environ& extra = {}) {
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    for (const auto& [name, value] : stage.environ(extra)) argv.push_back(name + "=" + value);
    argv.push_back(test_support::built_executable("bin/pelmora"));
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv);
  }
  // The same, in the background from the folder `cwd`, both streams into
  // `log`.
  pid_t start(const std::vector<std::string>& args, const Environ& extra, const std::filesystem::path& cwd,
              const std::filesystem::path& log) {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "-C", cwd.string()};
    for (const auto& [name, value] : stage.environ(extra)) argv.push_back(name + "=" + value);
    argv.push_back(test_support::built_executable("bin/pelmora"));
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::start_process(argv, log.string());
  }
  Stage stage;
};

// A fake provider process, for an optimizer of our own to forward to.
class Provider {
 public:
  explicit Provider(const std::filesystem::path& folder) : log_(folder / "provider.log") {
    pid_ = test_support::start_process(
        {test_support::built_executable("tests/fake-provider"), "--log", log_.string()}, (folder / "provider.out").string());
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(folder / "provider.out");
      std::string word;
      if (in >> word >> port_ && word == "port") break;
      port_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Provider() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string requests() const { return test_support::read_file(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A session record the supervisor keeps for a running optimizer, other than
// one of `not_pid`.
std::optional<brindlecoast::core::Json> session_record(const std::filesystem::path& home, pid_t not_pid = 0) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(home / "sessions", ignored)) {
    auto value = brindlecoast::core::try_strict_loads(test_support::read_file(entry.path()));
    if (value && value->is_object() && value->find("pid") != nullptr && value->at("pid").is_int64() &&
        value->at("pid").as_int() != not_pid) {
      return value;
    }
  }
  return std::nullopt;
}

using test_support::wait_until;

TEST_F(Executable, RoutesClaudeThroughTheGivenOptimizer) {
  HealthServer optimizer({HealthServer::ours()});
  const std::string url = optimizer.url();
  const auto r = pelmora({"run", "claude", "-x"}, {{"PELMORA_OPTIMIZER_URL", url}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "pelmora: routing claude through " + url + " (this process only)\n");
  EXPECT_EQ(stage.record().at("argv0").as_string(), (stage.bin() / "claude").string());
  EXPECT_EQ(stage.recorded_args(),
            (std::vector<std::string>{"-x", "--mcp-config",
                                      R"({"mcpServers":{"pelmora_recovery":{"type":"http","url":")" + url +
                                          R"(/mcp-recovery/"}}})"}));
}

TEST_F(Executable, RoutesCodexByItsOwnOverrides) {
  HealthServer optimizer({HealthServer::ours()});
  const std::string url = optimizer.url();
  const auto r = pelmora({"run", "codex", "hi"}, {{"PELMORA_OPTIMIZER_URL", url}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(stage.recorded_args(),
            (std::vector<std::string>{
                "-c", "openai_base_url=\"" + url + "/d/f=lossy_code;r=1;m=1;c=soft=100000,hard=200000,pause=600/v1\"",
                "-c", "mcp_servers.pelmora_recovery={url=\"" + url + "/mcp-recovery/\",enabled=true}", "hi"}));
}

TEST_F(Executable, TheEditorsWrapperFormRunsTheGivenFileAsClaudeCode) {
  HealthServer optimizer({HealthServer::ours()});
  const std::string agent = Stage::fake_agent();
  const auto r = pelmora({agent, "-p", "hi"}, {{"PELMORA_OPTIMIZER_URL", optimizer.url()}, {"PATH", "/usr/bin"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "pelmora: routing claude through " + optimizer.url() + " (this process only)\n");
  EXPECT_EQ(stage.record().at("argv0").as_string(), agent);
  EXPECT_EQ(stage.recorded_args().at(2), "--mcp-config");
}

TEST_F(Executable, UsageAndSwitches) {
  const auto usage = pelmora({"run"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(std::count(usage.err.begin(), usage.err.end(), '\n'), 3);
  const auto off = pelmora({"compaction", "off"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out,
            "compaction: off for new `pelmora run` sessions. Claude Code sessions go back to code compression and "
            "recovery mode.\n");
  EXPECT_TRUE(std::filesystem::exists(stage.home() / "compaction.off"));
  const auto missing = pelmora({"run", "claude"}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("pelmora run: 'claude' is not on PATH. Install Claude Code: ", 0), 0u) << missing.err;
}

// A state folder on a file system that is full, or mounted read-only: the
// optimizer cannot start and the agent runs on the direct API. Each run has
// a mount namespace of its own; where none can be made the runs are skipped.
TEST_F(Executable, AStateFolderThatCannotBeWrittenRunsTheAgentDirect) {
  if (test_support::run_process({"/usr/bin/unshare", "-m", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "no mount namespace for a full or read-only file system";
  }
  std::string command;
  for (const auto& [name, value] : stage.environ()) command += " '" + name + "=" + value + "'";
  command = "exec /usr/bin/env -i" + command + " '" + test_support::built_executable("bin/pelmora") + "' run claude -p hi";
  const std::string folder = "'" + stage.home().string() + "'";
  const std::vector<std::string> mounts = {
      "mount -t tmpfs -o size=64k tmpfs " + folder + " && (dd if=/dev/zero of=" + folder +
          "/fill bs=4k count=64 2>/dev/null; true)",
      "mount -t tmpfs -o size=64k,ro tmpfs " + folder,
  };
  for (const std::string& mount : mounts) {
    std::filesystem::remove(stage.record_path());
    const auto r = test_support::run_process(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mount + " && " + command});
    EXPECT_EQ(r.status, 0) << mount << ": " << r.err;
    EXPECT_EQ(r.err.rfind("pelmora: optimizer did not start; starting claude on the direct API\npelmora:   ", 0), 0u)
        << mount << ": " << r.err;
    const auto record = stage.record();
    ASSERT_FALSE(record.is_null()) << r.err;
    EXPECT_EQ(record.at("env").find("ANTHROPIC_BASE_URL"), nullptr);
  }
}

// Claude Code applies its settings over the environment it is given, so a
// route older versions left there would beat ours: `run claude` retires it,
// and only `run claude`.
TEST_F(Executable, RunClaudeRetiresTheOldLoopbackRoute) {
  const std::filesystem::path settings = stage.root() / ".claude" / "settings.json";
  std::filesystem::create_directories(settings.parent_path());
  const std::string routed = R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8830"}, "theme": "dark"})";
  const test_support::ClosedPort nothing;
  const Environ direct{{"PELMORA_OPTIMIZER_URL", nothing.url()}};
  test_support::write_file(settings, routed);
  EXPECT_EQ(pelmora({"run", "--", (stage.bin() / "claude").string()}, direct).status, 0);
  EXPECT_EQ(pelmora({"run", "codex"}, direct).status, 0);
  EXPECT_EQ(test_support::read_file(settings), routed);
  const auto r = pelmora({"run", "claude"}, direct);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("pelmora: removed the old loopback route from Claude Code's settings; `pelmora run claude` "
                        "replaces it\npelmora: no optimizer at ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(test_support::read_file(settings).find("8830"), std::string::npos);
  // A settings file that is not an object is left alone and the agent runs.
  test_support::write_file(settings, "[1]");
  EXPECT_EQ(pelmora({"run", "claude"}, direct).err.rfind("pelmora: no optimizer at ", 0), 0u);
  // A program that holds the settings lock delays the agent by 5 s at most.
  test_support::write_file(settings, routed);
  const int lock = ::open((settings.parent_path() / ".settings.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const auto begin = std::chrono::steady_clock::now();
  const auto held = pelmora({"run", "claude"}, direct);
  const auto took = std::chrono::steady_clock::now() - begin;
  ::close(lock);
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.err.rfind("pelmora: no optimizer at ", 0), 0u) << held.err;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
}

// The agent's own status reaches the shell; a death by signal N reads as
// 256 - N.
TEST_F(Executable, ExitStatusesComeThrough) {
  const test_support::ClosedPort nothing;
  const Environ direct{{"PELMORA_OPTIMIZER_URL", nothing.url()}};
  struct Case {
    std::string action;
    int status;
  };
  for (const Case& c : {Case{"exit:0", 0}, Case{"exit:3", 3}, Case{"exit:255", 255}, Case{"die:9", 247},
                        Case{"die:2", 254}}) {
    Environ extra = direct;
    extra["FAKE_AGENT_DO"] = c.action;
    EXPECT_EQ(pelmora({"run", "aider"}, extra).status, c.status) << c.action;
  }
}

// However the optimizer fails to come up, the agent starts on the direct
// API with the reason.
TEST_F(Executable, AStartThatCannotWorkRunsTheAgentDirect) {
  test_support::write_file(stage.root() / "f", "");
  const std::vector<Environ> failures = {
      {{"PELMORA_HOME", (stage.root() / "f").string()}},
      {{"PELMORA_ANTHROPIC_URL", "ftp://x"}},
  };
  for (const Environ& extra : failures) {
    const auto r = pelmora({"run", "claude", "-p", "hi"}, extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("pelmora: optimizer did not start; starting claude on the direct API\npelmora:   ", 0), 0u)
        << r.err;
    const auto record = stage.record();
    ASSERT_FALSE(record.is_null()) << r.err;
    EXPECT_EQ(record.at("env").find("ANTHROPIC_BASE_URL"), nullptr);
    EXPECT_EQ(stage.recorded_args(), (std::vector<std::string>{"-p", "hi"}));
    std::filesystem::remove(stage.record_path());
  }
}

// With no optimizer given, the session gets one of its own: the agent's
// request reaches the provider without this product's headers; killed, the
// optimizer comes back on the same port while the agent keeps running; and
// nothing of it is left once the agent has gone. A `pelmora` file in the
// working folder is never what runs.
TEST_F(Executable, OwnOptimizerServesRestartsAndEndsWithTheSession) {
  Provider provider(stage.root());
  const std::filesystem::path work = stage.root() / "work";
  std::filesystem::create_directories(work);
  test_support::write_file(work / "pelmora", "#!/bin/sh\ntouch " + (work / "ran").string() + "\n");
  ::chmod((work / "pelmora").c_str(), 0755);
  const Environ extra{{"PELMORA_ANTHROPIC_URL", provider.url()}, {"FAKE_AGENT_DO", "post:/v1/messages"}};

  const auto r = pelmora({"run", "claude"}, extra);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("pelmora: routing claude through http://127.0.0.1:", 0), 0u) << r.err;
  const auto record = stage.record();
  EXPECT_EQ(record.at("reply_status").as_string(), "200");
  const std::string seen = provider.requests();
  EXPECT_NE(seen.find("\"target\":\"/v1/messages\""), std::string::npos) << seen;
  EXPECT_EQ(seen.find("x-pelmora-"), std::string::npos) << seen;

  std::filesystem::remove(stage.record_path());
  const std::filesystem::path log = stage.root() / "run.log";
  const pid_t launcher = start({"run", "claude"}, {{"PELMORA_ANTHROPIC_URL", provider.url()},
                                                   {"FAKE_AGENT_DO", "wait:20000"}},
                               work, log);
  std::optional<brindlecoast::core::Json> session;
  ASSERT_TRUE(wait_until([&] { return (session = session_record(stage.home())).has_value(); },
                         std::chrono::seconds(30)))
      << test_support::read_file(log);
  const pid_t optimizer = static_cast<pid_t>(session->at("pid").as_int());
  const std::string url = "http://127.0.0.1:" + std::to_string(session->at("port").as_int());
  ASSERT_TRUE(wait_until([&] { return healthy(url, std::chrono::milliseconds(200)); }, std::chrono::seconds(30)));
  // The agent is up once its record is there.
  ASSERT_TRUE(wait_until([&] { return !stage.record().is_null(); }, std::chrono::seconds(30)));
  EXPECT_EQ(test_support::read_file(log).rfind("pelmora: routing claude through " + url + " (this process only)\n", 0), 0u)
      << test_support::read_file(log);
  ::kill(optimizer, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until(
      [&] { return test_support::read_file(log).find("(attempt 1/2)") != std::string::npos; }, std::chrono::seconds(2)))
      << test_support::read_file(log);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
  EXPECT_TRUE(wait_until([&] { return healthy(url, std::chrono::milliseconds(200)); }, std::chrono::seconds(30)));

  std::optional<brindlecoast::core::Json> restarted;
  ASSERT_TRUE(wait_until([&] { return (restarted = session_record(stage.home(), optimizer)).has_value(); },
                         std::chrono::seconds(10)));
  const pid_t second = static_cast<pid_t>(restarted->at("pid").as_int());
  ::kill(launcher, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 100 + SIGTERM) << test_support::read_file(log);
  EXPECT_EQ(::kill(second, 0), -1);
  EXPECT_FALSE(healthy(url));
  EXPECT_FALSE(std::filesystem::exists(work / "ran"));
}

}  // namespace
}  // namespace pelmora_shell::launch
