// Who is calling: the local tenant (with an optional proxy token and an
// Origin check), or in hosted mode an API key or an access token.

#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "brindlecoast/service/auth/refusals.hpp"
#include "brindlecoast/standalone/server/refusals.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"

namespace brindlecoast::standalone::server {

namespace {

// A browser page may call the local proxy only from the local machine: an
// Origin that is present must be http(s) on localhost, 127.0.0.1 or [::1].
bool local_origin(std::string_view origin) {
  core::url::SplitUrl parts;
  try {
    parts = core::url::split(origin);
  } catch (const core::InvalidValue&) {
    return false;
  }
  if (parts.scheme != "http" && parts.scheme != "https") return false;
  if (!parts.username.empty() || !parts.password.empty()) return false;
  return parts.hostname == "localhost" || parts.hostname == "127.0.0.1" || parts.hostname == "::1";
}

}  // namespace

void ProxyAuthorization::admin(const net::Headers& headers) const {
  const config::Settings& config = context_.settings();
  const std::string presented = headers.get("x-pelmora-admin-key");
  if (config.admin_token.empty() || !config.admin_token.matches(presented)) {
    throw storage::Denied(refusals::admin_authentication_required);
  }
}

net::Task<Authorized> ProxyAuthorization::authorize(const net::Headers& headers, std::string scope, bool bearer,
                                                    TenantCheck check) const {
  // The tenant read and the caller's check in one call off the loop.
  auto checked = [&check](storage::TenantRecord tenant) {
    if (check) check(tenant);
    return tenant;
  };
  const config::Settings& config = context_.settings();
  if (!config.hosted) {
    // Every Origin field, not just the first: the server refuses a second
    // one, and a request that reaches here another way proves each.
    for (const std::string& origin : headers.all("origin")) {
      if (!local_origin(origin)) throw storage::Denied(refusals::origin_not_allowed);
    }
    if (!config.proxy_token.empty() && !config.proxy_token.matches(headers.get("x-pelmora-key"))) {
      throw storage::Denied(refusals::proxy_authentication_error);
    }
    storage::Store& db = context_.store();
    // GCC 12 mishandles co_await inside braced initialisers: await first.
    Authorized caller;
    caller.tenant = co_await net::run_blocking([&db, &checked] { return checked(db.tenant("local")); });
    co_return caller;
  }
  const std::string key = headers.get("x-pelmora-key");
  if (!key.empty()) {
    storage::Store& db = context_.store();
    Authorized caller;
    caller.tenant = co_await net::run_blocking([&] { return checked(db.authenticate(key, scope)); });
    co_return caller;
  }
  std::string token = headers.get("x-pelmora-access-token");
  const std::string authorization = headers.get("authorization");
  if (bearer && authorization.rfind("Bearer ", 0) == 0) token = authorization.substr(7);
  if (token.empty()) throw storage::Denied(refusals::api_key_or_access_token_required);
  if (!context_.upstream()) throw storage::Denied(brindlecoast::service::auth::refusals::invalid_access_token);
  // The route's scope goes to the validator as well: a token that does not
  // grant it is refused even when its subject has no identity row.
  service::auth::Validated validated = co_await context_.token_validator().validate(token, *context_.upstream(), scope, true);
  storage::Store& db = context_.store();
  Authorized caller;
  caller.tenant = co_await net::run_blocking([&] { return db.tenant(validated.tenant); });
  caller.actor = validated.actor;
  if (!caller.tenant.enabled) throw storage::Denied(brindlecoast::service::storage::kernel::refusals::tenant_inactive);
  const bool provisioning = storage::policy_of(caller.tenant)->fields().idp_provisioning_required.on;
  co_await net::run_blocking([&] {
    service::identity::of(db).check(validated.tenant, validated.actor, scope, provisioning);
    if (check) check(caller.tenant);
  });
  co_return caller;
}

}  // namespace brindlecoast::standalone::server
