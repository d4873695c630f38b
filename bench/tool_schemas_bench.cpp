// bench-deps: pelmora_tool_schemas
// validate_schema on a tool input schema of about 10 KB (bounds, dialect,
// meta-schema check and build), and the check of one call's arguments with
// the validator it returns.
#include <benchmark/benchmark.h>

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/tool_schemas.hpp"

namespace core = brindlecoast::core;
namespace schemas = brindlecoast::service::tool_schemas;

namespace {

// An input schema as large tool catalogues have them: many described
// properties of every kind, enums, patterns, nested objects and arrays, and
// shared definitions by reference; grown to `bytes` of JSON text.
core::Json schema_of(std::size_t bytes) {
  // Both containers grow by one field a round and the whole schema is rebuilt and serialized to
  // test its size. That work is quadratic, so callers must keep it outside their timed loops.
  core::JsonObject properties;
  core::JsonArray required;
  for (int i = 0; properties.size() < 1000; ++i) {
    const std::string name = "field_" + std::to_string(i);
    core::Json property;
    // The kind follows from i alone, and arguments_for repeats the same five-way cycle to find a
    // fitting value. A kind added or moved here has to change there too.
    switch (i % 5) {
      case 0:
        // One leading letter plus at most 63 more characters gives 64, the same limit that
        // maxLength states.
        property = core::Json::object({{"type", "string"},
                                       {"description", "The name of the thing to act on, as shown in the list."},
                                       {"pattern", "^[a-z][a-z0-9_-]{0,63}$"},
                                       {"maxLength", 64}});
        break;
      case 1:
        property = core::Json::object({{"type", "integer"}, {"minimum", 0}, {"maximum", 1000}, {"default", 10}});
        break;
      case 2:
        property = core::Json::object(
            {{"type", "string"}, {"enum", core::Json::array({"asc", "desc", "none"})}, {"description", "Order."}});
        break;
      case 3:
        // The reference points at the entry definition added under $defs below, so each array item
        // must be an object with a string id.
        property = core::Json::object({{"type", "array"},
                                       {"items", core::Json::object({{"$ref", "#/$defs/entry"}})},
                                       {"maxItems", 50},
                                       {"uniqueItems", true}});
        break;
      default:
        property = core::Json::object(
            {{"type", "object"},
             {"properties", core::Json::object({{"key", core::Json::object({{"type", "string"}})},
                                                {"value", core::Json::object({{"type", "number"}})}})},
             {"additionalProperties", false}});
        break;
    }
    properties.set(name, property);
    // Fields 0, 4, 8 and so on are required. As 4 and 5 share no factor, the required fields pass
    // through all five kinds every 20 fields.
    if (i % 4 == 0) required.push_back(core::Json(name));
    core::Json schema = core::Json::object({{"type", "object"},
                                            {"properties", core::Json(properties)},
                                            {"required", core::Json(required)},
                                            {"$defs", core::Json::object({{"entry", core::Json::object(
                                                                                        {{"type", "object"},
                                                                                         {"required", core::Json::array({"id"})},
                                                                                         {"properties", core::Json::object({{"id", core::Json::object({{"type", "string"}})}})}})}})}});
    // Returns the first schema that reaches the size, so the result overshoots by less than the
    // text of its last field.
    if (core::dumps(schema).size() >= bytes) return schema;
  }
  // Reached only if 1000 properties still fall short of the size; the caller then gets a
  // default-constructed Json instead of a schema.
  return {};
}

// Builds arguments that satisfy a schema from schema_of, filling every property and not just the
// required ones. The kind is taken from the position, so the properties must be iterated in the
// order field_0, field_1 and so on.
core::Json arguments_for(const core::Json& schema) {
  core::JsonObject out;
  int i = 0;
  for (const auto& [name, property] : schema.at("properties").as_object()) {
    switch (i++ % 5) {
      case 0:
        out.set(name, "item_name");
        break;
      case 1:
        out.set(name, 42);
        break;
      case 2:
        out.set(name, "asc");
        break;
      case 3:
        // Two different ids keep uniqueItems satisfied, and each object has the id that entry
        // requires.
        out.set(name, core::Json::array({core::Json::object({{"id", "a"}}), core::Json::object({{"id", "b"}})}));
        break;
      default:
        // Just these two keys are allowed, since the property sets additionalProperties to false.
        out.set(name, core::Json::object({{"key", "k"}, {"value", 1.5}}));
        break;
    }
  }
  return core::Json(std::move(out));
}

void BM_ValidateSchema10KB(benchmark::State& state) {
  const core::Json schema = schema_of(10 * 1024);
  schemas::validate_schema(schema);  // the meta-schemas are compiled once per process
  for (auto _ : state) benchmark::DoNotOptimize(schemas::validate_schema(schema));
  state.counters["schema_bytes"] = static_cast<double>(core::dumps(schema).size());
}
BENCHMARK(BM_ValidateSchema10KB)->Unit(benchmark::kMicrosecond);

void BM_CheckArguments10KB(benchmark::State& state) {
  const core::Json schema = schema_of(10 * 1024);
  // The validator is built once here, so the loop times only the check of the arguments.
  const schemas::SchemaValidator validator = schemas::validate_schema(schema);
  const core::Json arguments = arguments_for(schema);
  // One check before the loop keeps any first-call work out of the timing.
  validator.validate(arguments);
  for (auto _ : state) validator.validate(arguments);
  state.counters["argument_bytes"] = static_cast<double>(core::dumps(arguments).size());
}
BENCHMARK(BM_CheckArguments10KB)->Unit(benchmark::kMicrosecond);

}  // namespace
