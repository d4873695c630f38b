#pragma once
// The gateway through which the remote MCP server reaches upstream MCP
// servers for its tenants: the allowlisted look-up of an upstream and one
// authenticated, initialized MCP session to it per operation.
//
// Nothing outlives a session: each operation opens its own HTTP client and
// MCP session and closes both (with a DELETE of the session) before it
// returns. A tenant outside an entry's allowlist is told "upstream_not_found"
// exactly like an unknown name, and nothing is sent anywhere.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/clock.hpp"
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
  // Its wall reading times the refresh lease, its monotonic reading the
  // catalog cache; the system's clock when null. It outlives the gateway.
  const core::Clock* clock = nullptr;
};

// Limits of discovery, calls and reads. Raw answer bytes are counted as they
// arrive, so an upstream cannot make us buffer an endless stream.
inline constexpr std::size_t kMaxPages = 20;
inline constexpr std::size_t kMaxCatalogTools = 1'000;
inline constexpr std::size_t kMaxCatalogBytes = 1'000'000;  // escaped JSON of the kept entries
inline constexpr std::size_t kMaxPageBytes = 4 * 1024 * 1024;    // raw bytes of one tools/list answer
inline constexpr std::size_t kMaxArgumentBytes = 262'144;        // escaped JSON of a call's arguments
inline constexpr std::size_t kMaxResultBytes = 4'000'000;        // escaped JSON of a call or read result
inline constexpr std::size_t kMaxRawResultBytes = 8 * 1024 * 1024;  // raw bytes of one call or read answer
inline constexpr std::size_t kCatalogCacheEntries = 256;
inline constexpr double kCatalogTtl = 30;

// A value's text with ", " and ": ", everything outside ASCII escaped (its
// length in bytes is its length in characters): the measure of every size
// limit here. `sorted` sorts object members by key.
std::string escaped_json(const core::Json& value, bool sorted = false);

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

  // The catalog of upstream `name` as `tenant` may see it: {"tools", "sha256",
  // "upstream", "instructions_trusted": false}, only allowlisted tools, each
  // renamed "<name>__<tool>" with an input schema that passed the check.
  // Cached for 30 s per tenant, entry, token value and credential revision;
  // a hit is a fresh copy. Denied: "upstream_not_found",
  // "upstream_oauth_not_configured", "upstream_oauth_enrollment_required"
  // (checked before the cache), "duplicate_upstream_tool",
  // "upstream_invalid_tool_schema", "upstream_catalog_limit" (a 1,001st
  // tool, over 1,000,000 bytes of entries, a 21st page announced, a page
  // answer over 4 MiB); the session's refusals and the upstream's failures
  // pass unchanged. Nothing is cached after a failure. Runs on the loop only.
  net::Task<core::Json> discover(std::string tenant, std::string name);

  // Runs allowlisted tool `namespaced_tool` ("<server>__<tool>") of the
  // tenant's current catalog with `arguments`, checked against its input
  // schema first, and returns the upstream's result in wire form. Denied:
  // "invalid_upstream_call", "upstream_not_found", "tool_not_allowed",
  // "tool_not_in_current_catalog", "tool_arguments_invalid",
  // "upstream_result_limit" (over 4,000,000 bytes of escaped JSON, or an
  // answer over 8 MiB as it arrives), and discover()'s refusals. Never
  // retried.
  net::Task<core::Json> call(std::string tenant, core::Json namespaced_tool, core::Json arguments);

  // Reads resource `uri` of upstream `name` when one of the entry's
  // resource_prefixes admits it. Denied "upstream_not_found",
  // "resource_not_allowed", "upstream_result_limit".
  net::Task<core::Json> read(std::string tenant, std::string name, core::Json uri);

  // The cached catalogs' keys, oldest first (tests).
  std::vector<std::string> cached_keys() const;

 private:
  struct Cached {
    double expires = 0;
    std::string text;
  };
  using CacheList = std::list<std::pair<std::string, Cached>>;

  net::Task<core::Json> list_catalog(const core::Json& server, const std::string& tenant);
  void store_catalog(const std::string& key, std::string text);
  net::Task<core::Json> bounded_request(const core::Json& server, std::string tenant, std::string method,
                                        core::Json params);

  core::Json servers_;
  GatewayOptions options_;
  // Insertion-ordered; touched only on the loop, never across a suspension.
  CacheList cache_;
  std::unordered_map<std::string, CacheList::iterator> cache_index_;
};

}  // namespace brindlecoast::service::mcp_gateway
