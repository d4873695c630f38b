#pragma once
// The payment event path of the account service: process_event (payment and
// subscription events, from the webhook or a reconciliation replay),
// apply_refund ("refund.processed"), authorized, settle_upgrade and
// still_failing, over the owed billing tasks of payments.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora_shell/disputes.hpp"
#include "pelmora_shell/issuer/payments.hpp"

namespace pelmora_shell::issuer {

class PaymentEvents {
 public:
  PaymentEvents(Billing& billing, const disputes::Disputes* disputes = nullptr);

  // ---- Blocking ----

  // The payment was granted, or flagged stale or mismatched, before.
  bool handled(std::string_view payment) const;
  // Store::billing_event, or nothing for a tenant the store does not hold.
  std::optional<bool> apply_event(std::string_view event_id, double event_time, std::string_view tenant,
                                  std::string_view state) const;
  // What the payment should be, from the account's own records: the
  // subscription's last charge, the provider plan this service created for
  // the product, the recorded order, else the current price.
  std::pair<std::int64_t, std::string> expected_charge(const std::string& tenant, const std::string& product,
                                                       const core::Json& attr, const core::Json& event,
                                                       const plans::Text& subscription, bool charged,
                                                       const core::Json& currency) const;

  // One charge or top-up being heard.
  struct Charge {
    std::string name;
    std::string tenant;
    std::string product;
    std::string payment;
    plans::Text subscription;
    std::optional<double> period_end;
    core::Json amount;    // an integer, or null
    core::Json currency;  // text, or null
    core::Json invoice;
    bool charged = false;
    double taken = 0;
  };
  // What the grant of a correctly priced charge will do.
  struct Prepared {
    plans::Text stale;           // a charge on a subscription left behind
    bool first = false;          // the subscription's first charge
    core::Json started;          // its checkout
    plans::Text intent;
    std::vector<std::string> withdraw;
    plans::Text retire;
    std::vector<core::Json> refund_replaced;
    core::Json prorate;          // {"subscription", "payment", "amount"} of an upgrade
  };
  // Decided on the charge's transaction `conn`: a plan charge first locks
  // the account's row (creating it when absent) and reads its checkout,
  // the open checkouts and the payments after that, so that charges of one
  // account heard at once decide one after the other.
  Prepared prepare(const Charge& charge, sql::Connection& conn) const;
  // The transaction of a charge: the grant with everything it guards, or
  // the "handled:" claim of a mismatched or stale charge with its note and
  // what it owes back.
  struct Committed {
    bool gone = false;  // the account does not exist: nothing was written
    bool granted = false;
    std::vector<std::string> owed;
    std::optional<std::string> proration_refund;
    Prepared plan;      // what was decided for a correctly priced charge
  };
  Committed commit_charge(const Charge& charge, bool price_ok) const;

  // ---- On the loop ----

  net::Task<core::JsonObject> process_event(core::Json event, std::string event_id);
  net::Task<core::JsonObject> apply_refund(core::Json event);
  // The checkout of `subscription` as read before this call changed it, or
  // null.
  net::Task<core::Json> authorized(std::string tenant, std::string subscription);
  // Tries the upgrade's owed cancellation and proration refund (queued with
  // the grant) and writes "billing.proration".
  net::Task<void> settle_upgrade(std::string tenant, core::Json prorate, std::optional<std::string> refund_id,
                                 std::vector<std::string> owed);
  // `renewal` unless the provider now reports the subscription as neither
  // halted, pending nor paused.
  net::Task<std::optional<std::string>> still_failing(std::string subscription, std::string renewal);

  // One reconciliation pass (reconcile.cpp): {"subscriptions", "orders",
  // "replayed", "authorized", "renewal", "owed", "settled"}. Each watched
  // subscription and each recent order is worked on alone: its failure is
  // logged with its id and the pass goes on. A cancellation ends the pass.
  net::Task<core::JsonObject> reconcile(std::optional<double> now = std::nullopt);
  // True for a non-empty payment id that was never handled.
  net::Task<bool> unseen(std::string payment_id);
  // Hears a rebuilt event under "reconcile:" + ref; a grant is counted and
  // noted "billing.reconciled" for `tenant`.
  net::Task<void> replay(core::Json event, std::string tenant, std::string ref, core::JsonObject& counts);

  Billing& billing() const noexcept { return billing_; }
  const disputes::Disputes* disputes() const noexcept { return disputes_; }

 private:
  net::Task<void> reconcile_subscription(std::string subscription, std::string tenant, double since,
                                         net::HttpClient& client, core::JsonObject& counts);
  net::Task<void> reconcile_order(core::Json order, net::HttpClient& client, core::JsonObject& counts);

  Billing& billing_;
  const disputes::Disputes* disputes_;
};

}  // namespace pelmora_shell::issuer
