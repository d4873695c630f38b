#pragma once
// Fixture of the policy-version tests: tenant "t1" with learning on, its
// versions proposed by "alice", passing and failing evidence bound to a
// version, and reads of what the store holds (the version record, the live
// policy column, audit rows by action).

#include <map>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/eval_gate/evidence.hpp"
#include "brindlecoast/service/learning.hpp"

namespace brindlecoast::service::learning::testing {

using core::Json;
namespace eval_evidence = ::brindlecoast::testing::eval_evidence;

// The clusters the evaluation needs to establish a candidate.
inline constexpr int kPassingClusters = 299;

class LearningTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    if (store_) tenant("t1", Json::object({{"learning_enabled", true}, {"requests_per_minute", 7}}));
  }

  Learning& learning() { return learning::of(store()); }

  Json propose(const std::string& key, const Json& settings = Json::object({{"max_inflight", 3}}),
               const std::string& actor = "alice") {
    return learning().propose("t1", actor, Json(key), settings);
  }
  Json move(const std::string& key, std::int64_t expected, const std::string& target, const Json& evidence = Json(),
            const Json& consent = Json(false)) {
    return learning().transition("t1", "alice", Json(key), Json(expected), Json(target), evidence, consent);
  }

  // Evidence for the version digest `sha256`: the three inputs of the
  // evaluation and the digest, 299 clusters (passing) unless told otherwise.
  static Json evidence(const std::string& sha256, int clusters = kPassingClusters, const Json& seed = Json(1),
                       int version = 2) {
    eval_evidence::Options options;
    options.version = version;
    options.clusters = clusters;
    options.minimum_clusters = kPassingClusters;
    options.policy_sha256 = sha256;
    options.seed = seed;
    options.draws = 1000;
    // Made once per set of options: reconciling 598 ledgers is the slow part.
    static std::map<std::string, Json> made;
    const std::string name =
        sha256 + "|" + std::to_string(clusters) + "|" + core::dumps(seed) + "|" + std::to_string(version);
    auto found = made.find(name);
    if (found == made.end()) {
      const eval_evidence::Evidence e = eval_evidence::make(options);
      found = made.emplace(name, Json::object({{"protocol", e.protocol},
                                               {"manifest", e.manifest},
                                               {"observations", e.observations},
                                               {"policy_sha256", sha256}}))
                  .first;
    }
    return found->second;
  }

  // Proposes `key` and moves it through the states up to `state`, each
  // promotion on passing evidence; the record written last.
  Json version_in(const std::string& key, const std::string& state,
                  const Json& settings = Json::object({{"max_inflight", 3}})) {
    Json record = propose(key, settings);
    const std::string sha256 = record.at("value").at("sha256").as_string();
    for (const char* next : {"shadow", "canary", "active"}) {
      if (record.at("value").at("state").as_string() == state) break;
      const bool promotion = std::string(next) != "shadow";
      record = move(key, record.at("revision").as_int(), next, promotion ? evidence(sha256) : Json(), Json(promotion));
    }
    return record;
  }

  // The live version record as the store holds it.
  Json stored(const std::string& key) {
    return store().tx("t1",
                      [&](sql::Connection& c) { return learning().records()._get(c, "t1", "policy", Json(key)); });
  }
  // The tenant's policy column as it is written.
  std::string live_text(const std::string& tenant = "t1") {
    return rows("SELECT policy FROM tenants WHERE id = :id", {{"id", tenant}}).at(0).at(0).as_text();
  }
  // The digest a client computes of the live policy.
  std::string live_digest(const std::string& tenant = "t1") {
    return durable::digest(control::canonical(core::loads(live_text(tenant))));
  }
  // The details of the tenant's audit rows with `action`.
  std::vector<Json> audits(const std::string& action) {
    std::vector<Json> out;
    for (const sql::Row& row :
         rows("SELECT details FROM audit WHERE tenant = 't1' AND action = :action", {{"action", action}})) {
      out.push_back(core::loads(row.at(0).as_text()));
    }
    return out;
  }
  std::int64_t audit_rows() { return count("audit", "tenant = 't1'"); }
};

}  // namespace brindlecoast::service::learning::testing
