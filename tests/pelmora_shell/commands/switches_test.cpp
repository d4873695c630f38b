// The feature switches of the command line and the dispatcher's routes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/launch.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::commands {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the dispatcher inside the test process, with no program name in argv. Only what goes to the
// two streams passed in is caught; `disconnect` prints to the process's own standard output, so
// its test captures that separately.
Outcome command(const std::vector<std::string>& argv) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = main(argv, out, err);
  return {status, out.str(), err.str()};
}

class Commands : public ::testing::Test {
 protected:
  // Directory order is unspecified, hence the sort. A missing folder reads as no markers, which is
  // the state before a switch first writes one.
  std::vector<std::string> markers() const {
    std::vector<std::string> names;
    if (!fs::exists(home())) return names;
    for (const auto& entry : fs::directory_iterator(home())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Two levels below the scratch folder, neither made in advance, so the first command that
  // records a marker has to create both.
  fs::path home() const { return scratch_.path() / "state" / "p"; }

  // Declared before home_env_, whose initialiser calls home() and so needs this path to exist
  // already.
  test_support::ScratchDir scratch_{"pelmora-switches-"};
  test_support::ScopedEnv home_env_{"PELMORA_HOME", home().string()};
  test_support::ScopedEnv gateway_{"PELMORA_GATEWAY", std::nullopt};
};

TEST_F(Commands, SwitchesRecordMarkersAndConfirm) {
  struct Step {
    std::vector<std::string> argv;
    std::string out;
    std::vector<std::string> markers;
  };
  const std::string sessions = " for new `pelmora run` sessions of Claude Code and Codex.\n";
  // The steps share one state folder and each starts from the markers of the one before. For code
  // and recovery, `on` leaves a `.force` marker and `off` an `.off` marker, and setting one takes
  // the other away. Compaction is different: `on` leaves no marker, it only removes
  // `compaction.off`. The repeated `code on` shows that a switch already set is confirmed again
  // with the same result.
  const Step steps[] = {
      {{"compaction", "on"}, "compaction: on for new `pelmora run` sessions.\n", {}},
      {{"code", "off"}, "code compression: off" + sessions, {"code.off"}},
      {{"recovery", "on"},
       "recovery mode: on" + sessions.substr(0, sessions.size() - 1) +
           " (code compression is off, which also keeps recovery off: `pelmora code on`)\n",
       {"code.off", "recovery.force"}},
      {{"recovery", "off"}, "recovery mode: off" + sessions, {"code.off", "recovery.off"}},
      {{"code", "on"}, "code compression: on" + sessions, {"code.force", "recovery.off"}},
      {{"code", "on"}, "code compression: on" + sessions, {"code.force", "recovery.off"}},
      {{"compaction", "off"},
       "compaction: off for new `pelmora run` sessions. Claude Code sessions go back to code compression and recovery "
       "mode.\n",
       {"code.force", "compaction.off", "recovery.off"}},
      {{"--agent", "codex", "compaction", "on"}, "compaction: on for new `pelmora run` sessions.\n",
       {"code.force", "recovery.off"}},
  };
  for (const Step& step : steps) {
    const Outcome outcome = command(step.argv);
    EXPECT_EQ(outcome.status, 0) << step.argv.front();
    EXPECT_EQ(outcome.out, step.out);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(markers(), step.markers) << step.argv.front() << " " << step.argv.back();
  }
  struct stat info {};
  // Both new levels must be closed to other users, not just the innermost one; the mask drops the
  // file type bits from the mode.
  ASSERT_EQ(::stat(home().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The tray's return to defaults.
  std::ostringstream quiet;
  // "default" removes whichever code marker is set, here `code.force`, writes nothing to the
  // stream and leaves the recovery choice alone.
  set_code(std::string("default"), quiet);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(markers(), (std::vector<std::string>{"recovery.off"}));
}

// `compaction.on` holds the user's limits as text, so the switch may not rewrite or delete it.
// Turning compaction off lays `compaction.off` over it, which makes the limits read as none;
// turning it on lifts that marker and the same text applies again.
TEST_F(Commands, CompactionCommandsLeaveTheUsersLimitsAlone) {
  fs::create_directories(home());
  test_support::write_file(home() / "compaction.on", "soft=200000");
  EXPECT_EQ(command({"compaction", "off"}).status, 0);
  EXPECT_EQ(launch::compaction_limits("codex", home(), {}), std::nullopt);
  EXPECT_EQ(command({"compaction", "on"}).status, 0);
  EXPECT_EQ(test_support::read_file(home() / "compaction.on"), "soft=200000");
  EXPECT_EQ(launch::compaction_limits("codex", home(), {}), "soft=200000");
}

TEST_F(Commands, RefusalsAndParserErrors) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err_start;
  };
  // Status 2 comes with the general usage text, for arguments the parser can't accept; status 1
  // comes from a command that was recognised and then refused with its own message. Agent names
  // are case-sensitive, as 'Codex' shows. Only the start of the error text is compared, because
  // some messages go on with a path or a cause.
  const Case cases[] = {
      {{"code"}, 1, "usage: pelmora code on|off\n"},
      {{"recovery"}, 1, "usage: pelmora recovery on|off\n"},
      {{"compaction"}, 1, "usage: pelmora compaction on|off\n"},
      {{"login", "--agent", "codex"}, 1, "`pelmora login` is account-wide; run it without --agent.\n"},
      {{}, 2, "usage: pelmora "},
      {{"code", "maybe"}, 2, "usage: pelmora "},
      {{"--agent", "codex", "run"}, 2, "usage: pelmora "},
      {{"status", "--bogus"}, 2, "usage: pelmora "},
      {{"status", "--url"}, 2, "usage: pelmora "},
      {{"login", "--url", "http://127.0.0.1:1"}, 1, "Could not reach Pelmora to start sign-in."},
      {{"connect", "--agent", "codex"}, 1, "No tenant key at "},
      {{"status", "--agent", "Codex"}, 1, "Unknown agent 'Codex'. Known agents: claude, vscode, codex"},
      {{"ci", "foo"}, 1, "usage: pelmora ci start | stop [--since <epoch seconds>] | status\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = command(c.argv);
    // front() on an empty vector is undefined, and one case has no arguments at all.
    const std::string label = c.argv.empty() ? "(none)" : c.argv.front();
    EXPECT_EQ(outcome.status, c.status) << label;
    EXPECT_EQ(outcome.err.rfind(c.err_start, 0), 0u) << label << ": " << outcome.err;
  }
  // A refused command must leave no state behind, not even an empty folder; this covers the failed
  // sign-in and the connect without a key too.
  EXPECT_FALSE(fs::exists(home()));
  const Outcome help = command({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("which coding agent to connect/disconnect/inspect"), std::string::npos) << help.out;
}

TEST_F(Commands, ClaudeCodeIsNotConnectedButItsOldRouteCanBeRemoved) {
  const Outcome connect = command({"connect"});
  EXPECT_EQ(connect.status, 1);
  EXPECT_EQ(connect.err,
            "`pelmora connect` no longer routes Claude Code. Start it with `pelmora run claude` instead: that one "
            "process goes through Pelmora, and nothing is written to Claude Code's settings.\n");
  const fs::path settings = scratch_.path() / "settings.json";
  test_support::ScopedEnv settings_env("PELMORA_CLAUDE_SETTINGS", settings.string());
  // This file is never created: disconnect looks at it as well, and without the variable it would
  // reach for the one in the real home folder.
  test_support::ScopedEnv config_env("PELMORA_CLAUDE_CONFIG", (scratch_.path() / "claude.json").string());
  test_support::write_file(settings, R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8830"}})");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(command({"disconnect"}).status, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Pelmora disconnected; new Claude Code sessions use the direct Anthropic API.\n");
  EXPECT_EQ(test_support::read_file(settings).find("8830"), std::string::npos);
  // Valid JSON of the wrong shape has to end as status 1 with a message, not as an exception that
  // leaves main.
  test_support::write_file(settings, "[]");
  const Outcome refused = command({"disconnect"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("must contain a JSON object"), std::string::npos) << refused.err;
}

TEST_F(Commands, RunUsage) {
  const std::string usage =
      "usage: pelmora run <agent> [args\u2026]   |   pelmora run -- <command> [args\u2026]\n"
      "agents: aider, claude, codex, opencode\n"
      "Routes that one process through Pelmora. Nothing is written to any config file, and if the optimizer does not "
      "come up the agent starts on the direct API instead.\n";
  // Without an agent the usage is a refusal; asked for, it is the help.
  const Outcome bare = command({"run"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, usage);
  EXPECT_EQ(bare.out, "");
  // The first element spells out its type because a bare inner brace list gives the compiler
  // nothing to deduce the element type from.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"run", "-h"}, {"run", "--help"}}) {
    const Outcome outcome = command(argv);
    EXPECT_EQ(outcome.status, 0);
    // Help is the refusal's text plus an example, and goes to standard output so that it can be
    // piped.
    EXPECT_EQ(outcome.out, usage + "\nexample:\n  pelmora run claude\n");
    EXPECT_EQ(outcome.err, "");
  }
}

}  // namespace
}  // namespace pelmora_shell::commands
