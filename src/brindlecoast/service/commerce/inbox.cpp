// The webhook inbox: each provider event recorded once, under the tenant its
// customer is bound to, for reconciliation to apply.
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/commerce/internal.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/commerce/refusals.hpp"

namespace brindlecoast::service::commerce {

namespace {

using core::Json;
using core::JsonObject;
using storage::Denied;

// The dots matter: "invoice." takes "invoice.paid" but not "invoiceitem.created". "charge.refund"
// has no final dot, so it takes both "charge.refunded" and "charge.refund.updated".
bool recorded_type(std::string_view type) noexcept {
  return type.starts_with("customer.subscription.") || type.starts_with("invoice.") ||
         type.starts_with("charge.refund") || type.starts_with("refund.");
}

bool empty_customer(const Json* customer) {
  return customer == nullptr || customer->is_null() || (customer->is_string() && customer->as_string().empty());
}

}  // namespace

// Falls back to one shared empty object when the member is missing or is not an object, so lookups
// can be chained without null checks. Otherwise the reference points into `object` and lives only
// as long as it does.
const JsonObject& member_object(const JsonObject& object, std::string_view name) {
  static const JsonObject empty;
  const Json* value = object.find(name);
  return value != nullptr && value->is_object() ? value->as_object() : empty;
}

// The result refers into `entry`, which must outlive it. An entry {"priority": 5, "policy": P}
// gives P; one without "policy" is itself the policy.
const Json& plan_policy(const Json& entry) {
  if (entry.is_object()) {
    if (const Json* policy = entry.find("policy")) return *policy;
  }
  return entry;
}

namespace {

std::string tenant_lock_sql(const sql::Connection& c) {
  return "SELECT id FROM tenants WHERE id = :id" + std::string(c.for_update());
}

}  // namespace

// Locks at once, for callers that need the tenant's row before they go on.
std::string lock_tenant(sql::Connection& c, std::string_view tenant) {
  return locked_tenant(c.execute(tenant_lock_sql(c), {{"id", tenant}}));
}

// Only queues the lock. `locked` is filled when the connection runs its deferred statements, so it
// must stay alive until then, and locked_tenant() must not be called on it earlier: a result still
// empty would be taken for an unknown tenant.
void defer_tenant_lock(sql::Connection& c, std::string_view tenant, sql::Result& locked) {
  c.defer(tenant_lock_sql(c), {{"id", tenant}}, &locked);
}

std::string locked_tenant(const sql::Result& locked) {
  if (locked.empty()) throw Denied(core::Refusals::unknown_tenant);
  return locked.scalar().as_text();
}

JsonObject Commerce::receive(const JsonObject& event, const Fetch& fetch) {
  const Json* type_value = event.find("type");
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->as_string() : "";
  // A missing or non-text type became "" above and is ignored here too. This comes before the id
  // checks, so an event of an unrelated type is acknowledged whatever its id looks like.
  if (!recorded_type(type)) return JsonObject{{"ignored", true}};
  const Json* id_value = event.find("id");
  // A missing id is passed as a null value for stripe_id to refuse. That value is a temporary, and
  // stripe_id returns a reference to its argument, so the text is copied within this same
  // statement.
  const std::string event_id = stripe_id(id_value != nullptr ? *id_value : Json(), "evt").as_string();
  const JsonObject& object = member_object(member_object(event, "data"), "object");

  // The object id fills a not-null column: an object without one is a bad
  // identifier, not a conflict of the insert.
  const Json* object_id = object.find("id");
  if (object_id == nullptr || !object_id->is_string()) throw Denied(refusals::invalid_billing_identifier);

  Json customer = object.find("customer") != nullptr ? *object.find("customer") : Json();
  // Only refund events are looked up, and only when a fetch was given; other events without a
  // customer fall through to the refusal below. The calls to the provider happen here so that no
  // transaction is open while they wait.
  if (empty_customer(&customer) && type.starts_with("refund.") && fetch) {
    const std::string& refund_id = stripe_id(*object_id, "re").as_string();
    const Json refund = fetch("refunds", refund_id);
    const Json* fetched = refund.is_object() ? refund.find("id") : nullptr;
    // The answer must be the very refund asked for, otherwise its charge could lead to another
    // customer and file the event under the wrong tenant.
    if (fetched == nullptr || !fetched->is_string() || fetched->as_string() != refund_id) {
      throw Denied(refusals::billing_provider_binding_mismatch);
    }
    const Json* charge_id = refund.find("charge");
    // A refund without a charge passes null on, which stripe_id refuses before a second fetch is
    // made.
    const Json charge = fetch("charges", stripe_id(charge_id != nullptr ? *charge_id : Json(), "ch").as_string());
    const Json* owner = charge.is_object() ? charge.find("customer") : nullptr;
    customer = owner != nullptr ? *owner : Json();
  }
  // An expanded customer object is not an id the binding can be found by.
  if (empty_customer(&customer) || !customer.is_string()) {
    throw Denied(refusals::billing_customer_resolution_required);
  }

  // Opened without a tenant, since the tenant becomes known only from the binding read inside.
  return store_.tx([&](sql::Connection& c) -> JsonObject {
    const sql::Result binding = c.execute(
        "SELECT tenant FROM " + std::string(CUSTOMERS) + " WHERE customer = :customer", {{"customer", customer.as_string()}});
    if (binding.empty()) throw Denied(refusals::billing_customer_not_bound_event);
    // The lock and the read of the event's row in one round trip, the write
    // with the commit.
    sql::Result locked;
    // Queued ahead of the inbox read so that the lock is taken first; two deliveries of one event
    // then run one after the other, and the second sees the row of the first.
    defer_tenant_lock(c, binding.scalar().as_text(), locked);
    const sql::Result stored =
        c.execute("SELECT sha256, state FROM " + std::string(INBOX) + " WHERE id = :id", {{"id", event_id}});
    // The first point at which `locked` holds its rows, as the execute above has run the queued
    // lock.
    const std::string tenant = locked_tenant(locked);
    // The hash covers the whole event in canonical form, so a redelivery with its keys in another
    // order matches, while any changed value under the same id is a collision.
    const std::string sha256 = core::sha256_hex(control::canonical(Json(event)));
    if (const sql::Row* row = stored.first()) {
      if ((*row)["sha256"].as_text() != sha256) throw Denied(refusals::billing_event_id_collision);
      return JsonObject{{"received", true}, {"duplicate", true}, {"state", (*row)["state"].as_text()}, {"id", event_id}};
    }
    // Runs with the commit, so a failure of this insert surfaces when the transaction ends and not
    // at this line. Nothing after it in the transaction may rely on the row being there.
    c.defer("INSERT INTO " + std::string(INBOX) +
                  " (id, tenant, sha256, object_id, type, state, received) "
                  "VALUES (:id, :tenant, :sha256, :object_id, :type, 'pending', :received)",
              {{"id", event_id},
               {"tenant", tenant},
               {"sha256", sha256},
               {"object_id", object_id->as_string()},
               {"type", type},
               {"received", store_.now()}});
    return JsonObject{{"received", true}, {"duplicate", false}, {"state", "pending"}, {"id", event_id}};
  });
}

}  // namespace brindlecoast::service::commerce
