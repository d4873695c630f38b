/*
 * Describes the parameters of tools in two matching ways: as the JSON schema shown to clients and
 * as the check that call arguments must pass. Both walk the same Param table, so a kind added to
 * one switch needs its case in the others. Binding yields an object with one member per parameter,
 * filled from the call or from the default, and throws InvalidValue at the first argument that
 * does not fit. A plain function can also be wrapped here to serve as an asynchronous tool body.
 */
#include "brindlecoast/service/mcp_core.hpp"

#include <stdexcept>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::mcp_core {

using core::Json;
using core::JsonObject;

namespace {

Json type_schema(Kind kind) {
  switch (kind) {
    case Kind::String:
      return Json::object({{"type", "string"}});
    case Kind::Integer:
      return Json::object({{"type", "integer"}});
    case Kind::Number:
      return Json::object({{"type", "number"}});
    case Kind::Boolean:
      return Json::object({{"type", "boolean"}});
    case Kind::Object:
      return Json::object({{"type", "object"}});
    case Kind::StringList:
      return Json::object({{"type", "array"}, {"items", Json::object({{"type", "string"}})}});
    case Kind::ObjectList:
      return Json::object({{"type", "array"}, {"items", Json::object({{"type", "object"}})}});
  }
  throw std::logic_error("unknown parameter kind");
}

std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Number:
      return "number";
    case Kind::Boolean:
      return "boolean";
    case Kind::Object:
      return "object";
    case Kind::StringList:
      return "array of strings";
    case Kind::ObjectList:
      return "array of objects";
  }
  return "value";
}

// An empty array passes for either list kind.
bool all_of_kind(const Json& value, Json::Kind item) {
  if (!value.is_array()) return false;
  for (const Json& entry : value.as_array()) {
    if (entry.kind() != item) return false;
  }
  return true;
}

// Looks at the type alone; whether an integer fits 64 bits is checked by bind_with, which has its
// own message for it.
bool fits(Kind kind, const Json& value) {
  switch (kind) {
    case Kind::String:
      return value.is_string();
    case Kind::Integer:
      return value.is_integer();
    case Kind::Number:
      return value.is_number();
    case Kind::Boolean:
      return value.is_bool();
    case Kind::Object:
      return value.is_object();
    case Kind::StringList:
      return all_of_kind(value, Json::Kind::String);
    case Kind::ObjectList:
      return all_of_kind(value, Json::Kind::Object);
  }
  return false;
}

[[noreturn]] void refuse(const Param& param, std::string_view why) {
  throw core::InvalidValue("Invalid argument '" + param.name + "': " + std::string(why));
}

}  // namespace

Json input_schema(const std::vector<Param>& params) {
  JsonObject properties;
  core::JsonArray required;
  for (const Param& param : params) {
    Json schema = type_schema(param.kind);
    // A null default marks the parameter as nullable. A string with one becomes anyOf of string
    // and null, with "default": null beside the anyOf.
    if (param.default_value && param.default_value->is_null()) {
      schema = Json::object({{"anyOf", Json::array({std::move(schema), Json::object({{"type", "null"}})})}});
    }
    // A parameter has a default or is required, never both; bind_with follows the same split.
    if (param.default_value) {
      schema.as_object().set("default", *param.default_value);
    } else {
      required.emplace_back(param.name);
    }
    properties.set(param.name, std::move(schema));
  }
  JsonObject schema{{"type", "object"}, {"properties", Json(std::move(properties))}};
  if (!required.empty()) schema.set("required", Json(std::move(required)));
  return Json(std::move(schema));
}

namespace {

// Binds `arguments` by the table; `take` hands over a given value (a copy,
// or the value itself moved out).
template <class Take>
JsonObject bind_with(const std::vector<Param>& params, const Json& arguments, Take take) {
  // Stands in for null arguments; being static, it outlives the reference taken to it below.
  static const JsonObject kNone;
  if (!arguments.is_null() && !arguments.is_object()) throw core::InvalidValue("Invalid arguments: expected an object");
  const JsonObject& given = arguments.is_object() ? arguments.as_object() : kNone;
  JsonObject bound;
  bound.reserve(params.size());
  // The walk goes over the table and not over the arguments, so a name the table lacks is neither
  // bound nor refused.
  for (const Param& param : params) {
    const Json* value = given.find(param.name);
    if (value == nullptr) {
      if (!param.default_value) {
        throw core::InvalidValue("Missing required argument '" + param.name + "'");
      }
      // The default is taken as it stands, without a check against the kind.
      bound.set(param.name, *param.default_value);
      continue;
    }
    // An explicit null is accepted only where the default is null. Elsewhere it goes on to the
    // kind check below.
    if (value->is_null() && param.default_value && param.default_value->is_null()) {
      bound.set(param.name, nullptr);
      continue;
    }
    if (!fits(param.kind, *value)) refuse(param, "expected " + std::string(kind_text(param.kind)));
    // Refused here so that a bound integer can be read as a signed 64-bit value; 2^63 is the first
    // positive number that does not fit.
    if (param.kind == Kind::Integer && !value->is_int64()) refuse(param, "integer out of range");
    bound.set(param.name, take(*value));
  }
  return bound;
}

}  // namespace

JsonObject bind_arguments(const std::vector<Param>& params, const Json& arguments) {
  return bind_with(params, arguments, [](const Json& value) { return value; });
}

JsonObject bind_arguments(const std::vector<Param>& params, Json&& arguments) {
  // Every value is checked before the first is moved: a refusal leaves the
  // arguments whole.
  (void)bind_with(params, arguments, [](const Json&) { return Json(); });
  // The cast drops only the const that bind_with adds: `arguments` is a non-const rvalue of the
  // caller's, so moving from its members is allowed. Parameter names must be distinct, as a second
  // lookup of one member would find it moved out.
  return bind_with(params, arguments, [](const Json& value) { return std::move(const_cast<Json&>(value)); });
}

Tool sync_tool(std::string name, std::string description, std::vector<Param> params, Annotations annotations,
               SyncTool run) {
  // The wrapper below is never empty, so the check in Server::add could not notice a missing
  // function; it has to be caught before wrapping.
  if (!run) throw std::invalid_argument("a tool needs a body");
  AsyncTool body = [run = std::move(run)](const JsonObject& args, const CallContext& context) -> net::Task<ToolResult> {
    // There is no suspension inside, so `run` holds the calling thread until it returns.
    co_return run(args, context);
  };
  return Tool{std::move(name), std::move(description), std::move(params), annotations, std::move(body), true};
}

}  // namespace brindlecoast::service::mcp_core
