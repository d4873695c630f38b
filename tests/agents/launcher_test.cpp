// The real clients started by `pelmora run`, offline: Claude Code, Codex and
// opencode find their own session optimizer (build/bin/pelmora started
// again with --proxy) in front of the fake provider, through nothing but the
// environment and arguments the launcher gives them, and print the fake's
// reply; Claude Code also connects the optimizer's recovery server, and the
// editor's wrapper form runs Claude Code's own file. Where this process
// cannot take itself offline the runs are skipped, never passed.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/offline.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using brindlecoast::core::Json;

// A Responses event stream that names its output item before the text, as
// Codex needs to show it.
std::vector<std::string> response_events() {
  const Json item = Json::object(
      {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"},
       {"content", Json::array({Json::object({{"type", "output_text"}, {"text", "ok"}, {"annotations", Json::array()}})})}});
  Json opening = item;
  opening["status"] = "in_progress";
  opening["content"] = Json::array();
  const Json usage = Json::object({{"input_tokens", 12}, {"input_tokens_details", Json::object({{"cached_tokens", 0}})},
                                   {"output_tokens", 3}, {"output_tokens_details", Json::object({{"reasoning_tokens", 0}})},
                                   {"total_tokens", 15}});
  Json response = Json::object({{"id", "resp_fake"}, {"object", "response"}, {"status", "completed"},
                                {"model", "gpt-5"}, {"output", Json::array({item})}, {"usage", usage}});
  Json created = response;
  created["status"] = "in_progress";
  created["output"] = Json::array();
  created["usage"] = nullptr;
  const auto part = [](const char* type, std::initializer_list<brindlecoast::core::JsonObject::value_type> members) {
    Json event = Json::object({{"type", type}, {"item_id", "msg_fake"}, {"output_index", 0}, {"content_index", 0}});
    for (const auto& [key, value] : brindlecoast::core::JsonObject(members)) event[key] = value;
    return brindlecoast::core::dumps(event);
  };
  return {
      brindlecoast::core::dumps(Json::object({{"type", "response.created"}, {"response", created}})),
      brindlecoast::core::dumps(
          Json::object({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", opening}})),
      part("response.content_part.added",
           {{"part", Json::object({{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}})}}),
      part("response.output_text.delta", {{"delta", "ok"}}),
      part("response.output_text.done", {{"text", "ok"}}),
      brindlecoast::core::dumps(
          Json::object({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}})),
      brindlecoast::core::dumps(Json::object({{"type", "response.completed"}, {"response", response}})),
  };
}

class RealAgentsThroughRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = agent_tests::go_offline();
    if (!why.empty()) GTEST_SKIP() << "cannot run the clients offline (" << why << "): not run";
    // Made here, after going offline, so that it listens in the namespace
    // the clients run in.
    provider_ = std::make_unique<test_support::FakeProvider>();
    const auto clients = agent_tests::clients_folder();
    ASSERT_TRUE(clients);
    modules_ = *clients / "node_modules";
    claude_ = modules_ / "@anthropic-ai" / "claude-code-linux-x64" / "claude";
    fs::create_directories(bin());
    fs::create_directories(home() / ".codex");
    fs::create_directories(home() / ".config" / "opencode");
    fs::create_directories(work());
    fs::create_symlink(claude_, bin() / "claude");
    fs::create_symlink(modules_ / ".bin" / "codex", bin() / "codex");
    fs::create_symlink(modules_ / "opencode-linux-x64" / "bin" / "opencode", bin() / "opencode");
    // Analytics off: offline, Codex waits for its upload to fail before it
    // exits.
    test_support::write_file(home() / ".codex" / "config.toml", "[analytics]\nenabled = false\n");
    test_support::write_file(home() / ".config" / "opencode" / "opencode.json",
                             R"({"model": "anthropic/claude-sonnet-4-5", "autoupdate": false, "share": "disabled"})");
    provider_->respond([](const test_support::RecordedRequest& request) -> std::optional<test_support::FakeReply> {
      if (request.method != "POST" || request.target.find("/responses") == std::string::npos) return std::nullopt;
      std::vector<std::string> events;
      for (const std::string& data : response_events()) {
        const Json parsed = brindlecoast::core::strict_loads(data);
        events.push_back(test_support::sse_event(parsed.at("type").as_string(), parsed));
      }
      return test_support::FakeReply::event_stream(std::move(events), {});
    });
    test_support::FakeWebSocket session;
    test_support::FakeWsStep step;
    for (const std::string& data : response_events()) step.events.push_back({data, 0});
    // Codex may open more than one session and send more than one
    // response.create in each (a warm-up first): every one gets the full
    // stream.
    session.replies = {step, step, step, step};
    for (int i = 0; i < 4; ++i) provider_->script_websocket(session);
  }

  fs::path bin() const { return scratch_ / "bin"; }
  fs::path home() const { return scratch_ / "home"; }
  fs::path work() const { return scratch_ / "work"; }

  test_support::ProcessResult pelmora(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    for (const std::string& entry :
         {"PATH=" + bin().string() + ":/usr/bin:/bin", "HOME=" + home().string(),
          "PELMORA_HOME=" + (scratch_ / "p").string(), "PELMORA_ANTHROPIC_URL=" + provider_->url(),
          "PELMORA_OPENAI_URL=" + provider_->url(), "CODEX_HOME=" + (home() / ".codex").string(),
          std::string("ANTHROPIC_API_KEY=sk-ant-test"), std::string("IS_SANDBOX=1"), std::string("DISABLE_AUTOUPDATER=1"),
          std::string("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"), std::string("DISABLE_TELEMETRY=1")}) {
      argv.push_back(entry);
    }
    argv.insert(argv.end(), {"/usr/bin/timeout", "240", test_support::built_executable("bin/pelmora")});
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, std::nullopt, work().string());
  }

  // The model requests that reached the provider.
  std::vector<test_support::RecordedRequest> model_requests() const {
    std::vector<test_support::RecordedRequest> out;
    for (const auto& request : provider_->requests()) {
      if (request.target.find("/messages") != std::string::npos || request.target.find("/responses") != std::string::npos) {
        out.push_back(request);
      }
    }
    return out;
  }

  test_support::ScratchDir scratch_{"pelmora-run-agents-"};
  std::unique_ptr<test_support::FakeProvider> provider_;
  fs::path modules_;
  fs::path claude_;
};

void expect_routed(const test_support::ProcessResult& r, const std::string& command) {
  EXPECT_EQ(r.err.rfind("pelmora: routing " + command + " through http://127.0.0.1:", 0), 0u) << r.err;
}

TEST_F(RealAgentsThroughRun, ClaudeCode) {
  const auto r = pelmora({"run", "claude", "-p", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  expect_routed(r, "claude");
  ASSERT_FALSE(model_requests().empty());
  for (const auto& request : model_requests()) {
    for (const auto& [name, value] : request.headers) EXPECT_NE(name.rfind("x-pelmora-", 0), 0u) << name;
  }
  const auto json = pelmora({"run", "claude", "-p", "hi", "--output-format", "stream-json", "--verbose"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(R"({"name":"pelmora_recovery","status":"connected")"), std::string::npos) << json.out;
}

TEST_F(RealAgentsThroughRun, TheEditorsWrapperFormRunsClaudeCodesOwnFile) {
  const auto r = pelmora({claude_.string(), "-p", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  expect_routed(r, "claude");
}

TEST_F(RealAgentsThroughRun, CodexSignedInWithItsKey) {
  const auto login = test_support::run_process(
      {"/usr/bin/env", "-i", "HOME=" + home().string(), "CODEX_HOME=" + (home() / ".codex").string(),
       (bin() / "codex").string(), "login", "--with-api-key"},
      std::string("sk-test\n"));
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  const auto r = pelmora({"run", "codex", "exec", "--skip-git-repo-check", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
  expect_routed(r, "codex");
  bool bearer = false;
  for (const auto& request : provider_->requests()) {
    for (const auto& [name, value] : request.headers) bearer |= name == "authorization" && value == "Bearer sk-test";
  }
  EXPECT_TRUE(bearer);
}

TEST_F(RealAgentsThroughRun, Opencode) {
  const auto r = pelmora({"run", "opencode", "run", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
  expect_routed(r, "opencode");
  const auto requests = model_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target.rfind("/v1/messages", 0), 0u) << requests.front().target;
}

}  // namespace
