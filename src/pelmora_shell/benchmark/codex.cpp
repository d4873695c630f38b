// Codex rollouts: the Responses API input of each model call, closed by the
// call's usage event.

#include <array>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/benchmark.hpp"
#include "pelmora_shell/benchmark/lines.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonObject;

namespace {

// Items carried as a later call's input.
constexpr std::array<std::string_view, 8> kCodexItems = {
    "message",          "function_call",   "function_call_output", "custom_tool_call", "custom_tool_call_output",
    "web_search_call", "tool_search_call", "tool_search_output"};
// Items that begin a call's output (an assistant "message" too).
constexpr std::array<std::string_view, 5> kModelItems = {"function_call", "custom_tool_call", "web_search_call",
                                                         "tool_search_call", "reasoning"};

// A null or non-string `type` matches nothing, so callers can pass the result of `find` straight
// in.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, const Json* type) {
  if (type == nullptr || !type->is_string()) return false;
  for (const std::string_view name : table) {
    if (type->as_string() == name) return true;
  }
  return false;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

}  // namespace

// Reads one rollout record at a time. `take` returns false to stop the reading and fills `out`
// when a call is complete. Its state sits behind a shared pointer, so copies of the lambda go on
// from the same history.
RequestSource codex_requests(const std::string& path, std::optional<std::int64_t> max_requests) {
  using Items = std::vector<std::shared_ptr<const Json>>;
  struct State {
    std::int64_t limit;
    std::int64_t made = 0;
    Items items;
    std::optional<Items> snapshot;
    std::optional<double> when;
    std::optional<std::string> model;
    Json empty = Json(JsonObject());
  };
  // No limit and a limit of 0 both become 0, which the check after a finished request takes as
  // unlimited.
  auto state = std::make_shared<State>(State{max_requests.value_or(0)});
  auto take = [state](Json& record, std::optional<Recorded>& out) {
    State& st = *state;
    Items& items = st.items;
    std::optional<Items>& snapshot = st.snapshot;
    std::optional<double>& when = st.when;
    std::optional<std::string>& model = st.model;
    Json& empty = st.empty;
    const Json* kind = record.find("type");
    Json* found = record.find("payload");
    // A payload that is missing or not truthy is read as the shared empty object, in which the
    // lookups below find nothing. Having no "type", that object also stays out of the loop that
    // moves values away.
    if (!core::truthy(found)) {
      found = nullptr;
    } else if (!found->is_object()) {
      throw core::WrongType("payload of another kind");
    }
    Json& payload = found ? *found : empty;
    if (is_text(kind, "turn_context")) {
      if (const Json* named = true_member(payload, "model", Json::Kind::String)) model = named->as_string();
    } else if (is_text(kind, "compacted")) {
      Items replaced;
      const Json* history = payload.find("replacement_history");
      if (history != nullptr && history->is_array()) {
        for (const Json& entry : history->as_array()) {
          if (entry.is_object() && listed(kCodexItems, entry.find("type"))) {
            replaced.push_back(std::make_shared<const Json>(entry));
          }
        }
      }
      // A compaction without a `replacement_history` array leaves the history empty; the old items
      // are not kept.
      items = std::move(replaced);
      // A call whose usage had not arrived is dropped with the history.
      snapshot.reset();
    } else if (is_text(kind, "response_item")) {
      const Json* type = payload.find("type");
      const bool output =
          listed(kModelItems, type) || (is_text(type, "message") && is_text(payload.find("role"), "assistant"));
      // The first output item fixes the call's input, before that item joins the history. With a
      // user message U, reasoning R, a function call F and then usage, the request holds [U]. Once
      // F's output O follows, the next call's input is [U, F, O]; R is not among the carried
      // items.
      if (output && !snapshot) {
        // Copies the pointers and not the JSON, so successive requests share their item objects.
        snapshot = items;
        const Json* stamp = record.find("timestamp");
        when = _when(stamp ? *stamp : Json());
      }
      if (listed(kCodexItems, type)) {
        JsonObject item;
        for (auto& [key, value] : payload.as_object()) {
          // These keys stay out of the history. The values of the others are moved away, so the
          // record must not be read for them afterwards.
          if (key == "id" || key == "internal_chat_message_metadata_passthrough" || key == "status") continue;
          item.insert(key, std::move(value));
        }
        // Copied rather than moved: the parser's texts keep the room they
        // grew into, and the history holds them for the rest of the session.
        const Json built(std::move(item));
        items.push_back(std::make_shared<const Json>(built));
      }
    } else if (is_text(kind, "event_msg") && is_text(payload.find("type"), "token_count")) {
      const Json* info = true_member(payload, "info", Json::Kind::Object);
      const Json* usage = info ? true_member(*info, "last_token_usage", Json::Kind::Object) : nullptr;
      // Usage with no output before it yields no request, so a second usage event for the same
      // call counts nothing. A `token_count` without usage leaves the snapshot waiting for a later
      // one.
      if (usage && snapshot) {
        Recorded request;
        request.agent = "codex";
        request.field = "input";
        request.items = std::move(*snapshot);
        // A moved-from optional still holds a value; without the reset the next call would take no
        // snapshot of its own.
        snapshot.reset();
        request.model = model;
        request.t = when;
        request.total = count_of(usage->find("input_tokens"));
        request.read = count_of(usage->find("cached_input_tokens"));
        request.write = 1.0;
        out = std::move(request);
        // `out` is already filled here, so the request that reaches the limit is still handed
        // over. With a limit of 2, the second one raises `made` to 2 and stops.
        if (st.limit != 0 && ++st.made >= st.limit) return false;
      }
    }
    return true;
  };
  // Copies of the returned source share this one reader and its position.
  auto pull = std::make_shared<RequestPull<decltype(take)>>(path, std::move(take));
  return [pull] { return pull->next(); };
}

// Drains the source into memory, for callers that need all requests at once.
std::vector<Recorded> codex_requests_of(const std::string& path, std::optional<std::int64_t> max_requests) {
  std::vector<Recorded> result;
  const RequestSource next = codex_requests(path, max_requests);
  while (std::optional<Recorded> request = next()) result.push_back(std::move(*request));
  return result;
}

}  // namespace pelmora_shell::benchmark
