#pragma once
// The refusal codes of the gateway to upstream MCP servers, with the status
// each answers with; see core/refusals.hpp for what a refusal is and the rules
// of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::mcp_gateway::refusals {

#define PELMORA_MCP_GATEWAY_CLIENT_REFUSALS(X) \
  X(duplicate_upstream_tool, 502) \
  X(invalid_upstream_call, 400) \
  X(resource_not_allowed, 403) \
  X(tool_arguments_invalid, 400) \
  X(tool_not_allowed, 403) \
  X(tool_not_in_current_catalog, 403) \
  X(upstream_catalog_limit, 502) \
  X(upstream_credential_unavailable, 503) \
  X(upstream_invalid_tool_schema, 502) \
  X(upstream_oauth_not_configured, 503) \
  X(upstream_result_limit, 502)

PELMORA_REFUSAL_TABLE(PELMORA_MCP_GATEWAY_CLIENT_REFUSALS)

#undef PELMORA_MCP_GATEWAY_CLIENT_REFUSALS

}  // namespace brindlecoast::service::mcp_gateway::refusals
