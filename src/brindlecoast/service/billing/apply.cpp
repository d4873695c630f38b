/*
 * Maps one subscription event to a tenant, a state and possibly a plan policy, and hands them to
 * the store in a single call. Each check comes before that call, so a refused event writes
 * nothing. The event must already have passed verify_event, since its content is taken at its word
 * and its "id" is read without a check.
 */
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/billing.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/billing/refusals.hpp"
#include "brindlecoast/service/commerce/refusals.hpp"

namespace brindlecoast::service::billing {

namespace {

using core::Json;
using core::JsonObject;

// Stands in for any missing or mistyped object. It has static lifetime, so the references
// object_or_empty returns stay valid and lookups can be chained without null tests.
const JsonObject kEmpty;

const JsonObject& object_or_empty(const Json* value) {
  return value != nullptr && value->is_object() ? value->as_object() : kEmpty;
}

bool running(std::string_view state) { return state == "active" || state == "trialing"; }

}  // namespace

JsonObject apply_event(const JsonObject& event, storage::Store& store, const JsonObject& plans) {
  const Json* type_value = event.find("type");
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->as_string() : "";
  if (type != "customer.subscription.created" && type != "customer.subscription.updated" &&
      type != "customer.subscription.deleted") {
    return JsonObject{{"ignored", true}};
  }
  const JsonObject& object = object_or_empty(object_or_empty(event.find("data")).find("object"));
  const JsonObject& metadata = object_or_empty(object.find("metadata"));
  const Json* tenant = metadata.find("pelmora_tenant");
  // The older name is consulted only when the newer one is absent. A newer entry that is present
  // but empty or not a text is refused, not replaced by the older one.
  if (tenant == nullptr) tenant = metadata.find("morrowgather_tenant");
  if (tenant == nullptr || !tenant->is_string() || tenant->as_string().empty()) {
    throw storage::Denied(refusals::subscription_tenant_missing);
  }

  std::string state = "incomplete";
  // Deletion overrides whatever status the object carries; an absent or null status stays
  // "incomplete", which is not a running state.
  if (type.ends_with(".deleted")) {
    state = "canceled";
  } else if (const Json* status = object.find("status"); status != nullptr && !status->is_null()) {
    state = status->as_string();
  }

  std::vector<const Json*> selected;
  if (const Json* items = object_or_empty(object.find("items")).find("data"); items != nullptr && items->is_array()) {
    for (const Json& item : items->as_array()) {
      const Json* price = object_or_empty(object_or_empty(&item).find("price")).find("id");
      if (price == nullptr || !price->is_string()) continue;
      // Items with prices outside the configured plans, such as add-ons, are ignored. Repeats are
      // kept, so two items with the same configured price count as two.
      if (const Json* entry = plans.find(price->as_string())) selected.push_back(entry);
    }
  }
  Json policy;
  if (running(state)) {
    // With none the plan is unknown, with several it is ambiguous; both are refused rather than
    // picking one.
    if (selected.size() != 1) throw storage::Denied(brindlecoast::service::commerce::refusals::subscription_plan_unknown);
    policy = commerce::plan_policy(*selected.front());
  }
  // A state that grants nothing hands no plan over, so a cancelled or
  // unpaid subscription never installs paid limits.
  // Events order by this time; an event without one cannot be placed.
  const Json* created = event.find("created");
  if (created == nullptr || !created->is_number()) throw core::InvalidValue("Event time must be a number");
  // The id and the time go along so that the store can recognise a repeated delivery and an event
  // arriving out of order; its answer becomes "applied".
  const bool applied =
      store.billing_event(event.at("id").as_string(), created->to_double(), tenant->as_string(), state, policy);
  return JsonObject{{"received", true}, {"applied", applied}};
}

}  // namespace brindlecoast::service::billing
