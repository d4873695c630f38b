// Tenant bindings to the provider's customers, and the usage-meter outbox.

#include <string>

#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/commerce/refusals.hpp"

namespace brindlecoast::service::commerce {

namespace {

using core::Refusal;
using core::Refusals;

// Applied to the length of the canonical text, the form that is stored, and not to the payload as
// it was sent.
constexpr std::size_t MAX_METER_TEXT = 16000;
// Equal to the width of the outbox's "id" column, so an accepted id fits.
constexpr std::size_t MAX_METER_ID = 200;

// Takes the tenant's row until the transaction ends, so that one tenant's
// writes here run one after another; "unknown_tenant" when there is none.
void lock_tenant(sql::Connection& c, std::string_view tenant) {
  if (c.execute("SELECT id FROM tenants WHERE id = :tenant" + std::string(c.for_update()), {{"tenant", tenant}}).empty()) {
    throw Refusal(Refusals::unknown_tenant);
  }
}

// Tests single bytes against ASCII ranges, so any byte of a multi-byte character is refused and
// the size in bytes equals the number of characters.
bool meter_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > MAX_METER_ID) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

core::JsonObject Commerce::bind(std::string_view tenant, const core::Json& customer) {
  // Checked before the transaction opens, so a malformed id costs no database work.
  const std::string id = stripe_id(customer, "cus").as_string();
  store_.tx(tenant, [&](sql::Connection& c) {
    lock_tenant(c, tenant);
    const sql::Result by_customer =
        c.execute("SELECT tenant FROM " + std::string(CUSTOMERS) + " WHERE customer = :customer", {{"customer", id}});
    const sql::Result by_tenant =
        c.execute("SELECT customer FROM " + std::string(CUSTOMERS) + " WHERE tenant = :tenant", {{"tenant", tenant}});
    // Both directions are checked. With tenant A bound to cus_1, binding A to cus_1 again passes;
    // A to cus_2 fails on the tenant's row, and B to cus_1 fails on the customer's row.
    if ((!by_customer.empty() && by_customer.scalar().as_text() != tenant) ||
        (!by_tenant.empty() && by_tenant.scalar().as_text() != id)) {
      throw Refusal(refusals::billing_binding_conflict);
    }
    // Past the check above, no row for the customer means none for the tenant either: a tenant row
    // with this id would have been found by customer, and one with another id was refused. Two
    // tenants claiming one customer hold different row locks, so there the primary key lets only
    // one insert through.
    if (by_customer.empty()) {
      c.execute("INSERT INTO " + std::string(CUSTOMERS) + " (customer, tenant) VALUES (:customer, :tenant)",
                {{"customer", id}, {"tenant", tenant}});
    }
    // Written in the same transaction as the binding, so the two commit or roll back together. A
    // repeated binding inserts no row but is still audited.
    store_.audit(c, tenant, "billing.bound", core::JsonObject{{"customer", id}});
  });
  return core::JsonObject{{"tenant", std::string(tenant)}, {"customer", id}};
}

std::string Commerce::customer(std::string_view tenant) {
  return store_.tx(tenant, [&](sql::Connection& c) {
    const sql::Result rows =
        c.execute("SELECT customer FROM " + std::string(CUSTOMERS) + " WHERE tenant = :tenant", {{"tenant", tenant}});
    if (rows.empty()) throw Refusal(refusals::billing_customer_not_bound);
    return rows.scalar().as_text();
  });
}

core::JsonObject Commerce::enqueue_usage(std::string_view tenant, std::string_view event_id,
                                         const core::Json& payload) {
  if (!payload.is_object()) throw Refusal(refusals::invalid_meter_event);
  // The canonical text is both stored and compared, so a repeat that lists the same members in
  // another order still matches the stored row.
  const std::string text = control::canonical(payload);
  if (core::text::length(text) > MAX_METER_TEXT) throw Refusal(refusals::invalid_meter_event);
  if (!meter_id(event_id)) throw Refusal(refusals::invalid_meter_event);
  return store_.tx(tenant, [&](sql::Connection& c) {
    lock_tenant(c, tenant);
    const sql::Result rows = c.execute(
        "SELECT tenant, payload, state FROM " + std::string(OUTBOX) + " WHERE id = :id", {{"id", event_id}});
    if (const sql::Row* row = rows.first()) {
      // The id is the key of the whole table, not of one tenant, so the tenant is compared too:
      // another tenant using the same id gets a collision and never sees the stored state.
      if ((*row)["tenant"].as_text() != tenant || (*row)["payload"].as_text() != text) {
        throw Refusal(refusals::meter_id_collision);
      }
      // The stored state is returned as it stands, so a late repeat of an event already sent
      // answers "delivered".
      return core::JsonObject{{"id", std::string(event_id)}, {"state", (*row)["state"].as_text()}};
    }
    c.execute("INSERT INTO " + std::string(OUTBOX) +
                  " (id, tenant, payload, state, attempts, created) "
                  "VALUES (:id, :tenant, :payload, 'pending', 0, :created)",
              {{"id", event_id}, {"tenant", tenant}, {"payload", text}, {"created", store_.now()}});
    return core::JsonObject{{"id", std::string(event_id)}, {"state", "pending"}};
  });
}

// Takes no tenant: the event id alone finds the row, and the lock is on that outbox row instead of
// the tenant's.
core::JsonObject Commerce::deliver_usage(std::string_view event_id, const UsageSender& send) {
  return store_.tx([&](sql::Connection& c) {
    const sql::Result rows = c.execute(
        "SELECT payload, state, attempts FROM " + std::string(OUTBOX) + " WHERE id = :id" + std::string(c.for_update()),
        {{"id", event_id}});
    const sql::Row* row = rows.first();
    if (row == nullptr) throw Refusal(refusals::meter_event_not_found);
    if ((*row)["state"].as_text() == "delivered") {
      return core::JsonObject{{"delivered", true}, {"duplicate", true}};
    }
    // Sent while the row stays locked: a second delivery of this event waits
    // here and then finds it delivered, or sends again after a failure.
    send(core::loads((*row)["payload"].as_text()), std::string(event_id));
    // Reached only when `send` returned; if it throws, the transaction ends without this update
    // and the row stays as it was. A first success therefore takes attempts from 0 to 1, and
    // failed sends are not counted. If the commit fails after the send, the event is sent again
    // under the same idempotency key, which is how the receiver can recognize the repeat.
    c.execute("UPDATE " + std::string(OUTBOX) + " SET state = 'delivered', attempts = :attempts WHERE id = :id",
              {{"id", event_id}, {"attempts", (*row)["attempts"].as_int() + 1}});
    return core::JsonObject{{"delivered", true}, {"duplicate", false}};
  });
}

}  // namespace brindlecoast::service::commerce
