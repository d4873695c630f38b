/*
 * Judges a candidate arm against a baseline arm from a protocol, a manifest and a list of
 * observation rows, and returns a JSON report with a decision. Inadmissible input throws;
 * admissible input that misses a threshold only turns a gate false and gives NOT_ESTABLISHED. The
 * rows are paired by task and arm, the tasks are averaged within their source cluster, and the
 * resulting one Sample per cluster feeds the saving, its bootstrap interval and the quality
 * difference. The vectors in evaluate() share positions: a task's index in the manifest is also
 * its index in the pairs, so the registration pass must precede the row pass. Checks run in a
 * fixed order, which decides the error reported for input with several faults.
 */
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmpxx.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pysum.hpp"
#include "brindlecoast/service/eval_accounting.hpp"
#include "brindlecoast/service/eval_gate.hpp"

namespace brindlecoast::service::eval_gate {

using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

// The result refers into the argument, which must outlive it; `what` only names the value in the
// error.
const JsonObject& object_of(const Json& value, const char* what) {
  if (!value.is_object()) {
    throw core::WrongType(std::string(what) + " must be an object, not " + std::string(Json::kind_name(value.kind())));
  }
  return value.as_object();
}

// A key that is present with a null value is returned, not refused; only an absent key throws.
const Json& member(const JsonObject& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr) throw core::MissingKey(std::string(key));
  return *value;
}

// An absent key and an explicit null look the same to the caller. The shared static null gives the
// absent case something to refer to after the return.
const Json& optional_member(const JsonObject& object, std::string_view key) {
  static const Json null_value;
  const Json* value = object.find(key);
  return value == nullptr ? null_value : *value;
}

bool is_integer(const Json& v) noexcept { return v.is_integer(); }

// The integer test comes first, so a text or null is turned away before compare_numbers(), which
// expects numbers.
bool positive_integer(const Json& v) {
  return is_integer(v) && compare_numbers(v, Json(1)) >= 0;
}

// The caller must already know that v is an integer. Decimal text carries values of any size into
// GMP without rounding.
mpz_class integer_of(const Json& v) {
  return mpz_class(v.is_int64() ? std::to_string(v.as_int()) : v.as_bigint().decimal());
}

Json json_of(const mpz_class& value) { return Json(core::BigInt::from_decimal(value.get_str())); }

// Python's sum() of numbers from the integer 0: integers exactly, then
// doubles with Neumaier's compensation. An integer beyond 64 bits is added
// as its nearest double.
class Total {
 public:
  // Callers pass only numbers; row costs have been through number(), so to_double() is finite for
  // the big integers that reach the second branch.
  void add(const Json& v) {
    if (v.is_int64()) {
      sum_.add(v.as_int());
    } else {
      sum_.add(v.to_double());
    }
  }
  // The sum as a JSON value: an integer while only integers were added.
  Json value() const {
    return sum_.integral() ? Json(static_cast<long long>(sum_.integer())) : Json(sum_.value());
  }
  double as_double() const { return sum_.value(); }

 private:
  core::PySum sum_;
};

// Characters of a text (code points, a surrogate counting as one).
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts once:
  // C3 is counted, A9 is not.
  for (unsigned char c : text) n += (c & 0xC0U) != 0x80U ? 1 : 0;
  return n;
}

// The per-task means of one cluster. Successes become a share from 0 to 1: three successes in four
// tasks give 0.75.
struct Sample {
  double candidate_cost, candidate_success, baseline_cost, baseline_success;
};

// Neumaier's compensated running sum, as Python's sum() adds doubles.
struct Compensated {
  double sum = 0.0;
  double compensation = 0.0;
  // Each step recovers the low bits lost from the smaller operand. Adding 1, 1e100, 1 and -1e100
  // leaves sum at 0 but compensation at 2, so value() returns 2.
  void add(double x) noexcept {
    const double t = sum + x;
    compensation += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
    sum = t;
  }
  double value() const noexcept {
    // Once the sum has overflowed, the compensation can be NaN or infinite; leaving it out keeps
    // an infinite sum from turning into NaN.
    return compensation != 0.0 && std::isfinite(compensation) ? sum + compensation : sum;
  }
};

// The net cost saving of a list of samples: one minus the candidate's cost
// per success over the baseline's; nothing when a denominator is zero.
template <typename At>
std::optional<double> savings(std::size_t count, At at) {
  // Plain sums are enough, since the number of samples would cancel in both cost-per-success
  // ratios. The accessor lets the same code serve the full list and a resample in which an index
  // repeats.
  Compensated cc, cs, bc, bs;
  for (std::size_t i = 0; i < count; ++i) {
    const Sample& s = at(i);
    cc.add(s.candidate_cost);
    cs.add(s.candidate_success);
    bc.add(s.baseline_cost);
    bs.add(s.baseline_success);
  }
  const double ccv = cc.value(), csv = cs.value(), bcv = bc.value(), bsv = bs.value();
  // A baseline cost of zero is refused too, because the baseline's cost per success is itself a
  // divisor. A candidate cost of zero is fine and gives a saving of 1.
  if (csv == 0.0 || bsv == 0.0 || bcv == 0.0) return std::nullopt;
  // With candidate sums of cost 300 and success 3, and baseline sums of 400 and 2, the costs per
  // success are 100 and 200, so the saving is 1 - 100/200 = 0.5.
  return 1.0 - (ccv / csv) / (bcv / bsv);
}

Json nullable(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// The inclusive range in which a protocol may place one threshold; `name` is also the protocol key
// it is read from.
struct Gate {
  const char* name;
  double lowest;
  double highest;
};
// These ranges bind the protocol, not the measurements: a quality_margin of 0.01 is admitted and
// 0.02 throws. The measured results meet the protocol's own thresholds further down.
constexpr Gate kGates[] = {
    {"quality_margin", 0.0, 0.01},
    {"net_savings_target", 0.15, 1.0},
    {"latency_ratio_limit", 1.0, 1.1},
    {"optimizer_p95_ms_limit", 1.0, 50.0},
};

constexpr const char* kLimitation =
    "Statistical gates rely on independently sampled source clusters, complete costs and trustworthy graders. "
    "A PASS is not universal superiority or production certification.";

// Both pointers refer into the manifest passed to evaluate(), which owns the values.
struct Registered {
  const Json* id;
  const JsonObject* task;
};

}  // namespace

Json evaluate(const Json& protocol_value, const Json& manifest_value, const Json& observations) {
  const JsonObject& protocol = object_of(protocol_value, "protocol");
  const JsonObject& manifest = object_of(manifest_value, "manifest");

  // 1-2. Schema and preregistration.
  const Json& schema = optional_member(protocol, "schema_version");
  // json_equal() lets 2.0 stand for 2 but not true for 1. An absent version reads as null and is
  // refused.
  if (!(json_equal(schema, Json(1)) || json_equal(schema, Json(2))) ||
      !json_equal(optional_member(manifest, "schema_version"), Json(1))) {
    throw core::InvalidValue("Unsupported evaluation schema");
  }
  const bool matched = json_equal(schema, Json(2));
  // The digest is taken over the canonical text, so member order and white space in the manifest
  // do not affect the match.
  const std::string manifest_digest = fingerprint(manifest_value);
  if (!json_equal(member(protocol, "manifest_sha256"), Json(manifest_digest))) {
    throw core::InvalidValue("Manifest differs from preregistration");
  }
  // 3. Release-gate thresholds, never weaker than their table.
  for (const Gate& gate : kGates) {
    // number() has to run before the range test: NaN compares as 0 with everything and would pass
    // both comparisons.
    const Json& value = number(member(protocol, gate.name), gate.name);
    if (compare_numbers(value, Json(gate.lowest)) < 0 || compare_numbers(value, Json(gate.highest)) > 0) {
      throw core::InvalidValue(std::string("Protocol weakens or invalidates a release gate: ") + gate.name);
    }
  }
  // 4-5. Sample sizes and the pinned arms.
  const Json& minimum_clusters = member(protocol, "minimum_clusters");
  const Json& minimum_tasks = member(protocol, "minimum_tasks");
  if (!positive_integer(minimum_clusters) || !positive_integer(minimum_tasks)) {
    throw core::InvalidValue("Positive sample size requirements are mandatory");
  }
  const Json& candidate = member(protocol, "candidate");
  const Json& baseline = member(protocol, "baseline");
  // The is_string() tests guard the as_string() calls after them, so their order matters.
  if (!candidate.is_string() || !baseline.is_string() || candidate.as_string().empty() ||
      baseline.as_string().empty() || candidate.as_string() == baseline.as_string()) {
    throw core::InvalidValue("Two distinct pinned arms are required");
  }
  // 6. Matched contracts, before any row is read.
  if (matched) eval_accounting::validate_pairs(observations);

  // 7. The registered tasks, in manifest order.
  const Json& tasks_value = member(manifest, "tasks");
  if (!tasks_value.is_array()) throw core::WrongType("tasks must be an array");
  // Maps a task's identity to its position in `tasks`; `pairs` is indexed by the same position.
  std::unordered_map<std::string, std::size_t> task_index;
  std::vector<Registered> tasks;
  for (const Json& task_value : tasks_value.as_array()) {
    const JsonObject& task = object_of(task_value, "task");
    const Json& id = member(task, "id");
    // Identity follows json_equal(), so the ids 2 and 2.0 collide as duplicates while 2 and "2"
    // are different tasks. A list or object as id throws WrongType.
    std::string key = equality_key(id);
    if (task_index.count(key) != 0) throw core::InvalidValue("Duplicate task or missing source cluster");
    const Json& cluster = member(task, "cluster");
    if (!cluster.is_string() || cluster.as_string().empty()) {
      throw core::InvalidValue("Duplicate task or missing source cluster");
    }
    const Json& sha = member(task, "sha256");
    if (!sha.is_string() || characters(sha.as_string()) != 64) {
      throw core::InvalidValue("Missing fixture checksum");
    }
    // tasks.size() is the position the task takes on the next line, so the index must be recorded
    // before the push.
    task_index.emplace(std::move(key), tasks.size());
    tasks.push_back({&id, &task});
  }
  if (tasks.empty()) throw core::InvalidValue("Empty manifest");

  // 8. The observation rows, paired by task and arm.
  if (!observations.is_array()) throw core::WrongType("observations must be an array");
  const std::string& candidate_name = candidate.as_string();
  const std::string& baseline_name = baseline.as_string();
  // Slot 0 is the candidate's row and slot 1 the baseline's; null means that no row has been seen
  // yet.
  std::vector<std::array<const Json*, 2>> pairs(tasks.size(), {nullptr, nullptr});
  JsonArray paired;  // the row copies with their total cost, in observation order
  paired.reserve(observations.size());
  // Runs parallel to `paired`: the task position and side of each copied row.
  std::vector<std::pair<std::size_t, int>> paired_keys;
  for (const Json& row_value : observations.as_array()) {
    const JsonObject& row = object_of(row_value, "observation row");
    const Json& task_id = member(row, "task_id");
    const Json& arm = member(row, "arm");
    const std::string key = equality_key(task_id);
    const auto found = task_index.find(key);
    const int side = !arm.is_string()                     ? -1
                     : arm.as_string() == candidate_name ? 0
                     : arm.as_string() == baseline_name  ? 1
                                                          : -1;
    // The first two tests must precede the third, which uses both results as indices. A filled
    // slot means a second row for the same task and arm.
    if (found == task_index.end() || side < 0 || pairs[found->second][static_cast<std::size_t>(side)] != nullptr) {
      throw core::InvalidValue("Duplicate, unregistered task or unregistered arm");
    }
    const JsonObject& task = *tasks[found->second].task;
    if (!json_equal(member(row, "fixture_sha256"), member(task, "sha256"))) {
      throw core::InvalidValue("Fixture checksum mismatch");
    }
    if (!json_equal(member(row, "cluster"), member(task, "cluster"))) {
      throw core::InvalidValue("Source cluster changed after preregistration");
    }
    // Only a literal true counts; an absent flag, null or 1 is refused like false.
    const Json& complete = optional_member(row, "cost_complete");
    if (!(complete.is_bool() && complete.as_bool())) {
      throw core::InvalidValue("Unknown attempt charges cannot be treated as zero");
    }
    if (!member(row, "success").is_bool() || !member(row, "critical_failure").is_bool()) {
      throw core::InvalidValue("Explicit quality verdicts required");
    }
    if (!positive_integer(member(row, "attempts"))) throw core::InvalidValue("All attempts must be accounted for");
    const JsonObject& costs = object_of(member(row, "cost_microusd"), "cost_microusd");
    // Size three together with the three names admits exactly this set, so an unexpected fourth
    // charge is refused instead of being summed unnoticed.
    if (costs.size() != 3 || !costs.contains("provider_all_attempts") || !costs.contains("gateway_fee") ||
        !costs.contains("deployment")) {
      throw core::InvalidValue("Explicit provider, fee and deployment costs required");
    }
    Total total;
    // Costs of 1200, 30 and 5 total the integer 1235; one double among them makes the total a
    // double.
    for (const auto& [name, cost] : costs) total.add(number(cost, "cost"));
    // number() has already refused negative and non-finite values, so excluding zero leaves only
    // positive latencies. The p95 ratio below divides by one of them.
    if (compare_numbers(number(member(row, "latency_ms"), "latency"), Json(0)) == 0) {
      throw core::InvalidValue("Positive measured end-to-end latency required");
    }
    // Only candidate rows must carry optimizer_ms, and only they are read for it later.
    if (side == 0) number(member(row, "optimizer_ms"), "optimizer overhead");
    // The total goes into a copy, which leaves the caller's observations unchanged.
    Json copy = row_value;
    copy.as_object().set("total_cost", total.value());
    paired.push_back(std::move(copy));
    paired_keys.emplace_back(found->second, side);
    // For now this pointer only marks the slot as taken; it is moved to the copy once all rows are
    // in.
    pairs[found->second][static_cast<std::size_t>(side)] = &row_value;
  }
  // 9. Completeness: every task under both arms.
  if (paired.size() != 2 * tasks.size()) {
    throw core::InvalidValue("Missing paired outcomes; failed tasks cannot be omitted");
  }
  // `paired` no longer grows from here on, so the addresses of its elements stay valid. The copies
  // are needed because only they hold total_cost.
  for (std::size_t i = 0; i < paired.size(); ++i) {
    pairs[paired_keys[i].first][static_cast<std::size_t>(paired_keys[i].second)] = &paired[i];
  }

  // Clusters in order of first appearance, tasks in manifest order.
  std::unordered_map<std::string, std::size_t> cluster_index;
  std::vector<std::vector<std::size_t>> clusters;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    const std::string& name = member(*tasks[t].task, "cluster").as_string();
    // clusters.size() is the position a new cluster would take; for a known name emplace() keeps
    // the earlier position and `fresh` is false.
    const auto [it, fresh] = cluster_index.emplace(name, clusters.size());
    if (fresh) clusters.emplace_back();
    clusters[it->second].push_back(t);
  }
  const std::size_t m = clusters.size();
  std::vector<Sample> samples;
  samples.reserve(m);
  std::int64_t regressions = 0;
  for (const auto& members : clusters) {
    Total candidate_cost, baseline_cost;
    std::int64_t candidate_successes = 0, baseline_successes = 0;
    bool regressed = false;
    for (std::size_t t : members) {
      const JsonObject& c = pairs[t][0]->as_object();
      const JsonObject& b = pairs[t][1]->as_object();
      candidate_cost.add(c.at("total_cost"));
      baseline_cost.add(b.at("total_cost"));
      const bool cs = c.at("success").as_bool(), bs = b.at("success").as_bool();
      candidate_successes += cs ? 1 : 0;
      baseline_successes += bs ? 1 : 0;
      // One task lost against the baseline marks the whole cluster, and wins on its other tasks do
      // not offset it. A cluster is counted once however many tasks it loses.
      regressed = regressed || (!cs && bs);
    }
    // Never zero, since a cluster is created only together with its first task. Dividing by it
    // gives each cluster equal weight: ten tasks from one source count as much as a single task
    // from another.
    const double n = static_cast<double>(members.size());
    samples.push_back({candidate_cost.as_double() / n, static_cast<double>(candidate_successes) / n,
                       baseline_cost.as_double() / n, static_cast<double>(baseline_successes) / n});
    if (regressed) ++regressions;
  }

  const std::optional<double> saving = savings(m, [&](std::size_t i) -> const Sample& { return samples[i]; });
  const Json& draws_value = member(protocol, "bootstrap_draws");
  // The range is settled before the cast to a size and before any memory is reserved for the
  // draws.
  if (!is_integer(draws_value) || compare_numbers(draws_value, Json(1000)) < 0 ||
      compare_numbers(draws_value, Json(10000)) > 0) {
    throw core::InvalidValue("Bootstrap draws must be an integer from 1000 to 10000");
  }
  const auto draws = static_cast<std::size_t>(draws_value.as_int());
  // The key must be present. A null seed draws from system entropy, so the interval then varies
  // between runs; another admissible seed reproduces it.
  Twister twister = Twister::from_seed(member(protocol, "bootstrap_seed"));
  std::vector<double> distribution;
  distribution.reserve(draws);
  std::vector<std::uint32_t> picks(m);
  bool any_null = false;
  const auto clusters_count = static_cast<std::uint32_t>(m);
  for (std::size_t d = 0; d < draws && !any_null; ++d) {
    // Draws m cluster positions with replacement, so a cluster can appear several times or not at
    // all. below() needs m >= 1, which the check for an empty manifest ensures.
    twister.below(clusters_count, picks.data(), m);
    const auto replicate = savings(m, [&](std::size_t i) -> const Sample& { return samples[picks[i]]; });
    if (!replicate) {
      // One undefined replicate removes the interval; the rest cannot bring it back.
      any_null = true;
    } else {
      distribution.push_back(*replicate);
    }
  }
  Json interval;
  // With 1000 draws these are the 25th and 975th smallest savings, at indices 24 and 974.
  if (!any_null) interval = Json::array({Json(percentile(distribution, 0.025)), Json(percentile(distribution, 0.975))});

  // The upper bound on the share of clusters with a regression, negated so that it reads as a
  // lowest quality change. Without any regression, 299 clusters give about -0.00997 and meet a
  // margin of 0.01, while 298 give about -0.010003 and miss it.
  const double quality_bound = -loss_upper(regressions, static_cast<std::int64_t>(m));
  Compensated delta;
  // An equally weighted mean over clusters. It goes into the report only; the quality gate uses
  // the bound above.
  for (const Sample& s : samples) delta.add(s.candidate_success - s.baseline_success);
  const double quality_delta = delta.value() / static_cast<double>(m);

  std::vector<Json> candidate_latency, baseline_latency, optimizer_latency;
  std::int64_t critical = 0;
  mpz_class attempts = 0;
  for (std::size_t i = 0; i < paired.size(); ++i) {
    const JsonObject& row = paired[i].as_object();
    // Attempts of both arms are added, in arbitrary precision because a single count may already
    // exceed 64 bits.
    attempts += integer_of(row.at("attempts"));
    if (paired_keys[i].second == 0) {
      candidate_latency.push_back(row.at("latency_ms"));
      optimizer_latency.push_back(row.at("optimizer_ms"));
      // Critical failures of the baseline are not counted.
      if (row.at("critical_failure").as_bool()) ++critical;
    } else {
      baseline_latency.push_back(row.at("latency_ms"));
    }
  }
  // None of the three lists is empty, since the manifest has at least one task and each task has a
  // row for both arms.
  const Json candidate_p95 = percentile(candidate_latency, 0.95);
  const Json baseline_p95 = percentile(baseline_latency, 0.95);
  const Json optimizer_p95 = percentile(optimizer_latency, 0.95);

  const Json& split = optional_member(manifest, "split");
  const Json& independent = optional_member(manifest, "independent_sources");
  JsonObject gates;
  // Missing or mistyped declarations close this gate instead of throwing.
  gates.set("independent_holdout", Json(split.is_string() && split.as_string() == "sealed_holdout" &&
                                        independent.is_bool() && independent.as_bool()));
  gates.set("minimum_clusters", Json(compare_numbers(Json(static_cast<long long>(m)), minimum_clusters) >= 0));
  gates.set("minimum_tasks",
            Json(compare_numbers(Json(static_cast<long long>(tasks.size())), minimum_tasks) >= 0));
  gates.set("quality_noninferiority",
            Json(quality_bound >= -member(protocol, "quality_margin").to_double()));
  gates.set("no_observed_critical_failures", Json(critical == 0));
  // An undefined saving fails the gate; has_value() must be tested before the dereference.
  gates.set("net_cost_target",
            Json(saving.has_value() && compare_numbers(Json(*saving), member(protocol, "net_savings_target")) >= 0));
  // A removed interval fails, and so does a lower end of exactly zero.
  gates.set("positive_cost_confidence_bound", Json(!interval.is_null() && interval.at(0).as_double() > 0.0));
  // The divisor is above zero because zero latencies were refused. A candidate p95 of 105 against
  // a baseline of 100 gives 1.05, within a limit of 1.1.
  const double ratio = candidate_p95.to_double() / baseline_p95.to_double();
  gates.set("end_to_end_latency",
            Json(compare_numbers(Json(ratio), member(protocol, "latency_ratio_limit")) <= 0));
  gates.set("optimizer_latency",
            Json(compare_numbers(optimizer_p95, member(protocol, "optimizer_p95_ms_limit")) <= 0));
  bool pass = true;
  // The gates carry equal weight: a single false one gives NOT_ESTABLISHED.
  for (const auto& [name, value] : gates) pass = pass && value.as_bool();

  JsonObject report;
  report.set("schema_version", schema);
  report.set("matched_contracts_verified", Json(matched));
  report.set("decision", Json(pass ? "PASS" : "NOT_ESTABLISHED"));
  report.set("candidate", candidate);
  report.set("baseline", baseline);
  report.set("protocol_sha256", Json(fingerprint(protocol_value)));
  report.set("manifest_sha256", Json(manifest_digest));
  report.set("tasks", Json(static_cast<long long>(tasks.size())));
  report.set("clusters", Json(static_cast<long long>(m)));
  report.set("weighting", Json("equal_source_cluster"));
  // `gates` and `interval` are moved into the report, so the decision and the confidence gate must
  // have read them before this point.
  report.set("gates", Json(std::move(gates)));
  report.set("net_cost_saving", nullable(saving));
  report.set("net_cost_saving_95pct_cluster_bootstrap", std::move(interval));
  report.set("quality_delta", Json(quality_delta));
  report.set("quality_lower_95pct_conservative", Json(quality_bound));
  report.set("regression_clusters", Json(static_cast<long long>(regressions)));
  report.set("critical_failures", Json(static_cast<long long>(critical)));
  report.set("candidate_p95_ms", candidate_p95);
  report.set("baseline_p95_ms", baseline_p95);
  report.set("optimizer_p95_ms", optimizer_p95);
  report.set("all_attempts", json_of(attempts));
  report.set("limitation", Json(kLimitation));
  return Json(std::move(report));
}

}  // namespace brindlecoast::service::eval_gate
