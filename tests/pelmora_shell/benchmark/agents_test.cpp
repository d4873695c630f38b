// The reader over sessions the real, pinned Claude Code and Codex write: each
// runs two scripted sessions in a scratch workspace, offline (this process
// and all it starts are in a network namespace with only loopback), against
// the fake provider playing the model. Every request the client sent in its
// conversation is rebuilt once, with the usage figures the fake reported for
// it, and carries each tool result once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/offline.hpp"
#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "support/agent_corpus.hpp"
#include "support/environment.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using core::Json;

// The fake's usage figure: a token per four bytes of the request body.
std::int64_t estimate(std::size_t bytes) { return static_cast<std::int64_t>((bytes + 3) / 4); }

// A provider request of the agent's conversation: one that offers tools.
std::optional<Json> agent_body(const test_support::RecordedRequest& request) {
  std::optional<Json> body = core::try_strict_loads(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  const Json* tools = body->find("tools");
  if (!tools || !tools->is_array() || tools->as_array().empty()) return std::nullopt;
  return body;
}

// The ids of the tool results a conversation carries, each as often as it
// does: Anthropic "tool_result" blocks, Responses outputs of calls.
std::multiset<std::string> result_ids(const std::vector<Json>& items) {
  std::multiset<std::string> ids;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    const Json* type = item.find("type");
    if (type && type->is_string() && type->as_string().ends_with("call_output")) {
      ids.insert(item.at("call_id").as_string());
    }
    const Json* content = item.find("content");
    if (!content || !content->is_array()) continue;
    for (const Json& block : content->as_array()) {
      const Json* kind = block.is_object() ? block.find("type") : nullptr;
      if (kind && kind->is_string() && kind->as_string() == "tool_result") {
        ids.insert(block.at("tool_use_id").as_string());
      }
    }
  }
  return ids;
}

class RealAgentSessions : public ::testing::TestWithParam<const char*> {};

TEST_P(RealAgentSessions, EveryRequestIsRebuiltWithTheProvidersFigures) {
  const std::string client = GetParam();
  const std::string why = agent_tests::go_offline();
  ASSERT_TRUE(why.empty()) << "cannot run the clients offline: " << why;
  const std::optional<fs::path> clients = agent_tests::clients_folder();
  ASSERT_TRUE(clients);

  test_support::ScratchDir dir("pelmora-sessions-");
  const fs::path work = dir / "work";
  const fs::path home = dir / "home";
  const test_support::ProcessResult made = test_support::run_process(
      {"/usr/bin/env", "bash", (agent_tests::kSource / "scripts" / "agent-workspace.sh").string(), work.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  test_support::FakeProviderOptions options;
  options.conversations = test_support::Conversations::from_json(
      core::loads(test_support::read_file(test_support::agent_conversations_file())), work.string());
  test_support::FakeProvider provider(options);
  // The clients keep their sessions below the home folder given them.
  test_support::ScopedEnv claude_config("CLAUDE_CONFIG_DIR", std::nullopt);
  test_support::ScopedEnv codex_home("CODEX_HOME", std::nullopt);

  const std::vector<std::string> prompts = {
      "In web/router.js, make negotiate fall back to JSON when the Accept header is missing",
      "Show the last 2000 lines of logs/server.log and tell me which error repeats most"};
  std::vector<std::vector<Json>> sent;  // per session, the bodies of its agent requests
  std::vector<std::string> asked;       // per session, the prompt
  for (const std::string& wanted : prompts) {
    // The scripted prompt whose text begins like this one.
    const Json all = core::loads(test_support::read_file(test_support::agent_conversations_file()));
    std::string prompt;
    for (const Json& conversation : all.at("conversations").as_array()) {
      for (const Json& scripted : conversation.at("prompts").as_array()) {
        const std::string& text = scripted.at("prompt").as_string();
        if (text.starts_with(wanted.substr(0, 30))) prompt = text;
      }
    }
    ASSERT_FALSE(prompt.empty()) << wanted;
    asked.push_back(prompt);
    const std::size_t before = provider.requests().size();
    const test_support::ProcessResult ran = test_support::run_process(
        {"/usr/bin/env", "timeout", "300", "bash", (agent_tests::kSource / "scripts" / "agent-client.sh").string(),
         "--clients", clients->string(), "--home", home.string(), "--workdir", work.string(), "--url",
         provider.url(), client, prompt});
    ASSERT_EQ(ran.status, 0) << client << "\n" << ran.out << ran.err;
    std::vector<Json> bodies;
    const std::vector<test_support::RecordedRequest> requests = provider.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (std::optional<Json> body = agent_body(requests[i])) {
        // The figure the fake reported, beside the body it answered.
        (*body)["__estimate"] = estimate(requests[i].body.size());
        bodies.push_back(std::move(*body));
      }
    }
    EXPECT_GE(bodies.size(), 2u) << client << ": a scripted tool call and the answer";
    sent.push_back(std::move(bodies));
  }

  const bool claude = client == "claude";
  const bench::FindOptions find{.repo = work.string(),
                                .root = (home / (claude ? ".claude/projects" : ".codex/sessions")).string(),
                                .limit = 0};
  std::vector<std::string> sessions = claude ? bench::find_sessions(find) : bench::find_codex_sessions(find);
  ASSERT_EQ(sessions.size(), prompts.size()) << client;
  std::reverse(sessions.begin(), sessions.end());  // oldest first, as they ran
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    const std::string& path = sessions[s];
    const std::vector<bench::Recorded> records = claude ? bench::requests_of(path) : bench::codex_requests_of(path);
    const std::vector<Json>& bodies = sent[s];
    ASSERT_EQ(records.size(), bodies.size()) << path << "\n" << test_support::read_file(path);
    std::int64_t largest = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const bench::Recorded& record = records[i];
      const Json& body = bodies[i];
      const std::string what = path + " request " + std::to_string(i + 1);
      EXPECT_EQ(record.agent, claude ? "claude" : "codex");
      EXPECT_EQ(record.field, claude ? "messages" : "input");
      EXPECT_EQ(record.total, body.at("__estimate").as_int()) << what;
      EXPECT_EQ(record.read, 0) << what;  // the fake models no prompt cache
      EXPECT_EQ(record.write, claude ? bench::WRITE_5M : 1.0) << what;
      EXPECT_EQ(record.model, body.at("model").as_string()) << what;
      EXPECT_TRUE(record.t.has_value()) << what;
      largest = std::max(largest, record.total);
      std::vector<Json> items;
      for (const auto& item : record.items) items.push_back(*item);
      const std::multiset<std::string> rebuilt = result_ids(items);
      EXPECT_EQ(std::set<std::string>(rebuilt.begin(), rebuilt.end()).size(), rebuilt.size())
          << what << ": a tool result twice";
      EXPECT_EQ(rebuilt, result_ids(body.at(record.field).as_array())) << what;
      // The conversation's own turns, item for item; the clients' system
      // and developer instructions are theirs, not the conversation's.
      std::size_t turns = 0;
      for (const Json& item : body.at(record.field).as_array()) {
        const Json* role = item.find("role");
        turns += !(role && role->is_string() && (role->as_string() == "system" || role->as_string() == "developer"));
      }
      std::size_t rebuilt_turns = 0;
      for (const Json& item : items) {
        const Json* role = item.find("role");
        rebuilt_turns += !(role && role->is_string() && role->as_string() == "developer");
      }
      EXPECT_EQ(rebuilt_turns, turns) << what;
      if (claude) {
        EXPECT_EQ(record.items.back()->at("role").as_string(), "user") << what;
        // The person's prompt once: the client's copy of what it sent, with
        // its reminders, is not a turn of the conversation.
        std::size_t prompts_seen = 0;
        for (const Json& block : record.items.front()->at("content").as_array()) {
          const Json* text = block.find("text");
          if (text && text->is_string() && text->as_string().find(asked[s]) != std::string::npos) ++prompts_seen;
        }
        EXPECT_EQ(prompts_seen, 1u) << what;
      }
    }
    const std::string agent = claude ? "claude" : "codex";
    EXPECT_EQ(bench::session_size(path, agent),
              (bench::SessionSize{largest, static_cast<std::int64_t>(records.size())}))
        << path;
    EXPECT_EQ(bench::describe_session(path, agent).project, "work") << path;
  }
  const std::vector<bench::Chosen> chosen = bench::longest(sessions, claude ? "claude" : "codex", 1);
  ASSERT_EQ(chosen.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clients, RealAgentSessions, ::testing::Values("claude", "codex"));

}  // namespace
