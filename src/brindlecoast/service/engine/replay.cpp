// Sent forms: every message keeps the form in which it first went out, so
// the provider's prompt cache keeps matching on later turns. Messages are
// matched by content with their breakpoints ignored; the breakpoints of the
// incoming message are carried onto the replayed form. A form keeps the
// change records of the texts that went out changed in it: a later request
// that sends the form again is spared the same tokens, and says so.

#include <algorithm>
#include <string>
#include <vector>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine {

namespace {

// What a message that went out as received is charged: a marker, not a copy.
constexpr std::int64_t kRawCharge = 96;

CacheKey sent_key(std::string_view sent_scope, std::string_view message_key) {
  return key_of(Json::array({Json(sent_scope), Json(message_key)}));
}

}  // namespace

std::vector<Json> changes_from(ApplyResult&& result, std::size_t first) {
  const std::size_t carried = std::min(result.carried_at.size(), result.changes.size());
  const std::size_t fresh = result.changes.size() - carried;
  std::vector<Json> out;
  out.reserve(result.changes.size());
  for (std::size_t i = 0; i < result.changes.size(); ++i) {
    if (i < fresh || result.carried_at[i - fresh] >= first) out.push_back(std::move(result.changes[i]));
  }
  return out;
}

Replay Engine::replay_sent(const Json& body, std::string_view sent_scope, bool revisit_raw) {
  Replay result;
  const std::optional<MessageList> list = message_list(body);
  if (!list) return result;
  const core::JsonArray& items = *list->items;
  result.keys.resize(items.size());
  std::vector<std::pair<std::size_t, SentForm>> forms;
  for (std::size_t position = 0; position < items.size(); ++position) {
    if (!items[position].is_object()) continue;
    result.keys[position] = message_key(items[position]);
    const std::optional<SentForm> found = sent_.get(sent_key(sent_scope, result.keys[position]));
    if (!found) continue;
    if (!*found) {
      if (!revisit_raw) result.replayed.insert(position);
      continue;
    }
    result.replayed.insert(position);
    for (const Json& record : (*found)->records) {
      Json carried = record;
      carried.as_object().set(std::string(CARRIED), Json(true));
      result.carried.push_back(std::move(carried));
      result.carried_at.push_back(position);
    }
    forms.emplace_back(position, *found);
  }
  if (forms.empty()) return result;
  // One copy of the body, built member by member so that the messages that
  // are replaced are never copied.
  core::JsonObject copy;
  copy.reserve(body.as_object().size());
  for (const auto& [name, value] : body.as_object()) {
    if (name != list->member) {
      copy.set(name, value);
      continue;
    }
    core::JsonArray messages;
    messages.reserve(items.size());
    std::size_t next = 0;
    for (std::size_t position = 0; position < items.size(); ++position) {
      if (next < forms.size() && forms[next].first == position) {
        messages.push_back(with_breakpoints(forms[next].second->message, items[position]));
        ++next;
      } else {
        messages.push_back(items[position]);
      }
    }
    copy.set(name, Json(std::move(messages)));
  }
  result.body = Json(std::move(copy));
  return result;
}

void Engine::remember_sent(const Json& inbound, const Json& outbound, std::string_view sent_scope,
                           const std::set<std::size_t>& replayed, const std::vector<std::string>* keys,
                           std::optional<double> ttl, const RecordsAt* records) {
  const std::optional<MessageList> list = message_list(inbound);
  if (!list || !outbound.is_object()) return;
  const Json* out = outbound.find(list->member);
  if (!out || !out->is_array() || out->as_array().size() != list->items->size()) return;
  const core::JsonArray& incoming = *list->items;
  const core::JsonArray& outgoing = out->as_array();
  for (std::size_t position = 0; position < incoming.size(); ++position) {
    if (replayed.contains(position) || !incoming[position].is_object()) continue;
    const bool known = keys && position < keys->size() && !(*keys)[position].empty();
    const CacheKey key = sent_key(sent_scope, known ? (*keys)[position] : message_key(incoming[position]));
    if (incoming[position] == outgoing[position]) {
      sent_.put(key, nullptr, kRawCharge, ttl);
      continue;
    }
    std::int64_t size = static_cast<std::int64_t>(core::text::length(core::dumps(outgoing[position]))) + 256;
    SentMessage form{without_breakpoints(outgoing[position]), {}};
    if (records) {
      if (const auto held = records->find(position); held != records->end()) {
        form.records = held->second;
        for (const Json& record : form.records) size += static_cast<std::int64_t>(core::dumps(record).size());
      }
    }
    sent_.put(key, std::make_shared<const SentMessage>(std::move(form)), size, ttl);
  }
}

}  // namespace brindlecoast::service::engine
