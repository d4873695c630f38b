#pragma once
// The service API's route table, mounted by the proxy application after its
// own fixed routes and before its catch-all routes: the component action
// route first, then the operator, tenant and public routes, then a
// catch-all. Every tenant route under "/pelmora/" runs behind the request
// guard (admitted as a "service" request of the caller's tenant, under the
// shared in-flight permits, settled on every way out). Every path under
// "/pelmora/" that no route takes, with any method, answers 404
// {"error":{"type":"not_found"}} and never reaches a provider.

#include <filesystem>
#include <functional>
#include <string>

#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/router.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/host.hpp"

namespace brindlecoast::service::api {

// What the routes need of the application they run in.
struct Host {
  // The application's context; its authorization service decides the
  // caller of a tenant route and the operator of an admin one.
  const host::Context* context = nullptr;
  // The folder of the dashboard's assets and the capabilities document;
  // empty: the installed one, share/pelmora beside the executable's folder.
  std::filesystem::path package_data;
  // The application's learned passage ranker for the component endpoint's
  // search view, or null when no passage model is configured.
  const optimizer::evidence_views::Ranker* passage_ranker = nullptr;
  // Replaces the payment provider's API for the reconciling webhook (API
  // key, resource, object id: the current object); empty: the provider at
  // payment_api_base, one client per call.
  std::function<core::Json(const std::string& api_key, std::string_view resource, std::string_view object_id)>
      provider_fetch;
};

// Adds the service API's routes to `router`, in matching order. Throws
// std::logic_error when a guarded route's endpoint has no scope.
void mount(net::Router& router, Host host);

}  // namespace brindlecoast::service::api
