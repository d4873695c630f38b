// POST /meter: the usage windows a desktop reports with its key.
//
// A batch is checked whole before anything is written; its events are then
// queued one by one in order, each in a transaction of its own, so a refusal
// at event k keeps events 1 to k-1 and a re-post of the batch is safe: the
// stored events answer their state and are not charged twice.

#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/control.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/devices/routes.hpp"
#include "brindlecoast/service/commerce/refusals.hpp"

namespace pelmora_shell::issuer {

namespace commerce = brindlecoast::service::commerce;

namespace {

constexpr std::size_t MAX_EVENTS = 48;
constexpr std::string_view SENDER_MEMBER = "_key";

// NaN, the infinities the body reader accepts and a text holding a lone
// surrogate have no canonical text, so such an event cannot be stored.
bool has_canonical_text(const core::JsonObject& payload) {
  try {
    (void)brindlecoast::service::control::canonical(core::Json(payload));
    return true;
  } catch (const core::InvalidValue&) {
    return false;
  }
}

bool is_batch(const core::Json* events) {
  if (events == nullptr || !events->is_array()) return false;
  const core::JsonArray& list = events->as_array();
  if (list.empty() || list.size() > MAX_EVENTS) return false;
  for (const auto& event : list) {
    if (!event.is_object()) return false;
    const core::Json* id = event.as_object().find("id");
    const core::Json* payload = event.as_object().find("payload");
    if (id == nullptr || !id->is_string() || payload == nullptr || !payload->is_object()) return false;
  }
  return true;
}

core::JsonObject bare(const core::JsonObject& payload) {
  core::JsonObject out;
  for (const auto& [key, value] : payload) {
    if (key != SENDER_MEMBER) out.set(key, value);
  }
  return out;
}

}  // namespace

bool owned_meter_id(std::string_view tenant, std::string_view id) {
  return id.size() > tenant.size() && id.substr(0, tenant.size()) == tenant && id[tenant.size()] == '.';
}

core::JsonArray enqueue_meters(storage::Store& store, const clients::Clients& clients, const MeterCharge& charge,
                               std::string_view tenant, std::string_view client, std::string_view sender,
                               const core::JsonArray& events) {
  clients.seen(tenant, client);
  commerce::Commerce& outbox = commerce::of(store);
  core::JsonArray accepted;
  for (const auto& event : events) {
    const std::string& id = event.as_object().find("id")->as_string();
    const core::JsonObject& sent = event.as_object().find("payload")->as_object();
    // Meter ids are one namespace for every account: an id outside the
    // account's own prefix would let one account take another's ids first.
    if (!owned_meter_id(tenant, id) || !has_canonical_text(sent)) {
      throw storage::Denied(brindlecoast::service::commerce::refusals::invalid_meter_event);
    }
    const core::JsonObject plain = bare(sent);
    core::JsonObject keyed = plain;
    keyed.set(std::string(SENDER_MEMBER), core::Json(std::string(sender)));
    core::JsonObject result;
    try {
      result = outbox.enqueue_usage(tenant, id, core::Json(std::move(keyed)));
    } catch (const storage::Denied& denied) {
      if (std::string_view(denied.what()) != "meter_id_collision") throw;
      // A row stored before the sender was recorded is the same event.
      result = outbox.enqueue_usage(tenant, id, core::Json(plain));
    }
    if (charge) charge(tenant, core::Json(sent), id);
    accepted.push_back(core::Json(std::move(result)));
  }
  return accepted;
}

}  // namespace pelmora_shell::issuer

namespace pelmora_shell::issuer::device_group {

net::Task<net::Response> meter(const Context& context, net::Request& request) {
  std::optional<std::string> refusal;
  int refusal_status = 0;
  std::string tenant;
  try {
    tenant = co_await net::run_blocking([&] { return context.auth.authenticate(request, "usage").id; });
  } catch (const storage::Denied& denied) {
    refusal = denied.what();
    refusal_status = denied.status();
  }
  if (refusal) co_return net::Response::error(refusal_status, *refusal, NO_STORE());
  const auto payload = co_await payload_of(request);
  const core::Json* events = payload ? payload->find("events") : nullptr;
  if (!is_batch(events)) co_return net::Response::error(400, "invalid_meter_batch");
  auto key = request.headers.find("x-pelmora-key");
  if (!key) key = request.headers.find("x-morrowgather-key");
  const std::string sender = storage::key_digest(key ? *key : std::string_view()).substr(0, 16);
  const auto header = request.headers.find(std::string(clients::HEADER));
  const std::string client = header ? std::string(*header) : std::string();
  storage::Store* store = &context.store;
  const clients::Clients* registry = &context.clients;
  const MeterCharge* charge = &context.charge;
  const core::JsonArray* list = &events->as_array();
  core::JsonArray accepted;
  try {
    accepted = co_await net::run_blocking(
        [&] { return enqueue_meters(*store, *registry, *charge, tenant, client, sender, *list); });
  } catch (const storage::Denied& denied) {
    refusal = denied.what();
    refusal_status = denied.status();
  }
  if (refusal) co_return net::Response::error(refusal_status, *refusal, NO_STORE());
  co_return net::Response::json(200, core::Json::object({{"accepted", core::Json(std::move(accepted))}}), NO_STORE());
}

}  // namespace pelmora_shell::issuer::device_group
