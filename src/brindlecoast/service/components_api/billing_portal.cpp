// "billing-portal": a session of the payment provider's billing portal for
// the caller's tenant.

#include <string>

#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/components_api/special.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/commerce/refusals.hpp"

namespace brindlecoast::service::components_api {

net::Task<core::Json> billing_portal(const Call& call) {
  const config::Settings& settings = call.context.settings();
  if (settings.stripe_api_key.empty()) throw core::Refusal(brindlecoast::service::commerce::refusals::billing_api_not_configured);
  const std::string tenant = call.caller.tenant.id;
  storage::Store& store = call.context.store();
  std::string return_url = settings.public_url.text;
  while (!return_url.empty() && return_url.back() == '/') return_url.pop_back();
  return_url += "/dashboard";
  // The customer, then the provider's answer, on a worker thread: the
  // provider client blocks, bounded like every read of the provider (10 s
  // per network step, 1,000,000 bytes), so a slow provider cannot hold the
  // endpoint's permit for longer.
  const core::Json session = co_await net::run_blocking([&] {
    const std::string customer = commerce::of(store).customer(tenant);
    commerce::ProviderClient client(commerce::ProviderOptions{settings.payment_api_base.text, settings.tls_ca_file, {}});
    net::Headers headers;
    headers.add("authorization", "Bearer " + settings.stripe_api_key.reveal());
    return client.post_form("/v1/billing_portal/sessions", {{"customer", customer}, {"return_url", return_url}},
                            headers);
  });
  const core::Json* url = session.is_object() ? session.find("url") : nullptr;
  if (url == nullptr) throw core::MissingKey("url");
  co_return core::Json::object({{"url", *url}});
}

}  // namespace brindlecoast::service::components_api
