// "mcp-oauth-enroll": a tenant administrator hands over the tokens and the
// client registration of one configured upstream MCP server with managed
// OAuth, obtained elsewhere; they are checked, pinned to the server's
// address and token endpoint by the credential scope, and written into the
// vault under compare-and-swap on the credential's revision. Nothing of the
// credential is ever answered back.

#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/service/components_api/special.hpp"
#include "brindlecoast/service/mcp_gateway_oauth.hpp"
#include "brindlecoast/service/oauth_vault.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/components_api/refusals.hpp"

namespace brindlecoast::service::components_api {

using core::Json;
using core::JsonObject;

namespace {

bool allows(const Json& entry, const std::string& tenant) {
  const Json* tenants = entry.find("tenants");
  if (tenants == nullptr || !tenants->is_array()) return false;
  for (const Json& id : tenants->as_array()) {
    if (id.is_string() && id.as_string() == tenant) return true;
  }
  return false;
}

// The configured server of that name that the tenant may use and whose
// credentials the service manages. One refusal for every miss, so the
// answer does not tell an unknown name from a server kept from the tenant.
const Json& upstream(const core::JsonArray& servers, const Json* name, const std::string& tenant) {
  if (name != nullptr && name->is_string()) {
    for (const Json& entry : servers) {
      const Json* given = entry.find("name");
      const Json* oauth = entry.find("oauth");
      if (given != nullptr && *given == *name && allows(entry, tenant) && oauth != nullptr && oauth->is_object() &&
          oauth->size() > 0) {
        return entry;
      }
    }
  }
  throw storage::Denied(core::Refusals::upstream_not_found);
}

// The JSON form of a valid record; the validator's own message is not the
// client's to see.
template <typename Validate>
Json validated(const Json& value, Validate validate) {
  try {
    return validate(value);
  } catch (const core::Rejected&) {
    throw storage::Denied(refusals::invalid_oauth_enrollment);
  }
}

}  // namespace

net::Task<Json> enroll_oauth(const Call& call) {
  const std::string& tenant = call.caller.tenant.id;
  const Json& server = upstream(call.context.settings().mcp_upstreams, call.body.find("server_name"), tenant);
  const Json& given_tokens = required(call.body, "tokens");
  const Json& given_client = required(call.body, "client");
  Json tokens = validated(given_tokens, oauth_vault::token_record);
  Json client = validated(given_client, oauth_vault::client_record);
  const Json* type = tokens.find("token_type");
  if (type == nullptr || !type->is_string() || !core::ascii::iequals(type->as_string(), "bearer")) {
    throw storage::Denied(refusals::invalid_oauth_enrollment);
  }
  const std::string scope = mcp_gateway::oauth::credential_scope(server);
  JsonObject record;
  record.reserve(4);
  record.set("tokens", std::move(tokens));
  record.set("client", std::move(client));
  record.set("issued_at", Json(call.context.clock().wall()));
  record.set("refresh_state", Json("ready"));
  const Json value(std::move(record));
  const Json expected = member(call.body, "expected_revision", Json(0));
  oauth_vault::OAuthVault& vault = oauth_vault::of(call.context.store());
  const std::int64_t revision =
      co_await net::run_blocking([&] { return vault.write(tenant, scope, value, expected); });
  JsonObject out;
  out.reserve(3);
  out.set("server_name", server.at("name"));
  out.set("revision", Json(revision));
  out.set("credentials_returned", Json(false));
  co_return Json(std::move(out));
}

}  // namespace brindlecoast::service::components_api
