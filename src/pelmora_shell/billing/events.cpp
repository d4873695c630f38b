// Readers of the provider's webhook events: fixed walks through one parsed
// event, each with its type test, and the attribution of a payment from the
// records and notes the service itself wrote.

#include <cmath>

#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/billing.hpp"

namespace pelmora_shell::billing {

namespace {

using core::Json;

// One shared object stands in for absent steps of a walk; being static, it can be returned by
// reference and outlives the call.
const Json& empty_object() {
  static const Json EMPTY = Json(core::JsonObject());
  return EMPTY;
}

bool blank(const Json* value) noexcept { return value == nullptr || !core::truthy(*value); }

// A member of an object, or null when absent.
Json member(const Json& object, std::string_view name) {
  const Json* value = object.find(name);
  return value == nullptr ? Json() : *value;
}

// The object `value` stands for: an empty one when blank, itself when an
// object; anything else is a malformed event.
const Json& walk(const Json* value, std::string_view what) {
  // Blank is tested before the type, so a false where an object belongs reads as an empty object
  // instead of throwing. The result refers into the event or to the shared empty object, so the
  // event must outlive it.
  if (blank(value)) return empty_object();
  if (!value->is_object()) throw core::WrongType("malformed event: " + std::string(what) + " is not an object");
  return *value;
}

const Json& payload_of(const Json& event) {
  if (!event.is_object()) throw core::WrongType("malformed event: not an object");
  return walk(event.find("payload"), "payload");
}

// A missing step yields the empty object, on which the next find simply misses. An event without a
// "refund" therefore gives refund_of a null id, not an error.
const Json& entity_in(const Json& event, std::string_view name) {
  const Json& payload = payload_of(event);
  const Json& wrapper = walk(payload.find(name), name);
  return walk(wrapper.find("entity"), std::string(name) + ".entity");
}

// A finite number above 0 (never a boolean).
bool positive_time(const Json* value) {
  if (value == nullptr || !value->is_number()) return false;
  const double d = value->to_double();
  return std::isfinite(d) && d > 0;
}

// The notes of an entity as an object, or an empty one for notes that are
// absent or not an object.
const Json& notes_of(const Json& entity) {
  const Json* notes = entity.find("notes");
  return notes != nullptr && notes->is_object() ? *notes : empty_object();
}

// Tenant and product are needed together; from_notes relies on this test before it calls at() on
// either.
bool usable(const Json& notes) {
  return !blank(notes.find("pelmora_tenant")) && !blank(notes.find("pelmora_product"));
}

Json record(Json tenant, Json product, Json currency, std::string_view source) {
  return Json::object({{"tenant", std::move(tenant)},
                       {"product", std::move(product)},
                       {"currency", std::move(currency)},
                       {"source", std::string(source)}});
}

// Null when the notes lack a tenant or a product. A missing currency does not spoil the record: it
// goes in as null.
Json from_notes(const Json& entity, std::string_view source) {
  const Json& notes = notes_of(entity);
  if (!usable(notes)) return nullptr;
  return record(notes.at("pelmora_tenant"), notes.at("pelmora_product"), member(notes, "pelmora_currency"), source);
}

Json from_record(const Json& found, std::string_view source) {
  // attribution passes only truthy records, so this catches a look-up that answered with, say, a
  // text or a number.
  if (!found.is_object()) throw core::WrongType(std::string(source) + " look-up gave no record");
  return record(found.at("tenant"), found.at("product"), found.at("currency"), source);
}

// Every member of the payload that is an object, with the notes of its
// entity; `visit` returns true to stop.
template <typename F>
void each_notes(const Json& event, F&& visit) {
  const Json& payload = payload_of(event);
  for (const auto& [name, wrapper] : payload.as_object()) {
    // Skipped here, though entity_in throws on a non-blank wrapper of the wrong type. An object
    // whose "entity" is malformed still throws below.
    if (!wrapper.is_object()) continue;
    const Json& entity = walk(wrapper.find("entity"), name + ".entity");
    if (visit(notes_of(entity))) return;
  }
}

}  // namespace

Json _entity(const Json& event, std::string_view name) { return entity_in(event, name); }

// The product may come from the notes of any entity in the payload, not just the payment's. The
// visitor never stops the walk, so the last one wins: notes naming "a" and then "b" give "b".
std::pair<Json, Json> payment_of(const Json& event) {
  Json id = member(entity_in(event, "payment"), "id");
  Json product;
  each_notes(event, [&](const Json& notes) {
    if (!blank(notes.find("pelmora_product"))) product = notes.at("pelmora_product");
    return false;
  });
  return {std::move(id), std::move(product)};
}

std::pair<Json, Json> amount_of(const Json& event) {
  const Json& payment = entity_in(event, "payment");
  const Json* amount = payment.find("amount");
  // Only an integer amount is passed on; a text such as "49900" becomes null, while the currency
  // is returned as it came.
  return {amount != nullptr && amount->is_int64() ? *amount : Json(), member(payment, "currency")};
}

std::pair<Json, Json> subscription_of(const Json& event) {
  const Json& subscription = entity_in(event, "subscription");
  const Json* end = subscription.find("current_end");
  return {member(subscription, "id"), positive_time(end) ? *end : Json()};
}

// The subscription's current_start wins over the payment's created_at, and a candidate that
// positive_time turns down is passed over. With current_start 0 and created_at 1700000000, the
// result is 1700000000.
std::optional<double> paid_at(const Json& event) {
  const Json* start = entity_in(event, "subscription").find("current_start");
  const Json* created = entity_in(event, "payment").find("created_at");
  for (const Json* candidate : {start, created}) {
    if (positive_time(candidate)) return candidate->to_double();
  }
  return std::nullopt;
}

// The first entity with an id settles the source: subscription, then payment link, then the
// payment's order. There is no falling through afterwards: a subscription with no checkout record
// and no usable notes gives null even if the event also holds a link.
Json attribution(const Json& event, const Lookup& checkout, const Lookup& order) {
  const Json& subscription = entity_in(event, "subscription");
  if (!blank(subscription.find("id"))) {
    const Json started = checkout(subscription.at("id"));
    if (core::truthy(started)) return from_record(started, "checkout");
    return from_notes(subscription, "subscription");
  }
  const Json& link = entity_in(event, "payment_link");
  if (!blank(link.find("id"))) return from_notes(link, "payment_link");
  // The look-up is called with null when the payment has no order_id, so `order` has to cope with
  // that.
  const Json placed = order(member(entity_in(event, "payment"), "order_id"));
  if (!core::truthy(placed)) return nullptr;
  return from_record(placed, "order");
}

Json tenant_of(const Json& event) {
  Json tenant;
  each_notes(event, [&](const Json& notes) {
    // Unlike payment_of, this walk ends at the first non-blank value, so the earliest tenant wins
    // and later entities are not read.
    if (blank(notes.find("pelmora_tenant"))) return false;
    tenant = notes.at("pelmora_tenant");
    return true;
  });
  return tenant;
}

RefundFields refund_of(const Json& event) {
  const Json& refund = entity_in(event, "refund");
  RefundFields out;
  out.id = member(refund, "id");
  out.payment = member(refund, "payment_id");
  const Json* amount = refund.find("amount");
  // An amount that is missing or no integer becomes 0 here, where amount_of gives null.
  out.amount = amount != nullptr && amount->is_int64() ? amount->as_int() : 0;
  const Json* notes = refund.find("notes");
  // Non-blank notes are kept in whatever type they came, whereas notes_of accepts only an object.
  out.notes = blank(notes) ? Json(core::JsonObject()) : *notes;
  return out;
}

Json invoice_of(const Json& event) { return member(entity_in(event, "payment"), "invoice_id"); }

// Compares names exactly, case included. An event outside the table is no error, but the caller
// must handle the empty result.
std::optional<std::string_view> event_state(std::string_view event) noexcept {
  for (const auto& [name, state] : EVENT_STATES) {
    if (name == event) return state;
  }
  return std::nullopt;
}

bool own_refund(std::string_view reason) noexcept {
  for (std::string_view own : OWN_REFUNDS) {
    if (own == reason) return true;
  }
  return false;
}

}  // namespace pelmora_shell::billing
