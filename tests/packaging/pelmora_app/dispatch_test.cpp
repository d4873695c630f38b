/*
 * Feeds command lines to dispatch() in-process and checks which mode ran, what it received, the
 * exit status and the text on both streams. A Recorder supplies the callbacks and keeps what they
 * saw; run() adds the program name, calls dispatch() and collects the result. The tests build a
 * new Recorder for each case, because leftover state would look like a second mode having run. The
 * wrapper tests at the end use real files on disk, since the kind of path decides whether an agent
 * is launched.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "agent_files.hpp"
#include "brindlecoast/core/errors.hpp"
#include "packaging/pelmora_app/entry.hpp"

namespace packaging::pelmora_app {
namespace {

// Built from kUsage, so rewording the usage needs no change here; the line feed is the one the
// dispatcher is expected to add.
const std::string kUsageLine = std::string(kUsage) + "\n";

// Records which mode ran with which arguments; each mode answers with a
// distinct status so the test sees whose status the process ends with.
struct Recorder {
  // Stays empty until a mode runs, which is how the tests tell a refusal or plain usage from a
  // started mode.
  std::string mode;
  Arguments received;
  // Set by launch_agent alone, so it must be checked before it is dereferenced.
  std::optional<LaunchRequest> launch;
  // Optional because a mode may end without a result; a test sets nullopt to check that this
  // becomes status 0.
  std::optional<int> command_result = 5;
  std::optional<int> benchmark_result = 9;
  // Runs as the last step of record(). A test puts a throwing function here to make whichever mode
  // is chosen fail.
  std::function<void()> failure = [] {};

  // The callbacks capture this, so the returned Modes must not outlive the recorder, and the
  // recorder must not be moved while they are in use.
  Modes modes() {
    return Modes{
        .launch_agent =
            [this](const LaunchRequest& request) {
              // Recorded before launch is assigned, so a failure thrown from record() leaves
              // launch empty.
              record("launch", request.arguments);
              launch = request;
              return 7;
            },
        .jobs_mcp = [this](const Arguments& argv) { record("jobs_mcp", argv); },
        .proxy = [this](const Arguments& argv) { record("proxy", argv); },
        .command_line =
            [this](const Arguments& argv) {
              record("command_line", argv);
              return command_result;
            },
        .benchmark =
            [this](const Arguments& argv) {
              record("benchmark", argv);
              return benchmark_result;
            },
        .check_code =
            [this](std::ostream& out) {
              record("check_code", {});
              out << "ok   python\n";
              return 1;
            },
        .tray =
            [this] {
              record("tray", {});
              return 4;
            },
    };
  }

  void record(std::string name, const Arguments& argv) {
    // EXPECT rather than ASSERT: the test goes on, and mode then holds the later name.
    EXPECT_TRUE(mode.empty()) << "a second mode ran: " << name;
    mode = std::move(name);
    received = argv;
    // Last on purpose: mode and received are already stored when this throws, and the callback
    // never reaches its return value.
    failure();
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Takes args by value, so putting "pelmora" in front leaves the caller's case table unchanged. A
// url of nullopt means that no optimizer address was given.
Outcome run(Recorder& recorder, Arguments args, std::optional<std::string> url = std::nullopt) {
  args.insert(args.begin(), "pelmora");
  std::ostringstream out;
  std::ostringstream err;
  const int status = dispatch(Invocation{args, std::move(url)}, recorder.modes(), out, err);
  return {status, out.str(), err.str()};
}

struct Case {
  Arguments args;
  std::string mode;  // empty: no mode runs
  // What the mode itself should see. {"--jobs-mcp", "--root", "/repo"} arrives as {"pelmora-jobs",
  // "--root", "/repo"}: a name of its own replaces the program name and the switch. The command
  // line keeps its first word, while benchmark loses it.
  Arguments received;
  int status;
  std::string out;
  std::string err;
};

TEST(Dispatch, FirstMatchingRuleDecides) {
  const std::string unknown_run = "pelmora: unknown command 'RUN'\n" + kUsageLine;
  // The first word decides and later ones are not searched for switches, so "--check-code
  // --version" runs the check. An empty first word counts as no words: usage on out, status 0. An
  // unknown word starting with a dash gets bare usage on err and status 2, while other unknown
  // words are also named. "compaction off" ends with 0 although the recorder answers 5, because
  // that result is dropped.
  const Case cases[] = {
      {{"--jobs-mcp", "--root", "/repo"}, "jobs_mcp", {"pelmora-jobs", "--root", "/repo"}, 0, "", ""},
      {{"--jobs-mcp"}, "jobs_mcp", {"pelmora-jobs"}, 0, "", ""},
      {{"--proxy", "--config", "c.json", "--port", "9000", "--proxy"},
       "proxy",
       {"pelmora-proxy", "--config", "c.json", "--port", "9000", "--proxy"},
       0,
       "",
       ""},
      {{"mcp", "--root", "x"}, "command_line", {"mcp", "--root", "x"}, 5, "", ""},
      {{"ci", "start"}, "command_line", {"ci", "start"}, 5, "", ""},
      {{"run", "claude", "--version"}, "command_line", {"run", "claude", "--version"}, 5, "", ""},
      {{"benchmark", "--days", "3"}, "benchmark", {"--days", "3"}, 9, "", ""},
      {{"benchmark"}, "benchmark", {}, 9, "", ""},
      {{"--check-code", "--version"}, "check_code", {}, 1, "ok   python\n", ""},
      {{"--version"}, "", {}, 0, "pelmora-desktop 0.3.14 (core 0.6.9)\n", ""},
      {{"--version", "login", "-x"}, "", {}, 0, "pelmora-desktop 0.3.14 (core 0.6.9)\n", ""},
      {{"-h"}, "", {}, 0, kUsageLine, ""},
      {{"--help", "run"}, "", {}, 0, kUsageLine, ""},
      {{"help", "--version"}, "", {}, 0, kUsageLine, ""},
      {{}, "", {}, 0, kUsageLine, ""},
      {{""}, "", {}, 0, kUsageLine, ""},
      {{"", "login"}, "", {}, 0, kUsageLine, ""},
      {{"-"}, "", {}, 2, "", kUsageLine},
      {{"--bogus", "login"}, "", {}, 2, "", kUsageLine},
      {{"--VERSION"}, "", {}, 2, "", kUsageLine},
      {{"RUN"}, "", {}, 2, "", unknown_run},
      {{"Login"}, "", {}, 2, "", "pelmora: unknown command 'Login'\n" + kUsageLine},
      {{"HELP"}, "", {}, 2, "", "pelmora: unknown command 'HELP'\n" + kUsageLine},
      // The dispatcher's switches include compaction, as `status` offers it.
      {{"compaction", "off"}, "command_line", {"compaction", "off"}, 0, "", ""},
      {{" run"}, "", {}, 2, "", "pelmora: unknown command ' run'\n" + kUsageLine},
      {{"relative/agent", "--proxy"}, "", {}, 2, "", "pelmora: unknown command 'relative/agent'\n" + kUsageLine},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    const Outcome outcome = run(recorder, c.args);
    // front() on an empty vector is undefined, hence the separate label for the case without
    // arguments.
    const std::string label = c.args.empty() ? "(none)" : "'" + c.args.front() + "'";
    EXPECT_EQ(recorder.mode, c.mode) << label;
    EXPECT_EQ(recorder.received, c.received) << label;
    EXPECT_EQ(outcome.status, c.status) << label;
    EXPECT_EQ(outcome.out, c.out) << label;
    EXPECT_EQ(outcome.err, c.err) << label;
  }
}

TEST(Dispatch, AccountWordsDropTheResult) {
  // Walks the dispatcher's own list, so a word added there is covered here too. The recorder still
  // answers 5, and status 0 shows that the answer was dropped.
  for (const std::string_view word : kAccountWords) {
    Recorder recorder;
    const Outcome outcome = run(recorder, {std::string(word), "--agent", "codex"});
    EXPECT_EQ(recorder.mode, "command_line") << word;
    EXPECT_EQ(recorder.received, (Arguments{std::string(word), "--agent", "codex"}));
    EXPECT_EQ(outcome.status, 0) << word;
    // The joined text is empty only when both streams are.
    EXPECT_EQ(outcome.out + outcome.err, "");
  }
}

TEST(Dispatch, AbsentResultIsStatusZero) {
  // The first three words use command_result and the last uses benchmark_result, so both are
  // cleared.
  for (const char* word : {"mcp", "ci", "run", "benchmark"}) {
    Recorder recorder;
    recorder.command_result = std::nullopt;
    recorder.benchmark_result = std::nullopt;
    EXPECT_EQ(run(recorder, {word}).status, 0) << word;
  }
}

struct FailureCase {
  Arguments args;
  // Thrown from inside the mode through Recorder::failure.
  std::function<void()> failure;
  int status;
  std::string err;
};

// An ordinary exception becomes status 1 and a message with its type and text. The thrown int has
// neither, so the message says "unknown failure". ProcessExit is no error: its status is used and
// nothing is printed, so "run" with ProcessExit{0} ends with 0 and not with the recorder's 5.
TEST(Dispatch, ModeFailuresAndChosenExits) {
  const auto invalid = [] { throw brindlecoast::core::InvalidValue("bad root"); };
  const auto exits3 = [] { throw ProcessExit{3}; };
  const FailureCase cases[] = {
      {{"--jobs-mcp"}, invalid, 1, "pelmora: --jobs-mcp failed: brindlecoast::core::InvalidValue: bad root\n"},
      {{"login"}, invalid, 1, "pelmora: login failed: brindlecoast::core::InvalidValue: bad root\n"},
      {{"benchmark"}, [] { throw 42; }, 1, "pelmora: benchmark failed with an unknown failure\n"},
      // A status that the mode chose stands, even where the result would be dropped.
      {{"login"}, exits3, 3, ""},
      {{"--proxy"}, exits3, 3, ""},
      {{"run"}, [] { throw ProcessExit{0}; }, 0, ""},
  };
  for (const FailureCase& c : cases) {
    Recorder recorder;
    recorder.failure = c.failure;
    const Outcome outcome = run(recorder, c.args);
    EXPECT_EQ(outcome.status, c.status) << c.args.front();
    EXPECT_EQ(outcome.err, c.err) << c.args.front();
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(Dispatch, TheTrayNameRunsTheTrayAndNoOtherMode) {
  struct NameCase {
    std::string program;
    Arguments args;
    std::string mode;
    // Also selects the checks: when it is empty, status and streams are not compared as a refusal.
    std::string err;  // for a refusal
  };
  const NameCase cases[] = {
      {"pelmora-tray", {}, "tray", ""},
      {"/opt/pelmora/bin/pelmora-tray", {}, "tray", ""},
      // The tray takes no words: one that another mode would take is refused,
      // and starts neither that mode nor the tray.
      {"/opt/pelmora/bin/pelmora-tray", {"--version"}, "",
       "usage: pelmora-tray [-h]\npelmora-tray: error: unrecognized arguments: --version\n"},
      {"bin/pelmora-tray", {"login", "--proxy"}, "",
       "usage: pelmora-tray [-h]\npelmora-tray: error: unrecognized arguments: login --proxy\n"},
      // Only that exact name: the other names keep the usage treatment.
      {"/opt/pelmora-tray/pelmora", {}, "", ""},
      {"pelmora-tray2", {}, "", ""},
      {"pelmora-connect", {}, "", ""},
  };
  for (const NameCase& c : cases) {
    Recorder recorder;
    Arguments argv = c.args;
    // run() always uses the name "pelmora", so this test builds argv itself to vary the program
    // name.
    argv.insert(argv.begin(), c.program);
    std::ostringstream out;
    std::ostringstream err;
    const int status = dispatch(Invocation{argv, std::nullopt}, recorder.modes(), out, err);
    EXPECT_EQ(recorder.mode, c.mode) << c.program;
    // For the names that are not the tray's, the test checks just that no mode ran.
    if (c.mode == "tray") EXPECT_EQ(status, 4) << c.program;
    if (!c.err.empty()) {
      EXPECT_EQ(status, 2) << c.program;
      EXPECT_EQ(err.str(), c.err) << c.program;
      EXPECT_EQ(out.str(), "") << c.program;
    }
  }
}

TEST(Dispatch, MissingModeIsAFailureNotASuccess) {
  Modes modes;  // nothing wired
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(dispatch(Invocation{{"pelmora", "status"}, std::nullopt}, modes, out, err), 1);
  // rfind with position 0 matches at the start alone, which leaves the reason after the prefix
  // open.
  EXPECT_EQ(err.str().rfind("pelmora: status failed: ", 0), 0u) << err.str();
}

// GoogleTest builds a new fixture for each test, so each gets its own scratch folder.
class EditorWrapper : public ::testing::Test {
 protected:
  testing::AgentFiles files;
};

TEST_F(EditorWrapper, RunsTheAgentWithEveryLaterArgumentUnchanged) {
  for (const std::string& agent : {files.executable(), files.link_to_executable()}) {
    Recorder recorder;
    // The later arguments include a switch, a command word, an empty string and one with a space:
    // none may be interpreted, dropped or split.
    const Outcome outcome = run(recorder, {agent, "--proxy", "login", "", "a b"}, "http://127.0.0.1:9/");
    // ASSERT, because launch is empty if another mode ran and the lines below dereference it.
    ASSERT_EQ(recorder.mode, "launch") << agent;
    EXPECT_EQ(outcome.status, 7);
    // The agent is "claude" although the files are called "agent" and "agent-link": the name does
    // not come from the path. The executable below stays the path as given, with the link
    // unresolved.
    EXPECT_EQ(recorder.launch->agent, "claude");
    EXPECT_EQ(recorder.launch->executable, agent);
    EXPECT_EQ(recorder.launch->arguments, (Arguments{"--proxy", "login", "", "a b"}));
    EXPECT_EQ(recorder.launch->optimizer_url, "http://127.0.0.1:9/");
  }
}

TEST_F(EditorWrapper, PassesTheOptimizerAddressAsGiven) {
  // Unset and empty are different values to std::optional, and the comparison below fails if one
  // is turned into the other.
  for (const std::optional<std::string>& url : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Recorder recorder;
    run(recorder, {files.executable()}, url);
    ASSERT_TRUE(recorder.launch.has_value());
    EXPECT_EQ(recorder.launch->optimizer_url, url);
    EXPECT_TRUE(recorder.launch->arguments.empty());
  }
}

TEST_F(EditorWrapper, OtherPathsAreUnknownCommands) {
  // Names the same runnable file, so its being relative is the one reason for refusal.
  const std::string relative = std::filesystem::relative(files.executable()).string();
  // The last path holds a NUL byte after a valid name. Code that passed it on as a C string would
  // stop at the NUL and find the executable. std::string(1, '\0') is needed because appending the
  // literal "\0" adds nothing.
  for (const std::string& path :
       {files.plain(), files.folder(), files.link_to_folder(), files.missing(), relative,
        files.executable() + "/", files.executable() + std::string(1, '\0')}) {
    Recorder recorder;
    const Outcome outcome = run(recorder, {path});
    EXPECT_EQ(recorder.mode, "") << path;
    EXPECT_EQ(outcome.status, 2) << path;
    EXPECT_EQ(outcome.err.rfind("pelmora: unknown command '", 0), 0u) << outcome.err;
  }
}

}  // namespace
}  // namespace packaging::pelmora_app
