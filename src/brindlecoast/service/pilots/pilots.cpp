#include "brindlecoast/service/pilots.hpp"

#include <algorithm>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/pilots/refusals.hpp"

namespace brindlecoast::service::pilots {

using core::Json;

namespace {

constexpr std::string_view kWorkloads[] = {"coding", "research", "structured_tools"};
constexpr std::size_t kMinCriteria = 20;
constexpr std::size_t kMaxCriteria = 4000;
constexpr std::size_t kMaxSession = 256;

bool nonempty_text(const Json& value) { return value.is_string() && !value.as_string().empty(); }

void check_contract(const Json& workload, const Json& criteria, const Json& baseline, const Json& candidate,
                    const Json& consent) {
  // Only an explicit true consents: a text such as "no" is no consent.
  const bool consented = consent.is_bool() && consent.as_bool();
  const bool known = workload.is_string() &&
                     std::find(std::begin(kWorkloads), std::end(kWorkloads), workload.as_string()) != std::end(kWorkloads);
  const std::size_t length = criteria.is_string() ? core::text::length(criteria.as_string()) : 0;
  if (!consented || !known || length < kMinCriteria || length > kMaxCriteria || !nonempty_text(baseline) ||
      !nonempty_text(candidate) || baseline.as_string() == candidate.as_string()) {
    throw storage::Denied(refusals::invalid_pilot_contract);
  }
}

}  // namespace

Json Pilots::register_pilot(std::string_view tenant, std::string_view actor, const Json& key, const Json& workload,
                            const Json& success_criteria, const Json& baseline, const Json& candidate,
                            const Json& consent, const Json& ttl) {
  check_contract(workload, success_criteria, baseline, candidate, consent);
  return store_.tx(tenant, [&](sql::Connection& c) {
    durable::of(store_)._lock(c, tenant);
    core::JsonObject contract;
    contract.reserve(11);
    contract.set("owner", Json(actor));
    contract.set("project", Json());
    contract.set("workload", workload);
    contract.set("success_criteria", success_criteria);
    contract.set("baseline", baseline);
    contract.set("candidate", candidate);
    contract.set("consented", Json(true));
    contract.set("assignment", Json(ASSIGNMENT));
    contract.set("paid_commitment_verified", Json(false));
    contract.set("external_customer", Json(false));
    contract.set("state", Json("registered"));
    return control::of(store_)._write(c, tenant, "pilot", key, Json(std::move(contract)), Json(0), ttl);
  });
}

Json Pilots::assign(std::string_view tenant, std::string_view actor, const Json& key, const Json& session) const {
  // A session holding a lone surrogate has no UTF-8 form to key the hash
  // with: refused like any other session that is not one.
  if (!session.is_string() || session.as_string().empty() || core::text::length(session.as_string()) > kMaxSession ||
      core::text::has_surrogate(session.as_string())) {
    throw storage::Denied(refusals::invalid_pilot_session);
  }
  return store_.tx(tenant, [&](sql::Connection& c) {
    durable::of(store_)._lock(c, tenant);
    control::ControlPlane& records = control::of(store_);
    const Json record = records._get(c, tenant, "pilot", key);
    const Json& contract = record.at("value");
    records._access(c, tenant, contract, actor);
    const std::string message =
        control::canonical(Json::array({Json(tenant), Json(record.at("id")), Json(session.as_string())}));
    const std::string mac = core::hmac_sha256(*store_.memory_key(), message);
    const bool odd = (static_cast<unsigned char>(mac[3]) & 1) != 0;
    core::JsonObject out;
    out.reserve(5);
    out.set("pilot", record.at("id"));
    out.set("arm", contract.at(odd ? "candidate" : "baseline"));
    out.set("session_hash", Json(core::hex_lower(mac)));
    out.set("carryover_control", Json(CARRYOVER_CONTROL));
    const Json* paid = contract.is_object() ? contract.find("paid_commitment_verified") : nullptr;
    out.set("paid_commitment_verified", paid ? *paid : Json());
    return Json(std::move(out));
  });
}

}  // namespace brindlecoast::service::pilots
