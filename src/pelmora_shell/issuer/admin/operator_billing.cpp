// The operator's billing routes: a subscription state or a grant recorded by
// hand for a payment that named no account (the provider's hosted payment
// page carries no note of ours).

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/secret.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/admin/routes.hpp"
#include "pelmora_shell/issuer/checkout.hpp"
#include "pelmora_shell/issuer/operator_billing.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"

namespace pelmora_shell::issuer {

namespace {

using core::Json;
using core::JsonObject;

// A body for which payload_of yields no object within this limit is replaced by an empty one, so
// both routes then answer the 422 of their missing fields.
constexpr std::size_t OPERATOR_BODY_LIMIT = 4096;

// The cast matters where char is signed: the byte 0xC3 would read as -61, pass as below 0x80 and
// be taken for ASCII.
bool ascii(std::string_view bytes) {
  for (const char ch : bytes) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// Compared exactly and by case, so "Active" is refused.
constexpr std::array<std::string_view, 4> STATES{"active", "canceled", "past_due", "paused"};

}  // namespace

// An empty configured token refuses every call; with the variable unset, a request without the
// header cannot match by being empty too.
bool operator_token_matches(std::string_view token, std::string_view supplied) noexcept {
  if (token.empty() || !ascii(token) || !ascii(supplied)) return false;
  return core::Secret(std::string(token)).matches(supplied);
}

// Eight random bytes give 16 hex digits, so an id has 23 characters. It is new on every call and
// never marks two requests as the same one.
std::string manual_id() { return "manual-" + core::hex_lower(core::random_bytes(8)); }

}  // namespace pelmora_shell::issuer

namespace pelmora_shell::issuer::admin_group {

// The context moves into one shared object because `given` ends with this call while the rows go
// on using it.
Routes routes(Context given) {
  const auto context = std::make_shared<const Context>(std::move(given));
  Routes rows{
      page_row(context, "POST", "/admin/subscription", "admin_subscription", &admin_subscription),
      page_row(context, "POST", "/admin/grant", "admin_grant", &admin_grant),
  };
  // The console's routes follow the two billing rows in their own order, and all carry the one
  // name "admin_console".
  for (admin::Route& route : admin::routes(context->console)) {
    rows.push_back(Route{std::move(route.method), std::move(route.path), "admin_console", std::move(route.endpoint)});
  }
  return rows;
}

// The operator check comes before the body is read. The tenant is not looked up here: an empty
// result of apply_event is what reports it unknown.
net::Task<net::Response> admin_subscription(const Context& context, net::Request& request) {
  if (!context.auth.operator_call(request)) co_return net::Response::error(401, "unauthorized");
  const JsonObject body = (co_await payload_of(request, OPERATOR_BODY_LIMIT)).value_or(JsonObject());
  const std::string tenant = member_or(body, "tenant", "");
  const std::string state = member_or(body, "state", "");
  if (tenant.empty() || std::find(STATES.begin(), STATES.end(), state) == STATES.end()) {
    co_return net::Response::error(422, "tenant_and_state_required");
  }
  const std::string event_id = manual_id();
  const double at = context.clock.wall();
  const PaymentEvents* events = &context.events;
  const std::optional<bool> applied =
      co_await net::run_blocking([&] { return events->apply_event(event_id, at, tenant, state); });
  // Only a missing result is a 404; a result of false is still a 200, with "applied" false.
  if (!applied) co_return net::Response::error(404, "unknown_tenant");
  co_return net::Response::json(200, Json::object({{"tenant", tenant}, {"state", state}, {"applied", *applied}}),
                                NO_STORE());
}

// A payment named by the operator is the key a replay is refused by. Without one each request gets
// a fresh id, so sending it twice is two separate grants.
net::Task<net::Response> admin_grant(const Context& context, net::Request& request) {
  if (!context.auth.operator_call(request)) co_return net::Response::error(401, "unauthorized");
  const JsonObject body = (co_await payload_of(request, OPERATOR_BODY_LIMIT)).value_or(JsonObject());
  const std::string tenant = member_or(body, "tenant", "");
  const std::string product = member_or(body, "product", "");
  std::string payment = member_or(body, "payment", "");
  if (payment.empty()) payment = manual_id();
  if (tenant.empty() || plans::find_product(product) == nullptr) {
    co_return net::Response::error(422, "tenant_and_product_required");
  }
  storage::Store* store = &context.store;
  const plans::Plans* ledger = &context.plans;
  // The grant and its trace commit together: the credit refund tells a
  // granted top-up from a bought one by this row.
  const bool granted = co_await net::run_blocking([&] {
    // Every ledger call below is given `c`; one made without it would not be part of this
    // transaction.
    return store->tx(std::nullopt, [&](sql::Connection& c) {
      try {
        // Called only for its exception; the record itself is dropped. Failures other than Denied
        // leave the transaction body as exceptions.
        store->tenant(tenant, &c);
      } catch (const storage::Denied&) {
        return false;
      }
      // Returning before the audit keeps a refused grant from leaving an "admin.grant" row.
      if (ledger->grant(tenant, product, payment, {}, &c).is_null()) return false;
      JsonObject details;
      details.set("product", product);
      details.set("payment", payment);
      details.set("by", "admin-token");
      details.set("note", "");
      store->audit(c, tenant, "admin.grant", details);
      return true;
    });
  });
  if (!granted) co_return net::Response::error(404, "unknown_tenant_or_replayed_payment");
  co_return net::Response::json(200, Json::object({{"tenant", tenant}, {"product", product}, {"payment", payment}}),
                                NO_STORE());
}

}  // namespace pelmora_shell::issuer::admin_group
