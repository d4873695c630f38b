// The control routes of the application: status, metrics and readiness.

#include "brindlecoast/service/optimizer/process.hpp"
#include "brindlecoast/service/version.hpp"
#include "brindlecoast/standalone/server/app.hpp"

namespace brindlecoast::standalone::server {

using net::Request;
using net::Response;
using net::Task;

Task<Response> Application::status(Request& request) {
  Authorized caller = co_await authorize(request.headers, "usage");
  core::JsonObject body{{"product", "Pelmora"},
                        {"version", std::string(service::VERSION)},
                        {"independent_runtime", true},
                        {"tallowby_dependency", false},
                        {"compression_model", nullptr},
                        {"request_body_logging", false},
                        {"http_and_websocket_transforms", config.optimize},
                        {"usage_note", "Local token estimates are not provider usage or invoices."}};
  if (!config.hosted) {
    body.set("stats", stats.snapshot());
    if (optimizer) body.set("optimizer", optimizer->snapshot());
  } else {
    body.set("tenant", caller.tenant.id);
    const core::Json* mode = caller.tenant.policy.find("mode");
    body.set("mode", mode ? *mode : core::Json());
  }
  co_return Response::json(200, core::Json(std::move(body)));
}

Task<Response> Application::metrics(Request& request) {
  admin(request.headers);
  co_return Response::text(200, stats.metrics());
}

Task<Response> Application::ready(Request&) {
  bool result = false;
  if (accepting) {
    storage::Store& db = *store;
    try {
      result = co_await net::run_blocking([&db] { return db.ready(); });
    } catch (...) {
      // Cancellation of the request is not a readiness answer.
      if (net::is_cancellation(std::current_exception())) throw;
      result = false;
    }
  }
  co_return Response::json(result ? 200 : 503, core::Json::object({{"ready", result}}));
}

}  // namespace brindlecoast::standalone::server
