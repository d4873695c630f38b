#pragma once
// The devices group: linking a desktop by a typed code, the desktop keys
// the console lists, issues and revokes, a desktop revoking its own key,
// and the meters the desktops post.

#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/clients.hpp"
#include "pelmora_shell/device_link.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/route_table.hpp"

namespace pelmora_shell::issuer::device_group {

// What the group's pages use; every object is the application's and
// outlives the routes.
struct Context {
  const Authorization& auth;
  storage::Store& store;
  const device_link::DeviceLinks& links;
  const clients::Clients& clients;
  const MeterCharge& charge;
  // The starts and code attempts are counted here, by caller address and
  // by account.
  RateLimits& limits;
  const TrustedProxies& proxies;
};

// POST /device/start, /device/approve, /device/poll, /device/lookup,
// GET /account/keys, POST /account/keys/revoke, /account/key,
// /auth/key/revoke and /meter, in this order.
Routes routes(Context context);

net::Task<net::Response> device_start(const Context& context, net::Request& request);
net::Task<net::Response> device_approve(const Context& context, net::Request& request);
net::Task<net::Response> device_poll(const Context& context, net::Request& request);
net::Task<net::Response> device_lookup(const Context& context, net::Request& request);
net::Task<net::Response> account_keys(const Context& context, net::Request& request);
net::Task<net::Response> revoke_account_key(const Context& context, net::Request& request);
net::Task<net::Response> device_key(const Context& context, net::Request& request);
net::Task<net::Response> revoke_own_key(const Context& context, net::Request& request);
net::Task<net::Response> meter(const Context& context, net::Request& request);

}  // namespace pelmora_shell::issuer::device_group
