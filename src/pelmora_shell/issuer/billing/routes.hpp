#pragma once
// The billing group: buying through the console (the quote's preview, the
// checkout and the pop-up's confirmation), the plan page's routes that buy
// nothing (the card change, a receipt, withdrawing the scheduled change,
// cancelling), the refund offer and the self-serve refund, and the payment
// provider's webhook.

#include <functional>

#include "brindlecoast/core/clock.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/route_table.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::disputes {
class Disputes;
}  // namespace pelmora_shell::disputes

namespace pelmora_shell::issuer::billing_group {

// What the group's pages use; every object is the application's and
// outlives the routes.
struct Context {
  const Authorization& auth;
  const plans::Plans& plans;
  const billing::Config& razorpay;
  // What the service owes the payment provider, and the payment event path.
  Billing& billing;
  PaymentEvents& events;
  const disputes::Disputes& disputes;
  // The application's clock; the pages read its wall reading.
  const brindlecoast::core::Clock& clock;
};

// POST /checkout, GET /checkout/preview, POST /checkout/confirm, POST
// /account/card, GET /account/receipt, POST /account/scheduled/cancel, POST
// /account/cancel, GET and POST /account/refund and POST /billing/razorpay,
// in this order.
Routes routes(Context context);

net::Task<net::Response> checkout(const Context& context, net::Request& request);
net::Task<net::Response> checkout_preview(const Context& context, net::Request& request);
net::Task<net::Response> checkout_confirm(const Context& context, net::Request& request);
net::Task<net::Response> change_card(const Context& context, net::Request& request);
net::Task<net::Response> receipt(const Context& context, net::Request& request);
net::Task<net::Response> withdraw_scheduled(const Context& context, net::Request& request);
net::Task<net::Response> cancel_subscription(const Context& context, net::Request& request);
net::Task<net::Response> refund_status(const Context& context, net::Request& request);
net::Task<net::Response> refund_now(const Context& context, net::Request& request);
net::Task<net::Response> razorpay_webhook(const Context& context, net::Request& request);

}  // namespace pelmora_shell::issuer::billing_group
