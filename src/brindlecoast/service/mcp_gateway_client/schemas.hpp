#pragma once
// The gateway's two schema checks: an upstream tool's input schema before it
// enters a catalog, and a call's arguments against it.

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::mcp_gateway {

// Raises an InvalidValue kind when `schema` is not one the gateway uses.
void check_input_schema(const core::Json& schema);

// Raises an InvalidValue kind when `schema` is refused or `arguments` do not
// satisfy it.
void check_arguments(const core::Json& schema, const core::Json& arguments);

}  // namespace brindlecoast::service::mcp_gateway
