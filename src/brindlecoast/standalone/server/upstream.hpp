#pragma once
// Which provider a request belongs to, the upstream URL it goes to and the
// headers that may leave the machine. Pure functions of their arguments.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::standalone::server {

// Hop-by-hop header names, never forwarded (compared in lower case).
inline constexpr std::array<std::string_view, 10> HOP = {
    "connection", "content-length", "host",    "keep-alive", "proxy-authenticate",
    "proxy-authorization", "te",    "trailer", "transfer-encoding", "upgrade"};

// The proxy's own header prefixes: such headers never go upstream.
inline constexpr std::array<std::string_view, 3> OWN_PREFIXES = {"x-pelmora-", "x-morrowgather-", "x-brindlecoast-"};

// Anthropic's published prefix of API keys and sign-in tokens.
inline constexpr std::string_view ANTHROPIC_KEY_PREFIX = "sk-ant-";
// OpenAI's published prefix of secret API keys.
inline constexpr std::string_view OPENAI_KEY_PREFIX = "sk-";
// The claim under which OpenAI sign-in tokens carry the ChatGPT account.
inline constexpr std::string_view OPENAI_AUTH_CLAIM = "https://api.openai.com/auth";
// The header with which the provider-mount layer marks a request.
inline constexpr std::string_view INTERNAL_MOUNT_HEADER = "x-pelmora-internal-mount";

// True when the request carries an Anthropic key or sign-in, or speaks the
// Anthropic API ("anthropic-version" or "anthropic-beta").
bool anthropic_credential(const net::Headers& headers);

// The ChatGPT account the request is signed in as: the "chatgpt-account-id"
// header, else the account claim of a sign-in token (read, not verified).
std::optional<std::string> chatgpt_account(const net::Headers& headers);

// The provider a request speaks to, by its path and headers: anthropic,
// codex, gemini or openai.
service::dialect::Provider provider_for(std::string_view path, const net::Headers& headers);

// True when `path` (the decoded request path, as it goes upstream) could
// leave the base URL's path on the upstream host: it holds a backslash,
// which some servers take for a slash, or a "/"-separated segment that is
// "." or "..". The same holds for each text that further percent-decoding
// makes of it (the upstream may decode once more what the proxy decoded,
// "%2e" then reading as "." and "%2f" as "/", "%5c" or "%255c" as a
// backslash); a path that is still changing after four such decodings
// counts as one that climbs. No HTTP client sends such a path: clients
// resolve dot segments before they send, and a path holds no backslash.
bool escapes_base_path(std::string_view path);

// The absolute upstream URL. A mount request (marked by the mount layer)
// goes to its mount; others to their provider's base URL with the raw query.
// Characters of the decoded path that would change the URL's structure
// ("?", "#", white space, control characters) and non-ASCII bytes are
// percent-encoded again. Throws core::MissingKey for a mount or mount path
// that is not configured, and core::InvalidValue for a path that could
// leave the base URL's path (escapes_base_path).
std::string target(const service::config::Settings& config, std::string_view path, const net::Headers& headers,
                   std::string_view query = "");

// The headers to send on: hop-by-hop ones, the names the "connection"
// header nominates and the proxy's own are dropped; names in lower case,
// a later item replacing an earlier one of the same name in its place. For
// HTTP "accept-encoding" becomes "identity"; for a WebSocket handshake the
// "sec-websocket-" headers are dropped instead.
net::Headers forward_headers(const net::Headers& headers, bool websocket = false);

}  // namespace brindlecoast::standalone::server
