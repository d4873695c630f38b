// Claude Code started by `pelmora run` with PELMORA_JOBS=1, offline: it
// gets this program's own quiet-jobs server (--jobs-mcp) for that process,
// the fake provider plays a model that calls start_job, and the job's report
// comes back to the model in the next request. The same for Codex, which
// speaks to the model over a Responses WebSocket.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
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

// A scratch folder with the client linked into bin/, and a fake provider
// that plays a model calling the tool ending in start_job with a job that
// prints "quiet", then answering.
class QuietJobsThroughRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = agent_tests::go_offline();
    if (!why.empty()) GTEST_SKIP() << "cannot run the clients offline (" << why << "): not run";
    clients_ = agent_tests::clients_folder();
    ASSERT_TRUE(clients_);
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_directories(work());
    test_support::FakeProviderOptions options;
    options.conversations = test_support::Conversations::from_json(brindlecoast::core::loads(R"({"conversations": [
        {"name": "quiet", "prompts": [{"prompt": "hi", "answer": "Ran it quietly.",
          "steps": [{"tool": "start_job", "args": {"argv": ["sh", "-c", "echo quiet"]}}]}]}]})"),
                                                                   work().string());
    provider_ = std::make_unique<test_support::FakeProvider>(std::move(options));
  }

  fs::path bin() const { return scratch_ / "bin"; }
  fs::path home() const { return scratch_ / "home"; }
  fs::path work() const { return scratch_ / "work"; }

  // `pelmora run` with PELMORA_JOBS=1 and `args`, in a clean environment
  // with `env` added.
  test_support::ProcessResult run(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=" + bin().string() + ":/usr/bin:/bin",
                                  "HOME=" + home().string(), "PELMORA_HOME=" + (scratch_ / "p").string(),
                                  "PELMORA_JOBS=1"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/usr/bin/timeout", "240", test_support::built_executable("bin/pelmora"), "run"});
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, std::nullopt, work().string());
  }

  test_support::ScratchDir scratch_{"pelmora-quiet-jobs-"};
  std::optional<fs::path> clients_;
  std::unique_ptr<test_support::FakeProvider> provider_;
};

TEST_F(QuietJobsThroughRun, ClaudeCodeGetsTheJobReport) {
  fs::create_symlink(*clients_ / "node_modules" / "@anthropic-ai" / "claude-code-linux-x64" / "claude",
                     bin() / "claude");
  const test_support::ProcessResult r =
      run({"PELMORA_ANTHROPIC_URL=" + provider_->url(), "ANTHROPIC_API_KEY=sk-ant-test", "IS_SANDBOX=1",
           "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1",
           // MCP tools offered in the request itself, not behind a tool search.
           "ENABLE_TOOL_SEARCH=false"},
          {"claude", "-p", "hi", "--allowedTools", "mcp__pelmora_quiet_jobs__start_job"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("pelmora: quiet-job MCP enabled for this process"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "Ran it quietly.\n");

  std::vector<std::string> bodies;
  for (const auto& request : provider_->requests()) {
    if (request.target.find("/messages") != std::string::npos) bodies.push_back(request.body);
  }
  bool reported = false;
  for (const std::string& body : bodies) {
    if (body.find(R"(\"stdout\":\"quiet\\n\")") != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported) << bodies.size() << " model requests, none with the job's report";
}

// Codex speaks to the model over a Responses WebSocket through the session
// optimizer; the job's report comes back as the call's output in the next
// "response.create".
TEST_F(QuietJobsThroughRun, CodexGetsTheJobReport) {
  fs::create_symlink(*clients_ / "node_modules" / ".bin" / "codex", bin() / "codex");
  const fs::path codex_home = home() / ".codex";
  fs::create_directories(codex_home);
  // Analytics off: offline, Codex waits for its upload to fail before it
  // exits.
  test_support::write_file(codex_home / "config.toml", "[analytics]\nenabled = false\n");
  const test_support::ProcessResult login = test_support::run_process(
      {"/usr/bin/env", "-i", "HOME=" + home().string(), "CODEX_HOME=" + codex_home.string(),
       (bin() / "codex").string(), "login", "--with-api-key"},
      std::string("sk-test\n"));
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  // A model outside Codex's catalog: for a catalogued one Codex defers MCP
  // tools behind its search tool, and the scripted model calls them at once.
  const test_support::ProcessResult r =
      run({"PELMORA_OPENAI_URL=" + provider_->url(), "CODEX_HOME=" + codex_home.string()},
          {"codex", "exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "-m",
           "scripted-mcp-model", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("pelmora: quiet-job MCP enabled for this process"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "Ran it quietly.\n") << r.err;

  bool reported = false;
  std::size_t creates = 0;
  for (const std::string& message : provider_->websocket_messages()) {
    const std::optional<brindlecoast::core::Json> parsed = brindlecoast::core::try_strict_loads(message);
    const brindlecoast::core::Json* type = parsed && parsed->is_object() ? parsed->find("type") : nullptr;
    if (!type || !type->is_string() || type->as_string() != "response.create") continue;
    ++creates;
    const brindlecoast::core::Json* input = parsed->find("input");
    if (!input || !input->is_array()) continue;
    for (const brindlecoast::core::Json& item : input->as_array()) {
      const brindlecoast::core::Json* output = item.is_object() ? item.find("output") : nullptr;
      if (output && brindlecoast::core::dumps(*output).find(R"(\"stdout\":\"quiet\\n\")") != std::string::npos) {
        reported = true;
      }
    }
  }
  EXPECT_TRUE(reported) << creates << " response.create messages, none with the job's report";
}

}  // namespace
