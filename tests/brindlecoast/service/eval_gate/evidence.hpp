/*
 * Turns a small set of options into three JSON documents that agree with one another and that a
 * test can then spoil in one place. For each cluster, make adds a task to the manifest and two
 * rows that repeat its id, cluster and fixture digest; for version 2 each row also passes through
 * reconcile with its calls and contract terms. The protocol is built last because it records the
 * fingerprint of the finished manifest. The content depends on the options and the loop index
 * alone, so equal options give equal evidence.
 */
#pragma once
// Paired evidence for tests: a preregistered protocol, its manifest and the
// observation rows of N source clusters of one task each, in which the
// candidate costs half the baseline and both always succeed. Version 2 rows
// are reconciled ledgers (one billed call per row); `policy_sha256`, when
// given, joins the protocol as the digest of the policy under evaluation.

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/eval_accounting.hpp"
#include "brindlecoast/service/eval_stats.hpp"

namespace brindlecoast::testing::eval_evidence {

// The defaults describe the smallest version-1 evidence. Callers use designated initializers,
// which must follow the order of declaration, so reordering the fields breaks them.
struct Options {
  int version = 1;
  int clusters = 1;
  int minimum_clusters = 1;
  std::string policy_sha256;
  core::Json seed = core::Json(1);
  // 1000 is the smallest number of draws that evaluate accepts.
  int draws = 1000;
  int calls = 1;  // provider calls per version-2 row
};

// Nothing ties the documents together once make has returned: after an edit to the manifest, the
// caller has to write a new manifest_sha256 into the protocol.
struct Evidence {
  core::Json protocol;
  core::Json manifest;
  core::Json observations;
};

// Pads the decimal digits of i with zeros to the 64 characters of a SHA-256 in hex: 12 becomes 62
// zeros and "12". It is a distinct label for each index, not the hash of any content. i must not
// be negative, since a minus sign is no hex digit.
inline std::string fixture_digest(int i) {
  std::string hex = std::to_string(i);
  return std::string(64 - hex.size(), '0') + hex;
}

// Both arms get the same terms, so their version-2 rows match. The cost basis is also written out
// in the calls that make builds, and the two have to stay equal.
inline core::Json contract_terms() {
  return core::Json::object({{"fidelity", "full"},
                             {"recovery_contract", "retry-once"},
                             {"provider", "anthropic"},
                             {"model", "m-1"},
                             {"cost_basis", "billed"}});
}

inline Evidence make(const Options& options) {
  using core::Json;
  Json tasks = Json::array();
  Json rows = Json::array();
  for (int i = 0; i < options.clusters; ++i) {
    const std::string id = "t" + std::to_string(i);
    const std::string cluster = "c" + std::to_string(i);
    tasks.as_array().push_back(Json::object({{"id", id}, {"cluster", cluster}, {"sha256", fixture_digest(i)}}));
    // The candidate comes first, and tests that pick rows by index depend on it.
    for (const char* arm : {"cand", "base"}) {
      const bool candidate = std::string(arm) == "cand";
      Json row = Json::object({{"task_id", id},
                               {"arm", arm},
                               {"fixture_sha256", fixture_digest(i)},
                               {"cluster", cluster},
                               {"cost_complete", true},
                               {"success", true},
                               {"critical_failure", false},
                               {"attempts", 1},
                               {"cost_microusd", Json::object({{"provider_all_attempts", candidate ? 50 : 100},
                                                               {"gateway_fee", 0},
                                                               {"deployment", 0}})},
                               {"latency_ms", 100},
                               {"optimizer_ms", 1}});
      if (options.version == 2) {
        // The phases are used in turn, so a sixth call is "primary" again. The divisor 5 below
        // must equal the length of this list.
        static const char* const phases[] = {"primary", "retry", "fallback", "recovery", "routing_escalation"};
        Json calls = Json::array();
        Json inventory = Json::array();
        for (int k = 0; k < options.calls; ++k) {
          // Task, arm and number together keep the id unique across the rows, for example
          // "t3-cand-0".
          const std::string call = id + "-" + arm + "-" + std::to_string(k);
          // This is integer division, so the charges add up to 50 and 100 when the number of calls
          // divides both: 5 calls give 10 and 20 each.
          const int charge = (candidate ? 50 : 100) / options.calls;
          calls.as_array().push_back(Json::object({{"call_id", call},
                                                   {"task_id", id},
                                                   {"arm", arm},
                                                   {"attempt", 1},
                                                   {"phase", phases[k % 5]},
                                                   {"cost_basis", "billed"},
                                                   {"cost_complete", true},
                                                   {"cost_microusd", charge},
                                                   {"usage", Json::object({{"input_tokens", 10}})}}));
          inventory.as_array().push_back(Json(call));
        }
        const Json terms = contract_terms();
        // The reconciled row takes the place of the plain one. The terms are passed by position
        // and are all strings, so swapping two would still compile.
        row = service::eval_accounting::reconcile(
            row, calls, inventory, Json(0), Json(0),
            {terms.at("fidelity"), terms.at("recovery_contract"), terms.at("provider"), terms.at("model"),
             terms.at("cost_basis")});
      }
      rows.as_array().push_back(std::move(row));
    }
  }
  // The manifest stays at schema version 1 even when the protocol is version 2.
  Json manifest = Json::object(
      {{"schema_version", 1}, {"tasks", tasks}, {"split", "sealed_holdout"}, {"independent_sources", true}});
  Json protocol = Json::object({{"schema_version", options.version},
                                {"manifest_sha256", service::eval_stats::fingerprint(manifest)},
                                {"quality_margin", 0.01},
                                {"net_savings_target", 0.15},
                                {"latency_ratio_limit", 1.1},
                                {"optimizer_p95_ms_limit", 50},
                                {"minimum_clusters", options.minimum_clusters},
                                {"minimum_tasks", 1},
                                {"candidate", "cand"},
                                {"baseline", "base"},
                                {"bootstrap_draws", options.draws},
                                {"bootstrap_seed", options.seed}});
  if (!options.policy_sha256.empty()) protocol.as_object().set("policy_sha256", Json(options.policy_sha256));
  return {std::move(protocol), std::move(manifest), std::move(rows)};
}

}  // namespace brindlecoast::testing::eval_evidence
