// The agent table, the resolution of an agent's program and the launch plan.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pelmora_shell/launch.hpp"
#include "pelmora_shell/launch/stage.hpp"

namespace pelmora_shell::launch {
namespace {

namespace fs = std::filesystem;
using testing::Stage;

// Has no trailing slash, since the expected values below append paths to it directly.
constexpr const char* kUrl = "http://127.0.0.1:4242";
const HealthProbe kUp = [](std::string_view) { return true; };

// Turns a refusal into its message so that it can be compared as text. "(resolved)" stands for no
// refusal, and any exception other than Refused passes through and fails the test.
std::string refusal(const std::string& agent, const std::vector<std::string>& arguments, const Environ& environ) {
  try {
    resolve(agent, arguments, std::nullopt, environ);
  } catch (const Refused& refused) {
    return refused.what();
  }
  return "(resolved)";
}

TEST(Resolve, RefusalsInTheOrderOfTheChecks) {
  Stage stage;
  // Bears an agent's name but gets mode 0644, so it exists and yet may not be executed.
  const fs::path blocked = stage.root() / "claude";
  test_support::write_file(blocked, "#!/bin/sh\n");
  ::chmod(blocked.c_str(), 0644);
  const Environ environ = stage.environ();
  const Environ bare{{"PATH", "/nonexistent"}};
  struct Case {
    std::string agent;
    std::vector<std::string> arguments;
    // A reference, so environ and bare must outlive the table of cases.
    const Environ& environ;
    std::string message;
  };
  const Case cases[] = {
      {"gemini", {}, environ,
       "pelmora run: gemini CLI has no supported base-url override; its endpoint is fixed. Use `pelmora connect "
       "--agent gemini` to see the same refusal."},
      {"Claude", {}, environ,
       "pelmora run: unknown agent 'Claude'. Known: aider, claude, codex, opencode. For anything else: pelmora run -- "
       "<command> [args\u2026]"},
      {"it's\n", {}, environ,
       "pelmora run: unknown agent \"it's\\n\". Known: aider, claude, codex, opencode. For anything else: pelmora run "
       "-- <command> [args\u2026]"},
      {"--", {}, environ, "pelmora run -- <command> [args\u2026]"},
      {"--", {""}, environ, "pelmora run -- <command> [args\u2026]"},
      {"claude", {}, bare,
       "pelmora run: 'claude' is not on PATH. Install Claude Code: https://docs.anthropic.com/en/docs/claude-code/setup"},
      {"codex", {}, bare, "pelmora run: 'codex' is not on PATH. Install Codex: https://developers.openai.com/codex/cli"},
      {"aider", {}, bare, "pelmora run: 'aider' is not on PATH. Install it, or check the spelling."},
      // The generic form takes its hint from the command's last component;
      // a file that may not be executed is not found by its path either.
      {"--", {blocked.string()}, environ,
       "pelmora run: '" + blocked.string() +
           "' is not on PATH. Install Claude Code: https://docs.anthropic.com/en/docs/claude-code/setup"},
      {"--", {"gemini\xff"}, environ,
       "pelmora run: 'gemini\\udcff' is not on PATH. Install it, or check the spelling."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.agent, c.arguments, c.environ), c.message) << c.agent;
}

TEST(Resolve, SearchesPathAsAShellDoes) {
  Stage stage;
  // PATH unset: /bin and /usr/bin.
  EXPECT_EQ(resolve("--", {"sh"}, std::nullopt, {}).executable, "/bin/sh");
  // The agent's own arguments come back untouched, without the agent's name in front.
  const Resolution claude = resolve("claude", {"-p", "x"}, std::nullopt, stage.environ());
  EXPECT_EQ(claude.executable, (stage.bin() / "claude").string());
  EXPECT_EQ(claude.arguments, (std::vector<std::string>{"-p", "x"}));
  // A folder of the agent's name earlier on PATH is passed over.
  fs::create_directories(stage.root() / "early" / "codex");
  // The folder early/codex is met first in this order, so the search must check that a match is a
  // file before it stops.
  const Environ folders{{"PATH", (stage.root() / "early").string() + ":" + stage.bin().string()}};
  EXPECT_EQ(resolve("codex", {}, std::nullopt, folders).executable, (stage.bin() / "codex").string());
  // The generic form: the command is the first word; gemini is only refused
  // by agent name.
  test_support::write_file(stage.bin() / "gemini", "#!/bin/sh\n");
  ::chmod((stage.bin() / "gemini").c_str(), 0755);
  // The first word becomes the command and leaves the argument list. Both base URL variables are
  // listed, whichever API the command speaks.
  const Resolution generic = resolve("--", {"gemini", "--x"}, std::nullopt, stage.environ());
  EXPECT_EQ(generic.command, "gemini");
  EXPECT_EQ(generic.variables, (std::vector<std::string>{"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL"}));
  EXPECT_EQ(generic.arguments, (std::vector<std::string>{"--x"}));
  // A caller's executable is used unchecked.
  EXPECT_EQ(resolve("claude", {}, std::string("/opt/ext/claude-bin"), {{"PATH", "/none"}}).executable,
            "/opt/ext/claude-bin");
}

TEST(Supported, SortedNamesWithoutTheRefusedAgent) {
  // The same four names appear in the "Known:" part of the unknown-agent refusal above, so a new
  // agent changes both expectations.
  EXPECT_EQ(supported(), (std::vector<std::string>{"aider", "claude", "codex", "opencode"}));
}

// GoogleTest builds a new fixture for each test, so switch files such as code.off that one test
// writes into the stage's home do not reach the next.
class Plan : public ::testing::Test {
 protected:
  // Passes up as a known answer, so no probe is needed, and gives no executable, so the agent is
  // looked up on the stage's PATH. The entries of extra are handed to the stage's environment.
  LaunchPlan make(const std::string& agent, const std::vector<std::string>& arguments, bool up,
                  const Environ& extra = {}, const std::string& url = kUrl) {
    return plan(agent, arguments, url, up, std::nullopt, stage.environ(extra));
  }
  // Keeps a variable that is missing apart from one that is set to an empty string, which would
  // come back as "".
  static std::string at(const Environ& environment, const std::string& name) {
    auto found = environment.find(name);
    return found == environment.end() ? "(unset)" : found->second;
  }
  Stage stage;
};

TEST_F(Plan, ClaudeRoutedWithHeadersAndItsRecoveryServerLast) {
  const LaunchPlan p = make("claude", {"-p", "hi"}, true, {{"ANTHROPIC_CUSTOM_HEADERS", "a: 1\nx-pelmora-key: k"}},
                            "http://127.0.0.1:4242//");
  EXPECT_EQ(p.executable, (stage.bin() / "claude").string());
  // The user's arguments keep their place and the recovery server is appended. Both slashes at the
  // end of the given URL are gone, or the address would read 4242///mcp-recovery/.
  EXPECT_EQ(p.argv, (std::vector<std::string>{"claude", "-p", "hi", "--mcp-config",
                                              R"({"mcpServers":{"pelmora_recovery":{"type":"http","url":")" +
                                                  std::string(kUrl) + R"(/mcp-recovery/"}}})"}));
  EXPECT_EQ(at(p.environment, "ANTHROPIC_BASE_URL"), kUrl);
  const std::string headers = at(p.environment, "ANTHROPIC_CUSTOM_HEADERS");
  // rfind with position 0 is a prefix test, so more headers may follow these. The inherited header
  // comes first, then the launcher's own.
  EXPECT_EQ(headers.rfind("a: 1\nx-pelmora-fidelity: lossy_code\nx-pelmora-recovery-mcp: 1\n", 0), 0u) << headers;
  // An inherited x-pelmora- header is dropped, so a value left over from an outer launch does not
  // reach this one.
  EXPECT_EQ(headers.find("x-pelmora-key"), std::string::npos);
  EXPECT_EQ(p.note, "pelmora: routing claude through " + std::string(kUrl) + " (this process only)");
}

TEST_F(Plan, CodexCarriesItsSettingsInTheBaseUrlAndGetsTheRecoveryServerFirst) {
  const LaunchPlan p = make("codex", {"hi"}, true);
  // The settings form one path segment between /d/ and /v1, with semicolons between them and the
  // compaction limits separated by commas. Both -c overrides stand before the user's arguments, so
  // "hi" stays last.
  EXPECT_EQ(p.argv, (std::vector<std::string>{
                        "codex", "-c",
                        "openai_base_url=\"" + std::string(kUrl) +
                            "/d/f=lossy_code;r=1;m=1;c=soft=100000,hard=200000,pause=600/v1\"",
                        "-c", "mcp_servers.pelmora_recovery={url=\"" + std::string(kUrl) + "/mcp-recovery/\",enabled=true}",
                        "hi"}));
  // The environment variable keeps the plain URL; the settings travel only in the -c override.
  EXPECT_EQ(at(p.environment, "OPENAI_BASE_URL"), kUrl);
  EXPECT_EQ(at(p.environment, "ANTHROPIC_CUSTOM_HEADERS"), "(unset)");
  // Everything off: the bare override, no recovery server.
  test_support::write_file(stage.home() / "code.off", "");
  // With no setting left the whole /d/ segment goes, rather than staying behind empty. The
  // recovery server goes too, although nothing here switches it off by name.
  const LaunchPlan bare = make("codex", {"hi"}, true, {{"PELMORA_COMPACTION", "0"}});
  EXPECT_EQ(bare.argv, (std::vector<std::string>{"codex", "-c", "openai_base_url=\"" + std::string(kUrl) + "/v1\"", "hi"}));
}

TEST_F(Plan, AiderOpencodeAndTheGenericForm) {
  // The leading space, the capitals and the blank lines must not hide the header from the filter.
  // Once it is removed nothing is left, so the variable is unset and not passed on empty.
  const Environ inherited{{"ANTHROPIC_CUSTOM_HEADERS", " X-Pelmora-Session: old\n\n"}};
  const LaunchPlan aider = make("aider", {"--yes"}, true, inherited);
  EXPECT_EQ(at(aider.environment, "ANTHROPIC_API_BASE"), kUrl);
  EXPECT_EQ(at(aider.environment, "OPENAI_API_BASE"), kUrl);
  EXPECT_EQ(at(aider.environment, "ANTHROPIC_CUSTOM_HEADERS"), "(unset)");
  EXPECT_EQ(aider.argv, (std::vector<std::string>{"aider", "--yes"}));
  // opencode's switches ride in the path of both base URLs, with the
  // expansion loop to fetch set-aside text and a session of its own.
  struct Case {
    Environ environ;
    std::string settings;
  };
  // Compaction adds c= between e=1 and s=, and switching tool recovery off removes r=1 but leaves
  // e=1. The session setting comes last, so the random part of its value ends the URL.
  const Case cases[] = {
      {{}, "f=lossy_code;r=1;e=1;s=run-"},
      {{{"PELMORA_COMPACTION", "soft=1000,hard=2000"}}, "f=lossy_code;r=1;e=1;c=soft=1000,hard=2000;s=run-"},
      {{{"PELMORA_TOOL_RECOVERY", "off"}, {"PELMORA_COMPACTION", "soft=1000,hard=2000"}},
       "f=lossy_code;e=1;c=soft=1000,hard=2000;s=run-"},
  };
  for (const Case& c : cases) {
    const LaunchPlan opencode = make("opencode", {"run", "hi"}, true, c.environ);
    const std::string url = at(opencode.environment, "ANTHROPIC_BASE_URL");
    const std::string prefix = std::string(kUrl) + "/d/" + c.settings;
    // Asserted, not just expected, because the next two checks count from the end of this prefix.
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // After "run-" come exactly 16 lowercase hex digits, which is all that differs between
    // launches with the same settings.
    EXPECT_EQ(url.size(), prefix.size() + 16) << url;
    EXPECT_EQ(url.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << url;
    // Both variables hold the same URL, so calls to either API carry the same session.
    EXPECT_EQ(at(opencode.environment, "OPENAI_BASE_URL"), url);
    EXPECT_EQ(at(opencode.environment, "ANTHROPIC_CUSTOM_HEADERS"), "(unset)");
    EXPECT_EQ(opencode.argv, (std::vector<std::string>{"opencode", "run", "hi"}));
  }
  // Each launch is a session of its own.
  EXPECT_NE(at(make("opencode", {}, true).environment, "ANTHROPIC_BASE_URL"),
            at(make("opencode", {}, true).environment, "ANTHROPIC_BASE_URL"));
  // Everything off: the bare URL.
  test_support::write_file(stage.home() / "code.off", "");
  test_support::write_file(stage.home() / "recovery.off", "");
  // The session setting is dropped as well: on its own it does not bring back the /d/ path.
  EXPECT_EQ(at(make("opencode", {}, true).environment, "ANTHROPIC_BASE_URL"), kUrl);
  // Unlike claude and codex, aider run in the generic form is not planned as that agent and gets
  // the two generic variables. The files that switch everything off are still there, so the URL is
  // bare.
  const LaunchPlan generic = make("--", {"aider", "x"}, true, inherited);
  EXPECT_EQ(generic.argv, (std::vector<std::string>{"aider", "x"}));
  EXPECT_EQ(at(generic.environment, "ANTHROPIC_BASE_URL"), kUrl);
  EXPECT_EQ(at(generic.environment, "OPENAI_BASE_URL"), kUrl);
  EXPECT_EQ(at(generic.environment, "ANTHROPIC_CUSTOM_HEADERS"), "(unset)");
}

// A program run in the generic form whose name is claude or codex is
// planned as that agent: the optimizer is told of a recovery server only
// when one is registered, and Codex is routed at all.
TEST_F(Plan, GenericClaudeAndCodexArePlannedAsThoseAgents) {
  const std::string claude_path = (stage.bin() / "claude").string();
  const LaunchPlan claude = make("--", {claude_path, "-p", "hi"}, true);
  EXPECT_EQ(claude.argv.front(), claude_path);
  // The path, "-p", "hi", "--mcp-config" and its JSON. The assertion guards the index below it.
  ASSERT_EQ(claude.argv.size(), 5u);
  EXPECT_EQ(claude.argv[3], "--mcp-config");
  EXPECT_NE(at(claude.environment, "ANTHROPIC_CUSTOM_HEADERS").find("x-pelmora-recovery-mcp: 1"), std::string::npos);
  // The note and argv[0] keep the command as it was typed, here a full path, though the plan is
  // that of claude.
  EXPECT_EQ(claude.note, "pelmora: routing " + claude_path + " through " + std::string(kUrl) + " (this process only)");
  const LaunchPlan codex = make("--", {(stage.bin() / "codex").string(), "exec", "hi"}, true);
  // The path, two -c pairs, then "exec" and "hi": the overrides go in front of Codex's subcommand.
  ASSERT_EQ(codex.argv.size(), 7u);
  EXPECT_EQ(codex.argv[1], "-c");
  EXPECT_EQ(codex.argv[2].rfind("openai_base_url=\"" + std::string(kUrl) + "/d/", 0), 0u) << codex.argv[2];
  EXPECT_EQ(codex.argv[4].rfind("mcp_servers.pelmora_recovery=", 0), 0u);
}

TEST_F(Plan, DirectWhenNoOptimizerAnswers) {
  // All the variables a launch may route by start out pointing elsewhere, so each check shows
  // which ones a given agent's plan clears.
  const Environ pointed{{"ANTHROPIC_BASE_URL", "http://elsewhere"},
                        {"OPENAI_BASE_URL", "http://elsewhere"},
                        {"ANTHROPIC_API_BASE", "http://elsewhere"},
                        {"OPENAI_API_BASE", "http://elsewhere"},
                        {"ANTHROPIC_CUSTOM_HEADERS", "x-pelmora-key: k\nmine: 1"}};
  const LaunchPlan claude = make("claude", {"-p", "hi"}, false, pointed, "http://127.0.0.1:9/");
  EXPECT_EQ(claude.argv, (std::vector<std::string>{"claude", "-p", "hi"}));
  EXPECT_EQ(at(claude.environment, "ANTHROPIC_BASE_URL"), "(unset)");
  // Only the variable that claude is routed by is cleared; one belonging to other programs passes
  // through.
  EXPECT_EQ(at(claude.environment, "OPENAI_BASE_URL"), "http://elsewhere");
  // The filter works header by header: the user's own line survives even without an optimizer.
  EXPECT_EQ(at(claude.environment, "ANTHROPIC_CUSTOM_HEADERS"), "mine: 1");
  EXPECT_EQ(claude.note, "pelmora: no optimizer at http://127.0.0.1:9; starting claude on the direct API");
  const LaunchPlan aider = make("aider", {}, false, pointed);
  EXPECT_EQ(at(aider.environment, "ANTHROPIC_API_BASE"), "(unset)");
  EXPECT_EQ(at(aider.environment, "OPENAI_API_BASE"), "(unset)");
  EXPECT_EQ(at(aider.environment, "ANTHROPIC_BASE_URL"), "http://elsewhere");
  // Not told: the probe decides.
  bool asked = false;
  // The fourth argument is nullopt where make passes true or false, so plan has to call the probe,
  // and with the URL unchanged.
  const LaunchPlan probed = plan("codex", {}, kUrl, std::nullopt, std::nullopt, stage.environ(),
                                 [&](std::string_view url) {
                                   asked = url == kUrl;
                                   return false;
                                 });
  EXPECT_TRUE(asked);
  // No -c override is left, so Codex uses its own endpoint.
  EXPECT_EQ(probed.argv, (std::vector<std::string>{"codex"}));
}

TEST_F(Plan, QuietJobsNoteFollowsTheRouteLine) {
  const Environ jobs{{"PELMORA_JOBS", "1"}};
  for (const std::string agent : {"aider", "opencode"}) {
    const LaunchPlan p = make(agent, {}, true, jobs);
    // The two lines are joined by a newline, with none at the end.
    EXPECT_EQ(p.note, "pelmora: routing " + agent + " through " + std::string(kUrl) +
                          " (this process only)\npelmora: quiet jobs unavailable for this client; native tools retained");
  }
  // This program serves the jobs itself (its --jobs-mcp mode).
  const LaunchPlan claude = make("claude", {"-p", "hi"}, false, jobs);
  // Skips the route line. If the note had only one line, find would give npos, npos + 1 wraps to
  // 0, and the whole note would be compared and fail.
  EXPECT_EQ(claude.note.substr(claude.note.find('\n') + 1),
            "pelmora: quiet-job MCP enabled for this process; commands use local user permissions. Client approval "
            "policy is unchanged; native tools remain available.");
}

}  // namespace
}  // namespace pelmora_shell::launch
