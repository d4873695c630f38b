#pragma once
// The admin group: the operator's billing routes behind x-pelmora-admin (a
// subscription state or a grant recorded by hand), then the operator
// console's routes under /admin/api.

#include <functional>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/admin.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/route_table.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::issuer::admin_group {

// What the group's pages use; every object is the application's and
// outlives the routes.
struct Context {
  const Authorization& auth;
  storage::Store& store;
  const plans::Plans& plans;
  const PaymentEvents& events;
  // The application's clock; the pages read its wall reading.
  const brindlecoast::core::Clock& clock;
  // What the console's routes are built over; its operator check is the
  // same authorization's.
  admin::Console console;
};

// POST /admin/subscription and POST /admin/grant, then the console's seven
// routes in their order.
Routes routes(Context context);

net::Task<net::Response> admin_subscription(const Context& context, net::Request& request);
net::Task<net::Response> admin_grant(const Context& context, net::Request& request);

}  // namespace pelmora_shell::issuer::admin_group
