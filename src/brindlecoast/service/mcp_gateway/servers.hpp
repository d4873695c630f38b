#pragma once
// The upstream MCP server list of the configuration: each upstream has its
// own namespace, an explicit tenant allowlist, an explicit tool allowlist,
// optional readable resource prefixes, a time limit and at most one kind of
// credential.

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::mcp_gateway {

// Checks the `mcp_upstreams` value under the hosted-mode flag and returns it
// unchanged (the same object: no copy, no defaults). Throws InvalidValue with
// the message of the first rule broken.
const core::Json& validate_servers(const core::Json& servers, bool hosted = false);

}  // namespace brindlecoast::service::mcp_gateway
