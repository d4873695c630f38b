#pragma once
// The account group: the signed-in person's account page (GET /account),
// the sign-in configuration, the session and its sign-outs, and the Google
// sign-in with its link to a legacy account.

#include <string>

#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/google_accounts.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/route_table.hpp"
#include "pelmora_shell/sessions.hpp"
#include "pelmora_shell/webauth.hpp"

namespace pelmora_shell::issuer::account_group {

// What the group's pages use; every object is the application's and
// outlives the routes.
struct Context {
  const Authorization& auth;
  storage::Store& store;
  const sessions::Sessions& sessions;
  const google_accounts::GoogleAccounts& google_accounts;
  const billing::Config& razorpay;
  // Signs the sessions it issues and the pending Google links.
  const std::string& session_secret;
  const std::string& google_client_id;
  const webauth::KeyFetcher& google_fetcher;
  webauth::GoogleKeys& google_keys;
  // The session summary's ledger reads (either may be null).
  PlanReads* plans;
  DisputeReads* disputes;
  AccountView view;
};

// GET /account, GET /auth/config, POST /auth/logout-everywhere,
// POST /auth/google, POST /auth/google/link, POST /auth/logout and
// GET /auth/session, in this order.
Routes routes(Context context);

net::Task<net::Response> account(const Context& context, net::Request& request);
net::Task<net::Response> auth_config(const Context& context, net::Request& request);
net::Task<net::Response> auth_logout_everywhere(const Context& context, net::Request& request);
net::Task<net::Response> auth_google(const Context& context, net::Request& request);
net::Task<net::Response> auth_google_link(const Context& context, net::Request& request);
net::Task<net::Response> auth_logout(const Context& context, net::Request& request);
net::Task<net::Response> auth_session(const Context& context, net::Request& request);

}  // namespace pelmora_shell::issuer::account_group
