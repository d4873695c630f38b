// devtool schema-check [--instance JSON] < schema: checks a tool input
//   schema as the gateway does (bounds, dialect, meta-schema); prints
//   {"dialect": ...}, and with --instance also "valid" and, when it does not
//   conform, "error".
// devtool resource-allowed PREFIX... < uri: whether the JSON value on
//   standard input is a resource URI that one of the prefixes admits.

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/tool_schemas.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace schemas = brindlecoast::service::tool_schemas;

const char* dialect_name(schemas::Dialect dialect) {
  switch (dialect) {
    case schemas::Dialect::Draft3:
      return "draft3";
    case schemas::Dialect::Draft4:
      return "draft4";
    case schemas::Dialect::Draft6:
      return "draft6";
    case schemas::Dialect::Draft7:
      return "draft7";
    case schemas::Dialect::Draft201909:
      return "2019-09";
    case schemas::Dialect::Draft202012:
      break;
  }
  return "2020-12";
}

Json run_schema_check(const devtool::Args& args, std::string_view input) {
  std::optional<Json> instance;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--instance") throw devtool::UsageError("schema-check: unknown option " + args[i]);
    if (i + 1 == args.size()) throw devtool::UsageError("schema-check: --instance needs a value");
    instance = brindlecoast::core::strict_loads(args[i + 1]);
  }
  const schemas::SchemaValidator validator =
      schemas::validate_schema(brindlecoast::core::strict_loads(devtool::utf8_input(input)));
  Json out = Json::object({{"dialect", dialect_name(validator.dialect())}});
  if (instance) {
    try {
      validator.validate(*instance);
      out.as_object().set("valid", true);
    } catch (const schemas::ValidationError& e) {
      out.as_object().set("valid", false);
      out.as_object().set("error", std::string(e.what()));
    }
  }
  return out;
}

Json run_resource_allowed(const devtool::Args& args, std::string_view input) {
  const std::vector<std::string_view> prefixes(args.begin(), args.end());
  return Json(schemas::resource_allowed(brindlecoast::core::strict_loads(devtool::utf8_input(input)), prefixes));
}

}  // namespace

DEVTOOL_COMMAND("schema-check", "schema-check [--instance JSON] < schema", run_schema_check);
DEVTOOL_COMMAND("resource-allowed", "resource-allowed PREFIX... < uri", run_resource_allowed);
