#pragma once
// The operator's payment routes under "/admin/tenants/T/": "billing-bind"
// (a POST of {"customer"}) and "checkout" (a POST of {"idempotency_key",
// "price_id"}).

#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/host.hpp"

namespace brindlecoast::service::api {

// The answer of the payment route that takes these segments and method;
// nothing when none does.
net::Task<std::optional<net::Response>> billing_row(const host::Context& context, net::Request& request,
                                                     const std::string& method,
                                                     const std::vector<std::string>& parts);

}  // namespace brindlecoast::service::api
