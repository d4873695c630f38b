// The bounds and references of tool input schemas, checked before any
// validator sees them.
#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tool_schemas.hpp"

namespace brindlecoast::service::tool_schemas {
namespace {

using core::Json;

// The message check_schema_bounds refuses `schema` with, "" when it passes.
std::string refusal(const Json& schema) {
  // Only InvalidValue is turned into text. Any other exception escapes and fails the calling test.
  try {
    check_schema_bounds(schema);
    return "";
  } catch (const core::InvalidValue& error) {
    return error.what();
  }
}

// Each level wraps the schema in a "properties" object with the single member "a", so nested(0) is
// the bare string schema and nested(n) puts it n subschemas down.
Json nested(int levels) {
  Json schema = Json::object({{"type", "string"}});
  for (int i = 0; i < levels; ++i) schema = Json::object({{"properties", Json::object({{"a", schema}})}});
  return schema;
}

TEST(SchemaBounds, SizeIsMeasuredAsPythonWritesTheSchema) {
  // {"description": "..."} is 19 bytes around the text.
  const auto sized = [](std::size_t total, const std::string& tail = "") {
    return Json::object({{"description", std::string(total - 19 - (tail.empty() ? 0 : 6), 'x') + tail}});
  };
  // The limit is inclusive: 262144 bytes pass and one more is refused.
  EXPECT_EQ(refusal(sized(262'144)), "");
  EXPECT_EQ(refusal(sized(262'145)), "invalid tool schema size");
  // One non-ASCII letter counts as its six-byte escape.
  EXPECT_EQ(refusal(sized(262'144, "\u00e9")), "");
  EXPECT_EQ(refusal(sized(262'145, "\u00e9")), "invalid tool schema size");
  // A top-level value that is not an object is refused with the size message, however small it is.
  for (const Json& top : {Json::array(), Json(true), Json("s"), Json()}) {
    EXPECT_EQ(refusal(top), "invalid tool schema size");
  }
}

TEST(SchemaBounds, TheWalkBoundsDepthAndRefusesExternalReferences) {
  // Depth counts subschemas, not braces: the "properties" object between two levels adds nothing.
  EXPECT_EQ(refusal(nested(63)), "");
  EXPECT_EQ(refusal(nested(64)), "");  // the innermost value sits at depth 64
  EXPECT_EQ(refusal(nested(65)), "tool schema depth limit");
  struct Case {
    Json schema;
    const char* message;
  };
  // A reference passes only as text starting with "#". Relative paths and non-text values are
  // refused like full addresses, also when they sit inside "items", "anyOf", "not" or "$defs".
  const std::vector<Case> cases = {
      {Json::object({{"$ref", "#"}}), ""},
      {Json::object({{"$ref", "#/$defs/item"}}), ""},
      {Json::object({{"$dynamicRef", "#meta"}}), ""},
      {Json::object({{"$ref", "other.json#/a"}}), "external schema references are not fetched"},
      {Json::object({{"$ref", "/schemas/a"}}), "external schema references are not fetched"},
      {Json::object({{"$ref", 5}}), "external schema references are not fetched"},
      {Json::object({{"items", Json::array({Json::object(), Json::object({{"$ref", "http://x/s"}})})}}),
       "external schema references are not fetched"},
      {Json::object({{"anyOf", Json::array({Json::object({{"not", Json::object({{"$ref", "x"}})}})})}}),
       "external schema references are not fetched"},
      {Json::object({{"$defs", Json::object({{"a", Json::object({{"$dynamicRef", "y"}})}})}}),
       "external schema references are not fetched"},
      // Data members, and keywords holding the wrong type, are not walked.
      {Json::object({{"default", Json::object({{"$ref", "x"}})}}), ""},
      {Json::object({{"const", Json::object({{"$ref", "x"}})}}), ""},
      {Json::object({{"examples", Json::array({Json::object({{"$ref", "x"}})})}}), ""},
      {Json::object({{"properties", Json::array({Json::object({{"$ref", "x"}})})}}), ""},
      {Json::object({{"anyOf", Json::object({{"a", Json::object({{"$ref", "x"}})}})}}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.schema), c.message) << core::dumps(c.schema);
}

}  // namespace
}  // namespace brindlecoast::service::tool_schemas
