#include "brindlecoast/service/instruction_wire.hpp"

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/instructions.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::instruction_wire {

using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace instructions = optimizer::instructions;

namespace {

std::int64_t tokens(std::string_view text) { return static_cast<std::int64_t>(standalone::codec::tokens(text)); }

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

std::string prefix() { return std::string(MARKER) + std::string(RULE); }

// Rewrites the text member `name` of `holder` when encoding pays.
void change(JsonObject& holder, std::string_view name, std::vector<Json>& changes) {
  Json* value = holder.find(name);
  if (value == nullptr || !value->is_string()) return;
  std::string wire;
  try {
    wire = encode(value->as_string());
  } catch (const core::InvalidValue&) {
    return;
  }
  if (wire == value->as_string()) return;
  JsonObject record;
  record.set("encoding", Json("instruction_dictionary_v1"));
  record.set("before_tokens", Json(tokens(value->as_string())));
  record.set("after_tokens", Json(tokens(wire)));
  record.set("fidelity", Json("reversible_instruction_encoding"));
  record.set("model_quality_verified", Json(false));
  *value = Json(std::move(wire));
  changes.push_back(Json(std::move(record)));
}

}  // namespace

std::string encode(std::string_view text) {
  if (text.find(MARKER) != std::string_view::npos) return std::string(text);
  const Json messages = Json::array({Json::object({{"role", "system"}, {"content", Json(text)}})});
  const Json packed = instructions::pack(messages);
  const Json* transformed = packed.find("transformed");
  if (transformed == nullptr || !transformed->is_bool() || !transformed->as_bool()) return std::string(text);
  std::string wire = prefix();
  core::dumps_to(wire, packed.at("representation"));
  if (tokens(wire) < tokens(text)) return wire;
  return std::string(text);
}

std::string decode(std::string_view text) {
  const std::string head = prefix();
  if (!text.starts_with(head)) return std::string(text);
  const Json representation = core::loads(text.substr(head.size()));
  const Json messages = instructions::unpack(representation);
  if (!messages.is_array() || messages.as_array().empty()) throw core::InvalidValue("no instruction message");
  const Json& content = messages.as_array().front().at("content");
  if (!content.is_string()) throw core::WrongType("instruction content is not a text");
  return content.as_string();
}

Prepared prepare(const Json& body, dialect::Provider provider, const std::set<std::string>& models) {
  const dialect::Api api = dialect::of(provider).api;
  if (api != dialect::Api::messages && api != dialect::Api::chat) return {};
  const bool anthropic = api == dialect::Api::messages;
  const Json* model = body.find("model");
  if (model == nullptr || !model->is_string() || !models.contains(model->as_string())) return {};

  Json copy = body;
  JsonObject& root = copy.as_object();
  std::vector<Json> changes;
  if (anthropic) {
    Json* system = root.find("system");
    if (system != nullptr && system->is_string()) {
      change(root, "system", changes);
    } else if (system != nullptr && system->is_array()) {
      for (Json& block : system->as_array()) {
        if (block.is_object() && is_text(block.find("type"), "text")) change(block.as_object(), "text", changes);
      }
    }
  } else {
    change(root, "instructions", changes);
    for (const std::string_view member : {"messages", "input"}) {
      Json* items = root.find(member);
      if (items == nullptr || !items->is_array()) continue;
      for (Json& item : items->as_array()) {
        if (!item.is_object()) continue;
        const Json* role = item.find("role");
        if (is_text(role, "system") || is_text(role, "developer")) change(item.as_object(), "content", changes);
      }
    }
  }
  if (changes.empty() || tokens(core::dumps(copy)) >= tokens(core::dumps(body))) return {};
  return Prepared{std::move(copy), std::move(changes)};
}

}  // namespace brindlecoast::service::instruction_wire
