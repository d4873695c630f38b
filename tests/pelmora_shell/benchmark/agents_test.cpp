// The reader over sessions the real, pinned Claude Code and Codex write: each
// runs two scripted sessions in a scratch workspace, offline (this process
// and all it starts are in a network namespace with only loopback), against
// the fake provider playing the model and billing a prompt cache. Every
// request the client sent in its conversation is rebuilt once, with the
// usage figures the provider reported for it, and carries each tool result
// once.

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

// A provider request of the agent's conversation: one that offers tools.
std::optional<Json> agent_body(const test_support::RecordedRequest& request) {
  std::optional<Json> body = core::try_strict_loads(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  const Json* tools = body->find("tools");
  if (!tools || !tools->is_array() || tools->as_array().empty()) return std::nullopt;
  return body;
}

// What the provider reports for a request, from its body alone (a client's
// retry is billed alike): the fake's input estimate, a token per four bytes,
// and a prompt cache that served a third of that again and wrote a little,
// for one hour after an odd number of tool results, else for five minutes
// (so a session's requests take both lifetimes in turn).
struct Figures {
  std::int64_t input = 0;
  std::int64_t read = 0;
  std::int64_t written = 0;
  bool one_hour = false;
};
Figures figures_of(const std::string& body) {
  Figures figures;
  figures.input = static_cast<std::int64_t>((body.size() + 3) / 4);
  figures.read = figures.input / 3;
  figures.written = 40 + figures.input % 97;
  const std::string marker = "\"tool_use_id\"";
  std::size_t results = 0;
  for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) ++results;
  figures.one_hour = results % 2 == 1;
  return figures;
}

void replace_all(std::string& text, const std::string& from, const std::string& to, int& replaced) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++replaced;
  }
}

// The scripted reply with the cache figures in its usage, in the wire form
// of each API.
std::optional<test_support::FakeReply> billed(const test_support::Conversations& conversations,
                                              const test_support::RecordedRequest& request, std::size_t serial) {
  if (request.method != "POST") return std::nullopt;
  std::optional<test_support::FakeReply> reply = conversations.reply(request.target, request.body, serial);
  if (!reply) return std::nullopt;
  const Figures figures = figures_of(request.body);
  const std::string five = std::to_string(figures.one_hour ? 0 : figures.written);
  const std::string hour = std::to_string(figures.one_hour ? figures.written : 0);
  int replaced = 0;
  for (test_support::FakeChunk& chunk : reply->chunks) {
    replace_all(chunk.data, R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0)",
                R"("cache_creation_input_tokens":)" + std::to_string(figures.written) +
                    R"(,"cache_read_input_tokens":)" + std::to_string(figures.read) +
                    R"(,"cache_creation":{"ephemeral_5m_input_tokens":)" + five +
                    R"(,"ephemeral_1h_input_tokens":)" + hour + "}",
                replaced);
    replace_all(chunk.data, R"("input_tokens_details":{"cached_tokens":0})",
                R"("input_tokens_details":{"cached_tokens":)" + std::to_string(figures.read) + "}", replaced);
  }
  if (replaced == 0 && agent_body(request)) ADD_FAILURE() << "no usage to bill in the reply to " << request.target;
  return reply;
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
  const test_support::Conversations conversations = test_support::Conversations::from_json(
      core::loads(test_support::read_file(test_support::agent_conversations_file())), work.string());
  test_support::FakeProvider provider;
  std::size_t serial = 0;  // touched on the provider's thread only
  provider.respond([&conversations, &serial](const test_support::RecordedRequest& request) {
    return billed(conversations, request, ++serial);
  });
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
        // The figures the provider reported, beside the body it answered.
        const Figures figures = figures_of(requests[i].body);
        (*body)["__figures"] = Json::array({figures.input, figures.read, figures.written, figures.one_hour});
        bodies.push_back(std::move(*body));
      }
    }
    EXPECT_GE(bodies.size(), 2u) << client << ": a scripted tool call and the answer";
    sent.push_back(std::move(bodies));
  }

  const bool claude = client == "claude";
  std::set<double> weights;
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
      const Json& figures = body.at("__figures");
      const std::int64_t input = figures.at(0).as_int();
      const std::int64_t read = figures.at(1).as_int();
      const std::int64_t written = figures.at(2).as_int();
      const bool one_hour = figures.at(3).as_bool();
      // Claude Code's input is three figures, Codex's one that holds its
      // cached part.
      EXPECT_EQ(record.total, claude ? input + read + written : input) << what;
      EXPECT_EQ(record.read, read) << what;
      EXPECT_EQ(record.write, claude ? (one_hour ? bench::WRITE_1H : bench::WRITE_5M) : 1.0) << what;
      weights.insert(record.write);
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
  EXPECT_EQ(weights.size(), claude ? 2u : 1u) << "both cache lifetimes priced";
  const std::vector<bench::Chosen> chosen = bench::longest(sessions, claude ? "claude" : "codex", 1);
  ASSERT_EQ(chosen.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clients, RealAgentSessions, ::testing::Values("claude", "codex"));

}  // namespace
