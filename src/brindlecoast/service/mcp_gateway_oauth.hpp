#pragma once
// Managed OAuth refresh for upstream MCP servers with an `oauth` block:
// the credential scope that keys a server's credential in the vault, and an
// access token usable now, refreshed once at the token endpoint the
// configuration pins. No browser flow, no endpoint discovery, no retry.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/oauth_vault.hpp"

namespace brindlecoast::service::mcp_gateway::oauth {

// The lowercase hexadecimal SHA-256 of the wire JSON of ["mcp-oauth.v1",
// name, url, oauth.token_url] of a validated server entry. Renaming a server
// or moving its url or token endpoint leaves its old credential behind.
std::string credential_scope(const core::Json& server);

// The largest token endpoint answer read, in bytes, and the longest token
// text accepted.
inline constexpr std::size_t kTokenResponseLimit = 65'536;
inline constexpr std::size_t kTokenTextLimit = 8'192;

struct RefreshOptions {
  // Replaces the network for the token request (tests); the client is
  // otherwise built with 10 s time-outs, no redirects and nothing taken
  // from the environment.
  std::shared_ptr<net::Transport> transport;
  // Its wall reading times the lease; the system's clock when null.
  const core::Clock* clock = nullptr;
};

// An access token for `tenant` at `server` (a validated entry with an
// `oauth` block). A valid stored token is returned as it is; otherwise this
// caller takes the refresh lease, posts the refresh-token grant to the
// pinned token_url and stores the answer, or waits (polling every 50 ms, at
// most min(timeout, 15) s) for the worker that holds the lease. Denied:
// "upstream_oauth_reauthentication_required", "upstream_oauth_refresh_busy",
// "upstream_oauth_refresh_rejected" (any status but 200, an answer over
// 65,536 bytes, or no answer), "upstream_oauth_response_invalid",
// "upstream_oauth_token_type_invalid", "upstream_oauth_expiry_invalid", and
// the vault's own refusals.
//
// A request that was never sent, or that the endpoint answered 429 or 5xx,
// consumed no grant: the lease goes back with the old tokens and the next
// call refreshes again. Any other failure leaves the credential to be
// enrolled again, since the refresh token may have been spent. Once the
// request is out, the exchange and the storing of its outcome run to their
// end (at most 10 s) even when the caller is cancelled, so one client
// leaving does not break the upstream for the whole tenant.
net::Task<std::string> access_token(oauth_vault::OAuthVault& vault, std::string tenant, core::Json server,
                                    RefreshOptions options = {});

// The entry's `timeout` in seconds, 30 when absent.
double timeout_seconds(const core::Json& server);

// RFC 6749 appendix B form encoding of one value (spaces as "+").
std::string form_encode(std::string_view value);

}  // namespace brindlecoast::service::mcp_gateway::oauth
