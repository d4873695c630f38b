// Reconciliation: one pass over what the service holds records for, asking
// the provider about each, replaying through the event path every charge the
// service never handled, then retrying what it still owes.

#include <exception>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"
#include "pelmora_shell/issuer/records.hpp"

namespace pelmora_shell::issuer {

namespace {

using core::Json;
using records::field;
using records::text_or_empty;
using core::JsonObject;

bool blank(const Json& value) { return !core::truthy(value); }

// The plans ledger's renewal for the provider's status of a subscription.
std::optional<std::string> stopped(const Json& status) {
  const std::string s = text_or_empty(status);
  // The three ended states fold into one stored value, so "completed" and "expired" both become
  // "cancelled". "active" is returned too, which lets a recovered subscription overwrite an
  // earlier "halted" or "pending". A status such as "authenticated" gives nothing, and the caller
  // then leaves the renewal as it stands.
  if (s == "cancelled" || s == "completed" || s == "expired") return "cancelled";
  if (s == "halted" || s == "paused" || s == "pending" || s == "active") return s;
  return std::nullopt;
}

// The counter must already exist, because its old value is read first; reconcile sets the five
// names used here to zero before any work starts.
void bump(JsonObject& counts, const char* name) { counts.set(name, counts.at(name).as_int() + 1); }

}  // namespace

net::Task<bool> PaymentEvents::unseen(std::string payment_id) {
  // An empty id answers false, as a handled payment does, so callers skip an invoice or payment
  // that carries no id.
  if (payment_id.empty()) co_return false;
  const PaymentEvents* self = this;
  const bool heard = co_await net::run_blocking([&] { return self->handled(payment_id); });
  co_return !heard;
}

net::Task<void> PaymentEvents::replay(Json event, std::string tenant, std::string ref, JsonObject& counts) {
  // Both callers pass the payment id as `ref`, so a payment replayed in two passes carries the
  // same event id, "pay_1" giving "reconcile:pay_1" each time. The event is passed as a copy
  // because the note below still reads from it.
  JsonObject result = co_await process_event(event, "reconcile:" + ref);
  const Json* granted = result.find("granted");
  // Only a boolean true counts as a grant; an absent or differently typed member ends here, with
  // neither count nor note.
  if (granted == nullptr || !granted->is_bool() || !granted->as_bool()) co_return;
  bump(counts, "replayed");
  const Json subscription = field(billing::_entity(event, "subscription"), "id");
  const Json order = field(billing::_entity(event, "payment"), "order_id");
  JsonObject details;
  details.set("event", field(event, "event"));
  details.set("payment", ref);
  details.set("subscription", subscription.is_null() ? Json(nullptr) : subscription);
  details.set("order", order.is_null() ? Json(nullptr) : order);
  const Billing* billing = &billing_;
  const std::optional<std::string> who(tenant);
  co_await net::run_blocking([&] { billing->note_for(who, "billing.reconciled", details); });
}

net::Task<void> PaymentEvents::reconcile_subscription(std::string subscription, std::string tenant, double since,
                                                      net::HttpClient& client, JsonObject& counts) {
  const billing::Config& razorpay = billing_.razorpay();
  const plans::Plans* ledger = &billing_.plans();
  Json fetched = co_await billing::fetch_subscription(subscription, razorpay, client);
  // Leaving before the count means "subscriptions" holds only those for which the provider
  // returned an object.
  if (!fetched.is_object()) co_return;
  bump(counts, "subscriptions");
  const Json status = field(fetched, "status");
  Json started = co_await net::run_blocking([&] { return ledger->checkout(subscription); });
  // The ledger still has the checkout as "created" while the provider has moved past it, so the
  // authorization was not applied here. It is applied before the invoices are replayed.
  if (started.is_object() && field(started, "state") == Json("created") &&
      (status == Json("authenticated") || status == Json("active"))) {
    Json record = co_await authorized(tenant, subscription);
    const std::string intent = text_or_empty(field(record, "intent"));
    if (intent == "downgrade" || intent == "resume") bump(counts, "authorized");
  }
  core::JsonArray invoices = co_await billing::subscription_invoices(subscription, razorpay, client);
  for (const Json& invoice : invoices) {
    const Json& paid_at = field(invoice, "paid_at");
    // A missing or non-numeric payment time becomes 0, which the next line skips. An invoice paid
    // exactly at `since` is kept: with `since` 1000, one paid at 1000 goes on and one at 999 does
    // not.
    const double at = paid_at.is_number() && !paid_at.is_bool() ? paid_at.to_double() : 0.0;
    if (field(invoice, "status") != Json("paid") || at == 0.0 || at < since) continue;
    const std::string payment_id = text_or_empty(field(invoice, "payment_id"));
    // Asked before the payment is fetched, so a handled invoice costs no provider call.
    const bool fresh = co_await unseen(payment_id);
    if (!fresh) continue;
    Json payment = co_await billing::fetch_payment(payment_id, razorpay, client);
    // A paid invoice alone is not enough: the payment itself must now read "captured".
    if (!payment.is_object() || field(payment, "status") != Json("captured")) continue;
    // The fetched subscription shows its present cycle, which may be later than the one this
    // invoice paid for. Each invoice gets its own copy with its own billing bounds, so one period
    // never leaks into the next replay; a blank bound keeps the fetched value.
    Json copy = fetched;
    if (!blank(field(invoice, "billing_start"))) copy["current_start"] = field(invoice, "billing_start");
    if (!blank(field(invoice, "billing_end"))) copy["current_end"] = field(invoice, "billing_end");
    JsonObject payload;
    payload.set("subscription", core::Json::object({{"entity", copy}}));
    payload.set("payment", core::Json::object({{"entity", payment}}));
    JsonObject event;
    event.set("event", "subscription.charged");
    // The event is dated when the invoice was paid, not when this pass runs.
    event.set("created_at", paid_at);
    event.set("payload", Json(std::move(payload)));
    co_await replay(Json(std::move(event)), tenant, text_or_empty(field(payment, "id")), counts);
  }
  const std::optional<std::string> renewal = stopped(status);
  if (!renewal) co_return;
  // Read only after the replays, since a grant among them may have changed the account's row.
  Json row = co_await net::run_blocking([&] { return ledger->row(tenant); });
  // An old subscription must not mark the account: if the row now names sub_B, a halted sub_A
  // changes nothing. An equal renewal needs no write and is not counted.
  if (field(row, "subscription") != Json(subscription) || field(row, "renewal") == Json(*renewal)) co_return;
  const std::string state = *renewal;
  const bool written =
      co_await net::run_blocking([&] { return ledger->set_renewal(tenant, plans::Text(subscription), state); });
  if (written) bump(counts, "renewal");
}

net::Task<void> PaymentEvents::reconcile_order(Json order, net::HttpClient& client, JsonObject& counts) {
  // Counted before the provider is asked, so an order whose listing fails still shows in "orders".
  bump(counts, "orders");
  const std::string order_id = text_or_empty(field(order, "order_id"));
  const std::string tenant = text_or_empty(field(order, "tenant"));
  core::JsonArray payments = co_await billing::order_payments(order_id, billing_.razorpay(), client);
  for (const Json& payment : payments) {
    if (field(payment, "status") != Json("captured")) continue;
    const std::string payment_id = text_or_empty(field(payment, "id"));
    const bool fresh = co_await unseen(payment_id);
    if (!fresh) continue;
    Json copy = payment;
    // The order id is filled in when the payment lacks it, because the event is all that replay
    // reads the order from for its note.
    if (blank(field(payment, "order_id"))) copy["order_id"] = order_id;
    JsonObject event;
    event.set("event", "payment.captured");
    event.set("created_at", field(payment, "created_at"));
    event.set("payload", core::Json::object({{"payment", core::Json::object({{"entity", copy}})}}));
    co_await replay(Json(std::move(event)), tenant, payment_id, counts);
  }
}

net::Task<JsonObject> PaymentEvents::reconcile(std::optional<double> at) {
  const double now = at ? *at : core::system_clock().wall();
  const double since = now - RECONCILE_LOOKBACK;
  JsonObject counts;
  // Starting at zero gives bump something to add to and keeps these names in the result even when
  // nothing happened.
  for (const char* name : {"subscriptions", "orders", "replayed", "authorized", "renewal"}) counts.set(name, 0);
  const plans::Plans* ledger = &billing_.plans();
  const double watch_from = now - CHECKOUT_WATCH;
  Json open = co_await net::run_blocking([&] { return ledger->all_open_checkouts(watch_from); });
  auto paying = co_await net::run_blocking([&] { return ledger->paying_subscriptions(); });
  std::vector<std::pair<std::string, std::string>> watched;
  auto watch = [&](const std::string& subscription, const std::string& tenant) {
    // The first entry for a subscription wins. Open checkouts are added before paying
    // subscriptions, so the checkout's tenant is the one kept when both lists hold it.
    for (const auto& seen : watched) {
      if (seen.first == subscription) return;
    }
    watched.emplace_back(subscription, tenant);
  };
  for (const Json& row : open.as_array()) watch(text_or_empty(field(row, "subscription")), text_or_empty(field(row, "tenant")));
  // The ledger's pairs are tenant first, subscription second, hence the swap.
  for (const auto& pair : paying) watch(pair.second, pair.first);
  Json orders = co_await net::run_blocking([&] { return ledger->orders_since(since); });

  // One subscription's or one order's failure is logged with its id and
  // the pass goes on, so that one bad record (an answer that is no JSON, a
  // row that fails) no longer ends every pass and the retry after it.
  std::unique_ptr<net::HttpClient> client = co_await billing_.open_client();
  std::exception_ptr cancelled;
  auto isolate = [&](const std::exception_ptr& failure, const std::string& what) {
    if (!failure) return;
    if (net::is_cancellation(failure)) {
      // A cancellation is held rather than thrown here, so that the client is closed before it
      // leaves the pass.
      cancelled = failure;
      return;
    }
    billing_.log("ERROR", "billing sweep: " + what + " failed: " + net::describe(failure));
  };
  for (const auto& entry : watched) {
    std::exception_ptr failure;
    try {
      // What was counted before a failure stays counted; only the rest of this subscription's work
      // is lost.
      co_await reconcile_subscription(entry.first, entry.second, since, *client, counts);
    } catch (...) {
      failure = std::current_exception();
    }
    isolate(failure, "subscription " + entry.first);
    if (cancelled) break;
  }
  for (const Json& order : orders.as_array()) {
    // Covers a cancellation from the subscription loop as well as one from the previous order.
    if (cancelled) break;
    std::exception_ptr failure;
    try {
      co_await reconcile_order(order, *client, counts);
    } catch (...) {
      failure = std::current_exception();
    }
    isolate(failure, "order " + text_or_empty(field(order, "order_id")));
  }
  client->close();
  // Rethrown ahead of the retry, so a cancelled pass does not start on owed tasks.
  if (cancelled) std::rethrow_exception(cancelled);
  // Runs after the replays, so tasks they left pending can be taken up in the same pass. It opens
  // a client of its own, and its "owed" and "settled" are merged into the counts.
  JsonObject owed = co_await billing_.retry_owed();
  for (const auto& member : owed) counts.set(member.first, member.second);
  co_return counts;
}

}  // namespace pelmora_shell::issuer
