// The self-serve refund: the offer and the taking of it.

#include "pelmora_shell/issuer/refunds.hpp"

#include <cmath>
#include <exception>
#include <set>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "pelmora_shell/disputes.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/billing/routes.hpp"
#include "pelmora_shell/issuer/crash_points.hpp"
#include "pelmora_shell/issuer/records.hpp"

namespace pelmora_shell::issuer {

namespace {

using core::Json;
using core::JsonObject;
using records::field;
using records::text_or_empty;

// Token counts and money amounts are multiplied in 128 bits, because the product of two 64-bit
// values can overflow 64 bits. The __extension__ mark keeps pedantic builds from warning about the
// non-standard type.
__extension__ typedef __int128 i128;

// The same reason goes into the queued task, the provider request and the ledger entry, so a later
// try made from the task carries what the first one did.
constexpr std::string_view SELF_SERVE = "self_serve";

// Anything but a 64-bit integer reads as 0, so a record with no "refunded" member counts as not
// refunded and one with no "credit" as having none.
std::int64_t int_of(const Json& value) { return value.is_int64() ? value.as_int() : 0; }

double number_of(const Json& value) { return value.is_number() ? value.to_double() : 0.0; }

// Has the same four members as an eligible offer, so a reader of the answer finds amount and
// currency present, as 0 and null, on a refusal too.
JsonObject refusal(std::string_view reason) {
  JsonObject out;
  out.set("eligible", false);
  out.set("amount", 0);
  out.set("currency", nullptr);
  out.set("reason", std::string(reason));
  return out;
}

JsonObject eligible(std::string_view reason, std::int64_t amount, const Json& currency) {
  JsonObject out;
  out.set("eligible", true);
  out.set("reason", std::string(reason));
  out.set("amount", amount);
  out.set("currency", currency);
  return out;
}

// The audit details of `action` written for the account, parsed; values
// that are not JSON objects are skipped.
std::vector<JsonObject> noted(storage::Store& store, std::string_view tid, std::string_view action) {
  // The transaction only collects the texts; parsing happens after it has ended, so it is not held
  // open meanwhile and a malformed text cannot abort it.
  std::vector<std::string> texts = store.tx(tid, [&](sql::Connection& c) {
    std::vector<std::string> out;
    for (const sql::Row& row : c.execute("SELECT details FROM audit WHERE tenant = :tenant AND action = :action",
                                         {{"tenant", tid}, {"action", action}})
                                   .rows) {
      if (!row.at(0).is_null()) out.push_back(row.at(0).as_text());
    }
    return out;
  });
  std::vector<JsonObject> out;
  for (const std::string& text : texts) {
    try {
      Json parsed = core::loads(text);
      if (parsed.is_object()) out.push_back(std::move(parsed.as_object()));
    } catch (const std::exception&) {
      // Not JSON: says nothing about a refund.
    }
  }
  return out;
}

bool truthy_member(const JsonObject& object, std::string_view key) { return core::truthy(object.find(key)); }

// The "billing.self_refund" details of one request.
JsonObject self_refund_note(const RefundOffer& offer, std::int64_t refunded, bool pending) {
  // self_refunded_plan reads kind, ok and pending back from this note, so renaming them would lift
  // the bar on a second plan refund. "offered" can exceed "amount": an offer of 650 of which only
  // the first part of 500 went through is noted as offered 650, amount 500, ok true.
  JsonObject details;
  details.set("kind", offer.kind);
  details.set("amount", refunded);
  details.set("currency", offer.shown.at("currency"));
  details.set("offered", offer.shown.at("amount"));
  details.set("ok", refunded > 0);
  details.set("pending", pending);
  return details;
}

// Rolls back a claim's transaction when what it guards cannot be taken
// with it.
struct Untaken {
  // True when the task could not be queued or leased, false when the credit fell short. refund_one
  // reports the first as pending and the second as a plain failure.
  bool pending = false;
};

}  // namespace

// Only the shown part leaves the issuer; the account row, the charge and the parts in the offer
// are ledger records kept for taking it.
JsonObject public_offer(const RefundOffer& offer) { return offer.shown; }

// Compares in integers, since turning a large count into a double could round it across the
// threshold. A threshold of 100.1 becomes 101, so 101 used reaches it and 100 does not.
bool at_least(std::int64_t used, double threshold) noexcept {
  // used >= t exactly: for a t with a fraction that is used >= ceil(t).
  const double bound = std::ceil(threshold);
  // The conversion to a 64-bit integer below is undefined for NaN and for values outside the
  // range, so these three cases are answered first: NaN is never reached, a bound of 2^63 or more
  // cannot be, and one below -2^63 always is.
  if (std::isnan(bound)) return false;
  if (bound >= 9223372036854775808.0) return false;
  if (bound < -9223372036854775808.0) return true;
  return used >= static_cast<std::int64_t>(bound);
}

Refunds::Refunds(Billing& billing, const disputes::Disputes& disputes, const core::Clock& clock)
    : billing_(billing), disputes_(disputes), clock_(clock) {}

// Looks through the audit notes that take writes. A pending plan refund counts as much as a
// completed one, while a note with both ok and pending false leaves the account free to try again.
bool Refunds::self_refunded_plan(std::string_view tid) const {
  for (const JsonObject& details : noted(billing_.store(), tid, "billing.self_refund")) {
    const Json* kind = details.find("kind");
    if (kind != nullptr && *kind == Json("plan") &&
        (truthy_member(details, "ok") || truthy_member(details, "pending"))) {
      return true;
    }
  }
  return false;
}

// Counts the noted payg grants and values each at one pack. With a pack of 1000 tokens, two grants
// give 2000, so an account holding 2300 credit has 300 left to lay over its purchases.
std::int64_t Refunds::comped_credit(std::string_view tid) const {
  std::int64_t grants = 0;
  for (const JsonObject& details : noted(billing_.store(), tid, "admin.grant")) {
    const Json* product = details.find("product");
    if (product != nullptr && *product == Json("payg")) ++grants;
  }
  const i128 tokens = static_cast<i128>(grants) * plans::PAYG.tokens;
  // Clamped because the caller subtracts this from a 64-bit credit; a wrapped negative value would
  // raise the refundable credit instead of lowering it.
  return tokens > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(tokens);
}

// Tries the current plan payment first and unused credit second. A refused plan does not end the
// search: its reason is kept, the credit is still examined, and the reason is given only if no
// credit can be refunded either. Both the status route and the taking of a refund go through here,
// so they apply the same rules.
RefundOffer Refunds::refund_offer(std::string_view tid, std::optional<double> when) const {
  const double now = when ? *when : clock_.wall();
  const plans::Plans& ledger = billing_.plans();
  RefundOffer offer;
  Json row = ledger.row(tid);
  if (!row.is_object()) row = Json(JsonObject());
  offer.row = row;

  // A payment counts as disputed if it appears in the account's own disputes or if the dispute
  // records know it by its id; either is enough to keep it out of an offer.
  std::set<std::string> listed;
  for (const Json& dispute : disputes_.for_tenant(tid)) {
    const Json& payment = field(dispute, "payment");
    if (payment.is_string()) listed.insert(payment.as_string());
  }
  auto is_disputed = [&](const Json& payment) {
    const std::string id = text_or_empty(payment);
    return listed.count(id) != 0 || disputes_.payment_disputed(id);
  };

  const plans::Text subscription = records::text_of(field(row, "subscription"));
  Json last = subscription && !subscription->empty() ? ledger.last_plan_payment(tid, subscription) : Json(nullptr);

  std::optional<std::string> plan_reason;
  const plans::Product* plan = field(row, "plan").is_string() ? plans::find_product(field(row, "plan").as_string())
                                                               : nullptr;
  // The plan is considered only while its paid time lies strictly ahead and the current
  // subscription has a recorded payment. Pay-as-you-go is left to the credit walk below.
  if (plan != nullptr && plan->key != plans::PAYG.key && number_of(field(row, "paid_until")) > now &&
      last.is_object()) {
    std::int64_t allowance = int_of(field(row, "allowance"));
    // A row with no allowance, or with 0, is measured against the plan's standard tokens; with an
    // allowance of 0 the usage limit would be reached at zero use.
    if (allowance == 0) allowance = plan->tokens;
    const std::string payment = text_or_empty(field(last, "payment"));
    // This tag must stay identical to the one take claims for a plan. The claim can exist before
    // the ledger shows any refunded amount, so both are checked.
    if (int_of(field(last, "refunded")) != 0 || ledger.claimed("selfrefund:" + payment)) {
      plan_reason = "already_refunded";
    } else if (self_refunded_plan(tid)) {
      plan_reason = "contact_support";
    } else if (is_disputed(field(last, "payment"))) {
      // The tests run from the most final reason to the least, and the first that matches is the
      // one shown.
      plan_reason = "disputed";
    } else if (now - number_of(field(last, "created")) > static_cast<double>(REFUND_DAYS * plans::DAY)) {
      // The comparison is strict, so a charge exactly REFUND_DAYS old still qualifies. A payment
      // with no creation time reads as 0 and falls outside the window.
      plan_reason = "refund_window_passed";
    } else if (at_least(int_of(field(row, "used")), REFUND_USAGE * static_cast<double>(allowance))) {
      plan_reason = "allowance_used";
    } else {
      // The whole charge is offered, with no deduction for the use made below the limit.
      offer.shown = eligible("plan_within_7_days", int_of(field(last, "amount")), field(last, "currency"));
      offer.kind = "plan";
      offer.charge = last;
      return offer;
    }
  }

  const std::int64_t credit = std::max<std::int64_t>(0, int_of(field(row, "credit")));
  // Credit the operator granted by hand was never paid for: the walk lays
  // only the rest over the purchases.
  std::int64_t left = credit > 0 ? std::max<std::int64_t>(0, credit - comped_credit(tid)) : 0;
  // Lays the paid credit over the purchases in the order the ledger lists them. With packs of 1000
  // tokens bought at 500 each and 1300 left, the first purchase gives 1000 tokens for 500 and the
  // second 300 tokens for 150, a total of 650.
  if (left > 0) {
    const std::int64_t per = plans::PAYG.tokens;
    Json currency;
    std::int64_t total = 0;
    const Json payments = ledger.payments(tid, 200);
    for (const Json& paid : payments.as_array()) {
      if (field(paid, "product") != Json("payg")) continue;
      const std::int64_t amount = int_of(field(paid, "amount"));
      const std::int64_t refunded = int_of(field(paid, "refunded"));
      if (refunded >= amount) continue;
      if (is_disputed(field(paid, "payment"))) continue;
      // The first purchase that yields a part fixes the currency, and those in another are passed
      // over, because the offer shows one total in one currency.
      if (!currency.is_null() && field(paid, "currency") != currency) continue;
      // The tokens of this purchase not yet refunded, rounded down. For a pack of 1000 tokens at
      // 500 with 100 refunded, 1000 * 400 / 500 gives 800, so at most 800 can be laid on it again.
      const i128 unrefunded =
          static_cast<i128>(per) * (static_cast<i128>(amount) - refunded) / std::max<std::int64_t>(1, amount);
      const std::int64_t tokens = unrefunded < left ? static_cast<std::int64_t>(unrefunded) : left;
      // Money for those tokens at the purchase's own price, rounded down: 333 tokens of a
      // 1000-token pack bought at 999 give 332. With tokens capped as above, the part cannot
      // exceed what is still unrefunded.
      const std::int64_t part = static_cast<std::int64_t>(static_cast<i128>(amount) * tokens / per);
      // A share that rounds down to nothing is dropped before it can fix the currency or use up
      // any of the remaining credit.
      if (tokens <= 0 || part <= 0) continue;
      currency = field(paid, "currency");
      offer.parts.push_back(RefundPart{paid, tokens, part});
      total += part;
      left -= tokens;
      if (left == 0) break;
    }
    if (!offer.parts.empty()) {
      offer.shown = eligible("unused_credit", total, currency);
      offer.kind = "credit";
      return offer;
    }
  }
  // The plan's reason takes precedence. Without one, an account with credit that yields no part
  // hears "no_unused_credit", and one with no credit "nothing_to_refund".
  offer.shown = refusal(plan_reason ? *plan_reason : credit > 0 ? "no_unused_credit" : "nothing_to_refund");
  return offer;
}

// ---- Taking the offer ----------------------------------------------------------------

net::Task<Refunds::Step> Refunds::refund_one(std::string tenant, std::string tag, std::string payment,
                                             std::int64_t amount, std::int64_t tokens, std::string currency,
                                             net::HttpClient& client) {
  // The strings are taken by value so that they live in the coroutine's frame, since the work on
  // the worker thread captures them by reference across each suspension.
  const plans::Plans* ledger = &billing_.plans();
  storage::Store* store = &billing_.store();
  const Billing* billing = &billing_;
  Step step;
  // The leases on the application's clock, as the owed-task runner's.
  const plans::Now now = plans::Now(clock_.wall());
  // Made goes on to the provider; Held means the tag was claimed before; Untaken and Pending both
  // come from a rolled-back transaction.
  enum class Claim { Made, Held, Untaken, Pending };
  const Claim claim = co_await net::run_blocking([&] {
    try {
      return store->tx(std::nullopt, [&](sql::Connection& c) {
        if (!ledger->_claim_once(tag, tenant, std::nullopt, &c)) return Claim::Held;
        // Credit spent since the offer was computed makes the removal fall short. Throwing undoes
        // the partial removal and the claim with it, so no money is sent for tokens already used.
        // A plan refund passes 0 tokens and skips this.
        if (tokens > 0 && ledger->remove_credit(tenant, Json(tokens), std::nullopt, &c) < tokens) throw Untaken{};
        billing->note_taken(tag, tenant, tokens, c);
        // A task left under this tag by a claim released since is owed no
        // more; one a runner is attempting keeps this claim from being taken.
        ledger->retire_task(tag, false, now, &c);
        const plans::TaskArgs owed{.payment = payment, .amount = amount, .currency = currency,
                                   .reason = std::string(SELF_SERVE)};
        // Queued and leased in the same transaction as the claim, so the task is never visible to
        // the runner without this request's lease on it.
        if (!ledger->queue_task(tag, tenant, "refund", owed, &c) || !ledger->lease_task(tag, now, &c)) {
          throw Untaken{true};
        }
        return Claim::Made;
      });
    } catch (const Untaken& untaken) {
      return untaken.pending ? Claim::Pending : Claim::Untaken;
    }
  });
  if (claim == Claim::Held) {
    // take decides what a held claim means: already refunded for a plan, still pending for a part
    // of the credit.
    step.held = true;
    step.pending = true;
    co_return step;
  }
  if (claim == Claim::Pending) {
    step.pending = true;
    co_return step;
  }
  if (claim == Claim::Untaken) co_return step;
  // The claim, the credit removal and the task are committed before the provider is asked, so a
  // stop from here on leaves a record of what is owed.
  crash_point("refund_claimed");

  std::exception_ptr failure;
  try {
    TaggedRefund tagged = co_await refund_tagged(payment, amount, std::string(SELF_SERVE), tag, billing_.razorpay(), client);
    if (!tagged.refund.is_null()) {
      // The refund is applied to the ledger before the task is closed, and made is set only after
      // both, so a failure in either leaves the task to be tried again.
      co_await billing_.apply_own(tag, tenant, payment, amount, std::string(SELF_SERVE), &client);
      co_await net::run_blocking([&] { return ledger->finish_task(tag, true, {}, now); });
      step.made = true;
    } else if (tagged.settled) {
      // Settled with no refund made: the claim is given back and the step stays false throughout,
      // which the caller reports as failed and not as pending.
      co_await net::run_blocking([&] { return billing->give_back(tag, tenant); });
    } else {
      // Owed. The request keeps its lease to the end, as the runner does
      // after an unknown outcome: a refund made now may be listed only
      // later, and a try before then would find none and refund again.
      co_await net::run_blocking(
          [&] { return ledger->finish_task(tag, false, std::string("razorpay_refused"), now, nullptr, true); });
      step.pending = true;
    }
  } catch (...) {
    // A coroutine cannot co_await inside a catch handler, so the exception is carried out and the
    // task updated below.
    failure = std::current_exception();
  }
  if (failure) {
    // The claim, the credit taken and the task stay: the sweep settles them.
    // The lease is given up so that it need not wait for it to run out.
    const std::string error = "error: " + net::describe(failure);
    co_await net::run_blocking([&] { return ledger->finish_task(tag, false, error, now); });
    std::rethrow_exception(failure);
  }
  co_return step;
}

// Opens one client for the whole offer and closes it on every path before the outcome is noted. An
// exception is rethrown ahead of the note, so such a request writes none.
net::Task<void> Refunds::take(std::string tenant, RefundOffer offer, Taken* out) {
  const std::string currency = text_or_empty(offer.shown.at("currency"));
  std::unique_ptr<net::HttpClient> client = co_await billing_.open_client(REFUND_SECONDS);
  std::exception_ptr failure;
  try {
    if (offer.kind == "plan") {
      const std::string payment = text_or_empty(field(offer.charge, "payment"));
      const std::int64_t amount = int_of(offer.shown.at("amount"));
      Step step = co_await refund_one(tenant, "selfrefund:" + payment, payment, amount, 0, currency, *client);
      if (step.held) {
        out->already = true;
      } else {
        if (step.made) out->refunded = amount;
        out->pending = step.pending;
      }
    } else {
      for (const RefundPart& part : offer.parts) {
        const std::string payment = text_or_empty(field(part.paid, "payment"));
        // The amount already refunded is part of the tag. Repeating a request before the ledger
        // changes meets the same claim, while a later refund of the same purchase gets a fresh
        // one: "selfrefund:p:0" first, then "selfrefund:p:150" once 150 is recorded.
        const std::string tag = "selfrefund:" + payment + ":" + std::to_string(int_of(field(part.paid, "refunded")));
        Step step = co_await refund_one(tenant, tag, payment, part.amount, part.tokens, currency, *client);
        if (!step.made) {
          // Stops at the first part not made, leaving later parts unclaimed. Earlier parts keep
          // their place in refunded, so the answer can report a partial refund.
          out->pending = step.pending;
          break;
        }
        out->refunded += part.amount;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  client->close();
  if (failure) std::rethrow_exception(failure);
  // The plan refund was claimed by an earlier request, and a second note here would record a
  // refund this one did not make.
  if (out->already) co_return;
  const JsonObject details = self_refund_note(offer, out->refunded, out->pending);
  const Billing* billing = &billing_;
  const std::optional<std::string> who(tenant);
  co_await net::run_blocking([&] { billing->note_for(who, "billing.self_refund", details); });
}

// Computes the offer afresh, so what the console was shown earlier has no bearing on what is
// refunded.
net::Task<Refunds::Answer> Refunds::refund_now(std::string tenant) {
  const Refunds* self = this;
  RefundOffer offer = co_await net::run_blocking([&] { return self->refund_offer(tenant); });
  JsonObject body = public_offer(offer);
  if (!offer.eligible()) {
    body.set("refunded", false);
    co_return Answer{409, std::move(body)};
  }
  Taken taken;
  if (billing_.razorpay().checkout_ready()) {
    // Shielded so that a refund under way runs to its end even if the console hangs up.
    co_await net::shielded(take(tenant, offer, &taken));
  } else {
    // Without the provider's keys no refund can be asked for, so nothing is
    // claimed or taken back and nothing is owed.
    const JsonObject details = self_refund_note(offer, 0, false);
    const Billing* billing = &billing_;
    const std::optional<std::string> who(tenant);
    co_await net::run_blocking([&] { billing->note_for(who, "billing.self_refund", details); });
  }
  if (taken.already) {
    body.set("eligible", false);
    body.set("reason", "already_refunded");
    body.set("refunded", false);
    co_return Answer{409, std::move(body)};
  }
  if (taken.refunded == 0) {
    // Distinguishes a refund still owed, which may yet go through, from one that was not made and
    // is not owed.
    body.set("reason", taken.pending ? "refund_pending" : "refund_failed");
    body.set("refunded", false);
    co_return Answer{502, std::move(body)};
  }
  // Replaces the offered amount with the amount made. If 500 of an offered 650 went through, the
  // answer is 200 with 500, even while the rest is pending.
  body.set("amount", taken.refunded);
  body.set("refunded", true);
  co_return Answer{200, std::move(body)};
}

// ---- Routes ------------------------------------------------------------------------

}  // namespace pelmora_shell::issuer

namespace pelmora_shell::issuer::billing_group {

// Shows the offer without claiming or noting anything; a refusal is a normal 200 answer here,
// whereas refund_now answers it with 409.
net::Task<net::Response> refund_status(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized", NO_STORE());
  const std::string tenant = who->first;
  const Refunds refunds(context.billing, context.disputes, context.clock);
  const Refunds* policy = &refunds;
  RefundOffer offer = co_await net::run_blocking([&] { return policy->refund_offer(tenant); });
  co_return net::Response::json(200, Json(public_offer(offer)), NO_STORE());
}

net::Task<net::Response> refund_now(const Context& context, net::Request& request) {
  auto who = co_await context.auth.resolve_tenant(request);
  if (!who) co_return net::Response::error(401, "unauthorized", NO_STORE());
  Refunds refunds(context.billing, context.disputes, context.clock);
  Refunds::Answer answer = co_await refunds.refund_now(who->first);
  co_return net::Response::json(answer.status, Json(std::move(answer.body)), NO_STORE());
}

}  // namespace pelmora_shell::issuer::billing_group
