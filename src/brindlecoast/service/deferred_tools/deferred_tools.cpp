/*
 * Turns a request's tool list into one with deferred entries plus a hosted search tool, or returns
 * an empty Prepared as soon as a condition fails. The checks run first and only read the body; the
 * first one to fail ends the call with no body and no change record. What passes is edited in a
 * copy of the list, measured against the original text, and put into a rebuilt body. No state is
 * kept between calls.
 */
#include "brindlecoast/service/deferred_tools.hpp"

#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::deferred_tools {

using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

constexpr std::size_t kMinTools = 4;
constexpr std::size_t kMaxTools = 1000;
constexpr std::size_t kMaxCatalogBytes = 1'000'000;
// Counts eligible tools, not catalogue positions: protected or otherwise ineligible tools ahead of
// them do not use up these places.
constexpr std::size_t kKeptLoaded = 3;

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// Judges one tool by its own members. A tool whose name is absent or not a string cannot match
// `protected_tools`, so only its shape decides.
bool eligible(const JsonObject& tool, bool anthropic, const std::set<std::string>& protected_tools) {
  if (tool.contains("defer_loading")) return false;
  const Json* name = tool.find("name");
  if (name != nullptr && name->is_string() && protected_tools.contains(name->as_string())) return false;
  const Json* type = tool.find("type");
  if (anthropic) {
    const Json* schema = tool.find("input_schema");
    return (type == nullptr || is_text(type, "custom")) && schema != nullptr && schema->is_object();
  }
  const Json* parameters = tool.find("parameters");
  return is_text(type, "function") && parameters != nullptr && parameters->is_object();
}

}  // namespace

Prepared prepare(const Json& body, dialect::Provider provider, const std::set<std::string>& allowed_models,
                 const std::set<std::string>& protected_tools) {
  const dialect::Api api = dialect::of(provider).api;
  if (api != dialect::Api::messages && api != dialect::Api::chat) return {};
  const bool anthropic = api == dialect::Api::messages;
  const Json* model = body.find("model");
  if (model == nullptr || !model->is_string() || !allowed_models.contains(model->as_string())) return {};
  if (const Json* choice = body.find("tool_choice"); choice && !choice->is_null() && !is_text(choice, "auto")) {
    return {};
  }
  const Json* tools = body.find("tools");
  if (tools == nullptr || !tools->is_array()) return {};
  const JsonArray& catalog = tools->as_array();
  if (catalog.size() < kMinTools || catalog.size() > kMaxTools) return {};
  // This text serves twice: its length is held to the byte limit here, and its tokens become
  // "before_tokens" in the record.
  const std::string before = core::dumps(*tools);
  if (before.size() > kMaxCatalogBytes) return {};
  // The object check must cover the whole list before the as_object() calls below. The prefix test
  // also matches both search types appended here, so a body that was already prepared is not
  // changed again.
  for (const Json& tool : catalog) {
    if (!tool.is_object()) return {};
    const Json* type = tool.find("type");
    if (type != nullptr && type->is_string() && type->as_string().starts_with("tool_search")) return {};
  }

  // Indexes into the catalogue, ascending. With six tools of which only the second is protected,
  // this holds 0, 2, 3, 4, 5; the tools at 4 and 5 are deferred and the record reports 2.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    if (eligible(catalog[i].as_object(), anthropic, protected_tools)) positions.push_back(i);
  }
  if (positions.size() <= kKeptLoaded) return {};

  Json search = anthropic ? Json::object({{"type", "tool_search_tool_bm25_20251119"}, {"name", "tool_search_tool_bm25"}})
                          : Json::object({{"type", "tool_search"}, {"execution", "server"}});
  // Only the Messages search tool has a name; a catalogue tool already using it leaves the request
  // unchanged.
  if (const Json* name = search.find("name")) {
    for (const Json& tool : catalog) {
      if (const Json* other = tool.find("name"); other && *other == *name) return {};
    }
  }

  JsonArray revised = catalog;
  for (std::size_t k = kKeptLoaded; k < positions.size(); ++k) {
    revised[positions[k]].as_object().set("defer_loading", Json(true));
  }
  revised.push_back(std::move(search));
  Json revised_tools(std::move(revised));

  JsonObject record;
  record.set("encoding", Json("provider_native_discovery_v1"));
  record.set("before_tokens", Json(static_cast<std::int64_t>(standalone::codec::tokens(before))));
  // Counts the full revised list, deferred definitions included, so it does not show a saving. It
  // has to be taken before the list is moved into the body.
  record.set("after_tokens",
             Json(static_cast<std::int64_t>(standalone::codec::tokens(core::dumps(revised_tools)))));
  record.set("fidelity", Json("provider_native_discovery"));
  record.set("deferred_tools", Json(static_cast<std::int64_t>(positions.size() - kKeptLoaded)));
  record.set("full_catalog_retained", Json(true));
  record.set("provider_context_savings_known", Json(false));

  JsonObject out;
  out.reserve(body.as_object().size());
  for (const auto& [name, value] : body.as_object()) {
    if (name == "tools") {
      out.set(name, std::move(revised_tools));
    } else {
      out.set(name, value);
    }
  }
  Prepared prepared;
  prepared.body = Json(std::move(out));
  prepared.changes.push_back(Json(std::move(record)));
  return prepared;
}

}  // namespace brindlecoast::service::deferred_tools
