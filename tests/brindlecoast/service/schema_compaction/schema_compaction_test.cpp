#include "brindlecoast/service/schema_compaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::schema_compaction {
namespace {

using core::Json;
using core::strict_loads;

// The tools of `body` after compaction, as wire JSON; the body as it came
// when nothing changed.
std::string compacted_tools(const std::string& body) {
  const Compacted result = compact_tools(strict_loads(body));
  return core::dumps(result.body ? result.body->at("tools") : strict_loads(body).at("tools"));
}

TEST(SchemaCompaction, DropsCommentsAndTitlesThatRepeatTheName) {
  struct Case {
    const char* tools;
    const char* expected;
  };
  const Case cases[] = {
      // Anthropic: the tool's own title and a comment go; another title stays.
      {R"([{"name":"read_file","input_schema":{"title":"read_file","$comment":"x","type":"object"}}])",
       R"([{"name":"read_file","input_schema":{"type":"object"}}])"},
      {R"([{"name":"read_file","input_schema":{"title":"Read File","$comment":"x"}}])",
       R"([{"name":"read_file","input_schema":{"title":"Read File"}}])"},
      // A property's title repeating the property name goes; the same title
      // inside anyOf or items stays: those levels carry no name.
      {R"([{"name":"t","input_schema":{"properties":{"path":{"title":"path","type":"string"},)"
       R"("p2":{"anyOf":[{"title":"p2"}],"items":{"title":"p2"}}},"$comment":"long comment here"}}])",
       R"([{"name":"t","input_schema":{"properties":{"path":{"type":"string"},)"
       R"("p2":{"anyOf":[{"title":"p2"}],"items":{"title":"p2"}}}}}])"},
      // Entry names in a map are names, not keywords.
      {R"([{"name":"t","input_schema":{"properties":{"$comment":{"$comment":"a"},"title":{"title":"title"}}}}])",
       R"([{"name":"t","input_schema":{"properties":{"$comment":{},"title":{}}}}])"},
      // Comments inside default, examples, enum and const stay.
      {R"([{"name":"t","input_schema":{"default":{"$comment":"k"},"examples":[{"$comment":"k"}],)"
       R"("enum":[{"$comment":"k"}],"const":{"$comment":"k"},"$comment":"drop me please"}}])",
       R"([{"name":"t","input_schema":{"default":{"$comment":"k"},"examples":[{"$comment":"k"}],)"
       R"("enum":[{"$comment":"k"}],"const":{"$comment":"k"}}}])"},
      // items as a list is compacted element by element; false stays false.
      {R"([{"name":"t","input_schema":{"items":[{"$comment":"a"},{"$comment":"b"}],"additionalProperties":false}}])",
       R"([{"name":"t","input_schema":{"items":[{},{}],"additionalProperties":false}}])"},
      // Chat: the function's name; Responses: the tool's own.
      {R"([{"type":"function","function":{"name":"f","parameters":{"title":"f","$comment":"c"}}},)"
       R"({"type":"function","name":"g","parameters":{"title":"g","$comment":"c"}}])",
       R"([{"type":"function","function":{"name":"f","parameters":{}}},{"type":"function","name":"g","parameters":{}}])"},
      // A Chat function without parameters stays, whatever the tool holds.
      {R"([{"type":"function","function":{"name":"f"},"parameters":{"$comment":"c c c c c c"}}])",
       R"([{"type":"function","function":{"name":"f"},"parameters":{"$comment":"c c c c c c"}}])"},
      // Gemini: each declaration that is an object.
      {R"([{"functionDeclarations":[{"name":"d","parameters":{"title":"d","$comment":"note"}},"x"]}])",
       R"([{"functionDeclarations":[{"name":"d","parameters":{}},"x"]}])"},
      // Nothing to drop: unchanged.
      {R"([{"name":"t","input_schema":{"type":"object","title":"Other"}}])",
       R"([{"name":"t","input_schema":{"type":"object","title":"Other"}}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compacted_tools(std::string(R"({"model":"m","tools":)") + c.tools + R"(,"max_tokens":5})"),
              core::dumps(strict_loads(c.expected)))
        << c.tools;
  }
}

TEST(SchemaCompaction, ReturnsANewBodyWithOneRecord) {
  const Json body = strict_loads(
      R"({"model":"m","tools":[{"name":"read_file","input_schema":{"title":"read_file","$comment":"a long comment"}}],"x":1})");
  const Json before = body;
  const Compacted result = compact_tools(body);
  ASSERT_TRUE(result.body);
  EXPECT_TRUE(body.identical(before));
  std::vector<std::string> keys;
  for (const auto& member : result.body->as_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "tools", "x"}));
  ASSERT_EQ(result.changes.size(), 1u);
  const Json& record = result.changes[0];
  std::vector<std::string> record_keys;
  for (const auto& member : record.as_object()) record_keys.push_back(member.first);
  EXPECT_EQ(record_keys, (std::vector<std::string>{"encoding", "before_tokens", "after_tokens", "fidelity",
                                                   "descriptions_preserved", "constraints_preserved"}));
  EXPECT_EQ(record.at("encoding"), Json("tool_schema_annotations_v1"));
  EXPECT_EQ(record.at("fidelity"), Json("schema_annotations"));
  EXPECT_GT(record.at("before_tokens").as_int(), record.at("after_tokens").as_int());
}

Json nested(int levels, Json innermost) {
  // `levels` steps into "not" below the top schema.
  Json schema = std::move(innermost);
  for (int i = 0; i < levels; ++i) schema = Json::object({{"not", std::move(schema)}});
  return schema;
}

TEST(SchemaCompaction, LeavesEverythingWhenALimitIsPassed) {
  const auto unchanged = [](const Json& body, std::int64_t max_bytes = MAX_BYTES) {
    const Compacted result = compact_tools(body, max_bytes);
    return !result.body && result.changes.empty();
  };
  const Json comment = Json::object({{"$comment", "a comment to drop"}});
  const auto with_tools = [](Json tools) { return Json::object({{"tools", std::move(tools)}}); };
  const auto tool = [](Json schema) { return Json::object({{"name", "t"}, {"input_schema", std::move(schema)}}); };

  EXPECT_TRUE(unchanged(Json::object({{"model", "m"}})));
  EXPECT_TRUE(unchanged(with_tools(Json("x"))));
  EXPECT_TRUE(unchanged(Json::array({1})));
  core::JsonArray many(1001, tool(comment));
  EXPECT_TRUE(unchanged(with_tools(Json(many))));
  many.pop_back();
  EXPECT_FALSE(unchanged(with_tools(Json(many))));

  const Json one = with_tools(Json::array({tool(comment)}));
  EXPECT_TRUE(unchanged(one, 0));
  EXPECT_TRUE(unchanged(one, -1));
  const std::int64_t size = static_cast<std::int64_t>(core::dumps(one.at("tools")).size());
  EXPECT_FALSE(unchanged(one, size));
  EXPECT_TRUE(unchanged(one, size - 1));

  // Level 64 is compacted; a value reached at level 65 leaves every tool of
  // the request as it came, the other tools included.
  EXPECT_FALSE(unchanged(with_tools(Json::array({tool(nested(64, comment))}))));
  EXPECT_TRUE(unchanged(with_tools(Json::array({tool(comment), tool(nested(64, Json::object({{"not", false}})))}))));
  EXPECT_TRUE(
      unchanged(with_tools(Json::array({tool(nested(64, Json::object({{"properties", Json::object({{"a", 1}})}})))}))));
  EXPECT_THROW(compact_schema(nested(65, Json()), std::nullopt), core::InvalidValue);

  // A number the wire writer refuses.
  EXPECT_TRUE(unchanged(with_tools(Json::array({tool(Json::object({{"$comment", "c"}, {"x", Json(1.0 / 0.0)}}))}))));
}

}  // namespace
}  // namespace brindlecoast::service::schema_compaction
