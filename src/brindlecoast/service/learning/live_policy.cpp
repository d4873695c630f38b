// The live policy: applying an active version, rolling it back, and the
// outcome watch that quarantines a version on a rejected answer.
#include <cstdint>
#include <set>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/learning.hpp"
#include "brindlecoast/service/learning/versions.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/learning/refusals.hpp"

namespace brindlecoast::service::learning {

using core::Json;
using core::JsonObject;
using detail::is_text;
using detail::is_true;
using detail::policy_digest;

namespace {

constexpr std::size_t kMaxOutcomeSet = 1000;

// Whether the settings are still what the configuration makes of them: a
// version proposed before the policy's members or checks changed would
// install a live policy that no longer loads.
bool current(const Json& settings) {
  // propose stores the settings as config::policy completed them, so at that time this comparison
  // holds. If config::policy now adds a member, the canonical texts differ; if it now refuses the
  // settings, Rejected becomes false. Other exceptions pass through.
  try {
    return control::canonical(Json(config::policy(settings))) == control::canonical(settings);
  } catch (const core::Rejected&) {
    return false;
  }
}

// Takes no lock itself: each caller has called _lock in the same transaction and compared the live
// policy's digest before writing.
void set_live_policy(sql::Connection& c, std::string_view tenant, const Json& policy) {
  c.execute("UPDATE tenants SET policy = :policy WHERE id = :id",
            {{"policy", control::canonical(policy)}, {"id", tenant}});
}

// Request ids against the tenant's rows: one parameter for the whole list,
// so the statement's text does not grow with it.
std::string id_rows(const sql::Connection& c) {
  // Either form turns the one JSON text bound as :ids into a row per id, for use inside IN (...).
  return c.dialect() == sql::Dialect::PostgreSQL ? "SELECT json_array_elements_text(CAST(:ids AS json))"
                                                 : "SELECT value FROM json_each(:ids)";
}

}  // namespace

// Makes an active version the tenant's live policy and keeps the replaced policy inside the
// version, where rollback and outcomes find it.
Json Learning::apply(std::string_view tenant, std::string_view actor, const Json& key, const Json& expected,
                     const Json& expected_current_sha256) {
  return store_.tx(tenant, [&](sql::Connection& c) {
    const Json live(durable::of(store_)._lock(c, tenant));
    detail::Version version = detail::open_version(records_, c, tenant, key, actor);
    JsonObject& value = version.value.as_object();
    // Evidence is null from propose until a promotion fills it in. A version already applied is
    // refused because the live policy may by now be its own settings, and a second run would save
    // those over the policy to go back to.
    if (!is_text(value.find("state"), "active") || !core::truthy(value.find("evidence")) ||
        is_true(value.find("applied"))) {
      throw storage::Denied(refusals::evaluated_active_policy_required);
    }
    // The caller names the live policy it means to replace; a digest of an older one, or a value
    // that is no string, is refused.
    if (!is_text(&expected_current_sha256, policy_digest(live))) {
      throw storage::Denied(refusals::live_policy_changed);
    }
    // A copy, since value gains members below before the settings are written.
    const Json settings = value.at("settings");
    if (!current(settings)) throw storage::Denied(refusals::policy_version_outdated);
    const Json sha256 = value.at("sha256");
    value.set("rollback_settings", live);
    value.set("applied", Json(true));
    // Here expected is the revision of the version's record, a separate check from the digest of
    // the live policy above.
    const Json record = records_._write(c, tenant, "policy", key, version.value, expected);
    set_live_policy(c, tenant, settings);
    store_.audit(c, tenant, "learning.applied",
                 JsonObject{{"actor", Json(actor)},
                            {"policy", record.at("id")},
                            {"before_sha256", expected_current_sha256},
                            {"after_sha256", sha256}});
    return Json::object({{"applied", true}, {"revision", record.at("revision")}, {"policy_sha256", sha256}});
  });
}

Json Learning::rollback(std::string_view tenant, std::string_view actor, const Json& key, const Json& expected) {
  return store_.tx(tenant, [&](sql::Connection& c) {
    const Json live(durable::of(store_)._lock(c, tenant));
    detail::Version version = detail::open_version(records_, c, tenant, key, actor);
    JsonObject& value = version.value.as_object();
    const Json* kept = value.find("rollback_settings");
    // The live policy must still be what this version installed. If A is applied and then B, the
    // live digest is B's and rolling back A is refused; rolling back B restores A's settings,
    // after which A can be rolled back too.
    if (!is_true(value.find("applied")) || kept == nullptr || !is_text(value.find("sha256"), policy_digest(live))) {
      throw storage::Denied(refusals::live_policy_changed_or_not_applied);
    }
    // Done before the set calls, while kept still points into an unchanged value.
    set_live_policy(c, tenant, *kept);
    value.set("applied", Json(false));
    // apply accepts only an active version, so this one cannot simply be applied again.
    value.set("state", Json("quarantined"));
    const Json record = records_._write(c, tenant, "policy", key, version.value, expected);
    store_.audit(c, tenant, "learning.rolled_back", JsonObject{{"actor", Json(actor)}, {"policy", record.at("id")}});
    return Json::object({{"rolled_back", true}, {"revision", record.at("revision")}});
  });
}

// Counts feedback and cost over the named requests, stores the counts in the version and, on a
// rejected answer, quarantines it. If the version is also the live policy, the policy it replaced
// goes back in the same transaction.
Json Learning::outcomes(std::string_view tenant, std::string_view actor, const Json& key, const Json& expected,
                        const Json& request_ids) {
  if (!request_ids.is_array() || request_ids.as_array().empty() || request_ids.as_array().size() > kMaxOutcomeSet) {
    throw storage::Denied(refusals::invalid_outcome_set);
  }
  std::set<std::string> distinct;
  for (const Json& id : request_ids.as_array()) {
    // Request ids are texts; anything else names no request and has no
    // sound notion of a duplicate.
    if (!id.is_string()) throw core::WrongType("request ids must be texts");
    distinct.insert(id.as_string());
  }
  // Three ids "a", "b", "a" leave two distinct ones and are refused. IN returns a request once
  // however often it is listed, so a repeat would otherwise look like a missing request below.
  if (distinct.size() != request_ids.as_array().size()) throw storage::Denied(refusals::invalid_outcome_set);

  return store_.tx(tenant, [&](sql::Connection& c) {
    const Json live(durable::of(store_)._lock(c, tenant));
    detail::Version version = detail::open_version(records_, c, tenant, key, actor);
    JsonObject& value = version.value.as_object();

    // The outer join keeps requests that have no feedback; their accepted column is null and
    // counts as unknown quality.
    const sql::Result rows = c.execute(
        "SELECT r.id, r.cost_microusd, r.usage_complete, f.accepted FROM requests r "
        "LEFT OUTER JOIN feedback f ON f.request = r.id AND f.tenant = r.tenant "
        "WHERE r.tenant = :tenant AND r.id IN (" +
            id_rows(c) + ")",
        {{"tenant", tenant}, {"ids", core::dumps(request_ids)}});
    // An unknown id or one of another tenant yields no row, so the counts differ and nothing is
    // recorded. The comparison relies on at most one feedback row per request, as a second would
    // add a joined row.
    if (rows.rows.size() != request_ids.as_array().size()) throw storage::Denied(core::Refusals::request_not_found);

    // Take three requests: accepted with a complete cost of 100, rejected with an incomplete cost
    // of 50, and one with neither feedback nor cost. They give accepted 1, rejected 1,
    // unknown_quality 1, unknown_cost 2 and known 150.
    std::int64_t accepted = 0, rejected = 0, unknown_quality = 0, unknown_cost = 0, known = 0;
    for (const sql::Row& row : rows.rows) {
      const sql::Value& cost = row.at(1);
      const sql::Value& complete = row.at(2);
      const sql::Value& verdict = row.at(3);
      if (verdict.is_null()) {
        ++unknown_quality;
      } else if (verdict.as_bool()) {
        ++accepted;
      } else {
        ++rejected;
      }
      if (cost.is_null() || complete.is_null() || !complete.as_bool()) ++unknown_cost;
      // An incomplete cost is still added, so one request can count in both unknown_cost and
      // known. A sum beyond 64 bits throws instead of wrapping.
      if (!cost.is_null() && __builtin_add_overflow(known, cost.as_int(), &known)) {
        throw core::RuntimeFailure("request costs exceed the counter");
      }
    }
    JsonObject report;
    report.reserve(6);
    report.set("samples", Json(static_cast<std::int64_t>(rows.rows.size())));
    report.set("accepted", Json(accepted));
    report.set("rejected", Json(rejected));
    report.set("unknown_quality", Json(unknown_quality));
    report.set("unknown_cost", Json(unknown_cost));
    report.set("known_microusd", Json(known));

    const Json* state = value.find("state");
    // One rejected answer is enough, whatever the number accepted. In any other state the version
    // only receives the report.
    if (rejected >= 1 && (is_text(state, "shadow") || is_text(state, "canary") || is_text(state, "active"))) {
      // Built before the state is overwritten, because state points at the member that "from" has
      // to record.
      Json entry = Json::object(
          {{"from", *state}, {"to", "quarantined"}, {"at", Json(store_.now())}, {"reason", "observed_regression"}});
      Json& history = value["history"];
      if (!history.is_array()) history = Json::array();
      history.as_array().push_back(std::move(entry));
      value.set("state", Json("quarantined"));
      // Only while the version's settings are still exactly the live policy
      // (the fence's reading of the row, unchanged since) does the kept
      // policy go back: a policy changed since is someone's later decision.
      const Json* kept = value.find("rollback_settings");
      if (is_true(value.find("applied")) && kept != nullptr && is_text(value.find("sha256"), policy_digest(live))) {
        set_live_policy(c, tenant, *kept);
        value.set("applied", Json(false));
        store_.audit(c, tenant, "learning.auto_rollback",
                     JsonObject{{"policy", Json(version.row.id)}, {"reason", Json("observed_regression")}});
      }
    }
    // Replaces the report of the previous call. Report, history and state go out in this single
    // write, which happens even when nothing was rejected.
    value.set("latest_outcomes", Json(std::move(report)));
    return records_._write(c, tenant, "policy", key, version.value, expected);
  });
}

}  // namespace brindlecoast::service::learning
