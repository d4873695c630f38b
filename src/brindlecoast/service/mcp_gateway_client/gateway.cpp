#include "brindlecoast/service/mcp_gateway_client.hpp"

#include <chrono>
#include <cstdlib>

#include "brindlecoast/service/mcp_gateway/servers.hpp"
#include "brindlecoast/service/mcp_gateway_oauth.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/mcp_gateway_client/refusals.hpp"

namespace brindlecoast::service::mcp_gateway {

namespace {

using core::Json;
using core::Refusals;
using storage::Denied;

std::optional<std::string> getenv_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

net::Duration timeout_of(const Json& server) {
  return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(oauth::timeout_seconds(server)));
}

}  // namespace

Gateway::Gateway(Json servers, GatewayOptions options) : servers_(std::move(servers)), options_(std::move(options)) {
  validate_servers(servers_, options_.hosted);
  if (!options_.environment) options_.environment = getenv_value;
  if (options_.clock == nullptr) options_.clock = &core::system_clock();
}

const Json& Gateway::_server(const std::optional<std::string>& tenant, std::string_view name) const {
  if (tenant) {
    for (const Json& entry : servers_.as_array()) {
      if (entry.at("name").as_string() != name) continue;
      for (const Json& allowed : entry.at("tenants").as_array()) {
        if (allowed.is_string() && allowed.as_string() == *tenant) return entry;
      }
    }
  }
  throw Denied(Refusals::upstream_not_found);
}

net::Task<Json> Gateway::_session(const Json& server, const std::optional<std::string>& tenant,
                                  std::function<net::Task<Json>(mcp_client::Client&)> body) {
  net::Headers headers;
  if (const Json* oauth = server.find("oauth"); oauth != nullptr && !oauth->is_null()) {
    if (options_.oauth_vault == nullptr || !tenant) throw Denied(refusals::upstream_oauth_not_configured);
    oauth::RefreshOptions refresh;
    refresh.transport = options_.transport;
    refresh.clock = options_.clock;
    const std::string token = co_await oauth::access_token(*options_.oauth_vault, *tenant, server, refresh);
    headers.add("Authorization", "Bearer " + token);
  }
  if (const Json* variable = server.find("token_env");
      variable != nullptr && variable->is_string() && !variable->as_string().empty()) {
    // Read at every session, so a changed value takes effect at the next.
    const std::optional<std::string> value = options_.environment(variable->as_string());
    if (!value || value->empty()) throw Denied(refusals::upstream_credential_unavailable);
    headers.add("authorization", "Bearer " + *value);
  }

  const net::Duration timeout = timeout_of(server);
  // Upstream sessions follow the machine's proxy and certificate settings,
  // as any other program reaching those servers would.
  net::ClientOptions client_options = net::environment_options();
  client_options.connect_timeout = client_options.read_timeout = client_options.write_timeout =
      client_options.pool_timeout = timeout;
  client_options.transport = options_.transport;
  net::HttpClient http(co_await net::current_executor(), client_options);

  mcp_client::Options session_options;
  session_options.url = server.at("url").as_string();
  session_options.headers = std::move(headers);
  session_options.timeout = timeout;
  session_options.same_origin_redirects = true;
  mcp_client::Client session(http, std::move(session_options));

  std::exception_ptr failure;
  Json result;
  try {
    co_await session.initialize();
    result = co_await body(session);
  } catch (...) {
    failure = std::current_exception();
  }
  // The session ends with its DELETE whether or not the body succeeded,
  // also when a deadline cancelled it; a failure to close does not hide the
  // body's own failure.
  co_await net::continue_after_cancellation();
  try {
    co_await net::shielded(session.close());
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  http.close();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace brindlecoast::service::mcp_gateway
