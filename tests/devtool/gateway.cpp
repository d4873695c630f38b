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
#include "brindlecoast/service/storage_modules.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace service = brindlecoast::service;

struct Call {
  std::unique_ptr<service::storage::Store> store;
  std::string tenant;
  Json body;
};

Call call_of(std::string_view command, const devtool::Args& args, std::string_view input) {
  std::string database = "sqlite:///:memory:";
  std::string key;
  Call call;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 == args.size()) throw devtool::UsageError(std::string(command) + ": " + args[i] + " needs a value");
    const std::string& value = args[i + 1];
    if (args[i] == "--database") {
      database = value;
    } else if (args[i] == "--key") {
      key = value;
    } else if (args[i] == "--tenant") {
      call.tenant = value;
    } else {
      throw devtool::UsageError(std::string(command) + ": unknown option " + args[i]);
    }
  }
  if (call.tenant.empty()) throw devtool::UsageError(std::string(command) + ": --tenant is required");
  call.store = std::make_unique<service::storage::Store>(database, key, true, "", service::storage_modules());
  call.store->ensure_tenant(call.tenant);
  call.body = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  if (!call.body.is_object()) throw brindlecoast::core::InvalidValue("the request is not a JSON object");
  return call;
}

const Json& member(const Json& body, std::string_view name, const Json& absent) {
  const Json* value = body.find(name);
  return value ? *value : absent;
}

Json run_oauth_enroll(const devtool::Args& args, std::string_view input) {
  Call call = call_of("oauth-enroll", args, input);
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
  Call call = call_of("record-write", args, input);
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
