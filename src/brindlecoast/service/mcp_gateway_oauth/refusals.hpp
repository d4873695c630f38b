#pragma once
// The refusal codes of the gateway's upstream sign-in, with the status each
// answers with; see core/refusals.hpp for what a refusal is and the rules of a
// table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::mcp_gateway::oauth::refusals {

#define PELMORA_MCP_GATEWAY_OAUTH_REFUSALS(X) \
  X(upstream_oauth_expiry_invalid, 502) \
  X(upstream_oauth_refresh_busy, 503) \
  X(upstream_oauth_refresh_rejected, 503) \
  X(upstream_oauth_response_invalid, 502) \
  X(upstream_oauth_token_type_invalid, 502)

PELMORA_REFUSAL_TABLE(PELMORA_MCP_GATEWAY_OAUTH_REFUSALS)

#undef PELMORA_MCP_GATEWAY_OAUTH_REFUSALS

}  // namespace brindlecoast::service::mcp_gateway::oauth::refusals
