// Discovery with its catalog cache, tool calls and resource reads.
#include <chrono>
#include <exception>
#include <unordered_set>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/mcp_gateway_client.hpp"
#include "brindlecoast/service/mcp_gateway_client/schemas.hpp"
#include "brindlecoast/service/mcp_gateway_oauth.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/tool_schemas.hpp"
#include "brindlecoast/service/mcp_gateway_client/refusals.hpp"
#include "brindlecoast/service/oauth_vault/refusals.hpp"

namespace brindlecoast::service::mcp_gateway {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using net::Task;
using storage::Denied;

net::Duration timeout_of(const Json& server) {
  return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(oauth::timeout_seconds(server)));
}

bool allowlisted(const Json& server, std::string_view tool) {
  for (const Json& allowed : server.at("tools").as_array()) {
    if (allowed.is_string() && allowed.as_string() == tool) return true;
  }
  return false;
}

bool has_oauth(const Json& server) {
  const Json* oauth = server.find("oauth");
  return oauth != nullptr && !oauth->is_null();
}

// A value in wire form: the members an upstream left null are dropped, the
// rest kept as received.
Json wire_form(const Json& value, std::string_view what) {
  if (!value.is_object()) throw mcp_client::TransportError("MCP server's " + std::string(what) + " is not an object");
  JsonObject out;
  for (const auto& [key, member] : value.as_object()) {
    if (!member.is_null()) out.set(key, member);
  }
  return Json(std::move(out));
}

constexpr std::string_view kTool = "tool";

// Runs `body` under one deadline; a passed deadline is the client's
// time-out error, as for any single request.
Task<Json> within_deadline(net::Duration limit, std::function<Task<Json>()> body) {
  Json result;
  auto run = [&]() -> Task<void> { result = co_await body(); };
  if (!co_await net::within(limit, run())) throw mcp_client::TransportError("MCP request timed out");
  co_return result;
}

// Keeps the check's failure as the refusal's cause.
[[noreturn]] void refuse_with_cause(const core::RefusalCode& code) { std::throw_with_nested(Denied(code)); }

}  // namespace

std::string escaped_json(const Json& value, bool sorted) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.sort_keys = sorted;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return core::dumps(value, options);
}

Task<Json> Gateway::discover(std::string tenant, std::string name) {
  const Json& server = _server(tenant, name);
  Json revision;
  if (has_oauth(server)) {
    if (options_.oauth_vault == nullptr) throw Denied(refusals::upstream_oauth_not_configured);
    const std::string scope = oauth::credential_scope(server);
    oauth_vault::OAuthVault* vault = options_.oauth_vault;
    // Only keys the cache: no tenant lock, so discoveries do not queue
    // behind the tenant's writes. The credential itself is claimed under
    // the lock when a session needs it.
    const std::optional<std::int64_t> stored =
        co_await net::run_blocking([vault, &tenant, &scope] { return vault->revision(tenant, scope); });
    if (!stored) throw Denied(brindlecoast::service::oauth_vault::refusals::upstream_oauth_enrollment_required);
    revision = Json(*stored);
  }
  std::string token_digest;
  if (const Json* variable = server.find("token_env"); variable != nullptr && variable->is_string()) {
    if (std::optional<std::string> value = options_.environment(variable->as_string())) {
      token_digest = core::sha256_hex(*value);
    }
  }
  const std::string key = core::dumps(Json::array(
      {Json(tenant), Json(std::string(name)), Json(core::sha256_hex(escaped_json(server, true))), Json(token_digest),
       revision}));

  // Lookup and store each run without a suspension in between.
  if (auto found = cache_index_.find(key); found != cache_index_.end() && found->second->second.expires > options_.clock->monotonic()) {
    co_return core::loads(found->second->second.text);
  }
  Json catalog = co_await list_catalog(server, tenant);
  store_catalog(key, escaped_json(catalog));
  co_return catalog;
}

void Gateway::store_catalog(const std::string& key, std::string text) {
  // The oldest entry goes first whenever the cache is full, even when `key`
  // is already there (and may be that entry).
  if (cache_.size() >= kCatalogCacheEntries) {
    cache_index_.erase(cache_.front().first);
    cache_.pop_front();
  }
  Cached value{options_.clock->monotonic() + kCatalogTtl, std::move(text)};
  if (auto found = cache_index_.find(key); found != cache_index_.end()) {
    found->second->second = std::move(value);
    return;
  }
  cache_.emplace_back(key, std::move(value));
  cache_index_.emplace(key, std::prev(cache_.end()));
}

std::vector<std::string> Gateway::cached_keys() const {
  std::vector<std::string> out;
  for (const auto& [key, value] : cache_) out.push_back(key);
  return out;
}

Task<Json> Gateway::list_catalog(const Json& server, const std::string& tenant) {
  const std::string name = server.at("name").as_string();
  Json tools = co_await within_deadline(timeout_of(server), [&]() -> Task<Json> {
    co_return co_await _session(server, tenant, [&](mcp_client::Client& client) -> Task<Json> {
      JsonArray kept;
      std::unordered_set<std::string> seen;
      std::size_t catalog_bytes = 0;
      std::optional<std::string> cursor;
      for (std::size_t page = 1;; ++page) {
        Json params = Json::object();
        if (cursor) params.as_object().set("cursor", Json(*cursor));
        Json result;
        try {
          result = co_await client.request("tools/list", std::move(params), kMaxPageBytes);
        } catch (const mcp_client::AnswerLimit&) {
          throw Denied(refusals::upstream_catalog_limit);
        }
        if (!result.is_object()) throw mcp_client::TransportError("MCP server's tools/list result is not an object");
        const Json* listed = result.find("tools");
        if (listed == nullptr || !listed->is_array()) {
          throw mcp_client::TransportError("MCP server's tools/list result has no tools array");
        }
        for (const Json& tool : listed->as_array()) {
          const Json* tool_name = tool.is_object() ? tool.find("name") : nullptr;
          if (tool_name == nullptr || !tool_name->is_string()) {
            throw mcp_client::TransportError("MCP server listed a tool without a name");
          }
          const std::string& upstream_name = tool_name->as_string();
          if (!allowlisted(server, upstream_name)) continue;
          if (!seen.insert(upstream_name).second) throw Denied(refusals::duplicate_upstream_tool);
          Json entry = wire_form(tool, kTool);
          const Json* schema = entry.find("inputSchema");
          if (schema == nullptr) throw Denied(refusals::upstream_invalid_tool_schema);
          try {
            check_input_schema(*schema);
          } catch (const core::Error&) {
            refuse_with_cause(refusals::upstream_invalid_tool_schema);
          }
          entry.as_object().set("name", Json(name + "__" + upstream_name));
          catalog_bytes += escaped_json(entry).size();
          if (kept.size() >= kMaxCatalogTools || catalog_bytes > kMaxCatalogBytes) {
            throw Denied(refusals::upstream_catalog_limit);
          }
          kept.push_back(std::move(entry));
        }
        const Json* next = result.find("nextCursor");
        if (next == nullptr || !next->is_string() || next->as_string().empty()) break;
        // A page beyond the last one allowed is never asked for.
        if (page == kMaxPages) throw Denied(refusals::upstream_catalog_limit);
        cursor = next->as_string();
      }
      co_return Json(std::move(kept));
    });
  });
  core::DumpOptions compact;
  compact.ensure_ascii = true;
  compact.sort_keys = true;
  const std::string digest = core::sha256_hex(core::dumps(tools, compact));
  co_return Json::object({{"tools", std::move(tools)},
                          {"sha256", Json(digest)},
                          {"upstream", Json(name)},
                          {"instructions_trusted", Json(false)}});
}

Task<Json> Gateway::call(std::string tenant, Json namespaced_tool, Json arguments) {
  if (!namespaced_tool.is_string() || namespaced_tool.as_string().find("__") == std::string::npos ||
      !arguments.is_object() || escaped_json(arguments).size() > kMaxArgumentBytes) {
    throw Denied(refusals::invalid_upstream_call);
  }
  const std::string& full = namespaced_tool.as_string();
  const std::size_t split = full.find("__");
  const std::string name = full.substr(0, split);
  const std::string tool = full.substr(split + 2);
  const Json& server = _server(tenant, name);
  if (!allowlisted(server, tool)) throw Denied(refusals::tool_not_allowed);

  const Json catalog = co_await discover(tenant, name);
  const Json* definition = nullptr;
  for (const Json& entry : catalog.at("tools").as_array()) {
    if (entry.at("name") == namespaced_tool) {
      definition = &entry;
      break;
    }
  }
  if (definition == nullptr) throw Denied(refusals::tool_not_in_current_catalog);
  try {
    const Json* schema = definition->find("inputSchema");
    if (schema == nullptr) throw core::InvalidValue("tool has no input schema");
    check_arguments(*schema, arguments);
  } catch (const core::Error&) {
    refuse_with_cause(refusals::tool_arguments_invalid);
  }

  Json params = Json::object({{"name", Json(tool)}, {"arguments", arguments}});
  co_return co_await bounded_request(server, tenant, "tools/call", std::move(params));
}

Task<Json> Gateway::read(std::string tenant, std::string name, Json uri) {
  const Json& server = _server(tenant, name);
  std::vector<std::string_view> prefixes;
  if (const Json* listed = server.find("resource_prefixes"); listed != nullptr && listed->is_array()) {
    for (const Json& prefix : listed->as_array()) {
      if (prefix.is_string()) prefixes.push_back(prefix.as_string());
    }
  }
  if (!tool_schemas::resource_allowed(uri, prefixes)) throw Denied(refusals::resource_not_allowed);

  Json params = Json::object({{"uri", uri}});
  co_return co_await bounded_request(server, tenant, "resources/read", std::move(params));
}

// One call or read in its own session under the entry's deadline, its answer
// capped as it arrives and its wire form measured.
Task<Json> Gateway::bounded_request(const Json& server, std::string tenant, std::string method, Json params) {
  co_return co_await within_deadline(timeout_of(server), [&]() -> Task<Json> {
    co_return co_await _session(server, tenant, [&](mcp_client::Client& client) -> Task<Json> {
      Json result;
      try {
        result = co_await client.request(method, std::move(params), kMaxRawResultBytes);
      } catch (const mcp_client::AnswerLimit&) {
        throw Denied(refusals::upstream_result_limit);
      }
      Json wire = wire_form(result, method + " result");
      if (escaped_json(wire).size() > kMaxResultBytes) throw Denied(refusals::upstream_result_limit);
      co_return wire;
    });
  });
}

}  // namespace brindlecoast::service::mcp_gateway
