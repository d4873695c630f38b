#pragma once
// The endpoints of the route table, each built once over the application's
// Host (which outlives them) and defined in its own file.

#include <functional>

#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/api.hpp"

namespace brindlecoast::service::api {

using Endpoint = std::function<net::Task<net::Response>(net::Request&)>;

Endpoint admin(const Host&);
Endpoint usage(const Host&);
Endpoint originals(const Host&);
Endpoint expand(const Host&);
Endpoint optimize(const Host&);
Endpoint feedback(const Host&);
Endpoint memory(const Host&);
Endpoint billing(const Host&);

}  // namespace brindlecoast::service::api
