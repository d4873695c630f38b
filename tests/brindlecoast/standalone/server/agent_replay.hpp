#pragma once
// Recorded agent conversations (tests/data/agents/) replayed through the
// proxy: each conversation's requests as the client sent them, and the
// reply a provider gives with its prompt-cache report.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/context_references.hpp"
#include "brindlecoast/service/engine/durable_testing.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "brindlecoast/net/headers.hpp"
#include "support/agent_corpus.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace agent_replay {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;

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

// The request asks for its reply as a stream.
inline bool asks_to_stream(const Json& body) {
  const Json* stream = body.find("stream");
  return stream && stream->is_bool() && stream->as_bool();
}

// The names of the tools a request offers.
inline std::set<std::string> tool_names(const Json& body) {
  std::set<std::string> names;
  const Json* tools = body.find("tools");
  if (!tools || !tools->is_array()) return names;
  for (const Json& tool : tools->as_array()) {
    if (!tool.is_object()) continue;
    const Json* function = tool.find("function");
    const Json* name = function && function->is_object() ? function->find("name") : tool.find("name");
    if (name && name->is_string()) names.insert(name->as_string());
  }
  return names;
}

// A streamed Messages reply: "ok", with the prompt-cache report in its start.
inline test_support::FakeReply messages_stream(const std::string& model, std::int64_t cached, std::int64_t written) {
  using test_support::sse_event;
  const Json usage = Json::object({{"input_tokens", 20},
                                   {"cache_read_input_tokens", cached},
                                   {"cache_creation_input_tokens", written},
                                   {"output_tokens", 1}});
  return test_support::FakeReply::event_stream(
      {sse_event("message_start", Json::object({{"type", "message_start"},
                                                {"message", Json::object({{"id", "msg_1"},
                                                                          {"type", "message"},
                                                                          {"role", "assistant"},
                                                                          {"model", model},
                                                                          {"content", Json::array()},
                                                                          {"stop_reason", nullptr},
                                                                          {"stop_sequence", nullptr},
                                                                          {"usage", usage}})}})),
       sse_event("content_block_start",
                 Json::object({{"type", "content_block_start"},
                               {"index", 0},
                               {"content_block", Json::object({{"type", "text"}, {"text", ""}})}})),
       sse_event("content_block_delta",
                 Json::object({{"type", "content_block_delta"},
                               {"index", 0},
                               {"delta", Json::object({{"type", "text_delta"}, {"text", "ok"}})}})),
       sse_event("content_block_stop", Json::object({{"type", "content_block_stop"}, {"index", 0}})),
       sse_event("message_delta",
                 Json::object({{"type", "message_delta"},
                               {"delta", Json::object({{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}})},
                               {"usage", Json::object({{"output_tokens", 3}})}})),
       sse_event("message_stop", Json::object({{"type", "message_stop"}}))},
      {});
}

// A reply that calls the expansion tool for `handles`.
inline test_support::FakeReply expansion_call(const std::string& target, const std::string& model,
                                       const std::vector<std::string>& handles) {
  JsonArray list;
  for (const std::string& handle : handles) list.push_back(Json(handle));
  const Json input = Json::object({{"handles", Json(std::move(list))}});
  if (target.find("/responses") != std::string::npos) {
    const Json response = Json::object(
        {{"id", "resp_expand"},
         {"object", "response"},
         {"status", "completed"},
         {"model", model},
         {"output", Json::array({Json::object({{"type", "function_call"},
                                               {"call_id", "call_expand"},
                                               {"name", "pelmora_expand_code"},
                                               {"arguments", brindlecoast::core::dumps(input)}})})},
         {"usage", Json::object({{"input_tokens", 20},
                                 {"input_tokens_details", Json::object({{"cached_tokens", 0}})},
                                 {"output_tokens", 5},
                                 {"total_tokens", 25}})}});
    return test_support::FakeReply::event_stream(
        {test_support::sse_event("response.completed",
                                 Json::object({{"type", "response.completed"}, {"response", response}}))},
        {});
  }
  return test_support::FakeReply::json(
      200, Json::object({{"id", "msg_expand"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", Json::array({Json::object({{"type", "tool_use"},
                                                                {"id", "toolu_expand"},
                                                                {"name", "pelmora_expand_code"},
                                                                {"input", input}})})},
                         {"stop_reason", "tool_use"},
                         {"stop_sequence", nullptr},
                         {"usage", Json::object({{"input_tokens", 20}, {"output_tokens", 5}})}}));
}

// The request's body when it is a JSON object.
inline std::optional<Json> object_body(const test_support::RecordedRequest& request) {
  try {
    Json body = brindlecoast::core::strict_loads(request.body);
    if (body.is_object()) return body;
  } catch (const brindlecoast::core::Error&) {
  }
  return std::nullopt;
}

// A provider for a replayed conversation, answering from what it receives,
// the same way every run: in the form the request asks for (an event stream
// when it asks to stream), with a prompt-cache report of the previous agent
// request's tokens read from its cache (a side request finds nothing there),
// and, when the request offers the expansion tool and names handles not asked
// for yet in this conversation, with one round that calls the tool for them,
// so the proxy's expansion loop takes part. For FakeProvider::respond.
class CachingProvider {
 public:
  std::optional<test_support::FakeReply> operator()(const test_support::RecordedRequest& request) {
    const std::optional<Json> parsed = object_body(request);
    if (!parsed) return std::nullopt;
    const Json& body = *parsed;
    const bool responses = request.target.find("/responses") != std::string::npos;
    if (!responses && request.target.find("/messages") == std::string::npos) return std::nullopt;
    const Json* model_value = body.find("model");
    const std::string model = model_value && model_value->is_string() ? model_value->as_string() : "";
    const std::set<std::string> tools = tool_names(body);
    if (tools.contains("pelmora_expand_code")) {
      std::vector<std::string> fresh;
      for (const std::string& handle : brindlecoast::service::engine::testing::handles_in(body)) {
        if (asked_.insert(handle).second) fresh.push_back(handle);
      }
      if (!fresh.empty()) return expansion_call(request.target, model, fresh);
    }
    // An agent request (one that offers tools) finds the previous one in the
    // provider's cache; a side request finds nothing there.
    const auto whole = static_cast<std::int64_t>(brindlecoast::standalone::codec::tokens(request.body));
    std::int64_t cached = 0;
    if (!tools.empty()) {
      cached = std::min(previous_, whole);
      previous_ = whole;
    }
    const std::int64_t written = whole - cached;
    if (!responses && asks_to_stream(body)) return messages_stream(model, cached, written);
    return agent_replay::reply_with_cache(request.target, model, cached, written);
  }

 private:
  std::int64_t previous_ = 0;
  std::set<std::string> asked_;
};

// A provider's prompt cache whose entries last `lifetime` seconds after
// their last use, as a provider's do (five minutes at Anthropic and
// OpenAI): a request more than `lifetime` after the one before finds it
// empty. A lifetime of 0: entries never expire.
class ExpiringPromptCache {
 public:
  explicit ExpiringPromptCache(double lifetime = 0) : lifetime_(lifetime) {}

  // Bills `body`, sent at `now` (seconds), as the provider would.
  test_support::CacheBill bill(const Json& body, double now) {
    if (lifetime_ > 0 && used_ && now - last_ > lifetime_) cache_ = test_support::PromptCache();
    used_ = true;
    last_ = now;
    return cache_.bill(body);
  }

 private:
  double lifetime_;
  bool used_ = false;
  double last_ = 0;
  test_support::PromptCache cache_;
};

// Answers every model request the canned way, reporting what it read from
// and wrote to its prompt cache (the fake provider's prompt-cache mode), so
// the proxy learns its freeze boundary from the reports. With a clock, the
// cache's entries last `lifetime` seconds of it after their last use.
inline void bill_prompt_cache(test_support::FakeProvider& fake,
                              std::shared_ptr<const brindlecoast::core::Clock> clock = nullptr, double lifetime = 0) {
  auto cache = std::make_shared<ExpiringPromptCache>(clock ? lifetime : 0);
  fake.respond([cache, clock](const test_support::RecordedRequest& request) -> std::optional<test_support::FakeReply> {
    const std::optional<Json> body = request.method == "POST" ? object_body(request) : std::nullopt;
    if (!body) return std::nullopt;
    const test_support::CacheBill bill = cache->bill(*body, clock ? clock->wall() : 0);
    return test_support::FakeProvider::canned(request.method, request.target, request.body, &bill);
  });
}

// The history items of a body ("input" of a Responses request, else
// "messages"); none when it has no such array.
inline const JsonArray* history_items(const Json& body) {
  const Json* items = body.is_object() ? body.find(std::string(test_support::PromptCache::history_of(body))) : nullptr;
  return items && items->is_array() ? &items->as_array() : nullptr;
}

// The tool-output texts of a body in slot order (the codec's text slots).
inline std::vector<std::string> outputs(const Json& body) {
  Json copy = body;
  std::vector<std::string> out;
  for (const auto& slot : brindlecoast::service::context_references::slots(copy)) out.push_back(slot.text());
  return out;
}

// How many of `before`'s history items open `now`'s, byte for byte.
inline std::size_t kept_items(const Json& before, const Json& now) {
  const JsonArray* was = history_items(before);
  const JsonArray* is = history_items(now);
  std::size_t same = 0;
  if (!was || !is) return same;
  while (same < was->size() && same < is->size() &&
         brindlecoast::core::dumps((*was)[same]) == brindlecoast::core::dumps((*is)[same])) {
    ++same;
  }
  return same;
}

}  // namespace agent_replay
