// Owed billing tasks and own refunds: the ledger side, on worker threads.

#include <utility>

#include "pelmora_shell/issuer/payments.hpp"
#include "pelmora_shell/issuer/records.hpp"

namespace pelmora_shell::issuer {

namespace {

using core::Json;
using records::field;
using records::text_of;
using records::text_or_empty;
using core::JsonObject;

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
                 std::shared_ptr<net::Transport> transport, std::function<double()> clock)
    : store_(store),
      plans_(plans),
      razorpay_(razorpay),
      log_(std::move(log)),
      transport_(std::move(transport)),
      clock_(std::move(clock)) {}

plans::Now Billing::now() const { return clock_ ? plans::Now(clock_()) : plans::Now(); }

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

bool Billing::apply_own_refund(std::string_view tag, std::string_view tenant, std::string_view payment,
                               std::int64_t amount) const {
  return apply_own_ledger(tag, tenant, payment, amount, "").applied;
}

}  // namespace pelmora_shell::issuer
