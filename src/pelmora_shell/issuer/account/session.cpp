// The session's routes: what the sign-in page is configured with, who is
// signed in, and the sign-outs; and the group's route table.

#include <cstdint>
#include <memory>
#include <utility>

#include "pelmora_shell/issuer/account/routes.hpp"

namespace pelmora_shell::issuer::account_group {

// Builds the group's route table and answers the requests about the session itself. The rows share
// one Context, which holds references to the application's objects, and each pairs a method and
// path with its handler. The handlers read the session through context.auth and send store and
// session-generation work to net::run_blocking. Both sign-outs clear the cookie, but only the one
// for everywhere bumps the tenant's generation.
Routes routes(Context given) {
  const auto context = std::make_shared<const Context>(std::move(given));
  return {
      page_row(context, "GET", "/account", "account", &account),
      page_row(context, "GET", "/auth/config", "auth_config", &auth_config),
      page_row(context, "POST", "/auth/logout-everywhere", "auth_logout_everywhere", &auth_logout_everywhere),
      page_row(context, "POST", "/auth/google", "auth_google", &auth_google),
      page_row(context, "POST", "/auth/google/link", "auth_google_link", &auth_google_link),
      page_row(context, "POST", "/auth/logout", "auth_logout", &auth_logout),
      page_row(context, "GET", "/auth/session", "auth_session", &auth_session),
  };
}

net::Task<net::Response> auth_config(const Context& context, net::Request&) {
  co_return net::Response::json(200, core::Json::object({{"google_client_id", context.google_client_id},
                                                         {"checkout_ready", context.razorpay.checkout_ready()}}));
}

// The work handed to run_blocking captures by reference only: the coroutine
// frame holds what it reads, and g++ 12 destroys a temporary lambda that owns
// strings twice when it is an operand of co_await.
net::Task<net::Response> auth_session(const Context& context, net::Request& request) {
  auto claims = co_await context.auth.session_of(request);
  // Not being signed in is a normal answer here, a 200 with signed_in false, so a page can ask
  // without handling an error.
  if (!claims) co_return net::Response::json(200, core::Json::object({{"signed_in", false}}), NO_STORE());
  core::JsonObject answer;
  answer.set("signed_in", core::Json(true));
  // A session without an email yields a JSON null, so the member is always present for a signed-in
  // caller.
  answer.set("email", claims->email ? core::Json(*claims->email) : core::Json());
  storage::Store* store = &context.store;
  PlanReads* plans = context.plans;
  DisputeReads* disputes = context.disputes;
  const std::string tenant = claims->tenant;
  auto summary = co_await net::run_blocking(
      [&] { return session_summary(*store, plans, disputes, tenant); });
  // Without a summary the account member is left out altogether, not set to null.
  if (summary) answer.set("account", core::Json(std::move(*summary)));
  co_return net::Response::json(200, core::Json(std::move(answer)), NO_STORE());
}

// Looks at no session, so it answers ok and clears the cookie even for a visitor who was not
// signed in.
net::Task<net::Response> auth_logout(const Context&, net::Request&) {
  net::Headers headers = NO_STORE();
  headers.add("set-cookie", clearing_cookie());
  co_return net::Response::json(200, core::Json::object({{"ok", true}}), std::move(headers));
}

net::Task<net::Response> auth_logout_everywhere(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized", NO_STORE());
  const std::string tenant = who->first;
  const sessions::Sessions* generations = &context.sessions;
  // Bumped before the audit entry is written, so a failure in the audit cannot keep the sign-out
  // from being made.
  co_await net::run_blocking([&] { return generations->bump(tenant); });
  storage::Store* store = &context.store;
  co_await net::run_blocking([&] {
    // The audit entry is written on the connection that tx hands in, under the same tenant.
    store->tx(tenant, [&](brindlecoast::service::sql::Connection& c) {
      store->audit(c, tenant, "account.signed_out_everywhere");
    });
  });
  net::Headers headers = NO_STORE();
  headers.add("set-cookie", clearing_cookie());
  co_return net::Response::json(200, core::Json::object({{"ok", true}}), std::move(headers));
}

}  // namespace pelmora_shell::issuer::account_group
