// Consented failure proposals: a tenant's record that an agent failed in a
// known way, backed by requests the tenant marked successful, and the exact
// search that finds it again for the same error in the same environment.
#include <algorithm>
#include <iterator>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/learning.hpp"
#include "brindlecoast/service/learning/secret.hpp"
#include "brindlecoast/service/sql/connection.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/control/plane_refusals.hpp"
#include "brindlecoast/service/learning/refusals.hpp"

namespace brindlecoast::service::learning {

using core::Json;
using core::JsonObject;

namespace {

constexpr std::size_t kMaxProposalChars = 16'000;  // observation and fix together
constexpr std::size_t kMaxSearchChars = 8'000;
constexpr std::size_t kMaxEnvironmentChars = 256;
// Also bounds the work of verified(), which runs one query per id.
constexpr std::size_t kMaxEvidence = 100;

template <std::size_t N>
bool among(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool learning_enabled(const config::Policy& policy) { return policy.learning_enabled.on; }

}  // namespace

// Checks the member names first, then the values, and answers each failure with the same refusal.
// An empty object passes, so a caller that needs at least one member must check for that itself,
// as failure_search does. A value holding a secret is refused rather than redacted, because the
// environment is stored and digested exactly as given.
JsonObject Learning::_failure_environment(const Json& environment) {
  if (!environment.is_object()) throw storage::Denied(refusals::invalid_failure_environment);
  const JsonObject& members = environment.as_object();
  for (const auto& [name, value] : members) {
    if (!among(FAILURE_ENVIRONMENT_KEYS, name)) throw storage::Denied(refusals::invalid_failure_environment);
  }
  for (const auto& [name, value] : members) {
    if (!value.is_string() || core::text::length(value.as_string()) > kMaxEnvironmentChars ||
        has_secret(value.as_string())) {
      throw storage::Denied(refusals::invalid_failure_environment);
    }
  }
  return members;
}

// Both failure and failure_search take their signature from here, so a stored record is found only
// while the two normalise alike; changing a step leaves signatures already stored unmatched.
// Redaction runs first, so "token=abc" and "token=xyz" give one signature in the same environment.
// Stripping and case folding then make " Timeout " equal to "timeout", while a difference in inner
// spacing still counts.
std::string Learning::error_signature(std::string_view observation, const JsonObject& environment) {
  const std::string redacted = redact(observation);
  const std::string normalised = core::unicode::casefold(core::pychars::strip(redacted));
  // The text and the environment are digested as two elements of one array, so the same error in
  // another environment has another signature.
  return durable::digest(control::canonical(Json::array({Json(normalised), Json(environment)})));
}

// True when each listed request has an accepted feedback row of this tenant; the first one without
// ends the check. An empty list is also true, which is why failure refuses empty evidence before
// it gets here.
bool Learning::verified(sql::Connection& c, std::string_view tenant, const Json& requests) {
  for (const Json& request : requests.as_array()) {
    // An id that is no text names no request.
    if (!request.is_string()) return false;
    const sql::Result found =
        c.execute("SELECT request FROM feedback WHERE tenant = :tenant AND request = :request AND accepted LIMIT 1",
                  {{"tenant", tenant}, {"request", request.as_string()}});
    if (found.empty()) return false;
  }
  return true;
}

Json Learning::failure(std::string_view tenant, std::string_view actor, const Json& key, const Json& category,
                       const Json& observation, const Json& proposed_fix, const Json& verified_request_ids,
                       const Json& consent, const Json& ttl, const Json& environment) const {
  // Consent is the literal true: a "no" or a 1 is not a yes.
  const bool consented = consent.is_bool() && consent.as_bool();
  const bool texts = observation.is_string() && proposed_fix.is_string();
  // The order matters: category and the two texts are known to be strings before as_string reads
  // them, and the evidence is known to be an array before its size is taken. An observation of
  // 10,000 with a fix of 6,000 just fits the limit; one more character is refused.
  if (!consented || !category.is_string() || !among(FAILURE_CATEGORIES, category.as_string()) || !texts ||
      core::text::length(observation.as_string()) + core::text::length(proposed_fix.as_string()) >
          kMaxProposalChars ||
      !verified_request_ids.is_array() || verified_request_ids.as_array().empty() ||
      verified_request_ids.as_array().size() > kMaxEvidence) {
    throw storage::Denied(refusals::invalid_failure_proposal);
  }
  // Absent or empty in any spelling (null, false, 0, "", [], {}) is {}.
  const JsonObject checked = _failure_environment(control::scoped(&environment) ? environment : Json(JsonObject()));

  return store_.tx(tenant, [&](sql::Connection& c) {
    // The switch is read inside the transaction that writes the record, not from an earlier
    // reading of the policy.
    if (!learning_enabled(durable::of(store_)._lock_policy(c, tenant))) {
      throw storage::Denied(refusals::learning_disabled);
    }
    if (!verified(c, tenant, verified_request_ids)) throw storage::Denied(refusals::verified_success_required);
    JsonObject value;
    value.reserve(11);
    value.set("owner", Json(actor));
    value.set("project", Json());
    value.set("category", category);
    // Both free texts are stored only in redacted form; the length check above was made on the raw
    // ones.
    value.set("observation", Json(redact(observation.as_string())));
    value.set("suggestion", Json(redact(proposed_fix.as_string())));
    value.set("evidence_requests", verified_request_ids);
    value.set("status", Json("review_required"));
    value.set("causal_claim", Json(false));
    value.set("automatic_application", Json(false));
    value.set("environment", Json(checked));
    // Takes the raw observation, as failure_search does, since error_signature does its own
    // redaction.
    value.set("error_signature", Json(error_signature(observation.as_string(), checked)));
    // The fixed 0 stands where the policy versions pass the caller's expected revision.
    return records_._write(c, tenant, "failure", key, Json(std::move(value)), Json(0), ttl);
  });
}

Json Learning::failure_search(std::string_view tenant, std::string_view actor, const Json& observation,
                              const Json& environment, const Json& limit) const {
  const auto most = static_cast<std::size_t>(durable::integer(limit, 1, 20, brindlecoast::service::control::refusals::invalid_limit));
  if (!observation.is_string() || observation.as_string().empty() ||
      core::text::length(observation.as_string()) > kMaxSearchChars) {
    throw storage::Denied(refusals::invalid_observation);
  }
  const JsonObject checked = _failure_environment(environment);
  // failure accepts a missing environment as {}, but a search must name one. As the environment is
  // part of the signature, a record stored with {} is never matched here.
  if (checked.empty()) throw storage::Denied(refusals::explicit_failure_environment_required);
  const Json signature(error_signature(observation.as_string(), checked));

  return store_.tx(tenant, [&](sql::Connection& c) {
    if (!learning_enabled(durable::of(store_)._lock_policy(c, tenant))) {
      throw storage::Denied(refusals::learning_disabled);
    }
    Json matches = Json::array({});
    for (const control::RecordRow& row : records_._rows(c, tenant, "failure")) {
      Json value = records_._open(row);
      try {
        records_._access(c, tenant, value, actor);
      } catch (const storage::Denied&) {
        continue;  // another actor's record: not there, as far as this one knows
      }
      const Json* stored = value.is_object() ? value.as_object().find("error_signature") : nullptr;
      // Equality of digests is the whole comparison; there is no ranking or near match.
      if (stored == nullptr || *stored != signature) continue;
      const Json* evidence = value.as_object().find("evidence_requests");
      // Evidence is verified again at each search, so a record drops out of the answer once one of
      // its requests has no accepted feedback row.
      if (evidence == nullptr || !evidence->is_array() || !verified(c, tenant, *evidence)) continue;
      JsonObject entry;
      // Two more than the stored members, for id and revision; failure already stores
      // automatic_application.
      entry.reserve(value.size() + 2);
      entry.set("id", Json(row.id));
      entry.set("revision", Json(row.revision));
      for (const auto& [name, item] : value.as_object()) entry.set(name, item);
      // Set after the copy, so the answer says false whatever the stored record holds.
      entry.set("automatic_application", Json(false));
      matches.as_array().push_back(Json(std::move(entry)));
    }
    const bool abstained = matches.as_array().empty();
    // The cut comes after all rows have been read, so limit bounds the answer and not the work: 25
    // matches with a limit of 5 return the first 5 in the order of _rows.
    if (matches.as_array().size() > most) matches.as_array().resize(most);
    JsonObject out;
    out.reserve(4);
    out.set("matches", std::move(matches));
    out.set("method", Json("exact_error_environment_v1"));
    out.set("abstained", Json(abstained));
    out.set("automatic_application", Json(false));
    return Json(std::move(out));
  });
}

}  // namespace brindlecoast::service::learning
