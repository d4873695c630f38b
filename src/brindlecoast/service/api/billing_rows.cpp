/*
 * Answers the operator's two payment POSTs for a tenant: binding a provider customer and opening a
 * checkout session. The admin endpoint calls in here after its own tenant rows decline, and an
 * empty result lets it go on to its 404. Checkout validates everything locally before the single
 * request to the provider, and blocking store and provider calls run on worker threads.
 */
#include "brindlecoast/service/api/billing_rows.hpp"

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/api/query.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/api/refusals.hpp"
#include "brindlecoast/service/billing/refusals.hpp"

namespace brindlecoast::service::api {

namespace {

using core::Json;
using core::JsonObject;
using net::Response;

constexpr std::size_t kMinIdempotencyKey = 8;
constexpr std::size_t kMaxIdempotencyKey = 128;

// Length is counted in bytes and both bounds are inclusive: "order-17" has 8 and passes, "order
// 17" fails on its space. The narrow alphabet also keeps line breaks out of the header value the
// key becomes part of.
bool idempotency_key(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.as_string();
  if (text.size() < kMinIdempotencyKey || text.size() > kMaxIdempotencyKey) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Returns a reference into `parts`, so the segments must outlive every use of the tenant id.
const std::string& tenant_of(const std::vector<std::string>& parts) {
  if (!storable(parts[1])) throw core::InvalidValue("Invalid tenant id");
  return parts[1];
}

// The provider's checkout session for T: one POST, never retried, bounded
// like every exchange with the provider (10 s per network step, 1,000,000
// bytes), on a worker thread.
net::Task<Response> checkout(const host::Context& context, const std::string& tenant, const JsonObject& body) {
  const config::Settings& settings = context.settings();
  storage::Store& store = context.store();
  // The returned tenant is dropped: the lookup runs first so that whatever it raises comes before
  // the configuration and body checks.
  co_await net::run_blocking([&] { store.tenant(tenant); });
  if (settings.stripe_api_key.empty()) throw core::Refusal(brindlecoast::service::billing::refusals::billing_not_configured);
  const Json* key = body.find("idempotency_key");
  if (key == nullptr || !idempotency_key(*key)) throw core::Refusal(refusals::invalid_idempotency_key);
  const Json* price = body.find("price_id");
  // Only a price listed in the configured plans can be sold; any other is refused before the
  // provider is contacted.
  if (price == nullptr || !price->is_string() || settings.plans.find(price->as_string()) == nullptr) {
    throw core::Refusal(refusals::unknown_plan);
  }
  // Trailing slashes go first, so a base ending in "/" does not yield "//dashboard".
  std::string back = settings.public_url.text;
  while (!back.empty() && back.back() == '/') back.pop_back();
  back += "/dashboard";
  // The tenant id travels twice, on the session and in the subscription's metadata, so either
  // object can be traced back to the tenant.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"mode", "subscription"},
      {"line_items[0][price]", price->as_string()},
      {"line_items[0][quantity]", "1"},
      {"client_reference_id", tenant},
      {"subscription_data[metadata][pelmora_tenant]", tenant},
      {"success_url", back},
      {"cancel_url", back},
  };
  net::Headers headers;
  headers.add("authorization", commerce::basic_authorization(settings.stripe_api_key.reveal()));
  // The tenant is part of the key, so two tenants using "order-17" do not share one: "acme" sends
  // "mg-checkout-acme-order-17". Repeating the call with the same key sends the same value again.
  headers.add("idempotency-key", "mg-checkout-" + tenant + "-" + key->as_string());
  headers.add("content-type", "application/x-www-form-urlencoded");
  // The client lives only for this exchange, created and destroyed on the worker thread.
  const commerce::ProviderClient::Reply reply = co_await net::run_blocking([&] {
    commerce::ProviderClient client(commerce::ProviderOptions{settings.payment_api_base.text, settings.tls_ca_file, {}});
    return client.exchange("POST", "/v1/checkout/sessions", headers, commerce::form_body(fields));
  });
  // Nothing of the provider's refusal reaches the operator.
  if (reply.status >= 400) throw core::Refusal(refusals::billing_provider_error);
  const Json session = core::loads(reply.body);
  const Json* url = session.is_object() ? session.find("url") : nullptr;
  const Json* id = session.is_object() ? session.find("id") : nullptr;
  if (url == nullptr || id == nullptr) throw core::InvalidValue("Invalid checkout session");
  co_return Response::json(200, Json::object({{"checkout_url", *url}, {"id", *id}}));
}

}  // namespace

net::Task<std::optional<Response>> billing_row(const host::Context& context, net::Request& request,
                                               const std::string& method, const std::vector<std::string>& parts) {
  // Declines before reading the body, so a request that is not taken here is left untouched.
  if (parts.size() != 3 || method != "POST") co_return std::nullopt;
  if (parts[2] == "billing-bind") {
    const JsonObject body = co_await components_api::payload(request);
    const std::string& tenant = tenant_of(parts);
    const Json customer = body.at("customer");
    storage::Store& store = context.store();
    JsonObject bound = co_await net::run_blocking([&] { return commerce::of(store).bind(tenant, customer); });
    co_return Response::json(200, Json(std::move(bound)));
  }
  if (parts[2] == "checkout") {
    const JsonObject body = co_await components_api::payload(request);
    co_return co_await checkout(context, tenant_of(parts), body);
  }
  co_return std::nullopt;
}

}  // namespace brindlecoast::service::api
