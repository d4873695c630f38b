// devtool oauth-enroll --database URL --key KEY --tenant T < {"server",
//   "tokens", "client"}: stores a managed OAuth credential for the upstream
//   entry `server` as enrolment would: the token record checked, issued now,
//   state "ready", replacing whatever revision is stored. Prints {"scope",
//   "revision"}; no token text.
// devtool record-write --database URL --key KEY --tenant T < {"kind", "key",
//   "value", "expected", "ttl"}: writes one control-plane record under the
//   tenant lock; prints its record view.
// The store at URL is created or completed first, and the tenant with it.

#include <chrono>
#include <memory>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/mcp_gateway/servers.hpp"
#include "brindlecoast/service/mcp_gateway_oauth.hpp"
#include "brindlecoast/service/oauth_vault.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "devtool/devtool.hpp"
#include "devtool/store_call.hpp"

namespace {

using brindlecoast::core::Json;
using devtool::member;
namespace service = brindlecoast::service;

Json run_oauth_enroll(const devtool::Args& args, std::string_view input) {
  devtool::StoreCall call = devtool::store_call("oauth-enroll", args, input, false);
  if (!call.body.is_object()) throw brindlecoast::core::InvalidValue("the request is not a JSON object");
  const Json none;
  const Json& server = member(call.body, "server", none);
  service::mcp_gateway::validate_servers(Json::array({server}));
  if (member(server, "oauth", none).is_null()) throw brindlecoast::core::InvalidValue("the server has no oauth block");
  const Json& client = member(call.body, "client", none);
  if (!client.is_object()) throw brindlecoast::core::InvalidValue("the client record is not an object");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json record = Json::object({{"tokens", service::oauth_vault::token_record(member(call.body, "tokens", none))},
                              {"client", client},
                              {"issued_at", now},
                              {"refresh_state", "ready"}});
  const std::string scope = service::mcp_gateway::oauth::credential_scope(server);
  service::oauth_vault::OAuthVault& vault = service::oauth_vault::of(*call.store);
  const std::optional<service::oauth_vault::StoredCredential> stored = vault.read(call.tenant, scope);
  const std::int64_t revision = vault.write(call.tenant, scope, record, Json(stored ? stored->revision : 0));
  return Json::object({{"scope", scope}, {"revision", revision}});
}

Json run_record_write(const devtool::Args& args, std::string_view input) {
  devtool::StoreCall call = devtool::store_call("record-write", args, input, false);
  if (!call.body.is_object()) throw brindlecoast::core::InvalidValue("the request is not a JSON object");
  const Json none;
  service::control::ControlPlane& plane = service::control::of(*call.store);
  return call.store->tx(call.tenant, [&](brindlecoast::service::sql::Connection& c) {
    service::durable::of(*call.store)._lock(c, call.tenant);
    const Json& kind = member(call.body, "kind", none);
    if (!kind.is_string()) throw brindlecoast::core::InvalidValue("the record kind is not a text");
    return plane._write(c, call.tenant, kind.as_string(), member(call.body, "key", none),
                        member(call.body, "value", none), member(call.body, "expected", Json(0)),
                        member(call.body, "ttl", Json(service::control::kDefaultRecordTtl)));
  });
}

}  // namespace

DEVTOOL_COMMAND("oauth-enroll", "oauth-enroll --database URL --key KEY --tenant T < {server, tokens, client}",
                run_oauth_enroll);
DEVTOOL_COMMAND("record-write", "record-write --database URL --key KEY --tenant T < {kind, key, value, expected, ttl}",
                run_record_write);
