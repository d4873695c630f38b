/*
 * Pins how a parameter table turns a JSON arguments value into a bound object, a refusal or a JSON
 * schema. All three tests share one table, so changing an entry changes the texts expected of
 * binding and schema together. Results are compared as dumped text, which makes member order part
 * of the contract.
 */
#include <gtest/gtest.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/mcp_core.hpp"

namespace {

using brindlecoast::core::Json;
using namespace brindlecoast::service::mcp_core;
namespace core = brindlecoast::core;

// Order matters here, since bound arguments and schema properties both come out in it. A null
// default also widens what is accepted: "paths" may be given as null and its schema becomes an
// anyOf with null, while null for "max_tokens" is refused.
const std::vector<Param> kTable = {
    Param::required("query", Kind::String),
    Param::optional("paths", Kind::StringList, nullptr),
    Param::optional("max_tokens", Kind::Integer, 8000),
    Param::optional("verbatim", Kind::Boolean, false),
    Param::optional("weight", Kind::Number, 1),
    Param::optional("requests", Kind::ObjectList, Json::array()),
};

TEST(McpBinder, BindsEveryParameterInTableOrderWithDefaults) {
  // "extra" is not in the table and is dropped without a refusal. "query" is given second but
  // comes out first.
  core::JsonObject bound = bind_arguments(kTable, core::strict_loads(R"({"max_tokens":512,"query":"q","extra":[1]})"));
  EXPECT_EQ(core::dumps(Json(bound)),
            R"({"query":"q","paths":null,"max_tokens":512,"verbatim":false,"weight":1,"requests":[]})");
  // Absent arguments are no arguments; a null where the default is null
  // stands for it.
  EXPECT_THROW(bind_arguments(kTable, Json()), core::InvalidValue);
  // A Number takes 2.5 although its default is the integer 1.
  core::JsonObject nulls = bind_arguments(kTable, core::strict_loads(R"({"query":"q","paths":null,"weight":2.5})"));
  EXPECT_TRUE(nulls.at("paths").is_null());
  EXPECT_EQ(core::dumps(nulls.at("weight")), "2.5");
}

TEST(McpBinder, RefusesValuesOfAnotherKindNamingTheArgument) {
  const struct {
    const char* arguments;
    const char* message;
  } cases[] = {
      {R"({"query":"q","max_tokens":"8000"})", "Invalid argument 'max_tokens': expected integer"},
      {R"({"query":"q","max_tokens":8000.0})", "Invalid argument 'max_tokens': expected integer"},
      {R"({"query":"q","max_tokens":8e3})", "Invalid argument 'max_tokens': expected integer"},
      {R"({"query":"q","max_tokens":true})", "Invalid argument 'max_tokens': expected integer"},
      {R"({"query":"q","max_tokens":99999999999999999999})", "Invalid argument 'max_tokens': integer out of range"},
      {R"({"query":"q","max_tokens":null})", "Invalid argument 'max_tokens': expected integer"},
      {R"({"query":"q","weight":false})", "Invalid argument 'weight': expected number"},
      {R"({"query":"q","weight":"5"})", "Invalid argument 'weight': expected number"},
      {R"({"query":"q","verbatim":1})", "Invalid argument 'verbatim': expected boolean"},
      {R"({"query":5})", "Invalid argument 'query': expected string"},
      {R"({"query":"q","paths":["a",1]})", "Invalid argument 'paths': expected array of strings"},
      {R"({"query":"q","paths":"a"})", "Invalid argument 'paths': expected array of strings"},
      {R"({"query":"q","requests":[{},[]]})", "Invalid argument 'requests': expected array of objects"},
      {R"({"paths":[]})", "Missing required argument 'query'"},
      {R"(["q"])", "Invalid arguments: expected an object"},
  };
  for (const auto& c : cases) {
    try {
      bind_arguments(kTable, core::strict_loads(c.arguments));
      // ADD_FAILURE does not throw, so a wrongly accepted row is reported and the remaining rows
      // still run.
      ADD_FAILURE() << c.arguments << " was accepted";
    } catch (const core::InvalidValue& refusal) {
      // The whole text is compared, because it must name the offending argument as well as the
      // expected kind.
      EXPECT_EQ(std::string(refusal.what()), c.message) << c.arguments;
    }
  }
}

TEST(McpBinder, SchemaFollowsTheTable) {
  EXPECT_EQ(core::dumps(input_schema(kTable)),
            R"({"type":"object","properties":{)"
            R"("query":{"type":"string"},)"
            R"("paths":{"anyOf":[{"type":"array","items":{"type":"string"}},{"type":"null"}],"default":null},)"
            R"("max_tokens":{"type":"integer","default":8000},)"
            R"("verbatim":{"type":"boolean","default":false},)"
            R"("weight":{"type":"number","default":1},)"
            R"("requests":{"type":"array","items":{"type":"object"},"default":[]}},)"
            R"("required":["query"]})");
  // With nothing required, "required" is left out instead of being given as an empty array.
  EXPECT_EQ(core::dumps(input_schema({})), R"({"type":"object","properties":{}})");
}

}  // namespace
