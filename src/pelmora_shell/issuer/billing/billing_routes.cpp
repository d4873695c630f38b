// The console's plan and billing page: the billing block of the account
// view, and the routes behind its buttons that buy nothing: the card
// change, a payment's receipt, withdrawing the change scheduled for the
// month's end, and cancelling the renewing plan.
//
// Routes that stop a subscription ask the provider first and write the
// ledger only once it accepted, so a refusal leaves nothing to undo and the
// person may simply try again. Each opens a provider client of its own and
// closes it whatever the exchange came to.

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/billing/routes.hpp"
#include "pelmora_shell/issuer/checkout.hpp"
#include "pelmora_shell/issuer/payments.hpp"

namespace pelmora_shell::issuer {

namespace {

using core::Json;
using core::JsonObject;

// The time-out of each phase of the provider exchanges of these routes.
constexpr double ROUTE_PROVIDER_SECONDS = 15;
// The longest cancellation reason kept, in code points.
constexpr std::size_t REASON_LIMIT = 80;
// The body limit of the cancellation.
constexpr std::size_t CANCEL_BODY_LIMIT = 1024;

const Json& member(const Json& object, std::string_view name) {
  static const Json absent;
  if (!object.is_object()) return absent;
  const Json* value = object.as_object().find(name);
  return value == nullptr ? absent : *value;
}

// A member read as the ledger's callers always read it: an empty value
// (absent, null, false, zero, "") counts as `fallback`.
Json value_or(const Json& object, std::string_view name, Json fallback) {
  const Json& value = member(object, name);
  return core::truthy(value) ? value : fallback;
}

// The magnitude `digits` (a decimal without sign) plus or minus `n`; the
// result keeps the sign of the value, which is far larger than `n`.
std::string shift_digits(std::string digits, std::uint64_t n, bool up) {
  for (std::size_t i = digits.size(); i-- > 0 && n != 0;) {
    const int d = digits[i] - '0';
    const int step = static_cast<int>(n % 10);
    n /= 10;
    int v = up ? d + step : d - step;
    if (v >= 10) {
      v -= 10;
      ++n;
    } else if (v < 0) {
      v += 10;
      ++n;
    }
    digits[i] = static_cast<char>('0' + v);
  }
  if (n != 0) digits.insert(0, std::to_string(n));
  const std::size_t lead = digits.find_first_not_of('0');
  return lead == std::string::npos ? "0" : digits.substr(lead);
}

// A stored time as a whole number of seconds, the fraction cut toward zero,
// exact however large it is (a provider may send any period end it likes);
// NaN and the infinities have no whole value and fail the request.
Json whole_seconds(const Json& value) {
  if (value.is_integer()) return value;
  if (value.is_null()) return Json(0);
  const double t = std::trunc(value.to_double());
  if (!std::isfinite(t)) throw core::InvalidValue("a stored time is not a finite number");
  if (std::fabs(t) < 9.2e18) return Json(static_cast<std::int64_t>(t));
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.0f", t);  // exact: glibc prints every digit
  return Json(core::BigInt::from_decimal(digits));
}

// seconds - n, exactly.
Json minus(const Json& seconds, std::int64_t n) {
  if (seconds.is_int64()) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(seconds.as_int(), n, &out)) return Json(out);
  }
  const std::string decimal = seconds.is_int64() ? std::to_string(seconds.as_int()) : seconds.as_bigint().decimal();
  const bool negative = decimal.front() == '-';
  const std::string digits = shift_digits(decimal.substr(negative ? 1 : 0), static_cast<std::uint64_t>(n), negative);
  return Json(core::BigInt::from_decimal(negative ? "-" + digits : digits));
}

bool is_zero(const Json& whole) { return whole.is_int64() && whole.as_int() == 0; }

bool is_plan(const Json& plan) { return plan.is_string() && plans::rank(plan.as_string()).has_value(); }

// A subscription whose card may be changed: named, and still renewing or
// trying to.
bool card_changeable(const Json& row) {
  const Json& renewal = member(row, "renewal");
  return core::truthy(member(row, "subscription")) && renewal.is_string() &&
         (renewal.as_string() == "active" || renewal.as_string() == "pending" || renewal.as_string() == "halted");
}

Json payment_entry(const Json& payment) {
  JsonObject entry;
  entry.reserve(7);
  entry.set("payment", member(payment, "payment"));
  entry.set("date", whole_seconds(member(payment, "created")));
  entry.set("product", member(payment, "product"));
  entry.set("amount", member(payment, "amount"));
  entry.set("currency", member(payment, "currency"));
  entry.set("refunded", member(payment, "refunded"));
  entry.set("receipt", core::truthy(member(payment, "invoice")));
  return entry;
}

// The characters a redirect's address keeps as they are; every other byte
// is percent-encoded, so no header line can be ended or added through it.
bool location_safe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_.-~:/%#?=@[]!$&'()*+,;").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string location_of(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (location_safe(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The reason a person gave for cancelling, cut to REASON_LIMIT code points;
// nothing for an empty value (whose text form alone is empty).
Json cancel_reason(const std::optional<JsonObject>& body) {
  const std::string text = body ? member_or(*body, "reason", "") : std::string();
  if (text.empty()) return Json();
  return Json(std::string(core::text::slice(text, 0, REASON_LIMIT)));
}

}  // namespace

JsonObject billing_view(const plans::Plans& plans, std::string_view tid) {
  const Json row = plans.row(tid);
  const Json listed = plans.payments(tid);
  const Json scheduled = plans.scheduled(tid);
  const core::JsonArray& payments = listed.as_array();

  // The plan's last payment: the newest listed one of the plan's
  // subscription (a payment without one matches a plan without one).
  const Json& subscription = member(row, "subscription");
  const Json* last = nullptr;
  for (const Json& payment : payments) {
    if (member(payment, "subscription") == subscription) {
      last = &payment;
      break;
    }
  }

  Json period_end;
  if (last != nullptr) {
    Json end = whole_seconds(value_or(*last, "period_end", Json(0)));
    if (!is_zero(end)) period_end = std::move(end);
  }
  if (period_end.is_null() && is_plan(member(row, "plan"))) {
    // paid_until runs a day of grace past the period's end: take it back.
    const Json paid_until = value_or(row, "paid_until", Json(0));
    if (paid_until.to_double() > 0) {
      period_end = whole_seconds(Json(paid_until.to_double() - static_cast<double>(plans::GRACE)));
    }
  }
  Json period_start;
  if (last != nullptr) {
    Json start = whole_seconds(value_or(*last, "created", Json(0)));
    if (!is_zero(start)) period_start = std::move(start);
  }
  if (period_start.is_null() && !period_end.is_null() && !is_zero(period_end)) {
    period_start = minus(period_end, plans::PASS_DAYS * plans::DAY);
  }

  core::JsonArray entries;
  entries.reserve(payments.size());
  for (const Json& payment : payments) entries.push_back(payment_entry(payment));

  Json shown_scheduled;
  if (scheduled.is_object()) {
    JsonObject change;
    change.set("product", member(scheduled, "product"));
    change.set("intent", member(scheduled, "intent"));
    change.set("starts", whole_seconds(value_or(scheduled, "starts", Json(0))));
    change.set("currency", member(scheduled, "currency"));
    shown_scheduled = Json(std::move(change));
  }

  JsonObject view;
  view.reserve(7);
  view.set("payments", Json(std::move(entries)));
  view.set("scheduled", std::move(shown_scheduled));
  view.set("currency", last != nullptr ? member(*last, "currency")
                                       : (payments.empty() ? Json() : member(payments.front(), "currency")));
  view.set("period_end", std::move(period_end));
  view.set("period_start", std::move(period_start));
  view.set("card_change", card_changeable(row));
  view.set("renewal", member(row, "renewal"));
  return view;
}

}  // namespace pelmora_shell::issuer

namespace pelmora_shell::issuer::billing_group {

Routes routes(Context given) {
  const auto context = std::make_shared<const Context>(std::move(given));
  return {
      page_row(context, "POST", "/checkout", "checkout", &checkout),
      page_row(context, "GET", "/checkout/preview", "checkout_preview", &checkout_preview),
      page_row(context, "POST", "/checkout/confirm", "checkout_confirm", &checkout_confirm),
      page_row(context, "POST", "/account/card", "change_card", &change_card),
      page_row(context, "GET", "/account/receipt", "receipt", &receipt),
      page_row(context, "POST", "/account/scheduled/cancel", "withdraw_scheduled", &withdraw_scheduled),
      page_row(context, "POST", "/account/cancel", "cancel_subscription", &cancel_subscription),
      page_row(context, "GET", "/account/refund", "refund_status", &refund_status),
      page_row(context, "POST", "/account/refund", "refund_now", &refund_now),
      page_row(context, "POST", "/billing/razorpay", "razorpay_webhook", &razorpay_webhook),
  };
}

net::Task<net::Response> change_card(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who || who->first.empty()) co_return net::Response::error(401, "unauthorized");
  const std::string tenant = who->first;
  const std::optional<std::string> email = who->second;
  const plans::Plans* ledger = &context.plans;
  const Json row = co_await net::run_blocking([&] { return ledger->row(tenant); });
  // The same test as the billing view's, so the page offers exactly what
  // this route accepts.
  if (!card_changeable(row)) co_return net::Response::error(409, "no_subscription", NO_STORE());
  const JsonObject fields{{"mode", Json("card")},
                          {"subscription_id", member(row, "subscription")},
                          {"subscription_card_change", Json(1)},
                          {"description", Json("Update your card")}};
  co_return net::Response::json(200, Json(popup(context.razorpay, tenant, email, fields)), NO_STORE());
}

net::Task<net::Response> receipt(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who || who->first.empty()) co_return net::Response::error(401, "unauthorized");
  const std::string tenant = who->first;
  const auto fields = form_fields(request.query);
  const auto named = fields.find("payment");
  const std::string payment_id = named == fields.end() ? std::string() : named->second;
  const plans::Plans* ledger = &context.plans;
  const Json payment = co_await net::run_blocking([&] { return ledger->payment(payment_id); });
  // Another account's payment answers as an unknown one does, and neither
  // reaches the provider.
  const Json& invoice = member(payment, "invoice");
  if (!payment.is_object() || member(payment, "tenant") != Json(tenant) || !core::truthy(invoice) ||
      !invoice.is_string()) {
    co_return net::Response::error(404, "no_receipt", NO_STORE());
  }
  std::unique_ptr<net::HttpClient> client = co_await context.billing.open_client(ROUTE_PROVIDER_SECONDS);
  std::optional<std::string> url;
  std::exception_ptr failure;
  try {
    url = co_await billing::invoice_url(invoice.as_string(), context.razorpay, *client);
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);
  if (!url || url->empty()) co_return net::Response::error(404, "no_receipt", NO_STORE());
  net::Response redirect;
  redirect.status = 303;
  redirect.headers.add("location", location_of(*url));
  co_return redirect;
}

net::Task<net::Response> withdraw_scheduled(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who || who->first.empty()) co_return net::Response::error(401, "unauthorized");
  const std::string tenant = who->first;
  const plans::Plans* ledger = &context.plans;
  const Json scheduled = co_await net::run_blocking([&] { return ledger->scheduled(tenant); });
  if (!scheduled.is_object()) co_return net::Response::error(409, "nothing_scheduled", NO_STORE());
  const std::string subscription = member(scheduled, "subscription").as_string();
  std::unique_ptr<net::HttpClient> client = co_await context.billing.open_client(ROUTE_PROVIDER_SECONDS);
  // cancel_now reports every failure of the exchange as false.
  const bool cancelled = co_await billing::cancel_now(subscription, context.razorpay, *client);
  client->close();
  if (!cancelled) co_return net::Response::error(502, "cancel_failed", NO_STORE());
  co_await net::run_blocking([&] { ledger->set_checkout_state(subscription, "withdrawn"); });
  co_return net::Response::json(200, Json::object({{"withdrawn", true}}), NO_STORE());
}

net::Task<net::Response> cancel_subscription(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who || who->first.empty()) co_return net::Response::error(401, "unauthorized", NO_STORE());
  const std::string tenant = who->first;
  const plans::Plans* ledger = &context.plans;
  const Json row = co_await net::run_blocking([&] { return ledger->row(tenant); });
  const Json& subscription = member(row, "subscription");
  if (!core::truthy(subscription) || !subscription.is_string() || member(row, "renewal") != Json("active")) {
    co_return net::Response::error(409, "no_renewing_plan", NO_STORE());
  }
  const plans::Text id = subscription.as_string();
  std::unique_ptr<net::HttpClient> client = co_await context.billing.open_client(ROUTE_PROVIDER_SECONDS);
  const bool stopped = co_await billing::cancel_at_period_end(*id, context.razorpay, *client);
  client->close();
  if (!stopped) co_return net::Response::error(502, "cancel_failed", NO_STORE());
  co_await net::run_blocking([&] { ledger->set_renewal(tenant, id, "cancelling"); });
  // The reason is read only now: whatever the body holds, the plan is
  // already cancelled.
  const std::optional<JsonObject> body = co_await payload_of(request, CANCEL_BODY_LIMIT);
  const JsonObject details{{"subscription", Json(*id)}, {"reason", cancel_reason(body)}};
  const Billing* notes = &context.billing;
  const std::optional<std::string> account = tenant;
  co_await net::run_blocking([&] { notes->note_for(account, "billing.cancel", details); });
  const Json active_until = whole_seconds(value_or(row, "paid_until", Json(0)));
  co_return net::Response::json(200, Json::object({{"cancelled", true}, {"active_until", active_until}}),
                                NO_STORE());
}

}  // namespace pelmora_shell::issuer::billing_group
