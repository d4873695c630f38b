/*
 * Refuses a tool schema that is too large, too deep or refers outside itself. check_schema_bounds
 * measures the serialized text first and starts the recursive walk only when the size is within
 * the limit, so an oversized schema is not walked. A refusal at either stage is thrown as
 * InvalidValue.
 */
#include <algorithm>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/schema_compaction.hpp"
#include "brindlecoast/service/tool_schemas.hpp"

namespace brindlecoast::service::tool_schemas {

namespace {

using core::Json;

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// The root is depth 0. A map or array of schemas adds no level of its own: its members are one
// level below the schema that holds it.
void visit(const Json& node, std::int64_t depth) {
  // Before the type test: any value 65 levels down fails.
  if (depth > schema_compaction::MAX_DEPTH) throw core::InvalidValue("tool schema depth limit");
  if (!node.is_object()) return;
  for (const auto& [key, value] : node.as_object()) {
    if (key == "$ref" || key == "$dynamicRef") {
      // The empty test must come before front(), which is undefined on an empty string. A bare "#"
      // passes.
      if (!value.is_string() || value.as_string().empty() || value.as_string().front() != '#') {
        throw core::InvalidValue("external schema references are not fetched");
      }
    }
    if (among(schema_compaction::MAPS, key) && value.is_object()) {
      for (const auto& [name, member] : value.as_object()) visit(member, depth + 1);
    } else if (among(schema_compaction::SINGLE, key)) {
      if (value.is_array()) {
        for (const Json& item : value.as_array()) visit(item, depth + 1);
      } else {
        visit(value, depth + 1);
      }
    } else if (among(schema_compaction::LISTS, key) && value.is_array()) {
      for (const Json& item : value.as_array()) visit(item, depth + 1);
    }
  }
}

}  // namespace

void check_schema_bounds(const Json& schema) {
  // Booleans are refused here too, though build_validator accepts them.
  if (!schema.is_object()) throw core::InvalidValue("invalid tool schema size");
  core::DumpOptions python;
  python.ensure_ascii = true;
  python.item_separator = ", ";
  python.key_separator = ": ";
  python.allow_nan = true;
  if (core::dumps(schema, python).size() > kMaxSchemaBytes) throw core::InvalidValue("invalid tool schema size");
  visit(schema, 0);
}

}  // namespace brindlecoast::service::tool_schemas
