// "simulate": what the optimizer would make of one text, run in this
// process on a worker thread under the configured soft budget, with nothing
// stored and no tenant state changed.

#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/components_api/special.hpp"
#include "brindlecoast/service/optimizer/router.hpp"

namespace brindlecoast::service::components_api {

using core::Json;
using core::JsonObject;
namespace router = optimizer::router;

net::Task<Json> simulate(const Call& call) {
  const Json& text = required(call.body, "text");
  const Json fidelity = member(call.body, "fidelity", Json("value_preserving"));
  if (!fidelity.is_string()) throw core::InvalidValue("invalid fidelity");
  // Only the fidelity and the budget are the caller's to set; the size
  // bound and the rest keep the optimizer's own defaults.
  router::Options options;
  options.fidelity = fidelity.as_string();
  options.budget_ms = static_cast<double>(call.context.settings().optimizer_budget_ms.count());
  router::Result result = co_await net::run_blocking([&] { return router::optimize(text, options); });
  JsonObject out;
  out.reserve(5);
  out.set("text", Json(std::move(result.packed)));
  out.set("encoding", result.kind ? Json(std::move(*result.kind)) : Json());
  out.set("decision", Json(std::move(result.decision)));
  out.set("simulation", Json(true));
  out.set("policy_mutated", Json(false));
  co_return Json(std::move(out));
}

}  // namespace brindlecoast::service::components_api
