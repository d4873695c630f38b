#pragma once
// Recorded agent conversations (tests/data/agents/) replayed through the
// proxy: each conversation's requests as the client sent them, and the
// reply a provider gives with its prompt-cache report.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/headers.hpp"
#include "support/agent_corpus.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace agent_replay {

using brindlecoast::core::Json;

// One request as a client sent it.
struct Sent {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Requests that one provider prompt cache sees in order: a client's agent
// requests of one conversation, or one side request (a title, a summary).
struct Conversation {
  std::string client;
  std::string name;  // the recorded conversation's name, " side request" after it for side requests
  std::vector<Sent> requests;
};

// Headers that belong to one connection or that a test client writes
// itself.
inline bool own_header(std::string_view name) {
  for (const std::string_view skipped : {"host", "content-length", "connection", "accept-encoding", "transfer-encoding"}) {
    if (brindlecoast::net::iequals(name, skipped)) return true;
  }
  return false;
}

// A request that only counts a body's tokens (Claude Code counts a long
// file it read before it hands the file on): the provider neither caches
// nor bills it, and the proxy passes it on as it came.
inline bool token_count(std::string_view target) {
  return target.substr(0, target.find('?')).ends_with("/count_tokens");
}

// Every conversation of the corpus: its agent requests (those that offer
// tools) as one conversation, each side request alone after it. Token
// counts are left out: they are no model requests.
inline std::vector<Conversation> corpus_conversations() {
  std::vector<Conversation> out;
  for (const auto& [client, name] : test_support::agent_corpus_index()) {
    const test_support::AgentConversation recorded = test_support::agent_conversation(client, name);
    Conversation agent{client, name, {}};
    std::vector<Conversation> side;
    for (const test_support::AgentRequest& request : recorded.requests) {
      if (request.method != "POST" || token_count(request.target)) continue;
      Sent sent;
      sent.path = request.target;
      for (const auto& [header, value] : request.headers) {
        if (!own_header(header)) sent.headers.emplace_back(header, value);
      }
      sent.body = request.body;
      if (request.tools) {
        agent.requests.push_back(std::move(sent));
      } else {
        side.push_back(Conversation{client, name + " side request", {std::move(sent)}});
      }
    }
    if (!agent.requests.empty()) out.push_back(std::move(agent));
    for (Conversation& request : side) out.push_back(std::move(request));
  }
  return out;
}

// The reply a provider gives, with its prompt-cache report: it read
// `cached` tokens from its cache and wrote `written`. A Responses reply is an
// event stream, the form the Codex back end always answers in.
inline test_support::FakeReply reply_with_cache(std::string_view path, const std::string& model, std::int64_t cached,
                                                std::int64_t written) {
  if (path.find("/responses") != std::string_view::npos) {
    const Json response = Json::object(
        {{"id", "resp_1"},
         {"object", "response"},
         {"status", "completed"},
         {"model", model},
         {"output", Json::array({Json::object(
                        {{"type", "message"},
                         {"role", "assistant"},
                         {"content", Json::array({Json::object({{"type", "output_text"}, {"text", "ok"}})})}})})},
         {"usage", Json::object({{"input_tokens", cached + written},
                                 {"input_tokens_details", Json::object({{"cached_tokens", cached}})},
                                 {"output_tokens", 3},
                                 {"total_tokens", cached + written + 3}})}});
    Json created = response;
    created["status"] = "in_progress";
    created["usage"] = nullptr;
    test_support::FakeReply reply;
    reply.chunked = true;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.chunks.push_back({"event: response.created\ndata: " +
                            brindlecoast::core::dumps(Json::object({{"type", "response.created"}, {"response", created}})) +
                            "\n\n"});
    reply.chunks.push_back(
        {"event: response.completed\ndata: " +
         brindlecoast::core::dumps(Json::object({{"type", "response.completed"}, {"response", response}})) + "\n\n"});
    return reply;
  }
  return test_support::FakeReply::json(
      200, Json::object({{"id", "msg_1"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", Json::array({Json::object({{"type", "text"}, {"text", "ok"}})})},
                         {"stop_reason", "end_turn"},
                         {"stop_sequence", nullptr},
                         {"usage", Json::object({{"input_tokens", 20},
                                                 {"cache_read_input_tokens", cached},
                                                 {"cache_creation_input_tokens", written},
                                                 {"output_tokens", 3}})}}));
}

}  // namespace agent_replay
