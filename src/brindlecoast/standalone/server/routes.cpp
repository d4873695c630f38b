// The status group of the application: health, readiness, metrics and
// status.

#include "brindlecoast/service/optimizer/process.hpp"
#include "brindlecoast/service/version.hpp"
#include "brindlecoast/standalone/server/app.hpp"

namespace brindlecoast::standalone::server {

using net::Request;
using net::Response;
using net::Task;

namespace {

Task<Response> status(const Context& context, Request& request) {
  Authorized caller = co_await context.authorization().authorize(request.headers, "usage");
  const config::Settings& config = context.settings();
  core::JsonObject body{{"product", "Pelmora"},
                        {"version", std::string(service::VERSION)},
                        {"independent_runtime", true},
                        {"tallowby_dependency", false},
                        {"compression_model", nullptr},
                        {"request_body_logging", false},
                        {"http_and_websocket_transforms", config.optimize},
                        {"usage_note", "Local token estimates are not provider usage or invoices."}};
  if (!config.hosted) {
    body.set("stats", context.stats().snapshot());
    if (context.optimizer()) body.set("optimizer", context.optimizer()->snapshot());
  } else {
    body.set("tenant", caller.tenant.id);
    // The stored member as it stands (null when the row lacks it).
    const core::Json* mode = caller.tenant.policy.find("mode");
    body.set("mode", mode ? *mode : core::Json());
  }
  co_return Response::json(200, core::Json(std::move(body)));
}

Task<Response> metrics(const Context& context, Request& request) {
  context.authorization().admin(request.headers);
  co_return Response::text(200, context.stats().metrics());
}

Task<Response> ready(const Context& context, Request&) {
  bool result = false;
  // The operator step that a store not ready yet still needs, when it is
  // one the store can name (the tenant role's installation).
  std::optional<std::string> step;
  if (context.accepting()) {
    storage::Store& db = context.store();
    try {
      result = co_await net::run_blocking([&db, &step] {
        const bool ready = db.ready();
        if (!ready) step = db.missing_step(db.rls_role());
        return ready;
      });
    } catch (...) {
      // Cancellation of the request is not a readiness answer.
      if (net::is_cancellation(std::current_exception())) throw;
      result = false;
    }
  }
  core::JsonObject body{{"ready", result}};
  if (step) body.set("missing_step", *step);
  co_return Response::json(result ? 200 : 503, core::Json(std::move(body)));
}

}  // namespace

void mount_status(net::Router& router, const Context& context) {
  const Context* shared = &context;
  auto bind = [shared](Task<Response> (*route)(const Context&, Request&)) -> net::Handler {
    return [shared, route](Request& request) -> Task<Response> { co_return co_await route(*shared, request); };
  };
  const net::Handler health = [](Request&) -> Task<Response> {
    co_return Response::json(200, core::Json::object({{"status", "ok"}, {"product", "Pelmora"}}));
  };
  router.add("/health", {"GET", "HEAD"}, health);
  router.add("/livez", {"GET", "HEAD"}, health);
  router.add("/readyz", {"GET", "HEAD"}, bind(&ready));
  router.add("/metrics", {"GET", "HEAD"}, bind(&metrics));
  router.add("/pelmora/status", {"GET", "HEAD"}, bind(&status));
  router.add("/stats", {"GET", "HEAD"}, bind(&status));
}

}  // namespace brindlecoast::standalone::server
