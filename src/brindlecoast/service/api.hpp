#pragma once
// The service API's route groups, mounted by the proxy application after its
// own fixed routes and before its catch-all routes. Every path under
// "/pelmora/" that no route of the groups takes, with any method, answers
// 404 {"error":{"type":"not_found"}} and never reaches a provider.

#include "brindlecoast/net/router.hpp"
#include "brindlecoast/service/host.hpp"

namespace brindlecoast::service::api {

// Adds the service API's routes to `router` (a host::Mount).
void mount(net::Router& router, host::Services& services);

}  // namespace brindlecoast::service::api
