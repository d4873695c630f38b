// Owed billing tasks and own refunds: the attempts, on the loop.

#include <exception>
#include <utility>

#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/issuer/crash_points.hpp"
#include "pelmora_shell/issuer/payments.hpp"
#include "pelmora_shell/issuer/records.hpp"

namespace pelmora_shell::issuer {

namespace {

using core::Json;
using records::field;
using records::text_or_empty;
using core::JsonObject;


// A value that is not a 64-bit integer, such as null or text, reads as 0 instead of failing the
// attempt.
std::int64_t int_or_zero(const Json& value) { return value.is_int64() ? value.as_int() : 0; }

// The first refund listed whose pelmora_task note is the tag's first 200
// characters; (none, false) when the listing could not be read.
net::Task<std::pair<Json, bool>> find_tagged(const std::string& payment, const std::string& note,
                                             const billing::Config& razorpay, net::HttpClient& client) {
  std::optional<core::JsonArray> listed = co_await billing::payment_refunds(payment, razorpay, client);
  if (!listed) co_return std::make_pair(Json(nullptr), false);
  for (const Json& refund : *listed) {
    const Json* notes = refund.is_object() ? refund.as_object().find("notes") : nullptr;
    if (notes == nullptr || !notes->is_object()) continue;
    const Json* task = notes->as_object().find("pelmora_task");
    if (task != nullptr && task->is_string() && task->as_string() == note) co_return std::make_pair(refund, true);
  }
  co_return std::make_pair(Json(nullptr), true);
}

// find_tagged compares notes for equality, so a tag longer than the limit is recognised only in
// its shortened form.
std::string first_characters(std::string_view s, std::size_t limit) {
  if (core::text::length(s) <= limit) return std::string(s);
  return std::string(core::text::slice(s, 0, limit));
}

// A refund task owed by an account's own refund request, under the tag
// its claim holds.
bool self_serve(const Json& task) {
  // rfind from position 0 is a prefix test. An id built by Owed::id would begin
  // "refund:self_serve:", so a refund queued that way does not count here even though its kind and
  // reason match.
  return field(task, "kind") == Json("refund") && field(task, "reason") == Json("self_serve") &&
         text_or_empty(field(task, "id")).rfind("selfrefund:", 0) == 0;
}

// What a failure says in a task's error column.
std::string failure_text(const std::exception_ptr& error) { return "error: " + net::describe(error); }

}  // namespace

// Looks for the refund under its tag, makes it if none is listed, and looks again if making it
// failed. The result has three readings: a refund (made), no refund but settled (refused for
// good), and no refund and not settled (nobody can tell yet, so the task must stay owed).
net::Task<TaggedRefund> refund_tagged(std::string payment, std::int64_t amount, std::string reason, std::string tag,
                                      const billing::Config& razorpay, net::HttpClient& client) {
  const std::string note = first_characters(tag, billing::TASK_NOTE);
  // An earlier attempt may have made the refund and died before recording it; one found in the
  // listing is taken as this task's own instead of making a second.
  auto found = co_await find_tagged(payment, note, razorpay, client);
  if (!found.first.is_null()) co_return TaggedRefund{found.first, true};
  billing::RefundResult made = co_await billing::refund(payment, Json(amount), razorpay, client, reason, tag);
  if (made.made()) co_return TaggedRefund{made.refund, true};
  // A failed request may still have gone through with its reply lost. If this listing can be read
  // and lacks the tag, but made.maybe_made is true, the outcome stays unsettled.
  auto again = co_await find_tagged(payment, note, razorpay, client);
  if (!again.first.is_null()) co_return TaggedRefund{again.first, true};
  // Nothing listed: settled only when the request cannot have gone through.
  co_return TaggedRefund{Json(nullptr), again.second && !made.maybe_made};
}

// The caller owns the client and closes it; owe, settle and retry_owed do so on their failure
// paths too.
net::Task<std::unique_ptr<net::HttpClient>> Billing::open_client(double seconds) const {
  net::ClientOptions options = provider_options(seconds);
  options.transport = transport_;
  co_return std::make_unique<net::HttpClient>(co_await net::current_executor(), std::move(options));
}

// The task is written to the ledger before the provider is asked, so a process that dies in
// between leaves a pending row for retry_owed to find. True means the debt is settled.
net::Task<bool> Billing::owe(Owed owed, net::HttpClient* client) {
  const Billing* self = this;
  const std::string id = co_await net::run_blocking([&] { return self->queue(owed); });
  const plans::Plans* ledger = &plans_;
  // The id is made of kind, reason and key, so asking twice for the same thing names the same row.
  // Reading it back shows whether that row is still pending or was finished earlier.
  Json task = co_await net::run_blocking([&] { return ledger->task(id); });
  if (task.is_null()) co_return false;
  const std::string state = text_or_empty(field(task, "state"));
  // A task that failed for good is still owed: whoever asked must not read
  // it as settled.
  if (state != "pending") co_return state == "done";
  if (client != nullptr) co_return co_await run_task(std::move(task), *client);
  std::unique_ptr<net::HttpClient> own = co_await open_client();
  // The exception is held, not let through, so that the client is closed on both paths.
  std::exception_ptr failure;
  bool ok = false;
  try {
    ok = co_await run_task(std::move(task), *own);
  } catch (...) {
    failure = std::current_exception();
  }
  own->close();
  if (failure) std::rethrow_exception(failure);
  co_return ok;
}

// One try at the provider, without touching the task's state except where a refused self-serve
// refund is given back. The two references tell run_task what a false result means: unknown, that
// the refund may exist after all; retired, that the task's row is already gone.
net::Task<bool> Billing::attempt(const Json& task, net::HttpClient& client, bool& unknown, bool& retired) {
  const std::string id = text_or_empty(field(task, "id"));
  const std::string kind = text_or_empty(field(task, "kind"));
  const std::string tenant = text_or_empty(field(task, "tenant"));
  const plans::Plans* ledger = &plans_;
  if (kind == "refund") {
    // This is the claim apply_own_ledger takes when it records a refund. If "applied:" plus the id
    // exists, the ledger has the refund and the provider need not be asked again.
    const std::string applied = "applied:" + id;
    const bool done = co_await net::run_blocking([&] { return ledger->claimed(applied); });
    if (done) co_return true;
    const std::string payment = text_or_empty(field(task, "payment"));
    const std::int64_t amount = int_or_zero(field(task, "amount"));
    const std::string reason = text_or_empty(field(task, "reason"));
    TaggedRefund tagged = co_await refund_tagged(payment, amount, reason, id, razorpay_, client);
    if (tagged.refund.is_null()) {
      unknown = !tagged.settled;
      // A self-serve refund the provider refused for good is put back as the
      // request would have: trying it again cannot make it, and the credit
      // its claim took would stay gone.
      if (tagged.settled && self_serve(task)) {
        const Billing* self = this;
        // give_back deletes the task, releases its claim and returns the held credit in one
        // transaction. It is false when another caller deleted the task first, so the credit is
        // returned once.
        retired = co_await net::run_blocking([&] { return self->give_back(id, tenant); });
      }
      co_return false;
    }
    // The result is not needed: false means another attempt recorded the refund first. Cancels
    // this queues run over the same client, and as tasks of kind "cancel" they do not come back to
    // this branch, so the nesting ends there.
    co_await apply_own(id, tenant, payment, amount, reason, &client);
    co_return true;
  }
  const std::string subscription = text_or_empty(field(task, "subscription"));
  bool ok = false;
  if (kind == "cancel") {
    ok = co_await billing::cancel_now(subscription, razorpay_, client);
  } else {
    ok = co_await billing::cancel_at_period_end(subscription, razorpay_, client);
  }
  if (!ok) {
    // A refused cancel may mean the subscription has already ended, for example by an earlier
    // attempt whose answer was lost, so its present status decides.
    Json fetched = co_await billing::fetch_subscription(subscription, razorpay_, client);
    const Json* status = fetched.is_object() ? fetched.as_object().find("status") : nullptr;
    ok = status != nullptr && status->is_string() &&
         std::find(CANCELLED_STATUSES.begin(), CANCELLED_STATUSES.end(), status->as_string()) !=
             CANCELLED_STATUSES.end();
  }
  // The plan is marked as cancelling only after the provider agreed or was found to have stopped
  // it; marking it earlier would show a stop that might not happen.
  if (ok && kind == "cancel_at_end") {
    co_await net::run_blocking([&] {
      return ledger->set_renewal(tenant, plans::Text(subscription), "cancelling");
    });
  }
  co_return ok;
}

// Leases the task, tries it, then records the outcome and an audit note. The lease comes first so
// that a request and a sweep holding the same row do not both try it; whoever fails to get it
// returns false and changes nothing.
net::Task<bool> Billing::run_task(Json task, net::HttpClient& client) {
  const std::string id = text_or_empty(field(task, "id"));
  const plans::Plans* ledger = &plans_;
  const plans::Now leased_at = now();
  const bool leased = co_await net::run_blocking([&] { return ledger->lease_task(id, leased_at); });
  if (!leased) co_return false;
  // A self-serve refund is owed only while its claim stands: a request
  // whose refund the provider refused released it (and returned what it
  // took), so its task is retired without asking anyone.
  if (self_serve(task)) {
    // Both claims must be absent. A standing "applied:" claim means the refund was recorded, so
    // the task is then left to attempt, which reports it done.
    const bool retired = co_await net::run_blocking([&] {
      return !ledger->claimed(id) && !ledger->claimed("applied:" + id) && ledger->retire_task(id, true);
    });
    if (retired) co_return true;
  }
  bool ok = false;
  bool unknown = false;
  bool retired = false;
  // Held until the row and the note are written, so a failed try is recorded too.
  std::exception_ptr failure;
  try {
    ok = co_await attempt(task, client, unknown, retired);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled attempt is no attempt: the lease runs out and the task is
  // tried again.
  if (failure && net::is_cancellation(failure)) std::rethrow_exception(failure);
  crash_point("attempted");
  const plans::Text error = ok ? plans::Text() : plans::Text(failure ? failure_text(failure) : "razorpay_refused");
  const plans::Now finished_at = now();
  // An attempt that threw is not held, whatever it had set in unknown; hold marks a refund that
  // ended without an exception and without a clear answer.
  const bool hold = unknown && !failure;
  Json after;
  // give_back has deleted a retired task's row, so there is nothing to finish and the note's
  // attempt number is null.
  if (!retired) {
    after = co_await net::run_blocking([&] { return ledger->finish_task(id, ok, error, finished_at, nullptr, hold); });
  }
  JsonObject details;
  details.set("task", id);
  details.set("payment", field(task, "payment"));
  details.set("subscription", field(task, "subscription"));
  details.set("amount", field(task, "amount"));
  details.set("currency", field(task, "currency"));
  details.set("reason", field(task, "reason"));
  details.set("ok", ok);
  details.set("attempt", after.is_object() ? field(after, "attempts") : Json(nullptr));
  const std::optional<std::string> tenant = field(task, "tenant").is_string()
                                                ? std::optional<std::string>(field(task, "tenant").as_string())
                                                : std::nullopt;
  const std::string action =
      text_or_empty(field(task, "kind")) == "refund" ? "billing.refund_attempt" : "billing.cancel_attempt";
  const Billing* self = this;
  co_await net::run_blocking([&] { self->note_for(tenant, action, details); });
  if (failure) std::rethrow_exception(failure);
  // A refund put back is owed no more.
  co_return ok || retired;
}

// Runs the given tasks one after another and returns how many settled. An id with no row, or whose
// task is not pending, is skipped uncounted, and a failing task is logged without stopping the
// others.
net::Task<std::size_t> Billing::settle(std::vector<std::string> ids, net::HttpClient* client) {
  if (ids.empty()) co_return 0;
  std::unique_ptr<net::HttpClient> own;
  if (client == nullptr) {
    own = co_await open_client();
    client = own.get();
  }
  std::size_t settled = 0;
  const plans::Plans* ledger = &plans_;
  for (const std::string& id : ids) {
    std::exception_ptr failure;
    try {
      Json task = co_await net::run_blocking([&] { return ledger->task(id); });
      bool ok = false;
      if (task.is_object() && field(task, "state") == Json("pending")) ok = co_await run_task(std::move(task), *client);
      if (ok) ++settled;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancellation ends the whole run instead of being logged; the tasks not reached keep their
      // state.
      if (net::is_cancellation(failure)) {
        if (own) own->close();
        std::rethrow_exception(failure);
      }
      log("ERROR", "billing task " + id + " failed: " + net::describe(failure));
    }
  }
  if (own) own->close();
  co_return settled;
}

// Works from one reading of the pending list; a task leased by someone else since then is passed
// over by run_task and counts as owed but not settled. With three tasks listed and one refused,
// the counts are owed 3, settled 2.
net::Task<JsonObject> Billing::retry_owed() {
  const plans::Plans* ledger = &plans_;
  Json pending = co_await net::run_blocking([&] { return ledger->pending_tasks(); });
  std::unique_ptr<net::HttpClient> client = co_await open_client();
  std::int64_t settled = 0;
  std::exception_ptr cancelled;
  for (const Json& task : pending.as_array()) {
    std::exception_ptr failure;
    try {
      const bool ok = co_await run_task(task, *client);
      if (ok) ++settled;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (net::is_cancellation(failure)) {
      cancelled = failure;
      break;
    }
    log("ERROR", "billing task " + text_or_empty(field(task, "id")) + " failed: " + net::describe(failure));
  }
  client->close();
  if (cancelled) std::rethrow_exception(cancelled);
  JsonObject counts;
  counts.set("owed", static_cast<std::int64_t>(pending.as_array().size()));
  counts.set("settled", settled);
  co_return counts;
}

net::Task<bool> Billing::apply_own(std::string tag, std::string tenant, std::string payment, std::int64_t amount,
                                   std::string reason, net::HttpClient* client) {
  const Billing* self = this;
  Applied applied =
      co_await net::run_blocking([&] { return self->apply_own_ledger(tag, tenant, payment, amount, reason); });
  // The claim was already taken, so whoever took it also queued the cancels that follow from the
  // refund.
  if (!applied.applied) co_return false;
  // The cancels were queued in the transaction that recorded the refund, so a process killed here
  // leaves them as pending tasks.
  crash_point("own_applied");
  co_await settle(std::move(applied.owed), client);
  co_return true;
}

}  // namespace pelmora_shell::issuer
