/*
 * Turns the options and standard input of a store-backed command into an open store, a tenant, an
 * optional actor and a parsed body. Options are checked in full before the store is opened, so a
 * usage error touches no database. The tenant is ensured before the body is parsed, so it exists
 * even when the JSON is then refused.
 */
#include "devtool/store_call.hpp"

#include "brindlecoast/service/storage_modules.hpp"

namespace devtool {

StoreCall store_call(std::string_view command, const Args& args, std::string_view input, bool with_actor) {
  std::string database = "sqlite:///:memory:";
  std::string key;
  StoreCall call;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 == args.size()) throw UsageError(std::string(command) + ": " + args[i] + " needs a value");
    const std::string& value = args[i + 1];
    if (args[i] == "--database") {
      database = value;
    } else if (args[i] == "--key") {
      key = value;
    } else if (args[i] == "--tenant") {
      call.tenant = value;
    } else if (with_actor && args[i] == "--actor") {
      call.actor = value;
    } else {
      throw UsageError(std::string(command) + ": unknown option " + args[i]);
    }
  }
  // An empty value counts as missing, so --tenant "" is refused too.
  if (with_actor && (call.tenant.empty() || call.actor.empty())) {
    throw UsageError(std::string(command) + ": --tenant and --actor are required");
  }
  if (call.tenant.empty()) throw UsageError(std::string(command) + ": --tenant is required");
  call.store = std::make_unique<brindlecoast::service::storage::Store>(database, key, true, "",
                                                                       brindlecoast::service::storage_modules());
  call.store->ensure_tenant(call.tenant);
  call.body = brindlecoast::core::strict_loads(utf8_input(input));
  return call;
}

// Returns a reference and copies nothing, so both `body` and `absent` must outlive its use.
const brindlecoast::core::Json& member(const brindlecoast::core::Json& body, std::string_view name,
                                       const brindlecoast::core::Json& absent) {
  const brindlecoast::core::Json* value = body.find(name);
  return value ? *value : absent;
}

}  // namespace devtool
