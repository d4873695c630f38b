// Where a conversation is cut: the lead that stays, the first item of the
// kept tail, and whether the request answers the human.

#include <string>

#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::compaction {

using core::Json;
using core::JsonArray;

namespace {

// The text value of `key`, or nothing when the item is no mapping or the
// value is no text.
std::optional<std::string_view> text_at(const Json& item, std::string_view key) {
  if (!item.is_object()) return std::nullopt;
  const Json* value = item.find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

bool has(const Json& item, std::string_view key, std::string_view expected) {
  const std::optional<std::string_view> value = text_at(item, key);
  return value && *value == expected;
}

// An item's kind in the Responses shape: its "type", "message" when absent.
// A "type" that is no text is a kind of its own, matching none named here.
std::optional<std::string_view> kind_of(const Json& item) {
  // The item must already be an object: unlike text_at, nothing here checks it, so callers test
  // is_object first.
  const Json* type = item.find("type");
  if (!type) return std::string_view("message");
  if (!type->is_string()) return std::nullopt;
  return std::string_view(type->as_string());
}

bool is_tool_output(std::optional<std::string_view> kind) {
  return kind && (*kind == "function_call_output" || *kind == "custom_tool_call_output");
}

bool is_tool_change(const Json& block) {
  const std::optional<std::string_view> type = text_at(block, "type");
  if (!type) return false;
  for (const std::string_view change : TOOL_CHANGES) {
    if (*type == change) return true;
  }
  return false;
}

}  // namespace

// For "messages" the lead is the first item if its role is "user", otherwise nothing. In the other
// shape it is the opening run of developer, system and user messages, ending with the first user
// message whose text lacks MARK. A user message holding MARK does not end the run, so developer,
// marked user, plain user, user gives 3.
std::size_t _lead(std::span<const Json> items, std::string_view shape) {
  if (shape == "messages") return !items.empty() && has(items[0], "role", "user") ? 1 : 0;
  std::size_t count = 0;
  for (const Json& item : items) {
    if (!item.is_object()) break;
    const std::optional<std::string_view> kind = kind_of(item);
    if (!kind || *kind != "message") break;
    const std::optional<std::string_view> role = text_at(item, "role");
    if (!role || (*role != "developer" && *role != "system" && *role != "user")) break;
    ++count;
    if (*role == "user") {
      const Json* content = item.find("content");
      if (_text_of(content ? *content : Json()).find(MARK) == std::string::npos) break;
    }
  }
  return count;
}

// Tells whether the kept tail may start at item i, which must be a valid index.
bool _can_cut(std::span<const Json> items, std::size_t i, std::string_view shape) {
  const Json& item = items[i];
  if (!item.is_object()) return false;
  if (shape == "messages") return has(item, "role", "assistant");
  const std::optional<std::string_view> kind = kind_of(item);
  // A tail starting here would hold a tool's output while the call it answers was cut away.
  if (is_tool_output(kind)) return false;
  const bool message = kind && *kind == "message";
  const bool assistant_side = kind && (*kind == "reasoning" || *kind == "function_call" ||
                                       *kind == "custom_tool_call" || (message && has(item, "role", "assistant")));
  if (assistant_side) {
    // Reasoning and the calls that follow it stay together: a cut is allowed only where the
    // previous item is a message or a tool output, so not between two adjacent calls.
    if (i == 0 || !items[i - 1].is_object()) return false;
    const std::optional<std::string_view> before = kind_of(items[i - 1]);
    return is_tool_output(before) || (before && *before == "message");
  }
  return message && has(item, "role", "user");
}

// Walks back from the end until the tail holds keep_recent estimated tokens, then further back to
// an allowed cut, so the tail can only grow. With lead 1, keep_recent 100 and five items of 40,
// the sum reaches 120 at index 2; if that item cannot be cut at, index 1 is the lead and there is
// no cut.
std::optional<std::size_t> cut_point(std::span<const Json> items, std::string_view shape, std::size_t lead,
                                     std::int64_t keep_recent) {
  std::int64_t total = 0;
  std::size_t i = items.size();
  while (i > lead) {
    --i;
    total += _est(items[i]);
    if (total >= keep_recent) break;
  }
  while (i > lead && !_can_cut(items, i, shape)) --i;
  // Also reached when the whole history after the lead is smaller than keep_recent.
  if (i <= lead) return std::nullopt;
  return i;
}

bool _at_human_prompt(std::span<const Json> items, std::string_view shape) {
  for (std::size_t i = items.size(); i-- > 0;) {
    const Json& item = items[i];
    // Trailing system and developer items are passed over; the last item of another role decides
    // alone.
    if (has(item, "role", "system") || has(item, "role", "developer")) continue;
    return _is_human(item, shape);
  }
  return false;
}

// Gathers the tool change blocks of a summarised stretch, in order and with repeats, into one
// system message that build_head places after the summary.
JsonArray _tool_changes(std::span<const Json> items) {
  JsonArray taken;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    const Json* content = item.find("content");
    if (!content || !content->is_array()) continue;
    for (const Json& block : content->as_array()) {
      if (is_tool_change(block)) taken.push_back(block);
    }
  }
  // Without this, the head would gain a system message with empty content.
  if (taken.empty()) return {};
  JsonArray message;
  message.push_back(Json::object({{"role", "system"}, {"content", Json(std::move(taken))}}));
  return message;
}

}  // namespace brindlecoast::service::compaction
