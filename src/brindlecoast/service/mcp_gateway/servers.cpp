/*
 * Checks a configured list of upstream MCP servers and throws InvalidValue at the first rule it
 * breaks. Each entry is checked by itself, apart from the set of names, which is shared by the
 * whole list so that no two upstreams have the same one. The checks read the JSON and change
 * nothing in it; a list that passes is handed back as it came. The `hosted` flag tightens one
 * rule, the one on plain http endpoints.
 */
#include "brindlecoast/service/mcp_gateway/servers.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/tuning/support.hpp"

namespace brindlecoast::service::mcp_gateway {

using core::InvalidValue;
using core::Json;

namespace {

constexpr std::size_t kMaxServers = 32;
// An option missing from this table is refused by check_entry, so a new one has to be added here
// as well as checked there.
constexpr std::string_view kOptions[] = {"name",    "url",     "tenants",   "tools",
                                         "resource_prefixes", "timeout", "token_env", "oauth"};

// [A-Za-z0-9_.-]{1,128} as a whole.
bool valid_tool(const Json& tool) {
  if (!tool.is_string()) return false;
  const std::string& name = tool.as_string();
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// A member that is absent and one that holds an empty value both count as not set.
bool is_set(const Json* member) { return member && !tuning_support::is_empty_value(*member); }

// Splits a URL member; a value that is not a text or cannot be taken apart
// gives `message`.
core::url::SplitUrl split_or(const Json* value, const char* message) {
  // A missing member gives an empty URL, whose empty hostname acceptable_endpoint then refuses.
  if (!value) return {};
  if (!value->is_string()) throw InvalidValue(message);
  try {
    return core::url::split(value->as_string());
  } catch (const InvalidValue&) {
    // The parser's own message is replaced, so the error tells which setting is wrong.
    throw InvalidValue(message);
  }
}

// Credentials, a query or a fragment rule a URL out whatever its scheme. With https the host is
// free; plain http to localhost passes when `hosted` is false and is refused when it is true.
bool acceptable_endpoint(const core::url::SplitUrl& url, bool hosted) {
  if (!url.username.empty() || !url.password.empty() || !url.query.empty() || !url.fragment.empty() ||
      url.hostname.empty()) {
    return false;
  }
  if (url.scheme == "https") return true;
  return !hosted && url.scheme == "http" && (url.hostname == "localhost" || url.hostname == "127.0.0.1");
}

void check_entry(const Json& entry, bool hosted, std::set<std::string>& names) {
  if (!entry.is_object()) throw InvalidValue("Invalid MCP upstream list");
  for (const auto& [option, value] : entry.as_object()) {
    if (std::find(std::begin(kOptions), std::end(kOptions), option) == std::end(kOptions)) {
      throw InvalidValue("Unknown MCP upstream option");
    }
  }

  const core::url::SplitUrl url = split_or(entry.find("url"), "Invalid MCP upstream URL");
  const Json* name = entry.find("name");
  const std::string name_text = name && name->is_string() ? name->as_string() : std::string();
  // The insert comes last, so a name enters the set only once it has passed the other tests; a
  // false `second` means an earlier entry already took it.
  if ((name && !name->is_string()) || !tuning_support::is_short_name(name_text) ||
      !names.insert(name_text).second) {
    throw InvalidValue("Invalid or duplicate upstream namespace");
  }
  if (!acceptable_endpoint(url, hosted)) throw InvalidValue("Invalid MCP upstream URL");

  const Json* tenants = entry.find("tenants");
  // The list must hold at least one tenant, and "*" is refused, so access cannot be opened to
  // everyone with a wildcard.
  const bool tenants_ok = tenants && tenants->is_array() && tenants->size() > 0 &&
                          std::all_of(tenants->as_array().begin(), tenants->as_array().end(),
                                      [](const Json& t) { return t.is_string() && t.as_string() != "*"; });
  if (!tenants_ok) throw InvalidValue("Explicit tenant allowlist required");

  const Json* tools = entry.find("tools");
  // The list must be present but may be empty: all_of holds for no elements, so an upstream can be
  // configured with no executable tools.
  if (!tools || !tools->is_array() ||
      !std::all_of(tools->as_array().begin(), tools->as_array().end(), valid_tool)) {
    throw InvalidValue("Explicit executable tool allowlist required");
  }

  if (const Json* prefixes = entry.find("resource_prefixes")) {
    // An empty prefix is refused because every text begins with it, which would make the list no
    // restriction at all.
    const bool ok = prefixes->is_array() &&
                    std::all_of(prefixes->as_array().begin(), prefixes->as_array().end(),
                                [](const Json& p) { return p.is_string() && !p.as_string().empty(); });
    if (!ok) throw InvalidValue("Invalid resource prefixes");
  }

  const Json* token_env = entry.find("token_env");
  if (const Json* oauth = entry.find("oauth")) {
    // The object must hold token_url and nothing else. An empty token_env beside it is tolerated,
    // since is_set counts that as absent.
    if (!oauth->is_object() || oauth->size() != 1 || !oauth->find("token_url") || is_set(token_env)) {
      throw InvalidValue("Explicit OAuth token endpoint required; token_env is mutually exclusive");
    }
    const core::url::SplitUrl token_url = split_or(oauth->find("token_url"), "Invalid OAuth token endpoint");
    if (!acceptable_endpoint(token_url, hosted)) throw InvalidValue("Invalid OAuth token endpoint");
  }

  if (is_set(token_env) && !tuning_support::is_dedicated_variable(*token_env, "PELMORA_MCP_")) {
    throw InvalidValue("MCP token must use a dedicated environment variable");
  }

  if (const Json* timeout = entry.find("timeout")) {
    const auto number = tuning_support::number_of(*timeout);
    // A value that cannot be read as a number is refused in the same way as one out of range.
    if (!number || !number->within(1, 120)) throw InvalidValue("Invalid MCP timeout");
  }
}

}  // namespace

// Returns the very reference it was given, so the result is valid only as long as the caller's
// `servers`. An empty array passes.
const Json& validate_servers(const Json& servers, bool hosted) {
  if (!servers.is_array() || servers.size() > kMaxServers) throw InvalidValue("Invalid MCP upstream list");
  std::set<std::string> names;
  for (const Json& entry : servers.as_array()) check_entry(entry, hosted, names);
  return servers;
}

}  // namespace brindlecoast::service::mcp_gateway
