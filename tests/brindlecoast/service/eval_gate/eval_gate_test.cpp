// The evaluation statistics and the paired evaluation, against reference
// values computed once with CPython 3.12 (make_goldens.py beside this file),
// and every refusal of invalid evidence.

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/eval_gate.hpp"
#include "brindlecoast/service/eval_gate/evidence.hpp"

namespace brindlecoast::service::eval_gate {
namespace {

using core::Json;
namespace evidence = testing::eval_evidence;

// The file is read and parsed on the first call and then kept in a function-local static, so the
// tests share one parsed copy. The path is relative: the working directory must be the one that
// holds tests/. If reading or parsing throws, the static stays uninitialized and the next call
// tries again.
const Json& goldens() {
  static const Json value = core::loads(core::read_file("tests/brindlecoast/service/eval_gate/goldens.json"));
  return value;
}

TEST(EvalStatsTest, FingerprintMatchesReferenceTexts) {
  for (const Json& entry : goldens().at("fingerprints").as_array()) {
    // The value is stored as JSON text inside a string and parsed here, so the spelling of a
    // number, 1 or 1.0, reaches canonical_text through the same parser that callers use.
    const Json value = core::loads(entry.at("value").as_string());
    SCOPED_TRACE(entry.at("canonical").as_string());
    EXPECT_EQ(canonical_text(value), entry.at("canonical").as_string());
    EXPECT_EQ(fingerprint(value), entry.at("sha256").as_string());
  }
  // Member order does not count; an integer and a double are told apart.
  EXPECT_EQ(canonical_text(core::loads(R"({"b":1,"a":[1.0,true]})")), R"({"a":[1.0,true],"b":1})");
  EXPECT_NE(fingerprint(Json(1)), fingerprint(Json(1.0)));
}

TEST(EvalStatsTest, NumberAdmitsOnlyPlainFiniteNonNegativeNumbers) {
  // These are the edges of what is admitted: negative zero is not below zero, 1e308 is just inside
  // the range of a double, and the 23-digit integer does not fit in 64 bits. The value must come
  // back identical, so a large integer may not be rounded to a double on the way.
  for (const char* text : {"0", "-0.0", "1e308", "12345678901234567890123", "0.5"}) {
    const Json value = core::loads(text);
    EXPECT_TRUE(number(value, "cost").identical(value)) << text;
  }
  // The last text is a 1 followed by 400 zeros. It is a finite integer, but it lies far above the
  // largest double, about 1.8e308, and is refused for that. NaN and the infinities have to get
  // through core::loads first, because the expected message is the one from number.
  for (const std::string& text : std::vector<std::string>{"true", "\"5\"", "-1", "NaN", "Infinity", "-Infinity",
                                                          "null", "[]", "{}", "-12345678901234567890123",
                                                          "1" + std::string(400, '0')}) {
    try {
      number(core::loads(text), "latency");
      // This is reached when nothing was thrown. The failure is not fatal, so the remaining texts
      // are still tried; an exception of another type would leave the loop and fail the test.
      ADD_FAILURE() << text;
    } catch (const core::InvalidValue& e) {
      // The second argument of number is the label that ends the message, here "latency".
      EXPECT_STREQ(e.what(), "Invalid or unknown latency") << text;
    }
  }
}

// The nearest rank is the quantile times the count, rounded up and held between 1 and the count.
// The result is therefore an element of the input and not an interpolated value.
TEST(EvalStatsTest, PercentileIsNearestRank) {
  const auto ints = [](std::initializer_list<int> xs) {
    std::vector<Json> v;
    for (int x : xs) v.emplace_back(x);
    return v;
  };
  // 0.5 times 3 is 1.5, which rounds up to rank 2 of the sorted values 1, 3, 5, so the answer is
  // 3. The input is unsorted on purpose of the check: rank counts in sorted order.
  EXPECT_EQ(percentile(ints({5, 1, 3}), 0.5), Json(3));
  std::vector<Json> twenty;
  for (int i = 20; i >= 1; --i) twenty.emplace_back(i);
  // 0.95 times 20 is exactly rank 19, so the answer is 19 and must not slip to 20 through
  // rounding. The values are listed from 20 down to 1, so taking the 19th as listed would give 2.
  EXPECT_EQ(percentile(twenty, 0.95), Json(19));
  // 0.95 times 10 is 9.5, which rounds up to rank 10.
  EXPECT_EQ(percentile(ints({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0.95), Json(10));
  // A quantile of 0 gives rank 0, which is raised to the first element. The next two checks do the
  // same for quantiles outside 0 to 1: 2.0 ends at the largest value and -1.0 at the smallest.
  EXPECT_EQ(percentile(ints({7}), 0.0), Json(7));
  EXPECT_EQ(percentile(ints({4, 2}), 2.0), Json(4));
  EXPECT_EQ(percentile(ints({4, 2}), -1.0), Json(2));
  // Equal values keep their order: the integer listed first is the one picked.
  EXPECT_TRUE(percentile({Json(1), Json(1.0)}, 0.5).is_int64());
  // An empty list has no element to return, so it is refused rather than answered with zero.
  EXPECT_THROW(percentile(std::vector<Json>{}, 0.5), core::InvalidValue);
}

TEST(EvalStatsTest, LossUpperMatchesReference) {
  for (const Json& entry : goldens().at("loss_upper").as_array()) {
    const auto losses = entry.at(0).as_int(), n = entry.at(1).as_int();
    const double alpha = entry.at(2).to_double(), expected = entry.at(3).to_double();
    EXPECT_NEAR(loss_upper(losses, n, alpha), expected, 1e-12) << losses << " of " << n;
    // An upper bound on the loss rate may not lie below the rate observed. The condition also
    // keeps n above zero, so the division is defined.
    if (losses > 0 && losses < n) EXPECT_GE(loss_upper(losses, n, alpha), double(losses) / double(n));
  }
  // Against the exact bound (60-digit decimal terms) up to 5,000 trials.
  for (const Json& entry : goldens().at("loss_upper_exact").as_array()) {
    const auto losses = entry.at(0).as_int(), n = entry.at(1).as_int();
    EXPECT_NEAR(loss_upper(losses, n, entry.at(2).to_double()), entry.at(3).to_double(), 1e-12) << losses << " of " << n;
  }
  // When every trial is a loss, no bound below 1 can be given; with no trials nothing is known, so
  // the bound is 1 as well.
  EXPECT_EQ(loss_upper(10, 10), 1.0);
  EXPECT_EQ(loss_upper(0, 0), 1.0);
  // With no losses in n trials the bound p solves (1 - p)^n = alpha. For n = 1 that is 1 - alpha,
  // so 0.95 shows that the default alpha is 0.05.
  EXPECT_EQ(loss_upper(0, 1), 0.95);
}

TEST(EvalStatsTest, TwisterMatchesReferenceSeedsAndIndexRule) {
  for (const Json& entry : goldens().at("twister").as_array()) {
    SCOPED_TRACE(core::dumps(entry.at("seed")));
    Twister outputs = Twister::from_seed(entry.at("seed"));
    for (const Json& expected : entry.at("outputs").as_array()) {
      EXPECT_EQ(outputs.next(), static_cast<std::uint32_t>(expected.as_int()));
    }
    // A second generator starts from the same seed, because the loop above has already advanced
    // the first one and the reference indices begin at the seed's first output.
    Twister draws = Twister::from_seed(entry.at("seed"));
    std::size_t i = 0;
    // The generator is carried from one bound to the next and i runs across the bounds, so the 21
    // reference indices fit this order of bounds and three draws for each. 2147483649 is 2^31 + 1:
    // its indices can reach 2^31, which a signed 32-bit integer cannot hold.
    for (std::uint32_t m : {1U, 2U, 3U, 5U, 299U, 1000U, 2147483649U}) {
      for (int k = 0; k < 3; ++k, ++i) {
        EXPECT_EQ(draws.below(m), static_cast<std::uint32_t>(entry.at("below").at(i).as_int())) << m;
      }
    }
    // Drawn in bulk, the same indices come in the same order.
    Twister bulk = Twister::from_seed(entry.at("seed"));
    i = 0;
    for (std::uint32_t m : {1U, 2U, 3U, 5U, 299U, 1000U, 2147483649U}) {
      std::uint32_t three[3];
      // One call fills three indices. It has to leave the generator where three single draws
      // would, or the indices of the next bound would be off.
      bulk.below(m, three, 3);
      for (std::uint32_t index : three) EXPECT_EQ(index, static_cast<std::uint32_t>(entry.at("below").at(i++).as_int()));
    }
  }
  // An array cannot seed the generator, and the error is about the kind of value, not about its
  // size.
  EXPECT_THROW(Twister::from_seed(Json::array()), core::WrongType);
}

// 100 random evidence sets: the report text equals the reference byte for byte.
TEST(EvalGateTest, ReportsEqualReferenceByteForByte) {
  for (const Json& entry : goldens().at("reports").as_array()) {
    // The protocol, the manifest and the observations come from the reference file too, so the
    // comparison below covers the whole path from evidence to text. The assertion is fatal: the
    // first differing report ends the test.
    const Json report = evaluate(entry.at("protocol"), entry.at("manifest"), entry.at("observations"));
    ASSERT_EQ(report_text(report), entry.at("report").as_string());
  }
}

TEST(EvalGateTest, EvaluateChangesNoArgumentAndRepeatsItself) {
  const auto e = evidence::make({.clusters = 7});
  const Json protocol = e.protocol, manifest = e.manifest, rows = e.observations;
  const Json first = evaluate(protocol, manifest, rows);
  EXPECT_TRUE(protocol.identical(e.protocol));
  EXPECT_TRUE(rows.identical(e.observations));
  // The bootstrap takes its seed from the protocol, so a second run has to draw the same resamples
  // and give an identical report.
  EXPECT_TRUE(evaluate(protocol, manifest, rows).identical(first));
  // With no losses in 7 clusters the bound is 1 - 0.05^(1/7), about 0.35, far above the margin of
  // 0.01.
  EXPECT_EQ(first.at("decision").as_string(), "NOT_ESTABLISHED");  // 7 clusters cannot bound quality to 1%
}

// One row of the table below: change edits otherwise valid evidence in place, evaluate must then
// throw InvalidValue with exactly this message, and name labels the case in a failure.
struct Refusal {
  const char* name;
  std::function<void(Json& protocol, Json& manifest, Json& rows)> change;
  const char* message;
  // Without a new digest, an edit to the manifest would be stopped as "Manifest differs from
  // preregistration" and would hide the check the case is about. It is false just for the case
  // that expects that very message.
  bool rebind = true;  // record the changed manifest's digest in the protocol
};

// Returns a reference into the array, so an assignment through it edits the evidence itself. It is
// good until the array grows or shrinks, and the index must be within range.
Json& task(Json& manifest, int i = 0) { return manifest["tasks"].as_array()[static_cast<std::size_t>(i)]; }
// Rows lie in the order evidence::make adds them: for cluster i, row 2i is the candidate's and row
// 2i + 1 the baseline's.
Json& row(Json& rows, int i) { return rows.as_array()[static_cast<std::size_t>(i)]; }

TEST(EvalGateTest, InvalidEvidenceIsRefusedWithItsMessage) {
  // The evidence already sits on the accepted limits, margin 0.01, saving 0.15 and optimizer 50,
  // so 0.011, 0.149 and 51 cross them by a small step. A latency limit of 0.9 is refused as well,
  // although it is below the usual 1.1. Counts have to be integers: 3.0, 1.0, 1000.0 and true are
  // turned away where 3, 1 and 1000 would do.
  const std::vector<Refusal> cases = {
      {"no schema", [](Json& p, Json&, Json&) { p.as_object().erase("schema_version"); },
       "Unsupported evaluation schema"},
      {"manifest v2", [](Json&, Json& m, Json&) { m["schema_version"] = 2; }, "Unsupported evaluation schema"},
      {"manifest edited", [](Json&, Json& m, Json&) { task(m)["description"] = "x"; },
       "Manifest differs from preregistration", false},
      {"margin 0.011", [](Json& p, Json&, Json&) { p["quality_margin"] = 0.011; },
       "Protocol weakens or invalidates a release gate: quality_margin"},
      {"margin negative", [](Json& p, Json&, Json&) { p["quality_margin"] = -0.001; },
       "Invalid or unknown quality_margin"},
      {"margin true", [](Json& p, Json&, Json&) { p["quality_margin"] = true; }, "Invalid or unknown quality_margin"},
      {"savings 0.149", [](Json& p, Json&, Json&) { p["net_savings_target"] = 0.149; },
       "Protocol weakens or invalidates a release gate: net_savings_target"},
      {"latency 0.9", [](Json& p, Json&, Json&) { p["latency_ratio_limit"] = 0.9; },
       "Protocol weakens or invalidates a release gate: latency_ratio_limit"},
      {"optimizer 51", [](Json& p, Json&, Json&) { p["optimizer_p95_ms_limit"] = 51; },
       "Protocol weakens or invalidates a release gate: optimizer_p95_ms_limit"},
      {"clusters 3.0", [](Json& p, Json&, Json&) { p["minimum_clusters"] = 3.0; },
       "Positive sample size requirements are mandatory"},
      {"clusters true", [](Json& p, Json&, Json&) { p["minimum_clusters"] = true; },
       "Positive sample size requirements are mandatory"},
      {"tasks 0", [](Json& p, Json&, Json&) { p["minimum_tasks"] = 0; },
       "Positive sample size requirements are mandatory"},
      {"empty candidate", [](Json& p, Json&, Json&) { p["candidate"] = ""; }, "Two distinct pinned arms are required"},
      {"numeric baseline", [](Json& p, Json&, Json&) { p["baseline"] = 3; }, "Two distinct pinned arms are required"},
      {"same arms", [](Json& p, Json&, Json&) { p["baseline"] = "cand"; }, "Two distinct pinned arms are required"},
      {"duplicate id", [](Json&, Json& m, Json&) { task(m, 1)["id"] = "t0"; },
       "Duplicate task or missing source cluster"},
      {"cluster empty", [](Json&, Json& m, Json&) { task(m)["cluster"] = ""; },
       "Duplicate task or missing source cluster"},
      {"cluster 7", [](Json&, Json& m, Json&) { task(m)["cluster"] = 7; }, "Duplicate task or missing source cluster"},
      {"sha 63", [](Json&, Json& m, Json&) { task(m)["sha256"] = std::string(63, 'a'); }, "Missing fixture checksum"},
      {"no tasks", [](Json&, Json& m, Json&) { m["tasks"] = Json::array(); }, "Empty manifest"},
      {"second row", [](Json&, Json&, Json& r) { r.as_array().push_back(row(r, 0)); },
       "Duplicate, unregistered task or unregistered arm"},
      {"unknown task", [](Json&, Json&, Json& r) { row(r, 0)["task_id"] = "zz"; },
       "Duplicate, unregistered task or unregistered arm"},
      {"third arm", [](Json&, Json&, Json& r) { row(r, 0)["arm"] = "other"; },
       "Duplicate, unregistered task or unregistered arm"},
      {"true is not 1", [](Json&, Json& m, Json& r) {
         // A boolean and an integer must stay different ids: a row whose task_id is true does not
         // belong to the task registered as 1, even in a lookup where the two might compare equal.
         task(m)["id"] = 1;
         row(r, 0)["task_id"] = true;
       },
       "Duplicate, unregistered task or unregistered arm"},
      {"fixture", [](Json&, Json&, Json& r) { row(r, 0)["fixture_sha256"] = std::string(64, 'f'); },
       "Fixture checksum mismatch"},
      {"cluster moved", [](Json&, Json&, Json& r) { row(r, 0)["cluster"] = "c1"; },
       "Source cluster changed after preregistration"},
      {"cost_complete 1", [](Json&, Json&, Json& r) { row(r, 0)["cost_complete"] = 1; },
       "Unknown attempt charges cannot be treated as zero"},
      {"cost_complete absent", [](Json&, Json&, Json& r) { row(r, 1).as_object().erase("cost_complete"); },
       "Unknown attempt charges cannot be treated as zero"},
      {"success 1", [](Json&, Json&, Json& r) { row(r, 0)["success"] = 1; }, "Explicit quality verdicts required"},
      {"attempts 0", [](Json&, Json&, Json& r) { row(r, 0)["attempts"] = 0; }, "All attempts must be accounted for"},
      {"attempts 1.0", [](Json&, Json&, Json& r) { row(r, 0)["attempts"] = 1.0; },
       "All attempts must be accounted for"},
      {"a tax", [](Json&, Json&, Json& r) { row(r, 0)["cost_microusd"]["tax"] = 1; },
       "Explicit provider, fee and deployment costs required"},
      {"no deployment", [](Json&, Json&, Json& r) { row(r, 0)["cost_microusd"].as_object().erase("deployment"); },
       "Explicit provider, fee and deployment costs required"},
      {"cost -1", [](Json&, Json&, Json& r) { row(r, 0)["cost_microusd"]["gateway_fee"] = -1; },
       "Invalid or unknown cost"},
      {"latency 0", [](Json&, Json&, Json& r) { row(r, 0)["latency_ms"] = 0; },
       "Positive measured end-to-end latency required"},
      {"latency -5", [](Json&, Json&, Json& r) { row(r, 0)["latency_ms"] = -5; }, "Invalid or unknown latency"},
      {"optimizer NaN", [](Json&, Json&, Json& r) { row(r, 0)["optimizer_ms"] = NAN; },
       "Invalid or unknown optimizer overhead"},
      {"unpaired", [](Json&, Json&, Json& r) { r.as_array().pop_back(); },
       "Missing paired outcomes; failed tasks cannot be omitted"},
      {"draws 999", [](Json& p, Json&, Json&) { p["bootstrap_draws"] = 999; },
       "Bootstrap draws must be an integer from 1000 to 10000"},
      {"draws 10001", [](Json& p, Json&, Json&) { p["bootstrap_draws"] = 10001; },
       "Bootstrap draws must be an integer from 1000 to 10000"},
      {"draws 1000.0", [](Json& p, Json&, Json&) { p["bootstrap_draws"] = 1000.0; },
       "Bootstrap draws must be an integer from 1000 to 10000"},
      {"draws true", [](Json& p, Json&, Json&) { p["bootstrap_draws"] = true; },
       "Bootstrap draws must be an integer from 1000 to 10000"},
      {"v2 runs the contract check first", [](Json& p, Json& m, Json&) {
         // Under version 1 the empty task list would be reported as "Empty manifest". Here both
         // defects are present, and the message shows that version 2 looks at the contracts before
         // it looks at the tasks.
         p["schema_version"] = 2;
         m["tasks"] = Json::array();
       },
       "explicit complete comparison contract required"},
  };
  for (const Refusal& c : cases) {
    // Evidence is built anew for each case, so edits do not add up. Two clusters are needed
    // because some cases edit task 1 or move a row to cluster c1.
    auto e = evidence::make({.clusters = 2});
    c.change(e.protocol, e.manifest, e.observations);
    // This has to come after the change and before evaluate, so that the digest covers the edited
    // manifest. Where a case edited no manifest, it writes the same digest again.
    if (c.rebind) e.protocol["manifest_sha256"] = fingerprint(e.manifest);
    try {
      evaluate(e.protocol, e.manifest, e.observations);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const core::InvalidValue& error) {
      // The whole text is compared, so a case that is refused by a different check than the
      // intended one fails here.
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
}

TEST(EvalGateTest, AbsentMembersAndWrongKindsAreInvalidEvidenceOfTheirOwnKind) {
  auto e = evidence::make({.clusters = 1});
  row(e.observations, 0).as_object().erase("optimizer_ms");  // the candidate's row
  try {
    evaluate(e.protocol, e.manifest, e.observations);
    ADD_FAILURE();
  } catch (const core::MissingKey& error) {
    // The error for an absent member carries the bare member name, without the sentence that an
    // InvalidValue has.
    EXPECT_STREQ(error.what(), "optimizer_ms");
  }
  e = evidence::make({.clusters = 1});
  row(e.observations, 1).as_object().erase("optimizer_ms");  // the baseline's: never read
  EXPECT_NO_THROW(evaluate(e.protocol, e.manifest, e.observations));
  // This is removed on top of the row edit above, which was just accepted, so the missing seed
  // alone accounts for the throw.
  e.protocol.as_object().erase("bootstrap_seed");
  EXPECT_THROW(evaluate(e.protocol, e.manifest, e.observations), core::MissingKey);
  e = evidence::make({.clusters = 1});
  // A number where the object of costs belongs is a wrong kind of value, unlike an object with a
  // wrong set of members, which is refused as InvalidValue in the table above.
  row(e.observations, 0)["cost_microusd"] = 5;
  EXPECT_THROW(evaluate(e.protocol, e.manifest, e.observations), core::WrongType);
  e = evidence::make({.clusters = 1});
  // An object is no more usable as a seed than the array that Twister::from_seed refuses with the
  // same error.
  e.protocol["bootstrap_seed"] = Json::object();
  EXPECT_THROW(evaluate(e.protocol, e.manifest, e.observations), core::WrongType);
}

TEST(EvalGateTest, GatesFollowTheirThresholds) {
  // 299 clusters bound the regression probability to 1%, 298 do not.
  auto pass = evidence::make({.clusters = 299, .minimum_clusters = 299});
  Json report = evaluate(pass.protocol, pass.manifest, pass.observations);
  EXPECT_EQ(report.at("decision").as_string(), "PASS");
  // With no losses the bound is 1 - 0.05^(1/n): about 0.00997 for 299 clusters and about 0.010002
  // for 298, just over the margin of 0.01. minimum_clusters goes down with the count, so the
  // shorter run still meets its own minimum.
  auto short_run = evidence::make({.clusters = 298, .minimum_clusters = 298});
  report = evaluate(short_run.protocol, short_run.manifest, short_run.observations);
  EXPECT_EQ(report.at("decision").as_string(), "NOT_ESTABLISHED");
  EXPECT_FALSE(report.at("gates").at("quality_noninferiority").as_bool());

  // A total_cost the row already holds is replaced by the sum of its costs.
  auto e = evidence::make({.clusters = 1});
  row(e.observations, 0)["cost_microusd"] = Json::object({{"provider_all_attempts", 1}, {"gateway_fee", 2}, {"deployment", 3}});
  row(e.observations, 0)["total_cost"] = 5;
  report = evaluate(e.protocol, e.manifest, e.observations);
  // The candidate costs 1 + 2 + 3 = 6 against the baseline's 100, a saving of 0.94; the planted
  // total of 5 would have given 0.95. The doubles are compared exactly.
  EXPECT_EQ(report.at("net_cost_saving").as_double(), 1.0 - 6.0 / 100.0);

  // A candidate that never succeeds leaves no saving and no interval.
  for (Json& r : e.observations.as_array()) r["success"] = r.at("arm").as_string() == "base";
  report = evaluate(e.protocol, e.manifest, e.observations);
  EXPECT_TRUE(report.at("net_cost_saving").is_null());
  EXPECT_TRUE(report.at("net_cost_saving_95pct_cluster_bootstrap").is_null());
  EXPECT_EQ(report.at("regression_clusters"), Json(1));
  // One loss in one cluster has the upper bound 1.0, as loss_upper gives when losses equal trials,
  // and the quality bound is its negative.
  EXPECT_EQ(report.at("quality_lower_95pct_conservative").as_double(), -1.0);

  // The baseline's critical failures do not count; the candidate's do.
  e = evidence::make({.clusters = 1});
  row(e.observations, 1)["critical_failure"] = true;
  report = evaluate(e.protocol, e.manifest, e.observations);
  EXPECT_EQ(report.at("critical_failures"), Json(0));
  // The baseline's flag is still set from the step before; what changes the outcome is the
  // candidate's.
  row(e.observations, 0)["critical_failure"] = true;
  report = evaluate(e.protocol, e.manifest, e.observations);
  EXPECT_FALSE(report.at("gates").at("no_observed_critical_failures").as_bool());

  // Only the boolean true declares independent sources.
  e = evidence::make({.clusters = 1});
  e.manifest["independent_sources"] = "true";
  // The digest is renewed so that evaluate gets as far as the gates. With the old one it would
  // throw because the manifest differs from the registered one.
  e.protocol["manifest_sha256"] = fingerprint(e.manifest);
  report = evaluate(e.protocol, e.manifest, e.observations);
  EXPECT_FALSE(report.at("gates").at("independent_holdout").as_bool());

  // A ratio and an optimizer percentile exactly at their limits pass.
  e = evidence::make({.clusters = 1});
  // The baseline's latency is 100, so the ratio is 110 / 100, which as a double equals the limit
  // 1.1. With a single pair the optimizer percentile is that one value, 50, equal to its limit.
  row(e.observations, 0)["latency_ms"] = 110;
  row(e.observations, 0)["optimizer_ms"] = 50;
  report = evaluate(e.protocol, e.manifest, e.observations);
  EXPECT_TRUE(report.at("gates").at("end_to_end_latency").as_bool());
  EXPECT_TRUE(report.at("gates").at("optimizer_latency").as_bool());
}

TEST(EvalGateTest, OneNullReplicateRemovesTheInterval) {
  // The candidate succeeds in one cluster of forty: some resample misses it.
  auto e = evidence::make({.clusters = 40});
  for (Json& r : e.observations.as_array()) {
    // Just t0 keeps its success. A resample of 40 clusters misses that cluster with probability
    // (39/40)^40, about 0.36, so among 1000 draws some are practically certain to hold no
    // candidate success.
    if (r.at("arm").as_string() == "cand" && r.at("task_id").as_string() != "t0") r["success"] = false;
  }
  const Json report = evaluate(e.protocol, e.manifest, e.observations);
  // The full sample still holds the one success, so the saving itself is defined although its
  // interval is not.
  EXPECT_TRUE(report.at("net_cost_saving").is_double());
  EXPECT_TRUE(report.at("net_cost_saving_95pct_cluster_bootstrap").is_null());
  // A missing interval counts as a gate not met, so the absence of a bound cannot pass for a
  // positive one.
  EXPECT_FALSE(report.at("gates").at("positive_cost_confidence_bound").as_bool());
}

TEST(EvalGateTest, MatchedVersionTwoEvidenceIsVerified) {
  // 299 clusters are needed here for the same reason as in version 1: fewer could not bound
  // quality to the margin, and the decision would not be PASS.
  auto e = evidence::make({.version = 2, .clusters = 299, .minimum_clusters = 299, .policy_sha256 = std::string(64, 'b')});
  Json report = evaluate(e.protocol, e.manifest, e.observations);
  EXPECT_EQ(report.at("decision").as_string(), "PASS");
  EXPECT_TRUE(report.at("matched_contracts_verified").as_bool());
  // An edited ledger is refused before anything is computed.
  row(e.observations, 3)["cost_microusd"]["provider_all_attempts"] = 10.0;
  // Row 3 is the baseline's row of cluster 1. Its single call was billed at 100, so a provider
  // cost of 10.0 no longer agrees with the ledger, and the message names the member that
  // disagrees.
  try {
    evaluate(e.protocol, e.manifest, e.observations);
    ADD_FAILURE();
  } catch (const core::InvalidValue& error) {
    EXPECT_STREQ(error.what(), "inconsistent reconciled ledger: cost_microusd");
  }
}

}  // namespace
}  // namespace brindlecoast::service::eval_gate
