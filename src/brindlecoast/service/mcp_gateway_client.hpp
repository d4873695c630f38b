#pragma once
// The gateway through which the remote MCP server reaches upstream MCP
// servers for its tenants: the allowlisted look-up of an upstream and one
// authenticated, initialized MCP session to it per operation.
//
// Nothing outlives a session: each operation opens its own HTTP client and
// MCP session and closes both (with a DELETE of the session) before it
// returns. A tenant outside an entry's allowlist is told "upstream_not_found"
// exactly like an unknown name, and nothing is sent anywhere.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/mcp_client.hpp"
#include "brindlecoast/service/oauth_vault.hpp"

namespace brindlecoast::service::mcp_gateway {

struct GatewayOptions {
  // Validation of the list as for the hosted service (HTTPS only, ...).
  bool hosted = false;
  // The store's vault, needed by entries with an `oauth` block.
  oauth_vault::OAuthVault* oauth_vault = nullptr;
  // Replaces the network for sessions and the token refresh (tests).
  std::shared_ptr<net::Transport> transport;
  // Reads one environment variable, at each session; getenv by default.
  std::function<std::optional<std::string>(const std::string&)> environment;
  // Wall-clock seconds since the epoch, for the refresh lease.
  std::function<double()> wall_clock;
};

class Gateway {
 public:
  // Validates `servers` (InvalidValue with the first rule broken) and keeps
  // the list as it is, in configuration order.
  explicit Gateway(core::Json servers, GatewayOptions options = {});

  const core::Json& servers() const noexcept { return servers_; }

  // The first entry named `name` whose tenant allowlist holds `tenant`,
  // both by exact text; Denied "upstream_not_found" (404) otherwise, also
  // for no tenant.
  const core::Json& _server(const std::optional<std::string>& tenant, std::string_view name) const;

  // Opens one initialized session to `server` (an entry _server returned),
  // runs `body` on it and closes the session, whatever the body did. The
  // credential: a managed OAuth token ("Authorization: Bearer ..."; Denied
  // "upstream_oauth_not_configured" (503) without a vault or a tenant, and
  // the refresh's refusals), or the named environment variable read anew
  // now (Denied "upstream_credential_unavailable" (503) when unset or
  // empty). Every request carries the entry's `timeout` (30 s by default);
  // only a 307 or 308 to the endpoint's own origin is followed.
  net::Task<core::Json> _session(const core::Json& server, const std::optional<std::string>& tenant,
                                 std::function<net::Task<core::Json>(mcp_client::Client&)> body);

 private:
  core::Json servers_;
  GatewayOptions options_;
};

}  // namespace brindlecoast::service::mcp_gateway
