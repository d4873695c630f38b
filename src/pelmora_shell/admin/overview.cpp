// The business overview and the billing facts it gathers: grants, unmatched
// payments and notices (events), the billing work that needs a person
// (attention) and the payments ledger (ledger).

#include <array>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "brindlecoast/core/json_pick.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/net/task.hpp"
#include "pelmora_shell/admin/console.hpp"
#include "pelmora_shell/disputes.hpp"
#include "pelmora_shell/signup_refs.hpp"

namespace pelmora_shell::admin {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// Answers the business overview as one JSON object. overview() awaits the account records, billing
// events, open billing work and payments ledger one after another, each with its own store reads,
// so together they are not one snapshot of the database. It then folds them in memory: ledger rows
// go before grants, because they decide which grants still add revenue and which currency an
// account is priced in. Sums by currency go through add(), which clamps instead of overflowing.
// The 30, 7 and 1 day bounds come from a single clock reading, so the figures share the same
// edges.
__extension__ typedef __int128 i128;

// Rows stay as the store returned them and are read by column position, so the column order in
// events() must match the notes here.
struct Events {
  sql::Result grants;     // tenant, details, created; oldest first
  sql::Result unmatched;  // created
  sql::Result sent;       // kind, sent
};

// The issue counts are taken over the whole fetched task list, while owed holds at most its first
// 100 tasks, so a count can exceed what is listed.
struct Attention {
  JsonObject issues;
  JsonArray owed;
  JsonArray open_disputes;
};

// attention() puts these names between quotes straight into its SQL, so they must stay plain
// literals without a quote character. Each name here is also a key of its count map.
constexpr const char* kWatched[] = {"billing.amount_mismatch", "billing.stale_charge", "billing.reconciled",
                                    "billing.dispute_unmatched", "billing.refund_attempt"};
// Only these members of a task reach the answer; anything else the task carries is left out by
// pick().
constexpr const char* kOwedMembers[] = {"id",     "tenant", "kind",  "subscription", "payment", "amount",
                                        "currency", "reason", "state", "attempts",     "error",   "created"};
constexpr const char* kDisputeMembers[] = {"id", "tenant", "payment", "amount", "currency", "state", "updated"};

// Callers compare with a strict "later than", so something exactly `days` old is already outside
// the window.
double bound(double now, int days) { return now - static_cast<double>(days) * plans::DAY; }

Events events(storage::Store& store, double now) {
  Events out;
  store.tx([&](sql::Connection& c) {
    const double since = bound(now, 30);
    // Grants have no time bound, unlike the two queries below: an old grant adds no revenue, but
    // may still tell which currency an account pays in.
    out.grants = c.execute("SELECT tenant, details, created FROM audit WHERE action = 'billing.grant' ORDER BY created");
    out.unmatched =
        c.execute("SELECT created FROM audit WHERE action = 'billing.unmatched' AND created > :since", {{"since", since}});
    out.sent = c.execute("SELECT kind, sent FROM pelmora_notices WHERE sent > :since", {{"since", since}});
  });
  return out;
}

// The result has the same members whatever comes in: a missing one is null, and a value that is
// not an object gives nulls throughout.
JsonObject pick(const Json& from, const auto& members) {
  JsonObject out;
  for (const char* name : members) {
    const Json* value = from.is_object() ? from.as_object().find(name) : nullptr;
    out.set(name, value == nullptr ? Json(nullptr) : *value);
  }
  return out;
}

// A missing member or one that is not a string counts as no match instead of failing.
bool is(const Json& task, const char* name, std::string_view value) {
  const Json* member = task.find(name);
  return member != nullptr && member->is_string() && member->as_string() == value;
}

// The unmatched count comes from events(), which has already read those rows; here it is only
// passed into the issues.
Attention attention(const Shared& shared, double now, std::size_t unmatched) {
  storage::Store& store = shared.console.store;
  std::map<std::string, std::int64_t> count;
  std::int64_t failed_refunds = 0;
  store.tx([&](sql::Connection& c) {
    std::string list;
    for (const char* action : kWatched) list += std::string(list.empty() ? "" : ", ") + "'" + action + "'";
    const sql::Result recent = c.execute(
        "SELECT action, details FROM audit WHERE action IN (" + list + ") AND created > :since",
        {{"since", bound(now, 30)}});
    for (const sql::Row& row : recent.rows) {
      const std::string action = row.at(0).as_text();
      ++count[action];
      if (action != "billing.refund_attempt") continue;
      const auto details = object_of(row.at(1));
      // Details that do not read as an object are not counted as a failed refund, though the
      // attempt still enters the count by action.
      if (details && !core::truthy(details->find("ok"))) ++failed_refunds;
    }
  });
  JsonArray tasks;
  // Failed tasks are put before pending ones, and that order decides who gets the 100 owed places:
  // with 30 failed and 120 pending, all 30 failed and the first 70 pending are listed.
  const Json failed = shared.console.plans.failed_tasks(200);
  const Json pending = shared.console.plans.pending_tasks(500);
  for (const Json* list : {&failed, &pending}) {
    if (!list->is_array()) continue;
    for (const Json& task : list->as_array()) tasks.push_back(task);
  }
  const JsonArray open = shared.console.disputes.open_disputes(100);

  std::int64_t refund_due = 0, owed_failed = 0, refund_failed = 0, cancel_due = 0;
  // The counts overlap on purpose of their conditions: a pending refund with attempts adds to both
  // refund_due and refund_failed, whereas a failed task of any kind adds to owed_failed alone.
  for (const Json& task : tasks) {
    const bool refund = is(task, "kind", "refund");
    const bool pending_task = is(task, "state", "pending");
    if (refund && pending_task) ++refund_due;
    if (is(task, "state", "failed")) ++owed_failed;
    if (refund && pending_task && core::truthy(task.find("attempts"))) ++refund_failed;
    if (!refund && pending_task) ++cancel_due;
  }
  Attention out;
  // Looking up an action that had no rows creates it with 0, so every issue is present in the
  // answer.
  out.issues = JsonObject{{"amount_mismatch_30d", count["billing.amount_mismatch"]},
                          {"stale_charge_30d", count["billing.stale_charge"]},
                          {"refund_due", refund_due},
                          {"owed_failed", owed_failed},
                          {"refund_failed", refund_failed},
                          {"refund_failed_attempts_30d", failed_refunds},
                          {"cancel_due", cancel_due},
                          {"open_disputes", static_cast<std::int64_t>(open.size())},
                          {"unmatched_30d", static_cast<std::int64_t>(unmatched)},
                          {"unmatched_disputes_30d", count["billing.dispute_unmatched"]},
                          {"reconciled_30d", count["billing.reconciled"]}};
  for (std::size_t i = 0; i < tasks.size() && i < 100; ++i) out.owed.push_back(Json(pick(tasks[i], kOwedMembers)));
  for (const Json& dispute : open) out.open_disputes.push_back(Json(pick(dispute, kDisputeMembers)));
  return out;
}

struct Payment {
  std::string payment;
  Json tenant;
  std::string currency;
  std::int64_t amount = 0;
  std::int64_t refunded = 0;
  double created = 0;
};

// Newest payment first: overview() keeps the first currency it meets for a tenant, so this order
// makes the latest payment decide.
std::vector<Payment> ledger(storage::Store& store) {
  const sql::Result rows = store.read(std::nullopt, [](sql::Connection& c) {
    return c.execute(
        "SELECT payment, tenant, currency, amount, refunded, created FROM pelmora_payments ORDER BY created DESC");
  });
  std::vector<Payment> out;
  out.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    Payment p;
    p.payment = row.at(0).as_text();
    p.tenant = json_of(row.at(1));
    // A null currency becomes the empty string, which then is a key of its own in the sums; null
    // amounts read as 0.
    p.currency = row.at(2).is_null() ? std::string() : row.at(2).as_text();
    p.amount = row.at(3).is_null() ? 0 : row.at(3).as_int();
    p.refunded = row.at(4).is_null() ? 0 : row.at(4).as_int();
    p.created = row.at(5).as_double();
    out.push_back(std::move(p));
  }
  return out;
}

// Brings a 128-bit result back into 64 bits by clamping: INT64_MAX + 1 gives INT64_MAX instead of
// wrapping to a negative sum.
std::int64_t narrow(i128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// The first amount for a key creates it. Later ones are added in 128 bits, since the 64-bit sum
// could overflow before narrow() sees it. Values in `sums` must be integers.
void add(JsonObject& sums, const std::string& key, std::int64_t amount) {
  Json* at = sums.find(key);
  if (at == nullptr) {
    sums.set(key, amount);
  } else {
    *at = narrow(static_cast<i128>(at->as_int()) + amount);
  }
}

// False for a null or non-string plan, which lets callers use as_string() on the plan once this
// has held.
bool is_plan(const Json& plan) {
  if (!plan.is_string()) return false;
  for (const auto& p : plans::PLANS) {
    if (p.key == plan.as_string()) return true;
  }
  return false;
}

// Blank values count as absent, so an empty currency takes the fallback too. A non-string value is
// kept in its repr form rather than dropped.
std::string text_or(const Json* value, const char* fallback) {
  if (value == nullptr || !core::truthy(*value)) return fallback;
  return value->is_string() ? value->as_string() : core::pyrepr::repr(*value);
}

}  // namespace

net::Task<Json> overview(Context context, net::Request&, std::string) {
  const Shared& shared = *context;
  storage::Store& store = shared.console.store;
  const double now = shared.now();
  std::vector<Record> all = co_await net::run_blocking([&] { return records(store, now); });
  Events history = co_await net::run_blocking([&] { return events(store, now); });
  const std::size_t unmatched = history.unmatched.rows.size();
  Attention billing = co_await net::run_blocking([&] { return attention(shared, now, unmatched); });
  std::vector<Payment> payments = co_await net::run_blocking([&] { return ledger(store); });

  const double month = bound(now, 30), week = bound(now, 7), day = bound(now, 1);
  // Both conditions are needed: a paid period still running and a plan listed in PLANS. A record
  // without a plans row keeps paid_until 0 and so is not paying.
  auto paying = [&](const Record& r) { return r.paid_until.to_double() > now && is_plan(r.plan); };

  JsonObject paying_by_plan;
  for (const Record& r : all) {
    if (paying(r)) add(paying_by_plan, r.plan.as_string(), 1);
  }

  std::unordered_map<std::string, std::string> currency_of;
  std::set<std::string> ledgered;
  JsonObject revenue, refunds;
  // Holds payments of any age, not just the last 30 days, so that a grant whose payment is in the
  // ledger is recognised however old that payment is.
  for (const Payment& p : payments) ledgered.insert(p.payment);
  for (const Payment& p : payments) {
    // emplace keeps the entry already there, so with the ledger's order a tenant's newest payment
    // sets its currency.
    if (p.tenant.is_string()) currency_of.emplace(p.tenant.as_string(), p.currency);
    if (p.created > month) {
      // Revenue is net and refunds are also shown apart: 2000 paid with 500 refunded adds 1500
      // here and 500 to refunds. Both follow the payment's own date, not the day of the refund.
      add(revenue, p.currency, narrow(static_cast<i128>(p.amount) - p.refunded));
      if (p.refunded != 0) add(refunds, p.currency, p.refunded);
    }
  }
  // Only four members of each grant's details are read.
  static constexpr std::array<std::string_view, 4> kGrantMembers{"product", "payment", "currency", "amount"};
  // One buffer serves every grant, and member() returns pointers into it, so they hold only until
  // the next row is picked.
  std::array<std::optional<Json>, kGrantMembers.size()> d;
  const auto member = [&d](std::size_t i) -> const Json* { return d[i] ? &*d[i] : nullptr; };
  for (const sql::Row& row : history.grants.rows) {
    if (row.at(1).kind() != sql::Value::Kind::Text || !core::pick_members(row.at(1).as_text(), kGrantMembers, d)) {
      continue;
    }
    const Json* product = member(0);
    // An unknown product is skipped before its price could be asked for below.
    if (product == nullptr || !product->is_string() || plans::find_product(product->as_string()) == nullptr) continue;
    const Json* payment = member(1);
    // The ledger loop has already counted this payment, net of refunds; counting the grant as well
    // would double the revenue.
    if (payment != nullptr && payment->is_string() && ledgered.count(payment->as_string()) > 0) continue;
    const std::string currency = text_or(member(2), "USD");
    const Json* given = member(3);
    std::int64_t amount = 0;
    // A whole amount is taken as given, and one too large for 64 bits clamps by its sign, so 10^20
    // becomes INT64_MAX. A missing, fractional or non-numeric amount falls back to the product's
    // price in that currency.
    if (given != nullptr && given->is_int64()) {
      amount = given->as_int();
    } else if (given != nullptr && given->is_integer()) {
      amount = given->to_double() < 0 ? INT64_MIN : INT64_MAX;
    } else {
      amount = plans::price(product->as_string(), currency);
    }
    // This comes before the date check so that old grants still supply a currency. A currency from
    // the ledger stays, as does that of an earlier grant.
    if (row.at(0).kind() == sql::Value::Kind::Text) currency_of.emplace(row.at(0).as_text(), currency);
    if (row.at(2).as_double() > month) add(revenue, currency, amount);
  }

  JsonObject mrr;
  for (const Record& r : all) {
    // Only renewing plans count: an account paid up but not set to renew is in paying_by_plan and
    // not in mrr.
    if (!paying(r) || !(r.renewal.is_string() && r.renewal.as_string() == "active")) continue;
    const auto found = currency_of.find(r.tenant);
    // A paying account with neither a ledger payment nor a usable grant is priced in USD.
    const std::string currency = found == currency_of.end() ? "USD" : found->second;
    add(mrr, currency, plans::price(r.plan.as_string(), currency));
  }

  std::map<std::string, std::int64_t> by_day;
  std::int64_t new_7d = 0, new_30d = 0, active_7d = 0, active_1d = 0;
  std::int64_t saved = 0, tokens_7d = 0, tokens_30d = 0;
  for (const Record& r : all) {
    const double created = r.created.to_double();
    const double seen = r.seen();
    if (created > week) ++new_7d;
    if (created > month) {
      ++new_30d;
      const std::string key = utc_day(created);
      // A time that has no day name is left out of the daily signups but stays in new_30d, so the
      // days can add up to less.
      if (!key.empty()) ++by_day[key];
    }
    // seen is 0 for an account without 30-day usage, and otherwise the start of its newest window,
    // not the moment of its last request.
    if (seen > week) ++active_7d;
    if (seen > day) ++active_1d;
    saved = add_saturating(saved, r.saved_30d);
    tokens_7d = add_saturating(tokens_7d, r.new_input_7d);
    tokens_30d = add_saturating(tokens_30d, r.new_input_30d);
  }
  JsonObject signups_by_day;
  for (const auto& [key, n] : by_day) signups_by_day.set(key, n);

  const std::int64_t accounts_count = static_cast<std::int64_t>(all.size());
  JsonObject traction{{"accounts", accounts_count}, {"new_7d", new_7d},       {"new_30d", new_30d},
                      {"active_7d", active_7d},     {"tokens_7d", tokens_7d}, {"tokens_30d", tokens_30d}};
  const double refs_since = month;
  JsonObject refs = co_await net::run_blocking(
      [&] { return store.tx([&](sql::Connection& c) { return signup_refs::by_ref(c, refs_since); }); });
  traction.set("signups_by_ref", Json(std::move(refs)));

  JsonObject notices_30d;
  for (const sql::Row& row : history.sent.rows) add(notices_30d, row.at(0).as_text(), 1);

  JsonObject clients_7d;
  // Without a clients registry, clients_7d is still answered, as an empty object.
  if (shared.console.clients != nullptr) {
    const clients::Clients* registry = shared.console.clients;
    const std::map<std::string, std::int64_t> active =
        co_await net::run_blocking([&] { return registry->active(week); });
    for (const auto& [build, n] : active) clients_7d.set(build, n);
  }

  JsonObject out;
  // Matches the 19 members set below. Accounts, active_7d and the 30-day tokens also appear inside
  // traction, from the same variables, so the two places agree.
  out.reserve(19);
  out.set("now", now);
  out.set("accounts", accounts_count);
  out.set("traction", Json(std::move(traction)));
  out.set("paying_by_plan", Json(std::move(paying_by_plan)));
  out.set("mrr", Json(std::move(mrr)));
  out.set("revenue_30d", Json(std::move(revenue)));
  out.set("refunds_30d", Json(std::move(refunds)));
  out.set("active_7d", active_7d);
  out.set("active_1d", active_1d);
  out.set("saved_30d", saved);
  out.set("new_input_30d", tokens_30d);
  out.set("signups_by_day", Json(std::move(signups_by_day)));
  out.set("notices_30d", Json(std::move(notices_30d)));
  out.set("unmatched_payments_30d", static_cast<std::int64_t>(unmatched));
  out.set("billing_issues", Json(std::move(billing.issues)));
  out.set("billing_owed", Json(std::move(billing.owed)));
  out.set("open_disputes", Json(std::move(billing.open_disputes)));
  out.set("mail_enabled", shared.console.notices.has_sender());
  out.set("clients_7d", Json(std::move(clients_7d)));
  co_return Json(std::move(out));
}

}  // namespace pelmora_shell::admin
