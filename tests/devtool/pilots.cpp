// devtool pilots register|assign --database URL --key KEY --tenant T
//   --actor A: standard input holds the call's members by name ({"key",
//   "workload", "success_criteria", "baseline", "candidate", "consent",
//   "ttl"} or {"key", "session"}); prints the record or the assignment. The
//   store at URL is created or completed first, and the tenant with it.

#include <memory>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/pilots.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace service = brindlecoast::service;

struct Call {
  std::unique_ptr<service::storage::Store> store;
  std::string tenant;
  std::string actor;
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
    } else if (args[i] == "--actor") {
      call.actor = value;
    } else {
      throw devtool::UsageError(std::string(command) + ": unknown option " + args[i]);
    }
  }
  if (call.tenant.empty() || call.actor.empty()) {
    throw devtool::UsageError(std::string(command) + ": --tenant and --actor are required");
  }
  call.store = std::make_unique<service::storage::Store>(database, key, true, "", service::storage_modules());
  call.store->ensure_tenant(call.tenant);
  call.body = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  return call;
}

const Json& member(const Json& body, std::string_view name, const Json& absent) {
  const Json* value = body.find(name);
  return value ? *value : absent;
}

Json run_register(const devtool::Args& args, std::string_view input) {
  Call call = call_of("pilots register", args, input);
  const Json none;
  return service::pilots::Pilots(*call.store)
      .register_pilot(call.tenant, call.actor, member(call.body, "key", none), member(call.body, "workload", none),
                      member(call.body, "success_criteria", none), member(call.body, "baseline", none),
                      member(call.body, "candidate", none), member(call.body, "consent", Json(false)),
                      member(call.body, "ttl", Json(service::pilots::DEFAULT_TTL)));
}

Json run_assign(const devtool::Args& args, std::string_view input) {
  Call call = call_of("pilots assign", args, input);
  const Json none;
  return service::pilots::Pilots(*call.store)
      .assign(call.tenant, call.actor, member(call.body, "key", none), member(call.body, "session", none));
}

}  // namespace

DEVTOOL_COMMAND("pilots register", "pilots register --database URL --key KEY --tenant T --actor A < {key, ...}",
                run_register);
DEVTOOL_COMMAND("pilots assign", "pilots assign --database URL --key KEY --tenant T --actor A < {key, session}",
                run_assign);
