#pragma once
// Request bodies and optimizer hooks for the engine's tests.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/optimizer/router.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::service::engine::testing {

using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace router = optimizer::router;

// A JSON array of `n` job records (about 100 bytes each).
inline std::string records_text(int n, const std::string& state = "failed") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += std::string(i ? "," : "") + R"({"id":)" + std::to_string(1000 + i) + R"(,"state":")" +
           (i % 3 ? "running" : state) + R"(","zone":"eu-west-1b","owner":"team-)" + std::to_string(i % 4) +
           R"(","queue":"batch-default"})";
  }
  return out + "]";
}

// `n` lines of a repetitive service log.
inline std::string log_text(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "2024-03-01 10:00:" + std::to_string(10 + i % 50) + " INFO request " + std::to_string(i) +
           " served in " + std::to_string(3 + i % 17) + " ms\n";
  }
  return out;
}

// An Anthropic Messages body: the user's ask, then one tool call and its
// result per output, then the user's latest text.
inline Json messages_body(const std::vector<std::string>& outputs, const std::string& latest = "what failed?") {
  JsonArray messages;
  messages.push_back(Json::object({{"role", "user"}, {"content", "look at the jobs"}}));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    messages.push_back(Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object({{"type", "tool_use"},
                                                {"id", Json(id)},
                                                {"name", "bash"},
                                                {"input", Json::object({{"command", "jobs --list"}})}})})}}));
    messages.push_back(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object(
                         {{"type", "tool_result"}, {"tool_use_id", Json(id)}, {"content", Json(outputs[i])}})})}}));
  }
  messages.push_back(Json::object({{"role", "user"}, {"content", Json(latest)}}));
  return Json::object({{"model", "claude-x"}, {"max_tokens", 1024}, {"messages", Json(std::move(messages))}});
}

// An OpenAI Responses body with one function call and output per output.
inline Json responses_body(const std::vector<std::string>& outputs, const std::string& latest = "what failed?") {
  JsonArray items;
  items.push_back(Json::object({{"role", "user"}, {"content", "look at the jobs"}}));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string id = "call_" + std::to_string(i);
    items.push_back(Json::object({{"type", "function_call"},
                                  {"call_id", Json(id)},
                                  {"name", "shell"},
                                  {"arguments", R"({"command":"jobs --list"})"}}));
    items.push_back(Json::object({{"type", "function_call_output"}, {"call_id", Json(id)}, {"output", Json(outputs[i])}}));
  }
  items.push_back(Json::object({{"role", "user"}, {"content", Json(latest)}}));
  return Json::object({{"model", "gpt-x"}, {"input", Json(std::move(items))}});
}

// An OpenAI Chat body with one tool call and tool message per output.
inline Json chat_body(const std::vector<std::string>& outputs, const std::string& latest = "what failed?") {
  JsonArray messages;
  messages.push_back(Json::object({{"role", "user"}, {"content", "look at the jobs"}}));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string id = "call_" + std::to_string(i);
    messages.push_back(Json::object(
        {{"role", "assistant"},
         {"content", Json()},
         {"tool_calls", Json::array({Json::object({{"id", Json(id)},
                                                   {"type", "function"},
                                                   {"function", Json::object({{"name", "shell"},
                                                                              {"arguments", "{}"}})}})})}}));
    messages.push_back(Json::object({{"role", "tool"}, {"tool_call_id", Json(id)}, {"content", Json(outputs[i])}}));
  }
  messages.push_back(Json::object({{"role", "user"}, {"content", Json(latest)}}));
  return Json::object({{"model", "gpt-x"}, {"messages", Json(std::move(messages))}});
}

// The texts of every ordinary tool output of a body, in body order.
inline std::vector<std::string> tool_texts(const Json& body) {
  Json copy = body;
  std::vector<std::string> texts;
  standalone::codec::TextSlots slots = standalone::codec::text_slots(copy);
  while (auto slot = slots.next()) texts.push_back(slot->text());
  return texts;
}

// An optimizer hook that counts its calls and answers through `answer`
// (by default the router's optimize).
class CountingOptimizer {
 public:
  using Answer = std::function<router::Result(std::string_view, const router::Options&)>;
  explicit CountingOptimizer(Answer answer = {}) : state_(std::make_shared<State>()) {
    state_->answer = answer ? std::move(answer) : Answer([](std::string_view text, const router::Options& options) {
      return router::optimize(text, options);
    });
  }
  router::Optimizer hook() const {
    return [state = state_](std::string_view text, const router::Options& options) {
      state->calls.fetch_add(1);
      {
        std::lock_guard guard(state->lock);
        state->last = options;
      }
      return state->answer(text, options);
    };
  }
  int calls() const { return state_->calls.load(); }
  router::Options last_options() const {
    std::lock_guard guard(state_->lock);
    return state_->last;
  }

 private:
  struct State {
    Answer answer;
    std::atomic<int> calls{0};
    std::mutex lock;
    router::Options last;
  };
  std::shared_ptr<State> state_;
};

// An answer that keeps the text with the decision reason `reason`.
inline router::Result kept(std::string_view text, std::string reason) {
  JsonObject decision;
  decision.set("reason", Json(std::move(reason)));
  return {std::string(text), std::nullopt, std::move(decision)};
}

// The body a result stands for: its own, or the caller's.
inline const Json& sent_body(const ApplyResult& result, const Json& caller) {
  return result.body ? *result.body : caller;
}

// The records as a later turn that sends the same forms carries them.
inline std::vector<Json> carried(const std::vector<Json>& records) {
  std::vector<Json> out;
  for (const Json& record : records) {
    Json copy = record;
    copy.as_object().set(std::string(CARRIED), Json(true));
    out.push_back(std::move(copy));
  }
  return out;
}

// What the records say the provider was spared: before less after, summed.
inline std::int64_t spared(const std::vector<Json>& records) {
  std::int64_t total = 0;
  for (const Json& record : records) total += record.at("before_tokens").as_int() - record.at("after_tokens").as_int();
  return total;
}

}  // namespace brindlecoast::service::engine::testing
