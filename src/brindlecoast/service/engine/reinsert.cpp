// Re-insertion of recovered evidence: each text the model fetched goes back
// right after the client message that ended the request which fetched it.
// That position was the tail of that request, so everything before it goes
// out exactly as before, and the inserted text is the same on every turn.

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/tool_loop.hpp"

namespace brindlecoast::service::engine {

namespace {

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// "input", then "messages": the first that is an array. Gemini bodies never
// anchor.
const char* anchor_member(const Json& body) {
  if (!body.is_object()) return nullptr;
  for (const char* member : {"input", "messages"}) {
    const Json* value = body.find(member);
    if (value && value->is_array()) return member;
  }
  return nullptr;
}

bool has_block(const Json& item, std::initializer_list<std::string_view> types) {
  const Json* content = item.find("content");
  if (content == nullptr || !content->is_array()) return false;
  for (const Json& block : content->as_array()) {
    if (!block.is_object()) continue;
    const Json* type = block.find("type");
    for (const std::string_view wanted : types) {
      if (is_text(type, wanted)) return true;
    }
  }
  return false;
}

// A tool call whose result comes next: nothing may go between them.
bool is_call(const Json& item) {
  if (!item.is_object()) return false;
  if (has_block(item, {"tool_use"})) return true;
  const Json* calls = item.find("tool_calls");
  if (calls != nullptr && calls->is_array() && !calls->as_array().empty()) return true;
  const Json* type = item.find("type");
  return is_text(type, "function_call") || is_text(type, "custom_tool_call");
}

// A tool result, which must follow its call (or the results before it)
// directly.
bool is_result(const Json& item) {
  if (!item.is_object()) return false;
  const Json* type = item.find("type");
  return is_text(item.find("role"), "tool") || is_text(type, "function_call_output") ||
         is_text(type, "custom_tool_call_output");
}

// The position an anchor key names, when it is "<digits>:<64 hex digits>".
std::optional<std::size_t> anchor_position(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos || colon == 0 || key.size() - colon - 1 != 64) return std::nullopt;
  std::size_t position = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + colon, position);
  if (error != std::errc() || end != key.data() + colon) return std::nullopt;
  if (colon > 1 && key[0] == '0') return std::nullopt;
  return position;
}

}  // namespace

std::optional<Json> Engine::insert_recovered(const Json& rewritten, const Json& client_body, std::string_view scope,
                                             const DurablePair& elision) {
  std::vector<std::pair<std::string, std::string>> anchors;
  {
    std::lock_guard guard(recovery_lock_);
    const std::optional<RecoveredValue> held = recovered_.get(key_of(Json(scope)));
    if (held && *held) anchors = (*held)->anchors;
  }
  if (anchors.empty()) return std::nullopt;
  const char* member = anchor_member(client_body);
  if (member == nullptr) return std::nullopt;
  const core::JsonArray& client = client_body.at(member).as_array();
  const Json* target = rewritten.is_object() ? rewritten.find(member) : nullptr;
  if (target == nullptr || !target->is_array() || target->as_array().size() != client.size()) return std::nullopt;

  // Only the positions that anchors name are keyed: an anchor matches the
  // item at its position with its content.
  std::unordered_map<std::size_t, std::string> keys;
  std::map<std::size_t, std::vector<std::string>> wanted;
  for (const auto& [anchor, handle] : anchors) {
    const std::optional<std::size_t> position = anchor_position(anchor);
    if (!position || *position >= client.size() || !client[*position].is_object()) continue;
    auto found = keys.find(*position);
    if (found == keys.end()) {
      found = keys.emplace(*position, std::to_string(*position) + ":" + message_key(client[*position])).first;
    }
    if (found->second == anchor) wanted[*position].push_back(handle);
  }
  if (wanted.empty()) return std::nullopt;

  std::set<std::string> distinct;
  for (const auto& [position, handles] : wanted) distinct.insert(handles.begin(), handles.end());
  Elisions texts;
  try {
    texts = elision.state->read_elisions(elision.tenant, std::vector<std::string>(distinct.begin(), distinct.end()));
  } catch (const StoreRefused&) {
    degraded::count(degraded_counts, degraded::Kind::elision_read_failures);
    return std::nullopt;
  } catch (const StoreFailed&) {
    degraded::count(degraded_counts, degraded::Kind::elision_read_failures);
    return std::nullopt;
  }
  std::unordered_map<std::string_view, std::string_view> stored;
  for (const auto& [handle, text] : texts) stored.emplace(handle, text);

  Json out = rewritten;
  core::JsonArray& items = out.as_object().at(member).as_array();
  const bool responses_form = std::string_view(member) == "input";
  bool anthropic = false;
  if (!responses_form) {
    anthropic = out.find("system") != nullptr ||
                std::any_of(items.begin(), items.end(), [](const Json& item) {
                  return item.is_object() && has_block(item, {"tool_use", "tool_result"});
                });
  }

  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
    const std::size_t position = it->first;
    std::vector<std::string> handles;
    Elisions bodies;
    for (const std::string& handle : it->second) {
      const auto found = stored.find(handle);
      if (found == stored.end()) continue;
      handles.push_back(handle);
      bodies.emplace_back(handle, found->second);
    }
    if (handles.empty()) continue;
    Json& anchor = items[position];
    std::string text(RECOVERED_MARKER);
    text += '\n';
    text += tool_loop::render_bodies(handles, bodies);

    if (anthropic && is_text(anchor.find("role"), "user")) {
      Json* content = anchor.as_object().find("content");
      core::JsonArray blocks;
      if (content != nullptr && content->is_array()) {
        blocks = std::move(content->as_array());
      } else {
        std::string first;
        if (content != nullptr && content->is_string()) {
          first = content->as_string();
        } else if (content != nullptr && !content->is_null()) {
          first = core::dumps(*content);
        }
        blocks.push_back(Json::object({{"type", "text"}, {"text", Json(std::move(first))}}));
      }
      blocks.push_back(Json::object({{"type", "text"}, {"text", Json(std::move(text))}}));
      anchor.as_object().set("content", Json(std::move(blocks)));
      continue;
    }
    // A new item never separates a tool call from its result: the marker
    // stays and the model may fetch the text again.
    if (is_call(anchor)) continue;
    if (position + 1 < items.size() && is_result(items[position + 1])) continue;
    Json inserted = responses_form
                        ? Json::object({{"type", "message"},
                                        {"role", "user"},
                                        {"content", Json::array({Json::object(
                                                        {{"type", "input_text"}, {"text", Json(std::move(text))}})})}})
                        : Json::object({{"role", "user"}, {"content", Json(std::move(text))}});
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(position) + 1, std::move(inserted));
  }
  return out;
}

}  // namespace brindlecoast::service::engine
