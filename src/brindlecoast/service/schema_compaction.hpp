#pragma once
// Opt-in schema annotation compaction. Never truncate descriptions or
// constraints.
//
// Removes, from the JSON Schemas of a request's tool definitions, "$comment"
// members and "title" members that only repeat the name of the tool or
// property they stand in; every other member keeps its value and its place.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::schema_compaction {

// Keywords whose value is an object of named schemas.
inline constexpr std::array<std::string_view, 5> MAPS = {"definitions", "properties", "dependentSchemas",
                                                         "patternProperties", "$defs"};
// Keywords whose value is one schema ("items" also an array of schemas).
inline constexpr std::array<std::string_view, 11> SINGLE = {
    "additionalProperties", "if", "items", "unevaluatedProperties", "propertyNames", "additionalItems",
    "contains",             "then", "else", "unevaluatedItems",     "not"};
// Keywords whose value is an array of schemas.
inline constexpr std::array<std::string_view, 4> LISTS = {"prefixItems", "oneOf", "allOf", "anyOf"};

inline constexpr std::int64_t MAX_BYTES = 262'144;
inline constexpr std::size_t MAX_TOOLS = 1000;
inline constexpr std::int64_t MAX_DEPTH = 64;
inline constexpr std::string_view ENCODING = "tool_schema_annotations_v1";

// The compacted form of `schema`: a new object for an object (a "title"
// equal to `name` dropped, "$comment" dropped, nested schemas compacted with
// their entry names as names where a keyword names them), the value itself
// otherwise. Throws InvalidValue "schema depth limit" for a value reached
// below level MAX_DEPTH.
core::Json compact_schema(const core::Json& schema, std::optional<std::string_view> name = std::nullopt,
                          std::int64_t depth = 0);

struct Compacted {
  // The body to send; absent when nothing changed (the caller's body stands).
  std::optional<core::Json> body;
  // Empty, or the one "tool_schema_annotations_v1" record.
  std::vector<core::Json> changes;
};

// Compacts the schemas of the body's "tools" (Chat "function.parameters",
// Responses "parameters", Anthropic "input_schema", Gemini
// "functionDeclarations[].parameters"). A tool list of more than MAX_TOOLS
// entries or whose wire JSON passes `max_bytes`, a schema past the depth
// limit, a value the wire writer refuses, or a result that saves no token
// leaves the body as it is. Never modifies `body`.
Compacted compact_tools(const core::Json& body, std::int64_t max_bytes = MAX_BYTES);

}  // namespace brindlecoast::service::schema_compaction
