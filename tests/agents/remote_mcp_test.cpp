// The pinned Claude Code and Codex, offline, given the proxy's remote MCP
// server: straight at /mcp/ over streamable HTTP, and (Claude Code) through
// the stdio relay as pelmora-setup installs it. The fake provider plays a
// model that calls the offered tool ending in the given name; the tool's
// result travels back to the model in the next request.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/offline.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/conversation.hpp"
#include "support/fake_mcp/fake_mcp.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/proxy_command.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using brindlecoast::core::Json;
using agent_tests::kSource;

// service/pelmora-proxy with the remote MCP server and durable state on
// SQLite, in front of the fake provider.
struct McpProxy {
  McpProxy(const std::string& upstream, const test_support::ScratchDir& dir)
      : command(upstream, dir, std::nullopt, {{"mcp_enabled", true}, {"optimizer_workers", 0}}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(command.port()); }
  test_support::ProxyCommand command;
};

test_support::FakeProviderOptions calling(const std::string& tool, const Json& args, const fs::path& work) {
  test_support::FakeProviderOptions options;
  options.conversations = test_support::Conversations::from_json(
      Json::object({{"conversations",
                     Json::array({Json::object(
                         {{"name", "remote"},
                          {"prompts", Json::array({Json::object({{"prompt", "Use the remote tool"},
                                                                 {"answer", "Done with it."},
                                                                 {"steps", Json::array({Json::object(
                                                                               {{"tool", Json(tool)}, {"args", args}})})}})})}})})}}),
      work.string());
  return options;
}

// The request bodies after the first that offered a tool (the tool's
// result rides in the one after the call).
std::string after_the_call(const test_support::FakeProvider& provider, const std::string& tool) {
  bool called = false;
  for (const test_support::RecordedRequest& request : provider.requests()) {
    const bool offers = request.body.find(tool) != std::string::npos && request.body.find("\"tools\"") != std::string::npos;
    if (!offers) continue;
    if (called) return request.body;
    called = true;
  }
  return "";
}

test_support::ProcessResult run_client(const std::string& client, const fs::path& clients, const test_support::ScratchDir& dir,
                                       const fs::path& work, const std::string& url, const std::string& config,
                                       const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"timeout", "300", "bash", (kSource / "scripts" / "agent-client.sh").string(), "--clients",
                           clients.string(), "--home", (dir / "home").string(), "--workdir", work.string(), "--url", url,
                           "--mcp-config", config, client, "Use the remote tool"});
  return test_support::run_process(argv);
}

class RemoteMcpClients : public ::testing::TestWithParam<const char*> {};

// The client's own streamable-HTTP transport at /mcp/: its call of
// evidence_usage shows the model the call's own ledger row.
TEST_P(RemoteMcpClients, CallEvidenceUsageAtTheEndpoint) {
  const std::string why = agent_tests::go_offline();
  ASSERT_TRUE(why.empty()) << "cannot run the clients offline: " << why;
  const std::optional<fs::path> clients = agent_tests::clients_folder();
  ASSERT_TRUE(clients);
  test_support::ScratchDir dir("pelmora-remote-mcp-");
  const fs::path work = dir / "work";
  fs::create_directories(work);
  test_support::FakeProvider provider(calling("evidence_usage", Json::object(), work));
  McpProxy proxy(provider.url(), dir);
  const std::string config = (dir / "mcp.json").string();
  test_support::write_file(config, brindlecoast::core::dumps(Json::object(
                                       {{"mcpServers", Json::object({{"p", Json::object({{"type", "http"},
                                                                                          {"url", Json(proxy.url() + "/mcp/")}})}})}})));
  const test_support::ProcessResult run = run_client(GetParam(), *clients, dir, work, provider.url(), config);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Done with it."), std::string::npos) << run.out << run.err;
  const std::string second = after_the_call(provider, "evidence_usage");
  EXPECT_NE(second.find(R"(\"provider\":\"service\")"), std::string::npos) << second.substr(0, 3000);
  EXPECT_NE(second.find(R"(\"model\":\"mcp\")"), std::string::npos) << second.substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(EachClient, RemoteMcpClients, ::testing::Values("claude", "codex"));

// Claude Code at /mcp/ of a proxy with one upstream: the model calls the
// gateway's call_upstream, and the upstream runs its own tool with the
// arguments as given.
TEST(RemoteMcpUpstream, ClaudeCodeCallsAnUpstreamToolThroughTheGateway) {
  const std::string why = agent_tests::go_offline();
  ASSERT_TRUE(why.empty()) << "cannot run the clients offline: " << why;
  const std::optional<fs::path> clients = agent_tests::clients_folder();
  ASSERT_TRUE(clients);
  test_support::ScratchDir dir("pelmora-remote-upstream-");
  const fs::path work = dir / "work";
  fs::create_directories(work);
  test_support::FakeMcp upstream;
  test_support::FakeProvider provider(calling(
      "call_upstream", Json::object({{"namespaced_tool", "up__echo"}, {"arguments", Json::object({{"x", 1}})}}), work));
  test_support::ProxyCommand proxy(
      provider.url(), dir, std::nullopt,
      {{"mcp_enabled", true},
       {"optimizer_workers", 0},
       {"mcp_upstreams", Json::array({Json::object({{"name", "up"},
                                                    {"url", Json(upstream.url())},
                                                    {"tenants", Json::array({"local"})},
                                                    {"tools", Json::array({"echo"})}})})}});
  const std::string config = (dir / "mcp.json").string();
  test_support::write_file(
      config, brindlecoast::core::dumps(Json::object(
                  {{"mcpServers",
                    Json::object({{"p", Json::object({{"type", "http"},
                                                      {"url", Json("http://127.0.0.1:" + std::to_string(proxy.port()) +
                                                                   "/mcp/")}})}})}})));
  const test_support::ProcessResult run = run_client("claude", *clients, dir, work, provider.url(), config);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Done with it."), std::string::npos) << run.out << run.err;
  std::size_t calls = 0;
  for (const test_support::LoggedRequest& request : upstream.requests()) {
    if (request.rpc_method != "tools/call") continue;
    ++calls;
    EXPECT_NE(request.body.find(R"("name":"echo")"), std::string::npos) << request.body;
    EXPECT_NE(request.body.find(R"("arguments":{"x":1})"), std::string::npos) << request.body;
  }
  EXPECT_EQ(calls, 1u);
  // The upstream's result, however the client quotes it, reaches the model.
  const std::string second = after_the_call(provider, "call_upstream");
  EXPECT_NE(second.find("isError"), std::string::npos) << second.substr(0, 3000);
}

// Claude Code given the configuration file pelmora-setup installed: it
// starts the relay with the key in its environment, and compress_evidence's
// result reaches the model.
TEST(RemoteMcpRelay, ClaudeCodeCallsThroughTheInstalledRelay) {
  const std::string why = agent_tests::go_offline();
  ASSERT_TRUE(why.empty()) << "cannot run the clients offline: " << why;
  const std::optional<fs::path> clients = agent_tests::clients_folder();
  ASSERT_TRUE(clients);
  test_support::ScratchDir dir("pelmora-remote-relay-");
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const std::string text = "evidence line one\nevidence line two\nevidence line three\n";
  test_support::FakeProvider provider(calling("compress_evidence", Json::object({{"text", Json(text)}}), work));
  McpProxy proxy(provider.url(), dir);
  const std::string config = (dir / "c.json").string();
  const test_support::ProcessResult installed = test_support::run_process(
      {test_support::built_executable("service/pelmora-setup"), "install", "--config", config, "--url", proxy.url()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const test_support::ProcessResult run =
      run_client("claude", *clients, dir, work, provider.url(), config, {"PELMORA_API_KEY=local-key"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Done with it."), std::string::npos) << run.out << run.err;
  const std::string second = after_the_call(provider, "compress_evidence");
  EXPECT_NE(second.find("input_tokens_estimate"), std::string::npos) << second.substr(0, 3000);
}

}  // namespace
