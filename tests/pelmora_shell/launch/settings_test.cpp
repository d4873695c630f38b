// The switches and compaction limits a new session gets, and how they travel
// with Claude Code's headers and Codex's path settings.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pelmora_shell/launch.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::launch {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClaudeDefault = "soft=250000,hard=600000,pause=300";
constexpr const char* kCodexDefault = "soft=100000,hard=200000,pause=600";

struct Markers {
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  Environ environ;
};

class Switches : public ::testing::Test {
 protected:
  SessionSettings settings(const std::string& agent, const Markers& markers) {
    fs::remove_all(home_.path() / "h");
    fs::create_directories(home_.path() / "h");
    for (const auto& [name, text] : markers.files) test_support::write_file(home_.path() / "h" / name, text);
    return agent_settings(agent == "-" ? std::nullopt : std::optional<std::string_view>(agent), home_.path() / "h",
                          markers.environ);
  }
  test_support::ScratchDir home_{"pelmora-switches-"};
};

TEST_F(Switches, SettingsOfANewSession) {
  struct Case {
    std::string agent;
    Markers markers;
    SessionSettings expected;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      // Defaults: compaction alone for Claude Code, everything for Codex, no
      // compaction for the others.
      {"claude", {}, {kClaudeDefault, false, false, false}},
      {"codex", {}, {kCodexDefault, true, true, true}},
      {"aider", {}, {none, true, true, true}},
      {"opencode", {}, {none, true, true, true}},
      {"-", {}, {none, true, true, true}},
      // The variable decides alone, whatever the markers.
      {"aider", {{{"compaction.off", ""}}, {{"PELMORA_COMPACTION", "  SOFT=300000,HARD=700000 \n"}}},
       {"soft=300000,hard=700000", true, true, true}},
      {"codex", {{{"compaction.off", ""}}, {{"PELMORA_COMPACTION", "yes"}}}, {kCodexDefault, true, true, true}},
      {"claude", {{{"compaction.on", "soft=1"}}, {{"PELMORA_COMPACTION", "OFF"}}}, {none, true, true, true}},
      // The user's own limits file: as written (not lower-cased), trailing
      // comma kept; anything else is the defaults.
      {"claude", {{{"compaction.on", " soft=1,hard=2,\n"}}, {}}, {"soft=1,hard=2,", false, false, false}},
      {"claude", {{{"compaction.on", "Soft=1"}}, {}}, {kClaudeDefault, false, false, false}},
      {"claude", {{{"compaction.on", "soft=1 hard=2"}}, {}}, {kClaudeDefault, false, false, false}},
      {"claude", {{{"compaction.on", ""}}, {}}, {kClaudeDefault, false, false, false}},
      {"claude", {{{"compaction.on", "off"}}, {}}, {none, true, true, true}},
      {"claude", {{{"compaction.on", "soft=1"}, {"compaction.off", ""}}, {}}, {none, true, true, true}},
      // Limits the optimizer's path settings would refuse are not limits.
      {"codex", {{}, {{"PELMORA_COMPACTION", "soft=1,hard=2,pause=3,keep=4,min=5,soft=6"}}},
       {kCodexDefault, true, true, true}},
      {"codex", {{}, {{"PELMORA_COMPACTION", "soft=1234567890"}}}, {kCodexDefault, true, true, true}},
      {"codex", {{}, {{"PELMORA_COMPACTION", "soft=\xd9\xa3"}}}, {kCodexDefault, true, true, true}},
      {"codex", {{}, {{"PELMORA_COMPACTION", "soft=123456789,min=1"}}}, {"soft=123456789,min=1", true, true, true}},
      // Claude Code leaves compaction alone once the user picks code or
      // recovery; recovery needs code.
      {"claude", {{{"code.force", ""}}, {}}, {kClaudeDefault, true, true, true}},
      {"claude", {{{"code.force", ""}, {"recovery.off", ""}}, {}}, {kClaudeDefault, true, true, false}},
      {"claude", {{{"recovery.force", ""}}, {}}, {kClaudeDefault, true, true, true}},
      {"claude", {{{"code.off", ""}, {"recovery.force", ""}}, {}}, {kClaudeDefault, true, false, false}},
      {"claude", {{{"compaction.off", ""}}, {}}, {none, true, true, true}},
      {"codex", {{{"code.off", ""}, {"code.force", ""}}, {}}, {kCodexDefault, true, false, false}},
      {"codex", {{{"recovery.force", ""}}, {{"PELMORA_TOOL_RECOVERY", " Off "}}}, {kCodexDefault, true, true, false}},
      {"codex", {{{"recovery.off", ""}}, {{"PELMORA_TOOL_RECOVERY", "true"}}}, {kCodexDefault, true, true, false}},
      // An early version's opt-in file means nothing.
      {"claude", {{{"code.on", ""}}, {}}, {kClaudeDefault, false, false, false}},
  };
  for (const Case& c : cases) {
    const SessionSettings got = settings(c.agent, c.markers);
    std::string label = c.agent;
    for (const auto& [name, text] : c.markers.files) label += " " + name + "=" + text;
    for (const auto& [name, value] : c.markers.environ) label += " $" + name + "=" + value;
    EXPECT_EQ(got.compaction, c.expected.compaction) << label;
    EXPECT_EQ(got.engine, c.expected.engine) << label;
    EXPECT_EQ(got.code, c.expected.code) << label;
    EXPECT_EQ(got.recovery, c.expected.recovery) << label;
  }
}

// A limits file that cannot be read as text counts as absent, and reading
// it never blocks.
TEST_F(Switches, UnreadableLimitsFileIsAbsent) {
  const fs::path folder = home_.path() / "h";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "compaction.on").c_str(), 0600), 0);
  EXPECT_EQ(compaction_limits("claude", folder, {}), kClaudeDefault);
  fs::remove(folder / "compaction.on");
  fs::create_directory(folder / "compaction.on");
  EXPECT_EQ(compaction_limits("codex", folder, {}), kCodexDefault);
  fs::remove(folder / "compaction.on");
  test_support::write_file(folder / "compaction.on", "soft=1\xff");
  EXPECT_EQ(compaction_limits("claude", folder, {}), kClaudeDefault);
  EXPECT_EQ(compaction_limits(std::nullopt, folder, {}), std::nullopt);
}

TEST_F(Switches, ClaudeHeaderLines) {
  const fs::path folder = home_.path() / "h";
  fs::create_directories(folder);
  auto lines = [&](const Environ& environ) {
    std::string text = pelmora_headers("claude", folder, environ);
    const std::size_t session = text.rfind("\nx-pelmora-session: run-");
    EXPECT_NE(session, std::string::npos) << text;
    const std::string id = text.substr(session + 24);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    return text.substr(0, session);
  };
  EXPECT_EQ(lines({}), "x-pelmora-fidelity: lossy_code\nx-pelmora-recovery-mcp: 1\nx-pelmora-compaction: " +
                           std::string(kClaudeDefault) + "\nx-pelmora-profile: compaction");
  test_support::write_file(folder / "code.force", "");
  EXPECT_EQ(lines({}), "x-pelmora-fidelity: lossy_code\nx-pelmora-tool-recovery: 1\nx-pelmora-recovery-mcp: 1\n"
                       "x-pelmora-compaction: " + std::string(kClaudeDefault));
  fs::remove(folder / "code.force");
  EXPECT_EQ(lines({{"PELMORA_COMPACTION", "off"}}),
            "x-pelmora-fidelity: lossy_code\nx-pelmora-tool-recovery: 1\nx-pelmora-recovery-mcp: 1");
  EXPECT_NE(pelmora_headers("claude", folder, {}), pelmora_headers("claude", folder, {}));
  for (const char* other : {"codex", "aider", "Claude", "CLAUDE"}) EXPECT_EQ(pelmora_headers(other, folder, {}), "");
}

TEST_F(Switches, CodexPathSettings) {
  const fs::path folder = home_.path() / "h";
  fs::create_directories(folder);
  EXPECT_EQ(codex_settings(folder, {}), "f=lossy_code;r=1;m=1;c=" + std::string(kCodexDefault));
  test_support::write_file(folder / "code.off", "");
  EXPECT_EQ(codex_settings(folder, {}), "f=lossy_code;m=1;c=" + std::string(kCodexDefault));
  test_support::write_file(folder / "compaction.off", "");
  EXPECT_EQ(codex_settings(folder, {}), "");
}

TEST(Routing, ProductHeaderLinesAreDropped) {
  EXPECT_EQ(without_pelmora_headers(""), "");
  EXPECT_EQ(without_pelmora_headers("\n  X-PELMORA-KEY: k\r\n\t x-Pelmora-session: s\x0b\xe2\x80\xa8"), "");
  EXPECT_EQ(without_pelmora_headers("  a: 1\r\nx-pelmora-x: y\rb: 2\xc2\x85\x1c c: 3"), "  a: 1\nb: 2\n c: 3");
}

TEST(Routing, RecoveryServerRegistration) {
  const std::vector<std::string> expected{
      "--mcp-config",
      R"({"mcpServers":{"pelmora_recovery":{"type":"http","url":"http://127.0.0.1:9/mcp-recovery/"}}})"};
  EXPECT_EQ(recovery_mcp_arguments("http://127.0.0.1:9"), expected);
  EXPECT_EQ(recovery_mcp_arguments("http://127.0.0.1:9//"), expected);
}

}  // namespace
}  // namespace pelmora_shell::launch
