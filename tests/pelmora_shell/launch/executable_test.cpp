// `pelmora run` through the built desktop executable with the stand-in
// agents on PATH: the exact lines on standard error, what the agent is
// started with, and the exit status the shell sees.

#include <gtest/gtest.h>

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
  Stage stage;
};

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

// The agent's own status reaches the shell; a death by signal N reads as
// 256 - N.
TEST_F(Executable, ExitStatusesComeThrough) {
  const Environ direct{{"PELMORA_OPTIMIZER_URL", "http://127.0.0.1:" + std::to_string(test_support::free_port())}};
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

}  // namespace
}  // namespace pelmora_shell::launch
