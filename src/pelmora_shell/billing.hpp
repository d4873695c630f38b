#pragma once
// The payment provider's side of the account service: its configuration,
// read from the environment; the provider client (plans, subscriptions,
// orders, cancellations, refunds and look-ups) over the caller's HTTP
// client; the webhook and checkout signatures; and the readers of webhook
// events.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"

namespace pelmora_shell::plans {
class Plans;
}

namespace pelmora_shell::billing {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;

// The public web site's address when PELMORA_SITE_URL is absent (the
// deployment's value, a CMake cache value).
extern const char* const DEFAULT_SITE_URL;

// The payment configuration. Texts are the variables' values unchanged; an
// absent variable gives the default, one set to "" gives "".
struct Config {
  std::string key_id;          // PELMORA_RAZORPAY_KEY_ID
  std::string key_secret;      // PELMORA_RAZORPAY_KEY_SECRET
  std::string webhook_secret;  // PELMORA_RAZORPAY_WEBHOOK_SECRET
  std::string page_url;        // PELMORA_RAZORPAY_PAGE_URL
  std::int64_t plan_inr = 0;   // PELMORA_PLAN_INR
  std::string public_url;      // PELMORA_PUBLIC_URL
  std::string site_url;        // PELMORA_SITE_URL

  // Both API keys are set: checkouts can go through the provider's API.
  bool checkout_ready() const noexcept { return !key_id.empty() && !key_secret.empty(); }
};

// A fresh configuration, the seven variables read in the order above at
// every call. PELMORA_PLAN_INR must be empty or a decimal integer (sign and
// surrounding white space allowed), else core::InvalidValue.
Config config();

// ---------------------------------------------------------------------------
// The provider's REST API.
//
// Every operation takes the configuration and the caller's HTTP client,
// which it neither opens nor closes; its time-outs are the client's. Requests
// carry Basic authentication (key id, key secret) and JSON bodies; redirects
// are never followed, and only a 2xx answer counts as the provider having
// done what was asked. A failed exchange is reported through the result
// (false, null, an empty list) except where a function says otherwise; the
// cancellation of the awaiting task is never turned into such a value and
// reaches the caller as the cancellation it is. Provider ids go into request
// paths percent-encoded as one path segment, so no id can name another
// resource or add a query. Nothing is logged, cached or retried.

// The provider's API, version 1, when PELMORA_RAZORPAY_API is absent or
// empty.
inline constexpr std::string_view DEFAULT_API = "https://api.razorpay.com/v1";

// The API base: PELMORA_RAZORPAY_API (trailing slashes dropped), read at
// every call, else DEFAULT_API. core::InvalidValue unless it is an https
// URL, or an http URL to a loopback host (127.0.0.0/8, ::1, localhost),
// without credentials, query or fragment: the key secret never travels in
// the clear off this machine.
std::string api();

// (key id, key secret) of the configuration.
std::pair<std::string, std::string> _auth(const Config& razorpay);

// `id` percent-encoded as one path segment: every byte but ASCII letters,
// digits, "-", "_" and "~" as %XX (upper-case hex), "." included, so that
// "." and ".." cannot become dot segments either.
std::string path_segment(std::string_view id);

// Query parameters in the order they are sent.
using Query = std::vector<std::pair<std::string, std::string>>;

// The largest answer body read; a longer one fails the exchange.
inline constexpr std::size_t MAX_ANSWER = 8u << 20;

// GET API + `path` (already encoded, beginning with "/") with `params` as the
// query: the answer when it is a 2xx JSON object, else null (provider not
// configured: nothing sent; transport failure; any other status; a JSON
// value that is no object). A 2xx body that is not JSON raises
// core::InvalidValue.
net::Task<core::Json> _get(std::string path, const Config& razorpay, net::HttpClient& client,
                           Query params = {});

// ---- Plans, subscriptions and orders --------------------------------------
//
// These let transport failures reach the caller, and a 2xx answer whose body
// is not JSON raises core::InvalidValue; any non-2xx answer gives null.

// The pop-up's product text; core::MissingKey for a key outside PRODUCTS.
std::string description(std::string_view product);

// The remembered key of a plan product at its price: "pro:99900:INR".
std::string plan_key(std::string_view product, std::string_view currency);

// The provider plan id of a plan product at its current price in
// `currency`: the ledger's remembered one, else a plan created now (POST
// /plans) and remembered, the ledger keeping the first id stored under the
// key, which is then the one given. Ledger calls run on the loop's workers.
// core::MissingKey for a product that is not a plan; nothing for a refusal
// or an answer without an id.
net::Task<std::optional<std::string>> ensure_plan(std::string product, const Config& razorpay,
                                                  net::HttpClient& client, const plans::Plans& plans,
                                                  std::string currency = "USD");

// A monthly subscription on the product's plan (POST /subscriptions): the
// provider's answer, or null (provider not configured, no plan, a refusal).
// `start_at` (seconds, fraction dropped) is sent only when given and not 0.
net::Task<core::Json> create_subscription(std::string tenant, std::string product, const Config& razorpay,
                                          net::HttpClient& client, const plans::Plans& plans,
                                          std::string currency = "USD", std::optional<double> start_at = {},
                                          std::string intent = "new");

// A one-time order (POST /orders): the provider's answer, or null (provider
// not configured, a product outside PRODUCTS, a currency outside CURRENCIES
// (exact case), a refusal). `now` is the receipt's time (the wall clock when
// absent).
net::Task<core::Json> create_order(std::string tenant, std::string product, const Config& razorpay,
                                   net::HttpClient& client, std::string currency = "USD",
                                   std::optional<double> now = {});

// ---- Cancellations, refunds and look-ups ----------------------------------

// POST /subscriptions/<id>/cancel with cancel_at_cycle_end 0 (at once) or 1
// (at the end of the paid cycle): true only for a 2xx answer (its body
// unread); false when not configured, for an empty id, a transport failure
// or any other status.
net::Task<bool> cancel_now(std::string subscription, const Config& razorpay, net::HttpClient& client);
net::Task<bool> cancel_at_period_end(std::string subscription, const Config& razorpay, net::HttpClient& client);

// What a refund request came to. `refund` is the provider's refund object
// after a 2xx answer, else null; with null, `maybe_made` tells a request
// that cannot have been carried out (not sent, refused with a 4xx, the
// connection never made) from one whose answer was lost (a time-out or a
// broken connection after sending, a 5xx or other non-2xx answer), after
// which the refund may exist at the provider.
struct RefundResult {
  core::Json refund;
  bool maybe_made = false;
  bool made() const noexcept { return !refund.is_null(); }
};

// The longest `pelmora_task` note, in code points.
inline constexpr std::size_t TASK_NOTE = 200;

// POST /payments/<id>/refund with {"amount", "speed": "normal", "notes":
// {"pelmora_reason", "pelmora_task"}}: `amount` is read as plans::whole
// reads amounts (a fraction cut toward zero) and must then be above 0;
// `task` is cut to TASK_NOTE code points and left out when empty. A 2xx
// body that is not JSON raises core::InvalidValue.
net::Task<RefundResult> refund(std::string payment, core::Json amount, const Config& razorpay,
                               net::HttpClient& client, std::string reason,
                               std::optional<std::string> task = {});

// GET /subscriptions/<id> and /payments/<id> through _get; an empty id gives
// null without a request.
net::Task<core::Json> fetch_subscription(std::string subscription, const Config& razorpay, net::HttpClient& client);
net::Task<core::Json> fetch_payment(std::string payment, const Config& razorpay, net::HttpClient& client);

// The object items of one page, in the provider's order (other items
// dropped). subscription_invoices asks GET /invoices?subscription_id=<id>
// &count=100 and order_payments GET /orders/<id>/payments: an empty list for
// any failure. payment_refunds asks GET /payments/<id>/refunds?count=100
// (the default page would hide older refunds): nothing when the provider did
// not say, which differs from an empty list (no refunds).
net::Task<core::JsonArray> subscription_invoices(std::string subscription, const Config& razorpay,
                                                 net::HttpClient& client);
net::Task<core::JsonArray> order_payments(std::string order, const Config& razorpay, net::HttpClient& client);
net::Task<std::optional<core::JsonArray>> payment_refunds(std::string payment, const Config& razorpay,
                                                          net::HttpClient& client);

// The invoice's `short_url` (GET /invoices/<id>), or nothing: not
// configured, an empty id, a non-2xx answer, no text `short_url`. Transport
// failures reach the caller, and so does a 2xx body that is not a JSON
// object (core::InvalidValue).
net::Task<std::optional<std::string>> invoice_url(std::string invoice, const Config& razorpay,
                                                  net::HttpClient& client);

// ---- Signatures -----------------------------------------------------------

// The webhook's x-razorpay-signature: the lower-case hex HMAC-SHA-256 of the
// raw body under the webhook secret, compared in constant time.
bool verify_signature(std::string_view secret, std::string_view body, std::string_view signature);

// The checkout pop-up's signature over "<payment>|<subscription>" (a
// subscription id wins) or "<order>|<payment>", under the key secret. False
// without computing when the secret, the payment id or the signature is
// empty, or when both ids are.
bool verify_checkout(std::string_view secret, std::string_view payment_id, std::string_view signature,
                     std::optional<std::string_view> subscription_id = {},
                     std::optional<std::string_view> order_id = {});

// ---------------------------------------------------------------------------
// Readers of webhook events (and of the events reconciliation builds in the
// same shape) as read by core::loads: member order kept, the last of a
// repeated key winning. Each walks a fixed path and copies values unchanged;
// a missing or blank member never fails (blank: absent, null, false, zero,
// "", [] or {}), while a present value that is no object where the walk needs
// one is a malformed event (core::WrongType). An integer is a lexeme without
// fraction or exponent that fits 64 bits; a boolean is never a number. Null
// stands for none in the results.

// The entity of payload.<name>.entity, or an empty object.
core::Json _entity(const core::Json& event, std::string_view name);

// (payment id, product): the product of the last entity whose notes carry
// one, a payment's included (what the notes claim, not who paid).
std::pair<core::Json, core::Json> payment_of(const core::Json& event);

// (amount when an integer, currency).
std::pair<core::Json, core::Json> amount_of(const core::Json& event);

// (subscription id, current_end when a finite number above 0, unconverted).
std::pair<core::Json, core::Json> subscription_of(const core::Json& event);

// The subscription's current_start, else the payment's created_at: the first
// that is a finite number above 0, as seconds.
std::optional<double> paid_at(const core::Json& event);

// A record the service kept: given an id (a JSON value, null for none), the
// record with `tenant`, `product` and `currency`, or a blank value.
using Lookup = std::function<core::Json(const core::Json& id)>;

// Who paid for what, from what the service itself created only:
// {"tenant", "product", "currency", "source"} with source "checkout",
// "subscription", "payment_link" or "order", or null. At most one look-up;
// its failures reach the caller; a record lacking one of the three members
// is core::MissingKey.
core::Json attribution(const core::Json& event, const Lookup& checkout, const Lookup& order);

// The pelmora_tenant note of the first entity that has one, or null.
core::Json tenant_of(const core::Json& event);

struct RefundFields {
  core::Json id;         // or null
  core::Json payment;    // payment_id, or null
  std::int64_t amount = 0;  // 0 unless an integer
  core::Json notes;      // as present, else {}
};
RefundFields refund_of(const core::Json& event);

// The payment's invoice_id, or null.
core::Json invoice_of(const core::Json& event);

// Event names and the subscription states they stand for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> EVENT_STATES{{
    {"payment_link.paid", "active"},
    {"payment.captured", "active"},
    {"subscription.authenticated", "active"},
    {"subscription.activated", "active"},
    {"subscription.pending", "past_due"},
    {"subscription.charged", "active"},
    {"subscription.resumed", "active"},
    {"subscription.halted", "past_due"},
    {"subscription.paused", "paused"},
    {"subscription.cancelled", "canceled"},
    {"subscription.completed", "canceled"},
}};

// The state of an event name, or nothing.
std::optional<std::string_view> event_state(std::string_view event) noexcept;

// The reasons the service gives the refunds it makes itself.
inline constexpr std::array<std::string_view, 5> OWN_REFUNDS{"proration", "stale_charge", "amount_mismatch",
                                                             "replaced", "self_serve"};
bool own_refund(std::string_view reason) noexcept;

}  // namespace pelmora_shell::billing
