// Subscription events of the payment provider, each recorded once and
// applied to the tenant in the provider's event order.
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::storage {

namespace {

bool running(std::string_view state) { return state == "active" || state == "trialing"; }

}  // namespace

bool Store::billing_event(std::string_view event_id, double event_time, std::string_view tenant,
                          std::string_view state, const core::Json& new_policy) {
  return tx(tenant, [&](sql::Connection& c) {
    // Locked: one tenant's events run one after another.
    this->tenant(tenant, &c, true);
    const std::optional<double> latest =
        c.execute("SELECT MAX(event_time) FROM billing_events WHERE tenant = :tenant", {{"tenant", tenant}})
            .scalar()
            .opt_double();
    // The key on the event id decides what is a repeat, also for an event
    // recorded for another tenant, whose row this transaction may not see.
    const std::int64_t inserted =
        c.execute(
             "INSERT INTO billing_events (id, created, tenant, event_time) VALUES (:id, :created, :tenant, :time) "
             "ON CONFLICT (id) DO NOTHING",
             {{"id", event_id}, {"created", now()}, {"tenant", tenant}, {"time", event_time}})
            .affected;
    if (inserted == 0) return false;
    const std::string current = this->tenant(tenant, &c, false).subscription;
    // A later event applies; of events with the same time, one that leaves a
    // running state wins over one that enters it.
    const bool applies = !latest || event_time > *latest ||
                         (event_time == *latest && (!running(state) || running(current)));
    if (!applies) return true;
    // Paid limits end with the subscription: a tenant leaving a running
    // state returns to the default policy, whatever plan came with the event.
    const bool leaving = running(current) && !running(state);
    if (leaving) {
      c.execute("UPDATE tenants SET subscription = :state, policy = :policy WHERE id = :id",
                {{"state", state}, {"policy", json_text(core::Json(config::policy()))}, {"id", tenant}});
    } else if (new_policy.is_null()) {
      c.execute("UPDATE tenants SET subscription = :state WHERE id = :id", {{"state", state}, {"id", tenant}});
    } else {
      c.execute("UPDATE tenants SET subscription = :state, policy = :policy WHERE id = :id",
                {{"state", state}, {"policy", json_text(core::Json(config::policy(new_policy)))}, {"id", tenant}});
    }
    core::JsonObject details{{"state", state}, {"event", event_id}};
    if (leaving) details.set("policy", "default");
    audit(c, tenant, "subscription.updated", details);
    return true;
  });
}

}  // namespace brindlecoast::service::storage
