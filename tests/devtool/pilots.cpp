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
#include "devtool/devtool.hpp"
#include "devtool/store_call.hpp"

namespace {

using brindlecoast::core::Json;
using devtool::member;
namespace service = brindlecoast::service;

Json run_register(const devtool::Args& args, std::string_view input) {
  devtool::StoreCall call = devtool::store_call("pilots register", args, input, true);
  const Json none;
  return service::pilots::Pilots(*call.store)
      .register_pilot(call.tenant, call.actor, member(call.body, "key", none), member(call.body, "workload", none),
                      member(call.body, "success_criteria", none), member(call.body, "baseline", none),
                      member(call.body, "candidate", none), member(call.body, "consent", Json(false)),
                      member(call.body, "ttl", Json(service::pilots::DEFAULT_TTL)));
}

Json run_assign(const devtool::Args& args, std::string_view input) {
  devtool::StoreCall call = devtool::store_call("pilots assign", args, input, true);
  const Json none;
  return service::pilots::Pilots(*call.store)
      .assign(call.tenant, call.actor, member(call.body, "key", none), member(call.body, "session", none));
}

}  // namespace

DEVTOOL_COMMAND("pilots register", "pilots register --database URL --key KEY --tenant T --actor A < {key, ...}",
                run_register);
DEVTOOL_COMMAND("pilots assign", "pilots assign --database URL --key KEY --tenant T --actor A < {key, session}",
                run_assign);
