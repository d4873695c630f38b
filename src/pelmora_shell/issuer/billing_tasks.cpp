// Owed billing tasks and own refunds: the ledger side, on worker threads.

#include <exception>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "pelmora_shell/issuer/payments.hpp"
#include "pelmora_shell/issuer/records.hpp"

namespace pelmora_shell::issuer {

namespace {

using core::Json;
using records::field;
using records::text_of;
using records::text_or_empty;
using core::JsonObject;

// The audit action of the credit a self-serve refund's claim holds: each
// row {task, tokens}, positive when taken back, negative when returned, so
// that a tag claimed again after a refusal counts only what it holds now.
constexpr std::string_view HELD_CREDIT = "billing.self_refund_credit";

// The credit tokens the claim under `tag` holds, on the caller's
// transaction.
std::int64_t held_credit(sql::Connection& c, std::string_view tag, std::string_view tenant) {
  std::int64_t held = 0;
  for (const sql::Row& row : c.execute("SELECT details FROM audit WHERE tenant = :tenant AND action = :action",
                                       {{"tenant", tenant}, {"action", HELD_CREDIT}})
                                 .rows) {
    if (row.at(0).is_null()) continue;
    Json details;
    try {
      details = core::loads(row.at(0).as_text());
    } catch (const std::exception&) {
      continue;  // not ours: says nothing about the claim
    }
    if (field(details, "task") != Json(std::string(tag)) || !field(details, "tokens").is_int64()) continue;
    if (__builtin_add_overflow(held, field(details, "tokens").as_int(), &held)) return 0;
  }
  return held > 0 ? held : 0;
}

}  // namespace

std::string Owed::id() const { return kind + ":" + reason.value_or("") + ":" + key; }

net::ClientOptions provider_options(double seconds) {
  net::ClientOptions options;
  const auto phase = std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(seconds));
  options.connect_timeout = phase;
  options.read_timeout = phase;
  options.write_timeout = phase;
  options.pool_timeout = phase;
  options.http_proxy.clear();
  options.https_proxy.clear();
  options.no_proxy.clear();
  return options;
}

Billing::Billing(storage::Store& store, const plans::Plans& plans, const billing::Config& razorpay, BillingLog log,
                 std::shared_ptr<net::Transport> transport, const core::Clock& clock)
    : store_(store),
      plans_(plans),
      razorpay_(razorpay),
      log_(std::move(log)),
      transport_(std::move(transport)),
      clock_(clock) {}

plans::Now Billing::now() const { return plans::Now(clock_.wall()); }

void Billing::log(std::string_view level, const std::string& line) const {
  if (log_) log_(level, line);
}

void Billing::note_for(const std::optional<std::string>& tenant, std::string_view action, const JsonObject& details,
                       sql::Connection* conn) const {
  const std::optional<std::string_view> who = tenant ? std::optional<std::string_view>(*tenant) : std::nullopt;
  // The row rides with the transaction's next statement, or its COMMIT.
  if (conn != nullptr) {
    store_.audit_deferred(*conn, who, action, details);
    return;
  }
  store_.tx(who, [&](sql::Connection& c) { store_.audit_deferred(c, who, action, details); });
}

std::string Billing::queue(const Owed& owed, sql::Connection* conn) const {
  const std::string id = owed.id();
  plans::TaskArgs args;
  args.subscription = owed.subscription;
  args.payment = owed.payment;
  args.amount = owed.amount;
  args.currency = owed.currency;
  args.reason = owed.reason;
  plans_.queue_task(id, owed.tenant, owed.kind, args, conn);
  return id;
}

Billing::Applied Billing::apply_own_ledger(std::string_view tag, std::string_view tenant, std::string_view payment,
                                           std::int64_t amount, std::string_view reason,
                                           sql::Connection* conn) const {
  auto work = [&](sql::Connection& c) {
    Applied out;
    if (!plans_._claim_once("applied:" + std::string(tag), tenant, std::nullopt, &c)) return out;
    out.applied = true;
    // Null when the ledger does not hold the payment: the claim is then all
    // that is recorded.
    Json paid = plans_.refunded(payment, amount, &c);
    if (reason != "self_serve" || !paid.is_object()) return out;
    const plans::Text subscription = text_of(paid["subscription"]);
    if (paid["product"] == Json("payg") || !subscription || subscription->empty()) return out;
    plans_.end_plan(tenant, subscription, std::nullopt, &c);
    Owed cancel{std::string(tenant), "cancel", *subscription};
    cancel.subscription = subscription;
    cancel.reason = "refunded";
    out.owed.push_back(queue(cancel, &c));
    // The month is gone, so a change scheduled for its end must not charge
    // either: it is withdrawn and its subscription cancelled.
    const Json open_checkouts = plans_.open_checkouts(tenant, &c);
    for (const Json& open : open_checkouts.as_array()) {
      const std::string scheduled = text_or_empty(field(open, "subscription"));
      const std::string intent = text_or_empty(field(open, "intent"));
      if (field(open, "state") != Json("authorized") || (intent != "downgrade" && intent != "resume")) continue;
      if (!plans_.move_checkout(scheduled, "authorized", "withdrawn", &c)) continue;
      Owed withdrawal{std::string(tenant), "cancel", scheduled};
      withdrawal.subscription = scheduled;
      withdrawal.reason = "withdrawn";
      out.owed.push_back(queue(withdrawal, &c));
    }
    return out;
  };
  if (conn != nullptr) return work(*conn);
  return store_.tx(std::nullopt, work);
}

void Billing::note_taken(std::string_view tag, std::string_view tenant, std::int64_t tokens,
                         sql::Connection& conn) const {
  if (tokens <= 0) return;
  JsonObject details;
  details.set("task", std::string(tag));
  details.set("tokens", tokens);
  note_for(std::string(tenant), HELD_CREDIT, details, &conn);
}

bool Billing::give_back(std::string_view tag, std::string_view tenant, sql::Connection* conn) const {
  auto work = [&](sql::Connection& c) {
    // Whoever deletes the task returns the credit: the request and the
    // sweep may both find the refund refused.
    if (!plans_.retire_task(tag, true, std::nullopt, &c)) return false;
    plans_.release_claim(tag, &c);
    const std::int64_t tokens = held_credit(c, tag, tenant);
    if (tokens > 0) {
      plans_.add_credit(tenant, Json(tokens), std::nullopt, &c);
      JsonObject details;
      details.set("task", std::string(tag));
      details.set("tokens", -tokens);
      note_for(std::string(tenant), HELD_CREDIT, details, &c);
    }
    return true;
  };
  if (conn != nullptr) return work(*conn);
  return store_.tx(std::nullopt, work);
}

bool Billing::apply_own_refund(std::string_view tag, std::string_view tenant, std::string_view payment,
                               std::int64_t amount) const {
  return apply_own_ledger(tag, tenant, payment, amount, "").applied;
}

}  // namespace pelmora_shell::issuer
