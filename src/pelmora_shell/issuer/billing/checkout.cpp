// Buying through the console: the plan-change quote and its preview, the
// checkout that creates the provider's subscription or order and records it,
// and the confirmation the provider's pop-up posts back.
//
// The quote is the one place that decides what a purchase means (a first
// plan, a top-up, an upgrade at once, a downgrade or a resume from the end
// of the paid month); the preview shows it and the checkout computes it
// again for itself, so what the console showed is what gets charged. Money
// is applied only by the payment event path, which attributes payments from
// the records written here and never from the pop-up's notes, which the
// browser supplies.
//
// Every blocking step runs on a worker thread and the work handed to
// run_blocking captures by reference only (see app.cpp). Provider calls run
// on the loop through a client opened for the one request and closed when it
// is done with, whatever happened.

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/billing/routes.hpp"
#include "pelmora_shell/issuer/checkout.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"
#include "pelmora_shell/issuer/records.hpp"

namespace pelmora_shell::issuer {

namespace {

using core::Json;
using core::JsonObject;
using records::field;

// The body limits of the two posts, and the time each phase of a provider
// exchange may take.
constexpr std::size_t CHECKOUT_BODY_LIMIT = 1024;
constexpr std::size_t CONFIRM_BODY_LIMIT = 2048;
constexpr double CHECKOUT_PROVIDER_SECONDS = 15;

bool is_product(std::string_view key) { return plans::find_product(key) != nullptr; }

bool is_currency(std::string_view code) {
  return std::find(plans::CURRENCIES.begin(), plans::CURRENCIES.end(), code) != plans::CURRENCIES.end();
}

// The value of the form field `name`, nothing when it does not occur: an
// empty value is a value ("currency=" is no currency, not the default).
std::optional<std::string> field_of(const std::map<std::string, std::string>& fields, std::string_view name) {
  const auto found = fields.find(std::string(name));
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

// A member of a plan row or payment that Python reads with `or`: absent,
// null and 0 all fall through.
std::optional<double> nonzero_time(const Json& record, std::string_view name) {
  const Json& value = field(record, name);
  if (!value.is_number() || value.to_double() == 0) return std::nullopt;
  return value.to_double();
}

}  // namespace

std::string member_or(const JsonObject& body, std::string_view name, std::string_view fallback) {
  const Json* value = body.find(name);
  if (!core::truthy(value)) return std::string(fallback);
  return value->is_string() ? value->as_string() : core::pyrepr::repr(*value);
}

JsonObject plan_change(const plans::Plans& plans, std::string_view tid, std::string_view product,
                       std::string_view currency, std::optional<double> now) {
  const double at = now ? *now : core::system_clock().wall();
  Json row = plans.row(tid);
  if (!row.is_object()) row = JsonObject{};
  const Json& plan = field(row, "plan");
  const double paid_until = nonzero_time(row, "paid_until").value_or(0);
  const bool live = paid_until > at && plan.is_string() && plans::rank(plan.as_string()).has_value();
  const std::optional<std::string> current = live ? std::optional<std::string>(plan.as_string()) : std::nullopt;
  const Json& subscription = field(row, "subscription");
  const Json last = subscription.is_string() ? plans.last_plan_payment(tid, subscription.as_string()) : Json();
  const double month_end = nonzero_time(last, "period_end").value_or(nonzero_time(row, "paid_until").value_or(at));

  JsonObject quote;
  quote.set("current", current ? Json(*current) : Json());
  quote.set("renewal", field(row, "renewal"));
  quote.set("replaces", Json());
  quote.set("starts", Json());
  quote.set("charge", plans::price(product, currency));
  quote.set("currency", currency);
  quote.set("refund", Json());
  const auto with_intent = [&](std::string_view intent) {
    quote.set("intent", intent);
    return std::move(quote);
  };
  // From the end of the paid month, charging nothing before then.
  const auto scheduled = [&](std::string_view intent) {
    quote.set("replaces", subscription);
    quote.set("starts", month_end);
    quote.set("charge", 0);
    return with_intent(intent);
  };

  if (product == plans::PAYG.key) return with_intent("topup");
  if (!current) return with_intent("new");
  if (product == *current) {
    if (field(row, "renewal") == Json("cancelling")) return scheduled("resume");
    return JsonObject{{"error", "already_on_plan"}};
  }
  if (plans::rank(product) > plans::rank(*current)) {
    quote.set("replaces", subscription);
    if (last.is_object()) {
      quote.set("refund", Json::object({{"amount", plans::proration(row, last, at)},
                                        {"currency", field(last, "currency")}}));
    }
    return with_intent("upgrade");
  }
  return scheduled("downgrade");
}

JsonObject popup(const billing::Config& razorpay, std::string_view tenant, const std::optional<std::string>& email,
                 const JsonObject& fields) {
  JsonObject out;
  out.set("key", razorpay.key_id);
  out.set("name", "Pelmora");
  out.set("prefill", Json::object({{"email", email.value_or("")}}));
  out.set("notes", Json::object({{"pelmora_tenant", tenant}}));
  for (const auto& [name, value] : fields) out.set(name, value);
  return out;
}

// ---- Routes ----------------------------------------------------------------------

}  // namespace pelmora_shell::issuer

namespace pelmora_shell::issuer::billing_group {

namespace {

// The time the routes quote at.
double now_of(const Context& context) { return context.clock.wall(); }

}  // namespace

net::Task<net::Response> checkout_preview(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized");
  const std::map<std::string, std::string> query = form_fields(request.query);
  const std::string product = field_of(query, "product").value_or("");
  const std::string currency = core::unicode::upper(field_of(query, "currency").value_or("USD"));
  if (!is_product(product) || !is_currency(currency)) co_return net::Response::error(422, "unknown_product");
  const plans::Plans* ledger = &context.plans;
  const std::string tenant = who->first;
  const double now = now_of(context);
  JsonObject quote = co_await net::run_blocking([&] { return plan_change(*ledger, tenant, product, currency, now); });
  co_return net::Response::json(200, Json(std::move(quote)), NO_STORE());
}

net::Task<net::Response> checkout(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized");
  const std::string tenant = who->first;
  const std::optional<std::string> email = who->second;
  const JsonObject body = (co_await payload_of(request, CHECKOUT_BODY_LIMIT)).value_or(JsonObject{});
  const std::string product = member_or(body, "product", "pro");
  const std::string currency = core::unicode::upper(member_or(body, "currency", "USD"));
  if (!is_product(product)) co_return net::Response::error(422, "unknown_product");
  if (!is_currency(currency)) co_return net::Response::error(422, "unknown_currency");
  if (!context.razorpay.checkout_ready()) {
    if (context.razorpay.page_url.empty()) co_return net::Response::error(503, "checkout_unavailable");
    co_return net::Response::json(200, Json::object({{"mode", "page"}, {"url", context.razorpay.page_url}}), NO_STORE());
  }

  const plans::Plans* ledger = &context.plans;
  const double now = now_of(context);
  const JsonObject quote =
      co_await net::run_blocking([&] { return plan_change(*ledger, tenant, product, currency, now); });
  if (const Json* refused = quote.find("error"); core::truthy(refused)) {
    co_return net::Response::error(409, refused->is_string() ? refused->as_string() : core::pyrepr::repr(*refused),
                                   NO_STORE());
  }
  if (product != plans::PAYG.key) {
    const double since = now - DAY_SECONDS;
    const std::int64_t recent = co_await net::run_blocking([&] { return ledger->recent_checkouts(tenant, since); });
    if (recent >= CHECKOUTS_PER_DAY) co_return net::Response::error(429, "too_many_checkouts", NO_STORE());
  }
  const std::string name(plans::find_product(product)->name);
  const std::string intent = quote.at("intent").as_string();
  const Json& starts_member = quote.at("starts");
  const std::optional<double> starts =
      starts_member.is_number() ? std::optional<double>(starts_member.to_double()) : std::nullopt;

  // The provider's object, made on a client of this request's own that is
  // closed before anything else happens, whatever became of the exchange.
  Json made;
  std::exception_ptr failure;
  std::unique_ptr<net::HttpClient> client = co_await context.billing.open_client(CHECKOUT_PROVIDER_SECONDS);
  try {
    if (intent == "topup") {
      made = co_await billing::create_order(tenant, product, context.razorpay, *client, currency, now);
    } else {
      made = co_await billing::create_subscription(tenant, product, context.razorpay, *client, *ledger, currency, starts,
                                                   intent);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);
  if (!made.is_object()) co_return net::Response::error(503, "checkout_unavailable");
  // The provider's record must name what it made: without an id there is
  // nothing to attribute later payments to.
  const Json& id = field(made, "id");
  if (!id.is_string() || id.as_string().empty()) {
    throw core::InvalidValue("the payment provider answered a checkout without an id");
  }
  const std::string made_id = id.as_string();

  if (intent == "topup") {
    const Json amount = field(made, "amount");
    co_await net::run_blocking([&] { ledger->record_order(made_id, tenant, product, currency, amount, now); });
    JsonObject fields;
    fields.set("mode", "order");
    fields.set("order_id", made_id);
    fields.set("amount", amount);
    fields.set("currency", currency);
    fields.set("description", billing::description(product));
    fields.set("intent", "topup");
    fields.set("notes", Json::object({{"pelmora_tenant", tenant}, {"pelmora_product", product}}));
    co_return net::Response::json(200, Json(popup(context.razorpay, tenant, email, fields)), NO_STORE());
  }
  const plans::CheckoutArgs args{records::text_of(quote.at("replaces")), starts, now};
  co_await net::run_blocking([&] { ledger->start_checkout(made_id, tenant, product, currency, intent, args); });
  JsonObject fields;
  fields.set("mode", "subscription");
  fields.set("subscription_id", made_id);
  fields.set("description", "Pelmora " + name + ", monthly");
  fields.set("intent", intent);
  fields.set("starts", starts_member);
  co_return net::Response::json(200, Json(popup(context.razorpay, tenant, email, fields)), NO_STORE());
}

net::Task<net::Response> checkout_confirm(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized");
  const std::string tenant = who->first;
  const JsonObject body = (co_await payload_of(request, CONFIRM_BODY_LIMIT)).value_or(JsonObject{});
  const std::string payment = member_or(body, "razorpay_payment_id", "");
  const std::string subscription = member_or(body, "razorpay_subscription_id", "");
  const std::string order = member_or(body, "razorpay_order_id", "");
  const std::string signature = member_or(body, "razorpay_signature", "");
  const auto given = [](const std::string& id) {
    return id.empty() ? std::nullopt : std::optional<std::string_view>(id);
  };
  if (!billing::verify_checkout(context.razorpay.key_secret, payment, signature, given(subscription), given(order))) {
    co_return net::Response::error(400, "invalid_signature", NO_STORE());
  }
  if (subscription.empty()) {
    co_return net::Response::json(200, Json::object({{"confirmed", true}, {"intent", "topup"}}), NO_STORE());
  }
  // The authorisation runs to its end even when the console hangs up: its
  // move and what it owes commit together, and what it owes is tried once
  // they have.
  Json record;
  PaymentEvents* events = &context.events;
  auto work = [&]() -> net::Task<void> { record = co_await events->authorized(tenant, subscription); };
  co_await net::shielded(work());
  if (!record.is_object() || field(record, "tenant") != Json(tenant)) {
    co_return net::Response::error(404, "unknown_checkout", NO_STORE());
  }
  co_return net::Response::json(200, Json::object({{"confirmed", true}, {"intent", field(record, "intent")}}),
                                NO_STORE());
}

}  // namespace pelmora_shell::issuer::billing_group
