#include "brindlecoast/service/mcp_gateway_client/schemas.hpp"

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tool_schemas.hpp"

namespace brindlecoast::service::mcp_gateway {

void check_input_schema(const core::Json& schema) { tool_schemas::check_schema_bounds(schema); }

void check_arguments(const core::Json& schema, const core::Json& arguments) {
  check_input_schema(schema);
  // Until the full validator is in: an object's required members.
  if (!arguments.is_object()) throw core::InvalidValue("arguments are not an object");
  if (const core::Json* required = schema.find("required"); required != nullptr && required->is_array()) {
    for (const core::Json& name : required->as_array()) {
      if (name.is_string() && arguments.find(name.as_string()) == nullptr) {
        throw core::InvalidValue("'" + name.as_string() + "' is a required property");
      }
    }
  }
}

}  // namespace brindlecoast::service::mcp_gateway
