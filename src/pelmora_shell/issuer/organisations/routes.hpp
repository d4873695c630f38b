#pragma once
// The organisations group: the person's organisations and invitations,
// creation, the console of one organisation, invitations and their
// acceptance, membership changes and service accounts.

#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/route_table.hpp"
#include "pelmora_shell/notices/mail.hpp"
#include "pelmora_shell/orgs.hpp"

namespace pelmora_shell::issuer::org_group {

// What the group's pages use; every object is the application's and
// outlives the routes.
struct Context {
  const Authorization& auth;
  orgs::Orgs& orgs;
  // The organisation's account view.
  AccountView view;
  // The invitations' mail sender (null without a mail key).
  const notices::ResendSender* invite_sender;
};

// GET /orgs, POST /orgs, POST /orgs/invite/accept, GET /orgs/{org}, POST
// /orgs/{org}/invite, /orgs/{org}/members/remove, /orgs/{org}/members/role,
// /orgs/{org}/service-accounts and /orgs/{org}/service-accounts/revoke, in
// this order; each page runs whole inside the one guard that answers a
// refusal (and nothing else) in the refusal form.
Routes routes(Context context);

net::Task<net::Response> org_list(const Context& context, net::Request& request);
net::Task<net::Response> org_create(const Context& context, net::Request& request);
net::Task<net::Response> org_accept(const Context& context, net::Request& request);
net::Task<net::Response> org_view(const Context& context, net::Request& request);
net::Task<net::Response> org_invite(const Context& context, net::Request& request);
net::Task<net::Response> org_member_remove(const Context& context, net::Request& request);
net::Task<net::Response> org_member_role(const Context& context, net::Request& request);
net::Task<net::Response> org_service_account_create(const Context& context, net::Request& request);
net::Task<net::Response> org_service_account_revoke(const Context& context, net::Request& request);

}  // namespace pelmora_shell::issuer::org_group
