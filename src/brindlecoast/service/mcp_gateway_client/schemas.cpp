#include "brindlecoast/service/mcp_gateway_client/schemas.hpp"

#include "brindlecoast/service/tool_schemas.hpp"

namespace brindlecoast::service::mcp_gateway {

void check_input_schema(const core::Json& schema) { tool_schemas::validate_schema(schema); }

void check_arguments(const core::Json& schema, const core::Json& arguments) {
  tool_schemas::validate_schema(schema).validate(arguments);
}

}  // namespace brindlecoast::service::mcp_gateway
