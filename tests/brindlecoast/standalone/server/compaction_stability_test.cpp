// With compaction on, what the provider caches changes only when a
// compaction does: the recorded ten-turn sessions of the three agents
// (tests/data/agents/) replayed through the optimizing proxy with every
// lossy pass of the local setup on (lossy code fidelity, stale reads, cold
// history, tool recovery, the expansion loop, cache mode, durable state) and
// compaction limits low enough that each session is compacted more than
// once, on each client's route: Claude Code's and opencode's on Anthropic
// Messages, Codex's on Responses, and opencode's session again in the form
// its OpenAI-compatible provider sends on Chat Completions. Between two
// consecutive requests of a conversation every message the earlier one sent
// goes out again byte for byte (cache breakpoints aside, which clients move
// themselves), unless the later request compacts anew: the number of request
// pairs that change an earlier message is the number of compactions.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_replay.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/engine.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::JsonArray;
using brindlecoast::core::loads;
namespace engine = brindlecoast::service::engine;

const JsonArray& history_of(const Json& body) { return *engine::message_list(body)->items; }

// The text of the compaction summary a body's history carries; empty
// without one.
std::string summary_of(const Json& body) {
  for (const Json& item : history_of(body)) {
    const std::string text = dumps(item);
    if (text.find(brindlecoast::service::compaction::MARK) != std::string::npos) return text;
  }
  return {};
}

std::string form(const Json& message) { return dumps(engine::without_breakpoints(message)); }

// What happened between two consecutive requests of a conversation, as the
// provider received them.
struct Pair {
  bool compacted = false;  // the later one carries a new summary
  // The first message the earlier one sent that the later one sends
  // otherwise (or no longer sends), when there is one.
  std::optional<std::size_t> changed;
};

// Whether `later` is `earlier` with content blocks appended: what the
// provider caches block by block still holds for every block of `earlier`
// (the expansion loop puts a text the model fetched after the message that
// ended the request which fetched it).
bool extends(const Json& earlier, const Json& later) {
  if (!earlier.is_object() || !later.is_object()) return false;
  const Json* was = earlier.find("content");
  const Json* is = later.find("content");
  if (!was || !is || !was->is_array() || !is->is_array() || is->size() < was->size()) return false;
  for (const auto& [name, value] : earlier.as_object()) {
    if (name == "content") continue;
    const Json* other = later.find(name);
    if (!other || form(*other) != form(value)) return false;
  }
  for (std::size_t b = 0; b < was->size(); ++b) {
    if (form(was->as_array()[b]) != form(is->as_array()[b])) return false;
  }
  return true;
}

// `client_before` and `client_after` are the bodies the client sent: the
// newest message of the earlier request is compared only when the client
// itself sent it again unchanged (Claude Code writes it again in a plainer
// form once it is no longer the newest), and may have grown by blocks.
Pair compare(const Json& sent_before, const Json& sent_after, const Json& client_before, const Json& client_after) {
  Pair out;
  const std::string summary = summary_of(sent_after);
  out.compacted = !summary.empty() && summary != summary_of(sent_before);
  const JsonArray& before = history_of(sent_before);
  const JsonArray& after = history_of(sent_after);
  const JsonArray& asked_before = history_of(client_before);
  const JsonArray& asked_after = history_of(client_after);
  const bool newest_kept = asked_after.size() >= asked_before.size() && !asked_before.empty() &&
                           form(asked_before.back()) == form(asked_after[asked_before.size() - 1]);
  for (std::size_t i = 0; i < before.size(); ++i) {
    const bool newest = i + 1 == before.size();
    if (newest && !newest_kept) break;
    if (i < after.size() && (form(before[i]) == form(after[i]) || (newest && extends(before[i], after[i])))) continue;
    out.changed = i;
    break;
  }
  return out;
}

// The text of an Anthropic content: its string, or its text blocks joined.
std::string text_of(const Json& content) {
  if (content.is_string()) return content.as_string();
  std::string out;
  if (!content.is_array()) return out;
  for (const Json& block : content.as_array()) {
    const Json* text = block.is_object() ? block.find("text") : nullptr;
    if (!text || !text->is_string()) continue;
    if (!out.empty()) out += "\n";
    out += text->as_string();
  }
  return out;
}

// An Anthropic Messages body in the form opencode's OpenAI-compatible
// provider sends the same conversation on Chat Completions: the system text
// as the first message, each tool result a tool message, each tool use a
// tool call of the assistant's message, and the tools as functions.
Json as_chat(const Json& body) {
  JsonArray messages;
  if (const Json* system = body.find("system")) {
    messages.push_back(Json::object({{"role", "system"}, {"content", text_of(*system)}}));
  }
  for (const Json& message : body.at("messages").as_array()) {
    const std::string role = message.at("role").as_string();
    const Json& content = message.at("content");
    if (role == "assistant") {
      Json out = Json::object({{"role", "assistant"}, {"content", text_of(content)}});
      JsonArray calls;
      for (const Json& block : content.is_array() ? content.as_array() : JsonArray{}) {
        if (block.at("type").as_string() != "tool_use") continue;
        calls.push_back(Json::object({{"id", block.at("id")},
                                      {"type", "function"},
                                      {"function", Json::object({{"name", block.at("name")},
                                                                 {"arguments", dumps(block.at("input"))}})}}));
      }
      if (!calls.empty()) out["tool_calls"] = Json(std::move(calls));
      messages.push_back(std::move(out));
      continue;
    }
    JsonArray texts;
    for (const Json& block : content.is_array() ? content.as_array() : JsonArray{}) {
      const std::string type = block.at("type").as_string();
      if (type == "tool_result") {
        messages.push_back(Json::object(
            {{"role", "tool"}, {"tool_call_id", block.at("tool_use_id")}, {"content", text_of(block.at("content"))}}));
      } else if (type == "text") {
        texts.push_back(Json::object({{"type", "text"}, {"text", block.at("text")}}));
      }
    }
    if (content.is_string()) messages.push_back(Json::object({{"role", "user"}, {"content", content}}));
    if (!texts.empty()) messages.push_back(Json::object({{"role", "user"}, {"content", Json(std::move(texts))}}));
  }
  JsonArray tools;
  for (const Json& tool : body.at("tools").as_array()) {
    Json function = Json::object({{"name", tool.at("name")}});
    if (const Json* description = tool.find("description")) function["description"] = *description;
    if (const Json* schema = tool.find("input_schema")) function["parameters"] = *schema;
    tools.push_back(Json::object({{"type", "function"}, {"function", std::move(function)}}));
  }
  Json out = Json::object({{"model", body.at("model")},
                           {"messages", Json(std::move(messages))},
                           {"tools", Json(std::move(tools))},
                           {"stream", false}});
  if (const Json* limit = body.find("max_tokens")) out["max_tokens"] = *limit;
  return out;
}

// One client route: a recorded session, in Chat Completions form when
// `chat`. On Chat Completions the expansion tool cannot stand in for dropped
// history, so nothing is compacted there and no earlier message may change
// at all.
struct Route {
  std::string name;
  const agent_replay::Conversation* conversation;
  bool chat;
};

std::vector<Route> routes(const std::vector<agent_replay::Conversation>& corpus) {
  std::vector<Route> out;
  for (const agent_replay::Conversation& conversation : corpus) {
    if (conversation.name != "ten_turns") continue;
    const bool responses = conversation.requests.front().path.find("/responses") != std::string::npos;
    out.push_back({conversation.client + (responses ? " responses" : " messages"), &conversation, false});
    if (conversation.client == "opencode") out.push_back({"opencode chat", &conversation, true});
  }
  return out;
}

// Where two texts first differ, with a little of each around it.
std::string difference(const std::string& was, const std::string& is) {
  std::size_t at = 0;
  while (at < was.size() && at < is.size() && was[at] == is[at]) ++at;
  const std::size_t from = at > 80 ? at - 80 : 0;
  return "at " + std::to_string(at) + "\n    was " + was.substr(from, 300) + "\n    now " + is.substr(from, 300);
}

struct Setting {
  const char* name;
  bool session;  // a durable session (the header `pelmora run` sends)
  bool caching;  // the provider reports reading the previous request from its cache
};

void PrintTo(const Setting& setting, std::ostream* out) { *out << setting.name; }

class CompactionStability : public ::testing::TestWithParam<Setting> {};

TEST_P(CompactionStability, EarlierMessagesChangeOnlyWhereACompactionDoes) {
  const Setting& setting = GetParam();
  const std::vector<agent_replay::Conversation> corpus = agent_replay::corpus_conversations();
  const std::vector<Route> all = routes(corpus);
  ASSERT_EQ(all.size(), 4u);
  for (const Route& route : all) {
    SCOPED_TRACE(route.name);
    // The requests as this route's client sends them.
    std::vector<agent_replay::Sent> requests = route.conversation->requests;
    if (route.chat) {
      for (agent_replay::Sent& sent : requests) {
        sent.path = "/v1/chat/completions";
        sent.headers.erase(std::remove_if(sent.headers.begin(), sent.headers.end(),
                                          [](const auto& header) {
                                            return header.first.starts_with("anthropic") ||
                                                   header.first.starts_with("x-api-key");
                                          }),
                           sent.headers.end());
        sent.headers.emplace_back("authorization", "Bearer sk-test");
        sent.body = dumps(as_chat(loads(sent.body)));
      }
    }
    Proxy proxy([](config::Config& c) {
      c.optimize = true;
      c.durable_state_enabled = true;
      c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'h'), true);
      c.optimizer_budget_ms = 5000;  // no deadline misses under the sanitizers
    });
    proxy.app->context().store().update_policy(
        "local", policy({{"code_elision_enabled", true},
                         {"read_lifecycle_enabled", true},
                         {"sessions_enabled", true},
                         {"cold_history_enabled", true},
                         {"compaction_enabled", true},
                         {"optimizer_patterns",
                          Json::object({{"elision_languages", Json::object({{".py", "python"},
                                                                            {".js", "javascript"},
                                                                            {".go", "go"}})}})}}));
    if (setting.caching) {
      proxy.fake.respond([provider = std::make_shared<agent_replay::CachingProvider>()](
                             const test_support::RecordedRequest& request) { return (*provider)(request); });
    }
    // The requests the provider received for each client request: the
    // first, and the expansion loop's rounds after it.
    std::vector<std::size_t> first_upstream;
    for (const agent_replay::Sent& sent : requests) {
      std::string headers =
          "x-pelmora-fidelity: lossy_code\r\nx-pelmora-mode-cache: 1\r\nx-pelmora-expand-loop: 1\r\n"
          "x-pelmora-cold-history: 1\r\nx-pelmora-tool-recovery: 1\r\n"
          "x-pelmora-compaction: soft=30000,hard=60000,pause=0,keep=12000,min=4000\r\n";
      if (setting.session) headers += "x-pelmora-session: stability\r\n";
      for (const auto& [name, value] : sent.headers) headers += name + ": " + value + "\r\n";
      first_upstream.push_back(proxy.fake.requests().size());
      const Reply reply = proxy.call("POST", sent.path, headers, sent.body);
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
    }
    const std::vector<test_support::RecordedRequest> received = proxy.fake.requests();
    ASSERT_EQ(first_upstream.size(), requests.size());
    std::size_t compactions = 0;
    std::size_t changed = 0;
    std::string report;
    for (std::size_t k = 1; k < first_upstream.size(); ++k) {
      ASSERT_LT(first_upstream[k], received.size());
      const Json sent_before = loads(received[first_upstream[k - 1]].body);
      const Json sent_after = loads(received[first_upstream[k]].body);
      const Pair pair = compare(sent_before, sent_after, loads(requests[k - 1].body), loads(requests[k].body));
      compactions += pair.compacted ? 1 : 0;
      changed += pair.changed ? 1 : 0;
      if (pair.changed && !pair.compacted) {
        const std::size_t i = *pair.changed;
        const JsonArray& after = history_of(sent_after);
        report += "  requests " + std::to_string(k) + " and " + std::to_string(k + 1) + ": message " +
                  std::to_string(i) + " " +
                  (i < after.size() ? difference(form(history_of(sent_before)[i]), form(after[i])) : "dropped") + "\n";
      }
    }
    std::cout << setting.name << ", " << route.name << ": " << compactions << " compactions, " << changed
              << " pairs changed an earlier message\n";
    if (!route.chat) EXPECT_GT(compactions, 1u) << "the limits compact this session more than once";
    EXPECT_EQ(report, "") << "earlier messages changed where no compaction happened";
    EXPECT_LE(changed, compactions);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, CompactionStability,
                         ::testing::Values(Setting{"plain", false, false}, Setting{"caching", false, true},
                                           Setting{"session", true, true}),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

}  // namespace
