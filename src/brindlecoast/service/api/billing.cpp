// The payment provider's webhook, POST "/billing/webhook": unguarded (its
// signature is its only authentication), no in-flight permit, its mode
// chosen only once the delivery is verified.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/net/blocking_client.hpp"
#include "brindlecoast/service/api/endpoints.hpp"
#include "brindlecoast/service/billing.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/api/refusals.hpp"

namespace brindlecoast::service::api {

namespace {

using core::Json;
using core::JsonObject;
using net::Task;

net::Response json_response(const JsonObject& body) {
  net::Response response;
  response.status = 200;
  response.headers.add("content-type", "application/json");
  response.headers.add("cache-control", "no-store");
  response.body = core::dumps(Json(body));
  return response;
}

// The provider client every fetch of the route goes through, made at the
// first one: one loop thread and a few kept-alive connections for all
// deliveries, instead of a client, its threads and a TLS handshake each.
class SharedProvider {
 public:
  std::shared_ptr<net::BlockingClient> get(const std::string& ca_file) {
    std::lock_guard guard(lock_);
    if (!client_) client_ = commerce::shared_provider_client(ca_file);
    return client_;
  }

 private:
  std::mutex lock_;
  std::shared_ptr<net::BlockingClient> client_;
};

}  // namespace

Endpoint billing(const Host& host) {
  auto provider = std::make_shared<SharedProvider>();
  return [&host, provider](net::Request& request) -> Task<net::Response> {
    const host::Context& context = *host.context;
    const config::Settings& settings = context.settings();
    const std::string raw = co_await components_api::body_bytes(request, billing::kWebhookBodyLimit);
    const std::string signature = request.headers.get("stripe-signature");
    const JsonObject event = billing::verify_event(raw, signature, settings.stripe_webhook_secret.reveal());
    storage::Store& store = context.store();

    if (!settings.stripe_api_key.empty()) {
      // Each call reads the key at the moment it is made.
      const commerce::Fetch fetch = [&host, &settings, &provider](std::string_view resource, std::string_view id) {
        if (host.provider_fetch) return host.provider_fetch(settings.stripe_api_key.reveal(), resource, id);
        commerce::ProviderOptions options;
        options.base = settings.payment_api_base.text;
        options.client = provider->get(settings.tls_ca_file);
        return commerce::stripe_fetch(settings.stripe_api_key.reveal(), resource, id, nullptr, options);
      };
      commerce::Commerce& commerce = commerce::of(store);
      JsonObject receipt = co_await net::run_blocking([&] { return commerce.receive(event, fetch); });
      if (core::truthy(receipt.find("ignored"))) co_return json_response(receipt);
      const std::string id = event.at("id").as_string();
      JsonObject reconciliation =
          co_await net::run_blocking([&] { return commerce.reconcile(id, fetch, settings.plans); });
      receipt.set("reconciliation", Json(std::move(reconciliation)));
      co_return json_response(receipt);
    }
    if (settings.hosted) throw storage::Denied(refusals::billing_authoritative_reconciliation_not_configured);
    co_return json_response(
        co_await net::run_blocking([&] { return billing::apply_event(event, store, settings.plans); }));
  };
}

}  // namespace brindlecoast::service::api
