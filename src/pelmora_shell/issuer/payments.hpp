#pragma once
// What the account service owes the payment provider and how it settles it:
// owed billing tasks (a refund of a payment, a cancellation at once or at the
// end of the paid cycle), queued in the plans ledger, tried once the
// transaction that owed them has committed, and retried by the billing
// sweep until the provider accepts them or they have used their attempts;
// and the application of the service's own refunds, once per refund tag.
//
// Exactly-once rests on the ledger alone: a task's id is its kind, reason
// and key, so owing one thing twice queues it once; a lease lets one runner
// attempt a task at a time; the "applied:" claim of a tag commits in the
// same transaction as the refund it records and the cancellation it owes.
// Ledger and store work runs on the loop's worker threads, provider calls on
// the loop, each unit of work on an HTTP client of its own that takes nothing
// from the process environment.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::issuer {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// The time-out of each phase of a provider exchange for owed tasks and
// reconciliation, and for the renewal check.
inline constexpr double PROVIDER_SECONDS = 20;
inline constexpr double RENEWAL_CHECK_SECONDS = 10;

// A subscription in one of these states is over: cancelling it again is
// not needed.
inline constexpr std::array<std::string_view, 3> CANCELLED_STATUSES{"cancelled", "completed", "expired"};

// One thing owed to the provider: kind "refund" (key: the payment id),
// "cancel" or "cancel_at_end" (key: the subscription id).
struct Owed {
  std::string tenant;
  std::string kind;
  std::string key;
  plans::Text subscription;
  plans::Text payment;
  std::int64_t amount = 0;
  plans::Text currency;
  plans::Text reason;

  // kind ":" reason ":" key (an absent reason is empty, so "refund::P").
  std::string id() const;
};

// A refund found under its tag or made now (null when none) and whether the
// outcome is known. Settled without a refund only when the provider refused
// the request with an error status and then listed no refund under the tag:
// a lost answer, or a listing that could not be read, leaves it open, since
// the refund may still be in flight.
struct TaggedRefund {
  core::Json refund;
  bool settled = false;
};

// Refunds `amount` of `payment` at most once per tag (the refund's
// pelmora_task note is the tag's first 200 characters): looks the tag up
// first, asks for the refund when none is listed, and looks again when no
// refund came back. Provider failures are reported, never raised.
net::Task<TaggedRefund> refund_tagged(std::string payment, std::int64_t amount, std::string reason, std::string tag,
                                      const billing::Config& razorpay, net::HttpClient& client);

// The client options of one unit of provider work: `seconds` for each
// phase, the system's certificate bundle, no proxy (nothing read from the
// process environment).
net::ClientOptions provider_options(double seconds = PROVIDER_SECONDS);

// Where the payment paths log what they isolated: (level, line).
using BillingLog = std::function<void(std::string_view, const std::string&)>;

class Billing {
 public:
  // `transport`, when given, replaces the network in every client opened
  // here (tests); `clock`'s wall reading is the time of the task leases and
  // attempts. The clock outlives the object.
  Billing(storage::Store& store, const plans::Plans& plans, const billing::Config& razorpay, BillingLog log = {},
          std::shared_ptr<net::Transport> transport = nullptr,
          const brindlecoast::core::Clock& clock = brindlecoast::core::system_clock());

  // ---- Blocking (worker threads) ----

  // One audit row for the account (or for none), in a transaction of its
  // own, or on the caller's connection inside its transaction.
  void note_for(const std::optional<std::string>& tenant, std::string_view action, const core::JsonObject& details,
                sql::Connection* conn = nullptr) const;

  // Queues one owed task on the caller's transaction (untried); a task
  // already queued under its id keeps its first values. Returns its id.
  std::string queue(const Owed& owed, sql::Connection* conn = nullptr) const;

  // What applying an own refund did: whether this call took the tag's
  // applied claim, and the ids of the tasks it owes (the cancellation of a
  // plan refunded by its owner).
  struct Applied {
    bool applied = false;
    std::vector<std::string> owed;
  };
  // In one transaction: the claim "applied:" + tag, the refund added to the
  // payment (when recorded) and, for a self-serve refund of a plan paid by a
  // subscription, the plan ended now and cancel:refunded:<subscription>
  // queued. Nothing is done when the tag was applied before.
  Applied apply_own_ledger(std::string_view tag, std::string_view tenant, std::string_view payment,
                           std::int64_t amount, std::string_view reason, sql::Connection* conn = nullptr) const;
  // True when this call took the applied claim (reason empty).
  bool apply_own_refund(std::string_view tag, std::string_view tenant, std::string_view payment,
                        std::int64_t amount) const;

  // The credit tokens a self-serve refund's claim took back, noted under
  // its tag inside the claim's transaction, so that whoever settles the
  // refund as refused can return them: the request, or the sweep after the
  // request died.
  void note_taken(std::string_view tag, std::string_view tenant, std::int64_t tokens, sql::Connection& conn) const;
  // Puts back a self-serve refund the provider refused for good, in one
  // transaction (the caller's, when given): the task retired, the claim
  // released and the credit taken under the tag returned. Once: false, and
  // nothing done, when the task was retired before.
  bool give_back(std::string_view tag, std::string_view tenant, sql::Connection* conn = nullptr) const;

  // ---- On the loop ----

  // Queues the task and tries it at once: true when it is not owed any
  // more (this attempt succeeded, or it was done already); false when it
  // stays owed or failed for good, another runner holds it, or it cannot be
  // read back. Without a client it opens one of its own.
  net::Task<bool> owe(Owed owed, net::HttpClient* client = nullptr);

  // One attempt of one task (a row of the task table): false when another
  // runner holds it, else whether the attempt succeeded. An attempt that
  // raises is recorded as a failed one (so a poisoned task reaches "failed"
  // after its attempts instead of holding its lease forever) and the
  // failure passes on; a cancellation passes on without a record. A refund
  // that may have been made without the provider saying so (its answer
  // lost, or its listing unreadable) keeps its lease to the end: the
  // provider lists a refund some time after making it, and a try before
  // then would find none under the tag and refund again.
  net::Task<bool> run_task(core::Json task, net::HttpClient& client);

  // Tries each of the tasks once, in order, on `client` (or on one of its
  // own): for the tasks a committed transaction owed. A task whose attempt
  // raises is logged with its id and the rest go on. Returns how many
  // succeeded.
  net::Task<std::size_t> settle(std::vector<std::string> ids, net::HttpClient* client = nullptr);

  // The sweep's pass over the pending tasks (at most 200, oldest first) on
  // one client: {"owed": taken up, "settled": succeeded}. A task whose
  // attempt raises is logged with its id and the pass goes on.
  net::Task<core::JsonObject> retry_owed();

  // Applies an own refund once per tag (apply_own_ledger), then tries what
  // it owes. True when this call applied it.
  net::Task<bool> apply_own(std::string tag, std::string tenant, std::string payment, std::int64_t amount,
                            std::string reason, net::HttpClient* client = nullptr);

  storage::Store& store() const noexcept { return store_; }
  const plans::Plans& plans() const noexcept { return plans_; }
  const billing::Config& razorpay() const noexcept { return razorpay_; }
  // A client for one unit of provider work, on the running loop.
  net::Task<std::unique_ptr<net::HttpClient>> open_client(double seconds = PROVIDER_SECONDS) const;
  void log(std::string_view level, const std::string& line) const;

 private:
  // `unknown` is set when the attempt failed without learning whether the
  // provider did what was asked; `retired` when a self-serve refund it found
  // refused for good was put back (give_back) and is owed no more.
  net::Task<bool> attempt(const core::Json& task, net::HttpClient& client, bool& unknown, bool& retired);
  plans::Now now() const;

  storage::Store& store_;
  const plans::Plans& plans_;
  const billing::Config& razorpay_;
  BillingLog log_;
  std::shared_ptr<net::Transport> transport_;
  const brindlecoast::core::Clock& clock_;
};

}  // namespace pelmora_shell::issuer
