// Claude Code started by `pelmora run` with PELMORA_JOBS=1, offline: it
// gets this program's own quiet-jobs server (--jobs-mcp) for that process,
// the fake provider plays a model that calls start_job, and the job's report
// comes back to the model in the next request.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/offline.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/conversation.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;

TEST(QuietJobsThroughRun, ClaudeCodeGetsTheJobReport) {
  const std::string why = agent_tests::go_offline();
  if (!why.empty()) GTEST_SKIP() << "cannot run the clients offline (" << why << "): not run";
  const auto clients = agent_tests::clients_folder();
  ASSERT_TRUE(clients);
  test_support::ScratchDir scratch{"pelmora-quiet-jobs-"};
  const fs::path bin = scratch / "bin", home = scratch / "home", work = scratch / "work";
  fs::create_directories(bin);
  fs::create_directories(home);
  fs::create_directories(work);
  fs::create_symlink(*clients / "node_modules" / "@anthropic-ai" / "claude-code-linux-x64" / "claude", bin / "claude");

  test_support::FakeProviderOptions options;
  options.conversations = test_support::Conversations::from_json(brindlecoast::core::loads(R"({"conversations": [
      {"name": "quiet", "prompts": [{"prompt": "hi", "answer": "Ran it quietly.",
        "steps": [{"tool": "start_job", "args": {"argv": ["sh", "-c", "echo quiet"]}}]}]}]})"),
                                                                 work.string());
  test_support::FakeProvider provider(std::move(options));

  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  for (const std::string& entry :
       {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + home.string(), "PELMORA_HOME=" + (scratch / "p").string(),
        "PELMORA_ANTHROPIC_URL=" + provider.url(), std::string("PELMORA_JOBS=1"),
        std::string("ANTHROPIC_API_KEY=sk-ant-test"), std::string("IS_SANDBOX=1"), std::string("DISABLE_AUTOUPDATER=1"),
        std::string("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"), std::string("DISABLE_TELEMETRY=1"),
        // MCP tools offered in the request itself, not behind a tool search.
        std::string("ENABLE_TOOL_SEARCH=false")}) {
    argv.push_back(entry);
  }
  argv.insert(argv.end(), {"/usr/bin/timeout", "240", test_support::built_executable("bin/pelmora"), "run", "claude",
                           "-p", "hi", "--allowedTools", "mcp__pelmora_quiet_jobs__start_job"});
  const test_support::ProcessResult run = test_support::run_process(argv, std::nullopt, work.string());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("pelmora: quiet-job MCP enabled for this process"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "Ran it quietly.\n");

  std::vector<std::string> bodies;
  for (const auto& request : provider.requests()) {
    if (request.target.find("/messages") != std::string::npos) bodies.push_back(request.body);
  }
  bool reported = false;
  for (const std::string& body : bodies) {
    if (body.find(R"(\"stdout\":\"quiet\\n\")") != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported) << bodies.size() << " model requests, none with the job's report";
}

}  // namespace
