/*
 * Walks the tool definitions of a request and rebuilds their JSON Schemas without redundant
 * annotations, then keeps the result only if it costs fewer tokens. compact_tools sets the limits
 * and works on a copy, compact_tool finds where each tool keeps its schema, and compact_schema
 * recurses through it. A refusal raised anywhere in that recursion discards the whole copy, so
 * tools are never left partly compacted.
 */
#include "brindlecoast/service/schema_compaction.hpp"

#include <algorithm>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::schema_compaction {

using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// List elements have no name of their own, so their titles are kept; the depth passed in is
// already that of the elements.
JsonArray compact_each(const JsonArray& schemas, std::int64_t depth) {
  JsonArray out;
  out.reserve(schemas.size());
  for (const Json& schema : schemas) out.push_back(compact_schema(schema, std::nullopt, depth));
  return out;
}

// The view points into the holder's string, so it must be used before the holder's name changes.
std::optional<std::string_view> name_of(const JsonObject& holder) {
  const Json* name = holder.find("name");
  if (name && name->is_string()) return std::string_view(name->as_string());
  return std::nullopt;
}

// Replaces the schema under `member` of `holder`, named by the holder.
void compact_member(JsonObject& holder, std::string_view member) {
  Json* schema = holder.find(member);
  if (!schema) return;
  // Each tool's schema starts again at depth 0. The new value is complete before the old one is
  // replaced, because the old one is read throughout.
  Json compacted = compact_schema(*schema, name_of(holder), 0);
  *holder.find(member) = std::move(compacted);
}

// The first matching shape wins and the others are not looked at. A tool of type "function" uses
// its nested function object if it has one, otherwise its own parameters.
void compact_tool(Json& tool) {
  if (!tool.is_object()) return;
  JsonObject& object = tool.as_object();
  const Json* type = object.find("type");
  const bool function_type = type && type->is_string() && type->as_string() == "function";
  Json* function = object.find("function");
  if (function_type && function && function->is_object()) {
    compact_member(function->as_object(), "parameters");
  } else if (function_type && object.contains("parameters")) {
    compact_member(object, "parameters");
  } else if (object.contains("input_schema")) {
    compact_member(object, "input_schema");
  } else if (Json* declarations = object.find("functionDeclarations"); declarations && declarations->is_array()) {
    for (Json& declaration : declarations->as_array()) {
      if (declaration.is_object()) compact_member(declaration.as_object(), "parameters");
    }
  }
}

}  // namespace

Json compact_schema(const Json& schema, std::optional<std::string_view> name, std::int64_t depth) {
  // Level 64 is still accepted and level 65 throws. The test precedes the object check, so even a
  // boolean schema at level 65 is refused.
  if (depth > MAX_DEPTH) throw core::InvalidValue("schema depth limit");
  if (!schema.is_object()) return schema;
  JsonObject out;
  out.reserve(schema.size());
  for (const auto& [key, value] : schema.as_object()) {
    if (key == "$comment") continue;
    // Under "properties", an entry "city" titled "city" loses the title, while one titled "City"
    // keeps it because the comparison is exact.
    if (key == "title" && name && value.is_string() && value.as_string() == *name) continue;
    // Keys in here are names, not keywords, so a property that happens to be called "title" or
    // "$comment" is kept. Only its schema is compacted, with the entry's name passed down for the
    // title test.
    if (among(MAPS, key) && value.is_object()) {
      JsonObject entries;
      entries.reserve(value.size());
      for (const auto& [entry, sub] : value.as_object()) entries.set(entry, compact_schema(sub, entry, depth + 1));
      out.set(key, Json(std::move(entries)));
    } else if (among(SINGLE, key)) {
      if (key == "items" && value.is_array()) {
        out.set(key, Json(compact_each(value.as_array(), depth + 1)));
      } else {
        out.set(key, compact_schema(value, std::nullopt, depth + 1));
      }
    } else if (among(LISTS, key) && value.is_array()) {
      out.set(key, Json(compact_each(value.as_array(), depth + 1)));
    } else {
      // Values of other keywords are copied whole without descending, so a "$comment" inside a
      // "default", "const" or "enum" value is treated as data and survives.
      out.set(key, value);
    }
  }
  return Json(std::move(out));
}

Compacted compact_tools(const Json& body, std::int64_t max_bytes) {
  // Refusing limits below 1 here also keeps a negative one from becoming a huge unsigned number in
  // the size comparison further down.
  if (!body.is_object() || max_bytes < 1) return {};
  const Json* tools = body.find("tools");
  if (!tools || !tools->is_array() || tools->size() > MAX_TOOLS) return {};
  std::string before_text;
  Json compacted;
  try {
    before_text = core::dumps(*tools);
    if (before_text.size() > static_cast<std::size_t>(max_bytes)) return {};
    compacted = *tools;
    for (Json& tool : compacted.as_array()) compact_tool(tool);
  } catch (const core::Rejected&) {
    // One schema past the depth limit, or a value the writer refuses, leaves
    // every tool as it came.
    return {};
  }
  // Savings are judged in tokens of the written tools, not in bytes: if 900 tokens become 900, the
  // caller's body stands even though the text got shorter.
  const std::size_t before = standalone::codec::tokens(before_text);
  const std::size_t after = standalone::codec::tokens(core::dumps(compacted));
  if (after >= before) return {};
  Compacted result;
  JsonObject out = body.as_object();
  out.set("tools", std::move(compacted));
  result.body = Json(std::move(out));
  JsonObject record;
  record.set("encoding", ENCODING);
  // Both counts cover the tool list alone, not the rest of the body.
  record.set("before_tokens", static_cast<std::int64_t>(before));
  record.set("after_tokens", static_cast<std::int64_t>(after));
  record.set("fidelity", "schema_annotations");
  record.set("descriptions_preserved", true);
  record.set("constraints_preserved", true);
  result.changes.push_back(Json(std::move(record)));
  return result;
}

}  // namespace brindlecoast::service::schema_compaction
