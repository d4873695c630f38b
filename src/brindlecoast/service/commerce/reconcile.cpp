// Reconciliation: an inbox event applied from the provider's current object,
// never from the event's own copy or times.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/commerce/internal.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/commerce/refusals.hpp"

namespace brindlecoast::service::commerce {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using storage::Denied;

// The statuses that entitle a tenant to a plan's policy. The status list in the query over current
// subscriptions in reconcile() must stay the same as this one.
bool running(std::string_view status) { return status == "active" || status == "trialing"; }

// A missing member, a JSON null and a parent that is no object all give null, so calls can be
// nested without checks in between.
Json member(const Json& object, std::string_view name) {
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  return value != nullptr ? *value : Json();
}

// A value that is not a string never matches, so an answer lacking its id or customer fails the
// binding checks.
bool same_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.as_string() == expected;
}

enum class Family { Subscription, Invoice, Refund };

// Whatever has neither prefix counts as a refund; no type is rejected here.
Family family_of(std::string_view type) {
  if (type.starts_with("customer.subscription.")) return Family::Subscription;
  if (type.starts_with("invoice.")) return Family::Invoice;
  return Family::Refund;
}

// A plan without a priority ranks as 0, so a negative priority places a plan below those that
// state none. A fraction or a string throws.
std::int64_t priority_of(const Json& entry) {
  const Json priority = member(entry, "priority");
  if (priority.is_null()) return 0;
  if (!priority.is_int64()) throw core::InvalidValue("Plan priority must be an integer");
  return priority.as_int();
}

// What the provider answered for one event: the object itself and, for a
// refund, the charge it belongs to.
struct Answer {
  Json object;
  Json charge;
};

// The inbox row as a reconciliation reads it.
struct Pending {
  std::string tenant;
  std::string object_id;
  std::string type;
};

// The object's stored row as last reconciled, by which a later write is
// recognised: nothing when there is no row yet.
using Mark = std::optional<std::pair<double, std::string>>;

// Refunds and charges share the invoices' table; the "kind" member of their snapshots tells them
// apart.
std::string table_of(Family family) { return std::string(family == Family::Subscription ? SUBSCRIPTIONS : INVOICES); }

// The object's stored row: its owner and its mark.
std::string stored_sql(Family family) {
  return "SELECT tenant, reconciled, snapshot FROM " + table_of(family) + " WHERE id = :id";
}

// Both time and snapshot are kept, so two writes with the same clock reading still differ when
// their content does.
Mark mark_in(const sql::Result& stored) {
  if (const sql::Row* r = stored.first()) return std::make_pair((*r)["reconciled"].as_double(), (*r)["snapshot"].as_text());
  return std::nullopt;
}

Mark mark_of(sql::Connection& c, Family family, std::string_view id) {
  return mark_in(c.execute(stored_sql(family), {{"id", id}}));
}

const std::string& pending_sql() {
  static const std::string sql = "SELECT tenant, object_id, type, state FROM " + std::string(INBOX) + " WHERE id = :id";
  return sql;
}

// `applied` is left as it was when there is no row, so callers test the returned optional first.
std::optional<Pending> pending_in(const sql::Result& row, bool& applied) {
  const sql::Row* r = row.first();
  if (r == nullptr) return std::nullopt;
  applied = (*r)["state"].as_text() == "applied";
  return Pending{(*r)["tenant"].as_text(), (*r)["object_id"].as_text(), (*r)["type"].as_text()};
}

std::optional<Pending> pending_row(sql::Connection& c, std::string_view event_id, bool& applied) {
  return pending_in(c.execute(pending_sql(), {{"id", event_id}}), applied);
}

// The id the provider is asked for, checked before any call.
std::string fetched_id(const Pending& row) {
  switch (family_of(row.type)) {
    case Family::Subscription:
      // stripe_id() returns a reference into the temporary Json; the string returned here is
      // copied from it before the temporary is gone.
      return stripe_id(Json(row.object_id), "sub").as_string();
    case Family::Invoice:
      return stripe_id(Json(row.object_id), "in").as_string();
    case Family::Refund:
      return row.object_id;
  }
  return row.object_id;
}

// Events named "refund." refer to a refund object, while the others of that family are taken to
// refer to the charge itself.
std::string_view refund_kind(std::string_view type) { return type.starts_with("refund.") ? "refunds" : "charges"; }

// Makes one call, or two for a refund, which names only its charge while the customer is read from
// that charge. For subscriptions and invoices the returned id is left for reconcile() to check.
Answer ask(const Pending& row, const Fetch& fetch) {
  const std::string id = fetched_id(row);
  switch (family_of(row.type)) {
    case Family::Subscription:
      return Answer{fetch("subscriptions", id), Json()};
    case Family::Invoice:
      return Answer{fetch("invoices", id), Json()};
    case Family::Refund: {
      const std::string_view kind = refund_kind(row.type);
      Json object = fetch(kind, id);
      // Must happen here: for this family reconcile() compares only the charge's customer, so a
      // wrong id would otherwise go unnoticed.
      if (!same_text(member(object, "id"), row.object_id)) {
        throw Denied(refusals::billing_provider_binding_mismatch);
      }
      // A charge serves as its own charge, so the customer check works the same way for both
      // kinds.
      if (kind == "charges") return Answer{object, object};
      Json charge = fetch("charges", stripe_id(member(object, "charge"), "ch").as_string());
      return Answer{std::move(object), std::move(charge)};
    }
  }
  return {};
}

// An item without a price id adds a null, so the snapshot keeps one entry per item; the plan
// lookup skips entries that are not strings.
std::vector<Json> price_ids(const Json& object) {
  std::vector<Json> ids;
  const Json items = member(member(object, "items"), "data");
  if (!items.is_array()) return ids;
  for (const Json& item : items.as_array()) {
    const Json id = member(member(item, "price"), "id");
    ids.push_back(id);
  }
  return ids;
}

// Writes the object's row from `stored` (its row as read under the tenant's
// lock): refused when another tenant owns it. The write travels with the
// transaction's next statement.
void store_object(sql::Connection& c, std::string_view table, std::string_view id, std::string_view tenant,
                  const Denied& conflict, const sql::Result& owner,
                  const std::vector<std::pair<std::string, sql::Value>>& values) {
  // Values are bound, but column names are joined into the SQL, so they must be constants of the
  // code. With customer and status the assignments read "customer = :customer, status = :status";
  // id and tenant are left out, so an update cannot move a row to another tenant.
  sql::Params params;
  std::string columns = "id, tenant";
  std::string placeholders = ":id, :tenant";
  std::string assignments;
  params.set("id", id);
  params.set("tenant", tenant);
  for (const auto& [name, value] : values) {
    columns += ", " + name;
    placeholders += ", :" + name;
    assignments += (assignments.empty() ? "" : ", ") + name + " = :" + name;
    params.set(name, value);
  }
  if (const sql::Row* r = owner.first()) {
    // The caller supplies the refusal because subscriptions and invoices answer this conflict with
    // different codes.
    if ((*r)["tenant"].as_text() != tenant) throw conflict;
    c.defer("UPDATE " + std::string(table) + " SET " + assignments + " WHERE id = :id", params);
  } else {
    c.defer("INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + placeholders + ")", params);
  }
}

}  // namespace

// Each attempt reads the event and the object's mark in a short transaction, asks the provider,
// then verifies and writes in a second transaction under the tenant's lock. An empty result from
// the second one means the answer may be stale and starts another attempt.
JsonObject Commerce::reconcile(std::string_view event_id, const Fetch& fetch, const JsonObject& plans) {
  const JsonObject duplicate{{"applied", false}, {"duplicate", true}};
  // Two answers fetched with no transaction open; when the object was
  // reconciled by someone else meanwhile, the last one is fetched under the
  // tenant's lock, where nothing can overtake it.
  constexpr int kUnlockedAttempts = 2;
  // The loop ends after three passes at most: attempts 0 and 1 fetch without the lock, and attempt
  // 2 fetches under it and never takes the path that returns nothing.
  for (int attempt = 0;; ++attempt) {
    const bool locked_fetch = attempt >= kUnlockedAttempts;
    std::optional<Pending> before;
    Mark mark;
    bool applied = false;
    store_.tx([&](sql::Connection& c) {
      before = pending_row(c, event_id, applied);
      // The mark must be read before the provider is asked, since any write after this point has
      // to show up as a difference. A malformed subscription or invoice id is already refused
      // here.
      if (before && !applied) mark = mark_of(c, family_of(before->type), fetched_id(*before));
    });
    if (!before) throw Denied(refusals::billing_event_not_found);
    if (applied) return duplicate;
    std::optional<Answer> answer;
    // The tenant's lock is not held during this call, so a slow provider does not hold up the
    // tenant's other events.
    if (!locked_fetch) answer = ask(*before, fetch);

    std::optional<JsonObject> result = store_.tx([&](sql::Connection& c) -> std::optional<JsonObject> {
      bool done = false;
      // This read comes before the lock because it supplies the tenant to lock. The state it
      // yields may be outdated by the time the lock is granted, so the row is read again below.
      std::optional<Pending> row = pending_row(c, event_id, done);
      if (!row) throw Denied(refusals::billing_event_not_found);
      // An event's tenant, object and type never change once recorded.
      const Family family = family_of(row->type);
      const std::string object_id = fetched_id(*row);
      // What must be read under the tenant's lock goes in one round trip
      // with taking it: the event's state again, the tenant's customer and
      // the object's stored row.
      sql::Result locked;
      sql::Result again;
      sql::Result binding;
      // The lock is queued first so that the reads after it see what the previous holder wrote.
      // The three results are filled only when execute() runs, and must not be used before it.
      defer_tenant_lock(c, row->tenant, locked);
      c.defer(pending_sql(), {{"id", event_id}}, &again);
      c.defer("SELECT customer FROM " + std::string(CUSTOMERS) + " WHERE tenant = :tenant", {{"tenant", row->tenant}},
              &binding);
      sql::Result stored = c.execute(stored_sql(family), {{"id", object_id}});
      const std::string tenant = locked_tenant(locked);
      row = pending_in(again, done);
      if (!row) throw Denied(refusals::billing_event_not_found);
      // When the same event is delivered twice at once, the second waits for the lock, finds the
      // state applied and reports a duplicate instead of writing again.
      if (done) return duplicate;
      if (binding.empty()) throw Denied(refusals::billing_customer_not_bound_event);
      const std::string customer = binding.scalar().as_text();
      // On an unlocked attempt the mark decides. With no stored row before or after, both marks
      // are empty and the answer is used; a row that appeared or changed in between makes them
      // differ. The locked attempt ignores the old mark, because its answer is fetched after the
      // lock is held.
      if (locked_fetch) {
        answer = ask(*row, fetch);
        // The stored row as it is after the call.
        stored = c.execute(stored_sql(family), {{"id", object_id}});
      } else if (mark_in(stored) != mark) {
        return std::nullopt;  // overtaken: this answer may be older than the stored one
      }
      // Set on either path: before the transaction on an unlocked attempt, just above on a locked
      // one.
      const Json& object = answer->object;
      const double now = store_.now();

      if (family == Family::Subscription) {
        // The answer must be the object the event names and belong to the customer bound to this
        // tenant, or another customer's subscription could set this tenant's policy.
        if (!same_text(member(object, "id"), row->object_id) || !same_text(member(object, "customer"), customer)) {
          throw Denied(refusals::billing_provider_binding_mismatch);
        }
        const Json status_value = member(object, "status");
        // A missing status is stored as "incomplete", which does not count as running and so
        // grants nothing.
        const std::string status = status_value.is_null() ? "incomplete" : status_value.as_string();
        const std::vector<Json> prices = price_ids(object);
        std::vector<std::string> known;
        // Counted per item, not per distinct price: one known and one unknown price leave one
        // entry, while two items with the same known price leave two.
        for (const Json& price : prices) {
          if (price.is_string() && plans.contains(price.as_string())) known.push_back(price.as_string());
        }
        // Only a running subscription needs exactly one known plan. One that has ended is still
        // stored, with the first known plan or null, so its end takes effect even when its price
        // has left the plans.
        if (running(status) && known.size() != 1) throw Denied(refusals::subscription_plan_unknown);
        const Json cancel = member(object, "cancel_at_period_end");
        const JsonObject snapshot{{"id", row->object_id},
                                  {"status", status},
                                  {"price_ids", Json(JsonArray(prices.begin(), prices.end()))},
                                  {"cancel_at_period_end", cancel.is_null() ? Json(false) : cancel},
                                  {"current_period_end", member(object, "current_period_end")},
                                  {"livemode", member(object, "livemode")},
                                  {"reconciled_from", "provider_current_object"}};
        store_object(c, SUBSCRIPTIONS, row->object_id, tenant, Denied(refusals::subscription_binding_conflict),
                     stored,
                     {{"customer", sql::Value(customer)},
                      {"status", sql::Value(status)},
                      {"plan", known.empty() ? sql::Value() : sql::Value(known.front())},
                      {"snapshot", sql::Value(control::canonical(Json(snapshot)))},
                      {"reconciled", sql::Value(now)}});

        // The tenant's entitlement from all of its current subscriptions
        // (the write above included).
        sql::Result tenant_row;
        // Queued behind the subscription's own write; the execute() that follows sends both, in
        // that order, before its query.
        c.defer("SELECT subscription FROM tenants WHERE id = :id", {{"id", tenant}}, &tenant_row);
        const sql::Result current = c.execute("SELECT id, status, plan FROM " + std::string(SUBSCRIPTIONS) +
                                                  " WHERE tenant = :tenant AND status IN ('active', 'trialing')",
                                              {{"tenant", tenant}});
        // A tenant that never had a subscription state reads as empty text, which is not running.
        const std::string was = tenant_row.scalar().is_null() ? "" : tenant_row.scalar().as_text();
        if (current.empty()) {
          // Paid limits end with the last running subscription.
          if (running(was)) {
            // Calling config::policy() without a plan gives the default policy, which replaces the
            // plan's limits together with the state.
            c.defer("UPDATE tenants SET subscription = 'canceled', policy = :policy WHERE id = :id",
                    {{"policy", control::canonical(Json(config::policy()))}, {"id", tenant}});
            store_.audit(c, tenant, "subscription.updated",
                         JsonObject{{"state", "canceled"}, {"event", std::string(event_id)}, {"policy", "default"}});
          } else {
            // No running subscription was recorded, so the policy is left alone: limits that did
            // not come from a subscription survive, for example, an incomplete one. No audit entry
            // is written for this.
            c.defer("UPDATE tenants SET subscription = 'canceled' WHERE id = :id", {{"id", tenant}});
          }
        } else {
          // The highest priority wins and a tie goes to the greater id, so the choice does not
          // depend on row order: at equal priority "sub_b" beats "sub_a".
          const sql::Row* best = nullptr;
          std::int64_t best_priority = 0;
          for (const sql::Row& candidate : current.rows) {
            const std::optional<std::string> plan = candidate["plan"].opt_text();
            // A stored plan can be null or no longer be among `plans`; such a subscription cannot
            // supply a policy.
            if (!plan || !plans.contains(*plan)) continue;
            const std::int64_t priority = priority_of(plans.at(*plan));
            // Testing for no candidate first lets a plan with a negative priority win when it is
            // alone, although best_priority starts at 0.
            if (best == nullptr || priority > best_priority ||
                (priority == best_priority && candidate["id"].as_text() > (*best)["id"].as_text())) {
              best = &candidate;
              best_priority = priority;
            }
          }
          // A running subscription handled by this event was stored with a known plan and is
          // itself a candidate. This is therefore reached only when the event's own subscription
          // is not running and none of the others has a known plan.
          if (best == nullptr) throw Denied(refusals::subscription_plan_unknown);
          const JsonObject policy = config::policy(plan_policy(plans.at((*best)["plan"].as_text())));
          // The status comes from the chosen subscription, not from the event's: when one is
          // canceled and another is trialing, the tenant becomes trialing.
          c.defer("UPDATE tenants SET subscription = :status, policy = :policy WHERE id = :id",
                  {{"status", (*best)["status"].as_text()}, {"policy", control::canonical(Json(policy))}, {"id", tenant}});
        }
      } else if (family == Family::Invoice) {
        if (!same_text(member(object, "id"), row->object_id) || !same_text(member(object, "customer"), customer)) {
          throw Denied(refusals::billing_provider_binding_mismatch);
        }
        // Absent members are stored as null, so every invoice snapshot has the same members.
        // Invoices leave the tenant's subscription and policy untouched.
        JsonObject snapshot;
        for (const char* name : {"id", "status", "currency", "amount_due", "amount_paid", "amount_remaining", "total",
                                 "subtotal", "total_taxes", "livemode"}) {
          snapshot.set(name, member(object, name));
        }
        store_object(c, INVOICES, row->object_id, tenant, Denied(refusals::invoice_binding_conflict), stored,
                     {{"snapshot", sql::Value(control::canonical(Json(snapshot)))}, {"reconciled", sql::Value(now)}});
      } else {
        // Only the customer is compared, since ask() has already matched the object's id.
        if (!same_text(member(answer->charge, "customer"), customer)) {
          throw Denied(refusals::billing_provider_binding_mismatch);
        }
        JsonObject snapshot;
        for (const char* name : {"id", "status", "currency", "amount", "amount_refunded", "refunded", "charge", "livemode"}) {
          snapshot.set(name, member(object, name));
        }
        // Holds "refunds" or "charges"; invoice snapshots in the same table have no such member.
        snapshot.set("kind", std::string(refund_kind(row->type)));
        store_object(c, INVOICES, row->object_id, tenant, Denied(refusals::invoice_binding_conflict), stored,
                     {{"snapshot", sql::Value(control::canonical(Json(snapshot)))}, {"reconciled", sql::Value(now)}});
      }

      // Part of the same transaction as the object's row, so the event does not count as applied
      // without its effect.
      c.defer("UPDATE " + std::string(INBOX) + " SET state = 'applied' WHERE id = :id", {{"id", event_id}});
      store_.audit(c, tenant, "billing.reconciled",
                   JsonObject{{"event", std::string(event_id)}, {"object", row->object_id}});
      return JsonObject{{"applied", true}, {"source", "authoritative_provider_object"}};
    });
    // A duplicate also arrives as a value and ends the loop; only an overtaken answer leaves this
    // empty.
    if (result) return std::move(*result);
  }
}

}  // namespace brindlecoast::service::commerce
