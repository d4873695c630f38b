// The payment event path: one idempotent way from a verified provider event
// (or a reconciliation replay) to the account's records.
//
// Every claim commits in one transaction with what it guards: the grant's
// "pay:" claim with the payment row, the checkout moves, the audit row and
// the cancellations and refunds the grant owes; a "handled:" claim with its
// note and the refund and cancellation owed back; the checkout's move to
// "authorized" with the withdrawals it makes and the tasks it owes. What is
// owed is queued untried in that transaction and tried after the commit, so
// a process that dies between the two leaves the task for the sweep instead
// of a claim that stops every later hearing with nothing owed. A plan
// charge decides what its grant does (stale or not, first charge or not,
// the checkouts it withdraws, the proration) in that same transaction after
// locking the account's row, so that charges of one account heard at once
// decide one after the other, each on what the one before committed.

#include <algorithm>
#include <exception>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "pelmora_shell/issuer/crash_points.hpp"
#include "pelmora_shell/issuer/payment_events.hpp"
#include "pelmora_shell/issuer/records.hpp"

namespace pelmora_shell::issuer {

namespace {

using core::Json;
using records::field;
using records::text_or_empty;
using records::text_of;
using core::JsonArray;
using core::JsonObject;

// True for a string with at least one character; null, a number and "" all count as not filled, so
// absent event fields need no separate check.
bool filled(const Json& value) { return value.is_string() && !value.as_string().empty(); }
// A fractional number, zero and a negative amount all fail here, which keeps them from being
// queued as refunds in commit_charge.
bool positive_integer(const Json& value) { return value.is_int64() && value.as_int() > 0; }
double wall() { return core::system_clock().wall(); }

bool one_of(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The type test comes first because as_string is called on the same value; a null product from an
// unmatched event simply reads as unknown.
bool known_product(const Json& product) {
  return product.is_string() && plans::find_product(product.as_string()) != nullptr;
}

// The renewal an event name means for its subscription, or nothing.
std::optional<std::string_view> renewal_of(std::string_view name) {
  // Activation and resumption both mean a live subscription. Names that match no case here, such
  // as "subscription.charged" and "subscription.authenticated", give nothing, and process_event
  // then leaves the stored renewal alone.
  if (one_of(name, {"subscription.activated", "subscription.resumed"})) return "active";
  if (name == "subscription.pending") return "pending";
  if (name == "subscription.halted") return "halted";
  if (name == "subscription.paused") return "paused";
  if (one_of(name, {"subscription.cancelled", "subscription.completed"})) return "cancelled";
  return std::nullopt;
}

// Builds the task but doesn't queue it; the caller passes it to billing_.queue on its own
// transaction. The subscription goes in twice, as the third member and as its own field. The kind
// is "cancel" unless the caller asks for "cancel_at_end", as the plan switch and the authorized
// downgrade do.
Owed cancellation(const std::string& tenant, const std::string& subscription, std::string reason,
                  std::string kind = "cancel") {
  Owed owed{tenant, std::move(kind), subscription};
  owed.subscription = subscription;
  owed.reason = std::move(reason);
  return owed;
}

// Builds the task but doesn't queue it. The amount may be less than the payment: a proration
// passes the prorated share, and a replaced plan passes what hasn't been refunded yet.
Owed refund_of_payment(const std::string& tenant, const std::string& payment, std::int64_t amount,
                       plans::Text currency, std::string reason) {
  Owed owed{tenant, "refund", payment};
  owed.payment = payment;
  owed.amount = amount;
  owed.currency = std::move(currency);
  owed.reason = std::move(reason);
  return owed;
}

JsonObject members(std::initializer_list<std::pair<std::string, Json>> list) {
  JsonObject out;
  for (const auto& [key, value] : list) out.set(key, value);
  return out;
}

}  // namespace

PaymentEvents::PaymentEvents(Billing& billing, const disputes::Disputes* disputes)
    : billing_(billing), disputes_(disputes) {}

// ---- Blocking pieces ----------------------------------------------------------------

bool PaymentEvents::handled(std::string_view payment) const { return billing_.plans().payment_heard(payment); }

// The answer has three values. Nothing means the store denied the account, and process_event then
// notes the event as unmatched; true and false are both a match and go out as "applied".
std::optional<bool> PaymentEvents::apply_event(std::string_view event_id, double event_time, std::string_view tenant,
                                               std::string_view state) const {
  try {
    return billing_.store().billing_event(event_id, event_time, tenant, state);
  } catch (const storage::Denied&) {
    return std::nullopt;
  }
}

// Finds the amount and currency a charge must equal, from the most specific record to the most
// general. A plan charge is held to the last recorded payment of its subscription, then to the
// amount known for the event's plan id; a top-up from an order is held to that order. When none of
// these is found, the product's list price decides.
std::pair<std::int64_t, std::string> PaymentEvents::expected_charge(const std::string& tenant,
                                                                    const std::string& product, const Json& attr,
                                                                    const Json& event, const plans::Text& subscription,
                                                                    bool charged, const Json& currency) const {
  const plans::Plans& ledger = billing_.plans();
  if (charged) {
    // Once a subscription has a recorded payment, that amount is the expected one, so a later
    // change of the list price doesn't turn its renewals into mismatches.
    Json last = ledger.last_plan_payment(tenant, subscription);
    if (last.is_object()) return {field(last, "amount").as_int(), field(last, "currency").as_string()};
    const Json plan = billing::_entity(event, "subscription");
    const Json* plan_id = plan.is_object() ? plan.as_object().find("plan_id") : nullptr;
    if (plan_id != nullptr && plan_id->is_string()) {
      // The plan's amount counts only if the plan belongs to the product the event was attributed
      // to; a plan of another product falls through to the list price.
      if (auto known = ledger.plan_amount(plan_id->as_string()); known && std::get<0>(*known) == product) {
        return {std::get<1>(*known), std::get<2>(*known)};
      }
    }
  } else if (attr.is_object() && field(attr, "source") == Json("order")) {
    const Json paid = billing::_entity(event, "payment");
    const Json* order_id = paid.is_object() ? paid.as_object().find("order_id") : nullptr;
    Json order = ledger.order(order_id != nullptr ? text_of(*order_id) : plans::Text());
    if (order.is_object()) return {field(order, "amount").as_int(), field(order, "currency").as_string()};
  }
  const std::string paid_currency = text_or_empty(currency);
  const std::int64_t amount = plans::price(product, paid_currency);
  const Json* chosen = attr.is_object() ? attr.as_object().find("currency") : nullptr;
  // The price is looked up in the currency that was paid, but the currency returned is the one
  // chosen at checkout when attr names one. If attr says USD and the charge came in another
  // currency, the comparison in process_event fails on the currency, whatever the amount.
  return {amount, chosen != nullptr && filled(*chosen) ? chosen->as_string() : paid_currency};
}

// Works out what a correctly priced charge will do without changing any checkout; commit_charge
// carries the plan out on the same connection. A stale result returns early with the other
// decisions unset, so the caller must test stale before using them.
PaymentEvents::Prepared PaymentEvents::prepare(const Charge& in, sql::Connection& c) const {
  const plans::Plans& ledger = billing_.plans();
  Prepared out;
  // Only a plan charge reads anything here: a top-up has no checkout, so it
  // is neither stale nor a first charge.
  if (!in.charged) return out;
  // The account's row is locked first (created when the account has none
  // yet), and everything below is read after it on the charge's own
  // transaction: two first charges of one account's checkouts heard at
  // once then decide one after the other, and the later one finds its
  // checkout withdrawn by the earlier one's grant.
  const Json row = ledger._row(c, in.tenant, wall());
  // Stays null when the charge names no subscription, and an unknown checkout isn't an object
  // either. Such a charge is neither stale nor first, and is granted without withdrawing anything.
  Json started = nullptr;
  if (in.subscription) started = ledger.checkout(*in.subscription, &c);
  const plans::Text current = text_of(field(row, "subscription"));
  const std::string state = started.is_object() ? text_or_empty(field(started, "state")) : "";
  // The checkout lost to another one that was charged earlier, or to a later scheduled change, so
  // this money must go back instead of granting a plan.
  if (started.is_object() && state == "withdrawn") {
    out.stale = in.subscription;
    return out;
  }
  // A known checkout that hasn't reached "charged" makes this its first charge; from the second
  // charge on it is a renewal and withdraws nothing.
  out.first = started.is_object() && state != "charged";
  // A renewal of a plan the account has already left. With the account on subscription B, a
  // further charge of the already charged A is stale, while a first charge of A may still replace
  // B.
  if (started.is_object() && !out.first && current && current != in.subscription) {
    out.stale = in.subscription;
    return out;
  }
  out.started = started;
  if (out.first) out.intent = text_of(field(started, "intent"));
  // Only a first charge has an intent, so renewals of an upgraded plan never prorate again. The
  // old subscription must also differ from the charged one, or the plan would cancel itself.
  if (out.intent == plans::Text("upgrade") && current && current != in.subscription) {
    Json last = ledger.last_plan_payment(in.tenant, current, &c);
    JsonObject prorate;
    prorate.set("subscription", *current);
    prorate.set("payment", last);
    // The amount is fixed now, while the row still describes the old plan; the grant that follows
    // in the same transaction changes the account's plan.
    prorate.set("amount", plans::proration(row, last, wall()));
    out.prorate = Json(std::move(prorate));
  }
  if (out.first) {
    // The first charge wins over every other open checkout of the account. The charged one is left
    // out of the list, since commit_charge marks it "charged" and would otherwise withdraw it
    // right after.
    const Json open_checkouts = ledger.open_checkouts(in.tenant, &c);
    for (const Json& open : open_checkouts.as_array()) {
      const std::string id = text_or_empty(field(open, "subscription"));
      if (plans::Text(id) != in.subscription) out.withdraw.push_back(id);
    }
    const plans::Text replaces = text_of(field(started, "replaces"));
    // A downgrade or resume names the subscription it takes over from. That one is cancelled, and
    // its payments from around the new plan's start are given back, because both plans would
    // otherwise be paid for the same time.
    if (out.intent && one_of(*out.intent, {"downgrade", "resume"}) && replaces && replaces != in.subscription) {
      out.retire = replaces;
      const Json starts = field(started, "starts");
      // The window opens GRACE before the planned start, so a renewal of the old plan taken
      // shortly before the switch is still refunded. A missing start reads as 0, which puts no
      // practical lower bound on the payments.
      const double since = (starts.is_number() ? starts.to_double() : 0.0) - static_cast<double>(plans::GRACE);
      // At most 50 payments of the account are looked at, across all its subscriptions; the tests
      // below keep those of the replaced one.
      const Json payments = ledger.payments(in.tenant, 50, &c);
      for (const Json& paid : payments.as_array()) {
        if (field(paid, "subscription") != Json(*replaces)) continue;
        if (field(paid, "created").to_double() < since) continue;
        // A payment already refunded in full has nothing left to give back. A partly refunded one
        // is kept, and commit_charge refunds the remainder.
        if (field(paid, "refunded").as_int() >= field(paid, "amount").as_int()) continue;
        out.refund_replaced.push_back(paid);
      }
    }
  }
  return out;
}

// Ends in one of four ways: flagged as mispriced, flagged as stale, granted, or gone because the
// account no longer exists. The returned ids in owed name tasks that are committed but not yet
// tried; the caller must pass them to settle.
PaymentEvents::Committed PaymentEvents::commit_charge(const Charge& in, bool price_ok) const {
  const plans::Plans& ledger = billing_.plans();
  storage::Store& store = billing_.store();
  // Read only for a wrong price. A payment the ledger already holds gets the mismatch note but no
  // refund.
  const bool payment_known = !price_ok && ledger.payment(in.payment).is_object();
  Committed out;
  // A reference, not a copy: prepare's result is assigned to out.plan inside the transaction and
  // read through this name afterwards.
  const Prepared& plan = out.plan;
  try {
    store.tx(std::nullopt, [&](sql::Connection& c) {
      const std::optional<std::string> tenant(in.tenant);
      // A correctly priced charge goes to the grant, which first asks whether
      // the account still exists: Denied when it is gone, before anything is
      // written, and the transaction rolls back. What the grant does is then
      // decided under the account's lock.
      if (price_ok) {
        store.tenant(in.tenant, &c);
        out.plan = prepare(in, c);
      }
      // Both refusals share the "handled:" claim, so one payment can be flagged for one of them at
      // most once. A wrong price skips prepare, which leaves plan.stale empty.
      if (!price_ok || plan.stale) {
        // Flagged once: a hearing that finds the claim taken has nothing left
        // to write, its twin committed the note and the owed tasks with it.
        if (!ledger._claim_once("handled:" + in.payment, in.tenant, std::nullopt, &c)) return;
        crash_point("handled");
        if (!price_ok) {
          billing_.note_for(tenant, "billing.amount_mismatch",
                            members({{"event", in.name}, {"payment", in.payment}, {"product", in.product},
                                     {"amount", in.amount}, {"currency", in.currency}}),
                            &c);
          // A refund needs a positive whole amount and a currency to be carried out. Without them
          // the note alone records the mismatch.
          if (positive_integer(in.amount) && filled(in.currency) && !payment_known) {
            out.owed.push_back(billing_.queue(
                refund_of_payment(in.tenant, in.payment, in.amount.as_int(), text_of(in.currency), "amount_mismatch"),
                &c));
          }
          if (in.charged) {
            // Dereferencing is sound because process_event sets charged only when the event
            // carries a subscription.
            out.owed.push_back(billing_.queue(cancellation(in.tenant, *in.subscription, "amount_mismatch"), &c));
          }
          return;
        }
        // The subscription is cancelled as well as refunded, since it would otherwise go on
        // charging for a plan the account doesn't use.
        out.owed.push_back(billing_.queue(cancellation(in.tenant, *plan.stale, "stale_charge"), &c));
        billing_.note_for(tenant, "billing.stale_charge",
                          members({{"subscription", *plan.stale}, {"payment", in.payment}, {"amount", in.amount},
                                   {"currency", in.currency}, {"refund_due", true}}),
                          &c);
        if (positive_integer(in.amount)) {
          out.owed.push_back(billing_.queue(
              refund_of_payment(in.tenant, in.payment, in.amount.as_int(), text_of(in.currency), "stale_charge"), &c));
        }
        return;
      }
      // True for the intents that move an account from one plan to another. A renewal has no
      // intent and so is never fresh.
      const bool fresh = plan.intent && one_of(*plan.intent, {"upgrade", "downgrade", "resume"});
      plans::GrantArgs args;
      if (in.charged) {
        args.subscription = in.subscription;
        args.period_end = in.period_end;
      }
      args.fresh = fresh;
      // A null answer means nothing was granted: the lambda returns before any payment row,
      // checkout move or task is written, and out.granted stays false.
      Json granted = ledger.grant(in.tenant, in.product, in.payment, args, &c);
      if (granted.is_null()) return;
      crash_point("granted");
      plans::PaymentArgs paid;
      if (in.charged) {
        paid.subscription = in.subscription;
        paid.period_end = in.period_end;
      }
      paid.invoice = text_of(in.invoice);
      paid.now = in.taken;
      ledger.record_payment(in.payment, in.tenant, in.product, in.amount.is_null() ? Json(0) : in.amount,
                            in.currency.is_string() ? in.currency.as_string() : std::string("USD"), paid, &c);
      // Done on the first charge only. Marking the checkout "charged" is what makes prepare treat
      // the next charge as a renewal, and marking the others "withdrawn" makes their late charges
      // stale.
      if (plan.first) {
        ledger.set_checkout_state(*in.subscription, "charged", &c);
        for (const std::string& other : plan.withdraw) ledger.set_checkout_state(other, "withdrawn", &c);
      }
      billing_.note_for(tenant, "billing.grant",
                        members({{"product", in.product},
                                 {"payment", in.payment},
                                 {"subscription", in.charged ? Json(*in.subscription) : Json(nullptr)},
                                 {"amount", in.amount},
                                 {"currency", in.currency},
                                 {"intent", plan.intent ? Json(*plan.intent) : Json(nullptr)}}),
                        &c);
      out.granted = true;
      // The state change above only stops these checkouts on this side; each also owes a
      // cancellation at the provider.
      for (const std::string& other : plan.withdraw) {
        out.owed.push_back(billing_.queue(cancellation(in.tenant, other, "withdrawn"), &c));
      }
      if (plan.retire) {
        out.owed.push_back(billing_.queue(cancellation(in.tenant, *plan.retire, "replaced"), &c));
        for (const Json& earlier : plan.refund_replaced) {
          // Only the part not yet refunded is owed: a payment of 900 with 200 already refunded
          // queues 700.
          out.owed.push_back(billing_.queue(
              refund_of_payment(in.tenant, field(earlier, "payment").as_string(),
                                field(earlier, "amount").as_int() - field(earlier, "refunded").as_int(),
                                text_of(field(earlier, "currency")), "replaced"),
              &c));
        }
      }
      // An upgrade ends the old subscription at once and pays back its unused share. Any other
      // switch the grant reports takes the branch below, where the old plan is cancelled at the
      // end of its period and nothing is refunded.
      if (plan.prorate.is_object()) {
        Json prorate = plan.prorate;
        out.owed.push_back(
            billing_.queue(cancellation(in.tenant, field(prorate, "subscription").as_string(), "upgrade"), &c));
        const Json last = field(prorate, "payment");
        // With no earlier payment or a share of zero there is nothing to refund, and
        // proration_refund stays empty; the cancellation is still owed.
        if (last.is_object() && field(prorate, "amount").as_int() > 0) {
          out.proration_refund = billing_.queue(
              refund_of_payment(in.tenant, field(last, "payment").as_string(), field(prorate, "amount").as_int(),
                                text_of(field(last, "currency")), "proration"),
              &c);
          // The id is kept in both places: in owed so that the refund is attempted, and in
          // proration_refund so that settle_upgrade can look up how that one task ended.
          out.owed.push_back(*out.proration_refund);
        }
      } else if (const Json* replaced = granted.as_object().find("replaced");
                 replaced != nullptr && filled(*replaced)) {
        out.owed.push_back(
            billing_.queue(cancellation(in.tenant, replaced->as_string(), "switch", "cancel_at_end"), &c));
      }
    });
  } catch (const storage::Denied&) {
    // A fresh result is returned because out may already hold a plan or task ids from the
    // transaction that was rolled back.
    return Committed{.gone = true};
  }
  crash_point("committed");
  return out;
}

// ---- On the loop --------------------------------------------------------------------

net::Task<void> PaymentEvents::settle_upgrade(std::string tenant, Json prorate, std::optional<std::string> refund_id,
                                              std::vector<std::string> owed) {
  // The cancellation and the refund were queued with the grant; their
  // attempts follow its commit.
  co_await billing_.settle(std::move(owed));
  // Attempting a refund doesn't prove it went through, so the task is read back after settle and
  // only the state "done" counts.
  bool settled = false;
  if (refund_id) {
    const plans::Plans* ledger = &billing_.plans();
    const std::string id = *refund_id;
    Json task = co_await net::run_blocking([&] { return ledger->task(id); });
    settled = task.is_object() && field(task, "state") == Json("done");
  }
  const Json last = field(prorate, "payment");
  const bool has_last = last.is_object();
  const std::int64_t amount = field(prorate, "amount").is_int64() ? field(prorate, "amount").as_int() : 0;
  JsonObject details;
  details.set("replaced", field(prorate, "subscription"));
  details.set("payment", has_last ? field(last, "payment") : Json(nullptr));
  // The note gives the sum actually returned. With 300 owed and a task not yet done, it records a
  // refund of 0 and refund_failed true, even if a later attempt succeeds.
  details.set("refund", settled ? amount : 0);
  details.set("currency", has_last ? field(last, "currency") : Json(nullptr));
  details.set("refund_failed", has_last && amount > 0 && !settled);
  const Billing* billing = &billing_;
  const std::optional<std::string> who(tenant);
  co_await net::run_blocking([&] { billing->note_for(who, "billing.proration", details); });
}

// Moves a checkout from "created" to "authorized" and, for a downgrade or resume, clears what
// stands in its way. The record returned is the one read at the start, so it still shows the old
// state after a successful move.
net::Task<Json> PaymentEvents::authorized(std::string tenant, std::string subscription) {
  const plans::Plans* ledger = &billing_.plans();
  Billing* billing = &billing_;
  Json record = co_await net::run_blocking([&] { return ledger->checkout(subscription); });
  // An unknown checkout, one of another account or one already moved on changes nothing, which
  // makes a repeated event harmless.
  if (!record.is_object() || field(record, "tenant") != Json(tenant) || field(record, "state") != Json("created")) co_return record;
  const std::string intent = text_or_empty(field(record, "intent"));
  const bool scheduled = intent == "downgrade" || intent == "resume";
  // Read before the move: what an acting call withdraws and owes.
  JsonArray open;
  Json row;
  if (scheduled) {
    open = co_await net::run_blocking([&] { return ledger->open_checkouts(tenant).as_array(); });
    row = co_await net::run_blocking([&] { return ledger->row(tenant); });
  }
  std::vector<std::string> owed;
  const bool moved = co_await net::run_blocking([&] {
    return billing->store().tx(std::nullopt, [&](sql::Connection& c) {
      // The state is tested again by the move itself, inside the transaction. If two hearings both
      // read "created" above, the one whose move fails returns false and neither withdraws nor
      // queues anything.
      if (!ledger->move_checkout(subscription, "created", "authorized", &c)) return false;
      if (!scheduled) return true;
      for (const Json& other : open) {
        const std::string id = text_or_empty(field(other, "subscription"));
        const std::string other_intent = text_or_empty(field(other, "intent"));
        // Only other downgrades and resumes that were already authorized give way, so the newest
        // scheduled change replaces the earlier ones. Checkouts merely created, and upgrades, are
        // left for the first charge to withdraw.
        if (id == subscription || field(other, "state") != Json("authorized") ||
            (other_intent != "downgrade" && other_intent != "resume")) {
          continue;
        }
        ledger->set_checkout_state(id, "withdrawn", &c);
        owed.push_back(billing->queue(cancellation(tenant, id, "withdrawn"), &c));
      }
      const plans::Text replaces = text_of(field(record, "replaces"));
      // The running plan is cancelled at its period end only while it renews actively and is the
      // very one the downgrade replaces. If the account has moved to another subscription since,
      // that one must not be stopped.
      if (intent == "downgrade" && row.is_object() && field(row, "renewal") == Json("active") && replaces &&
          text_of(field(row, "subscription")) == replaces) {
        owed.push_back(billing->queue(cancellation(tenant, *replaces, "downgrade", "cancel_at_end"), &c));
      }
      return true;
    });
  });
  if (moved) {
    crash_point("authorized");
    co_await billing_.settle(std::move(owed));
  }
  co_return record;
}

// Asks the provider before a bad renewal is stored, since events can arrive late or out of order.
// Returns the event's own renewal when the subscription still fails or can't be read, and nothing
// when it has recovered.
net::Task<std::optional<std::string>> PaymentEvents::still_failing(std::string subscription, std::string renewal) {
  Json fetched;
  std::exception_ptr failure;
  try {
    auto client = co_await billing_.open_client(RENEWAL_CHECK_SECONDS);
    try {
      fetched = co_await billing::fetch_subscription(subscription, billing_.razorpay(), *client);
    } catch (...) {
      // The error is kept instead of thrown on, so that the client is closed on both paths; it is
      // dealt with after the close.
      failure = std::current_exception();
    }
    client->close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled task must stay cancelled, so this error goes on. Other failures, such as a
    // client that can't be opened, fall back to believing the event.
    if (net::is_cancellation(failure)) std::rethrow_exception(failure);
    co_return renewal;
  }
  const Json* status = fetched.is_object() ? fetched.as_object().find("status") : nullptr;
  // A missing status counts as still failing. The answer is the renewal from the event, not the
  // fetched status: a "pending" event for a subscription now "halted" still stores "pending".
  if (status == nullptr || !status->is_string() || one_of(status->as_string(), {"halted", "pending", "paused"})) {
    co_return renewal;
  }
  co_return std::nullopt;
}

// Runs in stages: attribute the event to an account, grant or flag a charge, update the checkout
// and renewal, then record the event. A payment heard before skips only the charge stage.
net::Task<JsonObject> PaymentEvents::process_event(Json event, std::string event_id) {
  const Json* name_member = event.is_object() ? event.as_object().find("event") : nullptr;
  const std::string name = name_member != nullptr && name_member->is_string() ? name_member->as_string() : "";
  const std::optional<std::string_view> state = billing::event_state(name);
  // Events without a known state are answered before anything is read or written.
  if (!state) co_return members({{"received", true}, {"ignored", name}});

  const plans::Plans* ledger = &billing_.plans();
  const PaymentEvents* self = this;
  // The two lookups let attribution go from a subscription or order id to the account that started
  // it, using the ledger's own records.
  Json attr = co_await net::run_blocking([&] {
    return billing::attribution(
        event,
        [&](const Json& id) {
          if (!id.is_string()) return Json(nullptr);
          return ledger->checkout(id.as_string());
        },
        [&](const Json& id) { return ledger->order(text_of(id)); });
  });
  const plans::Text tenant = attr.is_object() ? text_of(field(attr, "tenant")) : plans::Text();
  const Json product = attr.is_object() ? field(attr, "product") : Json(nullptr);
  const Json payment_entity = billing::_entity(event, "payment");
  const plans::Text payment =
      payment_entity.is_object() && payment_entity.as_object().find("id") != nullptr
          ? text_of(field(payment_entity, "id"))
          : plans::Text();
  const std::pair<Json, Json> subscription_fields = billing::subscription_of(event);
  const plans::Text subscription = text_of(subscription_fields.first);
  const Json period_end = subscription_fields.second;
  const std::pair<Json, Json> paid = billing::amount_of(event);

  bool granted = false;
  if (tenant && known_product(product)) {
    const std::string product_key = product.as_string();
    Charge charge;
    charge.name = name;
    charge.tenant = *tenant;
    charge.product = product_key;
    charge.subscription = subscription;
    charge.period_end = period_end.is_number() ? std::optional<double>(period_end.to_double()) : std::nullopt;
    charge.amount = paid.first;
    charge.currency = paid.second;
    charge.invoice = billing::invoice_of(event);
    // A subscription charge for "payg" isn't a plan charge, and a plan bought through a payment
    // link isn't a top-up; neither reaches commit_charge.
    charge.charged = name == "subscription.charged" && subscription.has_value() && product_key != "payg";
    const std::string source = attr.is_object() ? text_or_empty(field(attr, "source")) : "";
    bool topped_up = one_of(name, {"payment_link.paid", "payment.captured"}) && product_key == "payg" &&
                     (source == "order" || source == "payment_link");
    if ((charge.charged || topped_up) && payment) {
      const std::string paid_id = *payment;
      const bool heard = co_await net::run_blocking([&] { return self->handled(paid_id); });
      // This early check saves work on repeats but doesn't guard against two hearings at once; the
      // claims inside commit_charge do that. Both flags are cleared so that the block below is
      // skipped.
      if (heard) charge.charged = topped_up = false;
    }
    if ((charge.charged || topped_up) && payment) {
      charge.payment = *payment;
      const auto expected = co_await net::run_blocking([&] {
        return self->expected_charge(charge.tenant, charge.product, attr, event, charge.subscription, charge.charged,
                                     charge.currency);
      });
      // Currency and amount must both match exactly, with no tolerance. For an expected 1900 USD,
      // 1901 USD fails, and so does an amount that isn't a whole number.
      const bool price_ok = charge.currency.is_string() &&
                            std::find(plans::CURRENCIES.begin(), plans::CURRENCIES.end(),
                                      charge.currency.as_string()) != plans::CURRENCIES.end() &&
                            charge.currency.as_string() == expected.second && charge.amount.is_int64() &&
                            charge.amount.as_int() == expected.first;
      const double now = wall();
      // A payment time ahead of this clock is cut to now, and a missing one becomes now, so a
      // payment is never recorded in the future.
      charge.taken = std::min(billing::paid_at(event).value_or(now), now);
      Committed done = co_await net::run_blocking([&] { return self->commit_charge(charge, price_ok); });
      // When the account is gone nothing was committed and nothing is owed. The recording stage
      // below then meets the same refusal and answers as unmatched.
      if (!done.gone) {
        granted = done.granted;
        // Only an upgrade that was granted has a proration to note, and settle_upgrade settles the
        // owed tasks itself; the other outcomes just settle.
        if (done.plan.prorate.is_object() && done.granted) {
          co_await settle_upgrade(charge.tenant, done.plan.prorate, done.proration_refund, std::move(done.owed));
        } else {
          co_await billing_.settle(std::move(done.owed));
        }
      }
    }
    if (name == "subscription.authenticated" && subscription) co_await authorized(*tenant, *subscription);
    std::optional<std::string> renewal;
    if (auto meant = renewal_of(name)) renewal = std::string(*meant);
    if (renewal && subscription && one_of(*renewal, {"halted", "pending", "paused"})) {
      // Bad news is checked with the provider first, and an empty answer skips the update below.
      // "active" and "cancelled" are stored as the event states them.
      renewal = co_await still_failing(*subscription, *renewal);
    }
    if (renewal && subscription) {
      const std::string who = *tenant;
      const std::string meant = *renewal;
      co_await net::run_blocking([&] { return ledger->set_renewal(who, subscription, meant); });
    }
  }

  // Recording the event on the account.
  std::optional<bool> applied;
  storage::Store* store = &billing_.store();
  if (tenant && known_product(product)) {
    const std::string who = *tenant;
    const std::string product_key = product.as_string();
    applied = co_await net::run_blocking([&]() -> std::optional<bool> {
      // The account read and its row in one transaction: a Denied rolls
      // back before anything is written.
      try {
        store->tx(who, [&](sql::Connection& c) {
          // Throws Denied for an account that is gone, before the audit row is queued.
          store->tenant(who, &c);
          store->audit_deferred(c, who, "billing.event",
                                members({{"event", name}, {"id", event_id}, {"product", product_key}}));
        });
      } catch (const storage::Denied&) {
        return std::nullopt;
      }
      return true;
    });
  } else if (tenant && *state != "active") {
    const Json* created = event.as_object().find("created_at");
    double at = created != nullptr && created->is_number() ? created->to_double() : 0.0;
    // A missing, non-numeric or zero creation time is replaced by the current time.
    if (at == 0.0) at = wall();
    const std::string who = *tenant;
    const std::string meant(*state);
    applied = co_await net::run_blocking([&] { return self->apply_event(event_id, at, who, meant); });
  }
  if (!applied) {
    // A captured payment with no account gets its own action, apart from events that named an
    // account but couldn't be applied.
    const std::string action =
        name == "payment.captured" && !tenant ? "billing.payment_captured" : "billing.unmatched";
    JsonObject details = members({{"event", name},
                                  {"id", event_id},
                                  {"tenant", tenant ? Json(*tenant) : Json(nullptr)},
                                  {"payment", payment ? Json(*payment) : Json(nullptr)}});
    const std::optional<std::string> who = tenant;
    const Billing* billing = &billing_;
    co_await net::run_blocking([&] { billing->note_for(who, action, details); });
    co_return members({{"received", true}, {"matched", false}});
  }
  // Dereferencing tenant is sound here: applied is set only in the two branches that require one.
  co_return members({{"received", true},
                     {"tenant", *tenant},
                     {"state", std::string(*state)},
                     {"applied", *applied},
                     {"granted", granted}});
}

// Separates refunds this program started, recognised by the reason and task in their notes, from
// refunds made elsewhere. The first kind closes its own task; the second also takes back what the
// payment had bought.
net::Task<JsonObject> PaymentEvents::apply_refund(Json event) {
  const billing::RefundFields refund = billing::refund_of(event);
  if (!filled(refund.payment) || refund.amount <= 0) {
    co_return members({{"received", true}, {"ignored", "refund without payment"}});
  }
  const plans::Plans* ledger = &billing_.plans();
  const std::string payment_id = refund.payment.as_string();
  Json before = co_await net::run_blocking([&] { return ledger->payment(payment_id); });
  // A payment the ledger never recorded has no plan or credit to take back, so the event is
  // answered as unmatched.
  if (!before.is_object()) co_return members({{"received", true}, {"matched", false}});
  const std::string tenant = field(before, "tenant").as_string();
  Json reason = nullptr;
  Json tag = nullptr;
  if (refund.notes.is_object()) {
    if (const Json* r = refund.notes.as_object().find("pelmora_reason")) reason = *r;
    if (const Json* t = refund.notes.as_object().find("pelmora_task")) tag = *t;
  }
  if (reason.is_string() && billing::own_refund(reason.as_string())) {
    const std::string why = reason.as_string();
    bool applied = false;
    // The task id from the notes is passed with the account, payment, amount and reason, so
    // billing can hold the event against the task. Without an id nothing is applied.
    if (filled(tag)) applied = co_await billing_.apply_own(tag.as_string(), tenant, payment_id, refund.amount, why);
    if (applied) {
      const std::string id = tag.as_string();
      co_await net::run_blocking([&] {
        Json task = ledger->task(id);
        // A task in another state is left as it is. One still pending or failed is closed, because
        // the event shows the refund did take place.
        if (task.is_object() && (field(task, "state") == Json("pending") || field(task, "state") == Json("failed"))) {
          ledger->finish_task(id, true);
        }
      });
      co_return members({{"received", true}, {"own", why}, {"applied", true}});
    }
    // A refund with one of our own reasons stops here even when it wasn't applied, so it never
    // ends a plan or removes credit as a dashboard refund would.
    co_return members({{"received", true}, {"own", why}, {"proration", why == "proration"}});
  }
  // A dashboard refund: its claim commits with the refund it records, the
  // plan it ends, the credit it takes back, its audit row and the
  // cancellation it owes.
  // Without an id no claim can hold it to once; such an event changes
  // nothing.
  if (!filled(refund.id)) co_return members({{"received", true}, {"ignored", "refund without id"}});
  const std::string refund_id = refund.id.as_string();
  Billing* billing = &billing_;
  struct Outcome {
    bool replayed = false;
    bool plan_ended = false;
    std::vector<std::string> owed;
  };
  const std::int64_t amount = refund.amount;
  Outcome outcome = co_await net::run_blocking([&] {
    return billing->store().tx(std::nullopt, [&](sql::Connection& c) {
      Outcome out;
      // The claim is keyed by the refund, not the payment, so several partial refunds of one
      // payment each count once and a repeat of any of them changes nothing.
      if (!ledger->_claim_once("refund:" + refund_id, tenant, std::nullopt, &c)) {
        out.replayed = true;
        return out;
      }
      Json after = ledger->refunded(payment_id, amount, &c);
      if (field(before, "product") == Json("payg")) {
        // Credit is removed in proportion: refunding 250 of 1000 takes back a quarter of the
        // pack's tokens, rounded down. The product is formed in 128 bits before dividing so that
        // it can't overflow, and the divisor is at least 1 so that a zero amount doesn't divide by
        // zero.
        const __int128 tokens = static_cast<__int128>(plans::PAYG.tokens) * amount /
                                std::max<std::int64_t>(1, field(before, "amount").as_int());
        ledger->remove_credit(tenant, static_cast<std::int64_t>(tokens), std::nullopt, &c);
      } else if (after.is_object() && field(after, "refunded").as_int() >= field(after, "amount").as_int() &&
                 filled(field(before, "subscription"))) {
        const std::string subscription = field(before, "subscription").as_string();
        out.plan_ended = ledger->end_plan(tenant, subscription, std::nullopt, &c);
        // The subscription is cancelled only if end_plan reports that it ended the plan.
        if (out.plan_ended) out.owed.push_back(billing->queue(cancellation(tenant, subscription, "refunded"), &c));
      }
      billing->note_for(tenant, "billing.refund",
                        members({{"refund", refund_id},
                                 {"payment", payment_id},
                                 {"amount", amount},
                                 {"currency", field(before, "currency")},
                                 {"plan_ended", out.plan_ended}}),
                        &c);
      return out;
    });
  });
  if (outcome.replayed) co_return members({{"received", true}, {"replayed", true}});
  crash_point("refund_recorded");
  // Tried after the commit, so a failed cancellation can't undo the recorded refund.
  co_await billing_.settle(std::move(outcome.owed));
  co_return members({{"received", true}, {"refunded", amount}, {"plan_ended", outcome.plan_ended}});
}

}  // namespace pelmora_shell::issuer
