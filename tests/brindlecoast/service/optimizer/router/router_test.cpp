/*
 * Runs generated texts through `optimize` and compares the packed text, the chosen kind and the
 * decision record with what the router's gates call for. The builders at the top make texts of
 * different shapes, and `corpus` gathers them for the tests that must hold over several shapes.
 * Tests that depend on which candidate wins set a budget of 1e9 ms, since a slow run would
 * otherwise end as "soft_deadline_exceeded". Candidate counters outlive a call, so the statistics
 * tests compare snapshots taken before and after it. The later tests call `select` directly with
 * invented token counts, which checks the gate arithmetic without a tokenizer, and then convert
 * options from and to JSON.
 */
#include "brindlecoast/service/optimizer/router.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::optimizer::router {
namespace {

namespace codec = standalone::codec;
using core::Json;
using core::JsonObject;

// Names come back in iteration order, so a comparison with a literal list checks the order of a
// record's members as well as their presence.
std::vector<std::string> member_names(const JsonObject& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object) names.push_back(name);
  return names;
}

// Zero times or an empty piece gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Texts of the kinds agents send, each long enough for every candidate.
std::string json_records() {
  // The 80 records share their keys and two constant values, while the rest cycle at different
  // rates: i = 9 gives id 9, "service-2" (9 % 7) and 1 replica (9 % 3 + 1).
  std::string out = "[";
  for (int i = 0; i < 80; ++i) {
    if (i) out += ",";
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"service-)" + std::to_string(i % 7) +
           R"(","status":"active","region":"eu-west-1","replicas":)" + std::to_string(i % 3 + 1) + "}";
  }
  return out + "]";
}

std::string build_log() {
  // The seconds run from 10 to 59 and then wrap, so they stay two digits wide and the lines differ
  // only in their numbers. For i = 63 the line reads 10:00:23, batch 63, 28 ms (17 + 63 % 13).
  std::string out;
  for (int i = 0; i < 160; ++i) {
    out += "2024-03-01 10:00:" + std::to_string(10 + i % 50) + " INFO processed batch " + std::to_string(i) +
           " in " + std::to_string(17 + i % 13) + " ms\n";
  }
  return out;
}

std::string numbered_file() {
  // The padding right-aligns the line number in six columns: five spaces and one digit, four and
  // two, or three and three. That holds up to 999, and the loop stops at 180. A tab then separates
  // the gutter from the content.
  std::string out;
  for (int i = 1; i <= 180; ++i) {
    out += std::string(i < 10 ? "     " : i < 100 ? "    " : "   ") + std::to_string(i) + "\tvalue_" +
           std::to_string(i % 9) + " = compute(value_" + std::to_string(i % 5) + ", limit)\n";
  }
  return out;
}

std::string repeated_lines() { return repeat("warning: deprecated option --legacy-mode will be removed\n", 120); }

std::string command_result() {
  // The doubled backslash puts the two characters \n into the log, which become a line feed once
  // the JSON is parsed. A real line feed here would make the surrounding JSON string invalid, and
  // the text would no longer count as JSON.
  std::string log;
  for (int i = 0; i < 120; ++i) log += "test_case_" + std::to_string(i) + " (suite.module) ... ok\\n";
  return R"({"output":")" + log + R"(","exit_code":0,"duration_s":12.5})";
}

std::string prose() {
  return repeat("The deployment pipeline validates the manifest before the rollout starts. ", 8) +
         repeat("Each region reports its health to the coordinator within thirty seconds. ", 8);
}

// The empty string is included so that the loops over the corpus also cover a text with no tokens
// to save.
std::vector<std::string> corpus() {
  return {json_records(), build_log(), numbered_file(), repeated_lines(), command_result(), prose(), ""};
}

double number(const Json& v) { return v.to_double(); }

TEST(RouterValidation, FidelityIsCheckedBeforeTheText) {
  Options bad;
  bad.fidelity = "lossy_code";
  EXPECT_THROW(
      {
        try {
          // Both arguments are wrong here, so the message tells which check ran first: "invalid
          // fidelity" means the number was not yet looked at.
          optimize(Json(5), bad);
        } catch (const core::InvalidValue& e) {
          EXPECT_STREQ(e.what(), "invalid fidelity");
          // EXPECT_THROW has to see the exception leave the block; without the rethrow the inner
          // handler would swallow it and the outer check would fail.
          throw;
        }
      },
      core::InvalidValue);
  EXPECT_THROW(optimize(std::string_view("text"), bad), core::InvalidValue);
  try {
    // With valid default options the call gets as far as the type of the text, and the message
    // changes to "text required".
    optimize(Json(5));
    FAIL() << "a number passed as text";
  } catch (const core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "text required");
  }
  // An empty JSON string is still a string, so it is accepted and comes back empty.
  EXPECT_EQ(optimize(Json("")).packed, "");
}

TEST(RouterValidation, SurrogatesHaveNoUtf8Length) {
  // 0xD800 is half of a surrogate pair and has no valid UTF-8 form by itself. It follows plain
  // ASCII, so looking at the first characters alone would not find it.
  std::string lone;
  core::text::append(lone, 0xD800);
  EXPECT_THROW(optimize(std::string_view("abc" + lone)), core::InvalidValue);
}

TEST(RouterEarlyExit, ReasonsAndTheFiveMemberRecord) {
  struct Case {
    std::string text;
    std::string fidelity;
    std::int64_t max_bytes;
    const char* reason;  // nullptr: no early exit
  };
  // Three bytes per character put these texts on either side of the default limit, which therefore
  // lies at 262,143 or above and below 262,146. Both have fewer than 90,000 characters, so a limit
  // that counted characters would let both through.
  const std::string euro3 = repeat("\xE2\x82\xAC", 87382);  // 262,146 bytes
  const std::string euro2 = repeat("\xE2\x82\xAC", 87381);  // 262,143 bytes
  // The limit itself is still allowed: with a limit of 3, "abcd" stops early and "abc" goes on.
  // The code cases show that a definition is recognised when indented and after other lines, and
  // under either of the working fidelities.
  const Case cases[] = {
      {"anything at all", "verbatim", DEFAULT_MAX_BYTES, "verbatim_or_code"},
      {"notes\n\n   def helper(x):\n", "value_preserving", DEFAULT_MAX_BYTES, "verbatim_or_code"},
      {"class Widget:\n    pass\n", "byte_exact", DEFAULT_MAX_BYTES, "verbatim_or_code"},
      {"abcd", "value_preserving", 3, "size_limit"},
      {"def f():\n", "verbatim", 3, "size_limit"},  // size wins over code and verbatim
      {"abc", "value_preserving", 3, nullptr},
      {euro3, "verbatim", DEFAULT_MAX_BYTES, "size_limit"},
      {euro2, "verbatim", DEFAULT_MAX_BYTES, "verbatim_or_code"},
  };
  for (const Case& c : cases) {
    Options options;
    options.fidelity = c.fidelity;
    options.max_bytes = c.max_bytes;
    const Result result = optimize(std::string_view(c.text), options);
    // An early exit hands the input back unchanged and without a kind, and so does the one case
    // that goes on, because nothing shortens "abc".
    EXPECT_EQ(result.packed, c.text);
    EXPECT_FALSE(result.kind);
    if (!c.reason) {
      // The token estimate is missing from the five-member record, so its presence shows that the
      // call went past the early exits.
      EXPECT_TRUE(result.decision.contains("input_tokens_estimate"));
      continue;
    }
    EXPECT_EQ(result.decision.at("reason").as_string(), c.reason) << c.text.substr(0, 20);
    EXPECT_EQ(member_names(result.decision),
              (std::vector<std::string>{"version", "contract", "selected", "reason", "billed_savings"}));
    EXPECT_EQ(result.decision.at("version").as_string(), VERSION);
    // With nothing selected, the contract repeats the fidelity that was asked for.
    EXPECT_EQ(result.decision.at("contract").as_string(), c.fidelity);
    EXPECT_TRUE(result.decision.at("selected").is_null());
    EXPECT_TRUE(result.decision.at("billed_savings").is_null());
  }
}

TEST(Router, EmptyTextMeetsOnlyThePhraseDictionaryAndComesBack) {
  Options options;
  options.budget_ms = 1e9;  // the first call in a process also loads the tokenizer
  const Result result = optimize(std::string_view(""), options);
  EXPECT_EQ(result.packed, "");
  EXPECT_FALSE(result.kind);
  // A full run starts with the same five members as an early exit and appends its measurements
  // after them, so readers of the short record can read this one too.
  EXPECT_EQ(member_names(result.decision),
            (std::vector<std::string>{"version", "contract", "selected", "reason", "billed_savings",
                                      "input_tokens_estimate", "output_tokens_estimate", "optimizer_ms",
                                      "deadline"}));
  EXPECT_EQ(result.decision.at("reason").as_string(), "no_net_token_gain");
  EXPECT_EQ(result.decision.at("input_tokens_estimate").as_int(), 0);
  EXPECT_EQ(result.decision.at("output_tokens_estimate").as_int(), 0);
  EXPECT_EQ(result.decision.at("deadline").as_string(), "soft");
  EXPECT_GE(number(result.decision.at("optimizer_ms")), 0.0);
}

// Every selection decodes back to the input (exactly, or as equal JSON
// values for a "json_" kind), reports the guarantee of its kind, and its
// token estimates are the real counts.
TEST(Router, EverySelectionRestoresItsInputAndStatesItsGuarantee) {
  // Tallies the kinds that won, so the test cannot pass merely because the router kept returning
  // its input.
  std::map<std::string, int> chosen_kinds;
  for (const std::string& text : corpus()) {
    for (const char* fidelity : {"value_preserving", "byte_exact"}) {
      Options options;
      options.fidelity = fidelity;
      options.budget_ms = 1e9;
      const Result result = optimize(std::string_view(text), options);
      const JsonObject& d = result.decision;
      EXPECT_TRUE(d.at("billed_savings").is_null());
      EXPECT_EQ(d.at("input_tokens_estimate").as_int(), static_cast<std::int64_t>(codec::tokens(text)));
      EXPECT_EQ(d.at("output_tokens_estimate").as_int(), static_cast<std::int64_t>(codec::tokens(result.packed)));
      // No selection means the text comes back untouched, and the contract is then the requested
      // fidelity rather than the guarantee of an encoder.
      if (!result.kind) {
        EXPECT_EQ(result.packed, text);
        EXPECT_TRUE(d.at("selected").is_null());
        EXPECT_EQ(d.at("contract").as_string(), fidelity);
        continue;
      }
      ++chosen_kinds[*result.kind];
      const std::string& kind = *result.kind;
      EXPECT_EQ(d.at("selected").as_string(), kind);
      EXPECT_EQ(d.at("reason").as_string(), "estimated_token_reduction");
      // The gain gate on the real counts: an input of 1000 tokens may be replaced by at most 900.
      EXPECT_LE(static_cast<double>(codec::tokens(result.packed)), 0.9 * static_cast<double>(codec::tokens(text)));
      // The wire gate compares the two texts after each is written as a JSON string, because
      // escaping can undo a gain. Equal counts pass.
      EXPECT_LE(codec::tokens(core::dumps(Json(result.packed))), codec::tokens(core::dumps(Json(text))));
      const Json restored = codec::decode(core::strict_loads(result.packed), 4'000'000);
      if (kind.starts_with("json_")) {
        // Compares the characters, not the pointers. A JSON envelope restores equal values but not
        // the original spacing, so it must not appear under byte_exact.
        EXPECT_STRNE(fidelity, "byte_exact") << kind;
        EXPECT_EQ(d.at("contract").as_string(), "value_preserving");
        EXPECT_EQ(restored, core::strict_loads(text)) << kind;
      } else {
        // A text envelope states the stronger guarantee even when the caller asked only for
        // value_preserving.
        EXPECT_EQ(d.at("contract").as_string(), "byte_exact");
        // Ends the test here if the decoded value is no string, before the next line reads it as
        // one.
        ASSERT_TRUE(restored.is_string()) << kind;
        EXPECT_EQ(restored.as_string(), text) << kind;
      }
    }
  }
  // The corpus exercises several encoders, not one.
  EXPECT_GE(chosen_kinds.size(), 3u);
}

TEST(Router, DisabledKindsAreNeverChosen) {
  for (const std::string& text : corpus()) {
    Options options;
    options.budget_ms = 1e9;
    // Each round disables the previous winner, so the runner-up has to come forward and the list
    // of forbidden kinds grows. The loop ends when nothing is left to choose, or after six rounds.
    for (int round = 0; round < 6; ++round) {
      const Result result = optimize(std::string_view(text), options);
      if (!result.kind) break;
      for (const std::string& off : options.disabled) EXPECT_NE(*result.kind, off);
      options.disabled.push_back(*result.kind);
    }
  }
}

TEST(Router, LineRunsAlsoSwitchesOffTextConcatenation) {
  // Repeated lines are what both line runs and concatenation fold.
  const std::string text = repeat("step ok\n", 400) + repeat("step failed: retrying\n", 300);
  Options options;
  options.fidelity = "byte_exact";
  options.budget_ms = 1e9;
  options.disabled = {"line_runs"};
  // Disabling the winners one after another gives text concatenation several chances to surface,
  // so its absence does not rest on a stronger candidate beating it in the first round.
  for (int round = 0; round < 6; ++round) {
    const Result result = optimize(std::string_view(text), options);
    if (!result.kind) break;
    EXPECT_NE(*result.kind, "text_concat_v1");
    EXPECT_NE(*result.kind, "line_runs");
    options.disabled.push_back(*result.kind);
  }
  EXPECT_EQ(options.disabled.front(), "line_runs");  // the caller's list is not extended
}

TEST(Router, ByteExactNeverReshapesJson) {
  // Pretty-printed JSON whose lines repeat: JSON envelopes shrink it, and so
  // do text envelopes, which are the only ones a byte-exact call may take.
  const std::string text = "[\n" + repeat("  {\"status\": \"ok\", \"service\": \"billing\", \"region\": \"eu\"},\n", 300) +
                           "  {\"status\": \"done\"}\n]\n";
  Options options;
  options.budget_ms = 1e9;
  // With these two kinds out of the way a JSON envelope wins, which proves that the text does
  // tempt the router to reshape it.
  options.disabled = {"dictionary", "text_concat_v1"};
  const Result reshaped = optimize(std::string_view(text), options);
  ASSERT_TRUE(reshaped.kind);
  EXPECT_TRUE(reshaped.kind->starts_with("json_")) << *reshaped.kind;

  // The list is emptied so that the text envelopes disabled above can compete again. From here the
  // fidelity alone keeps the JSON kinds out.
  options.disabled.clear();
  options.fidelity = "byte_exact";
  const Result result = optimize(std::string_view(text), options);
  ASSERT_TRUE(result.kind) << core::dumps(Json(result.decision));
  EXPECT_FALSE(result.kind->starts_with("json_")) << *result.kind;
  EXPECT_EQ(result.decision.at("contract").as_string(), "byte_exact");
  // The decoded value is compared with the whole text as one string, so the indentation and the
  // final line feed must survive as well.
  EXPECT_EQ(codec::decode(core::strict_loads(result.packed)), Json(text));
}

// The statistics name the rows of the candidate table in order; a call moves
// the counters of the rows it tried and of the one it chose, and no encoder
// of this suite ever fails its own proof.
TEST(Router, StatisticsFollowTheCandidateTable) {
  std::vector<std::string_view> names;
  for (const CandidateStatistics& row : statistics()) names.push_back(row.name);
  // The order is part of the check: a row added, removed or moved in the candidate table has to be
  // matched here.
  const std::vector<std::string_view> expected = {"numbered_text_v1", "log_templates_v1", "log_transport_v1",
                                                  "codec",            "json_sparse_v1",   "json_compact_rows_v1",
                                                  "text_concat_v1",   "dictionary"};
  EXPECT_EQ(names, expected);

  // Earlier calls in the same process have already moved the counters, so the checks below look at
  // differences from this snapshot.
  const std::vector<CandidateStatistics> before = statistics();
  Options options;
  options.budget_ms = 1e9;
  const Result result = optimize(std::string_view(numbered_file()), options);
  ASSERT_TRUE(result.kind);
  const std::vector<CandidateStatistics> after = statistics();
  std::uint64_t chosen = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Every row applies to this text but the table row, which needs JSON.
    const std::uint64_t tried = after[i].name == "json_compact_rows_v1" ? 0 : 1;
    EXPECT_EQ(after[i].tried, before[i].tried + tried) << after[i].name;
    // The total is kept apart from the name check below, because a row may offer kinds that do not
    // bear its own name. Such a win would miss that check but still count here.
    chosen += after[i].chosen - before[i].chosen;
    if (after[i].name == *result.kind) {
      EXPECT_EQ(after[i].chosen, before[i].chosen + 1);
    }
    // The JSON row tried on a text that is no JSON: a plain rejection.
    if (after[i].name == "json_sparse_v1") {
      EXPECT_EQ(after[i].rejected, before[i].rejected + 1);
    }
  }
  // One call credits one row, however many rows were tried.
  EXPECT_EQ(chosen, 1u);
  EXPECT_FALSE(result.decision.contains("proof_failures"));

  // On JSON records the JSON rows are tried and offer something.
  const std::vector<CandidateStatistics> before_json = statistics();
  (void)optimize(std::string_view(json_records()), options);
  const std::vector<CandidateStatistics> after_json = statistics();
  for (std::size_t i = 0; i < after_json.size(); ++i) {
    if (after_json[i].name != "json_sparse_v1" && after_json[i].name != "json_compact_rows_v1") continue;
    EXPECT_EQ(after_json[i].tried, before_json[i].tried + 1) << after_json[i].name;
    // An unchanged rejection count after one more try means that the row had an envelope to offer,
    // whether or not it won.
    EXPECT_EQ(after_json[i].rejected, before_json[i].rejected) << after_json[i].name;
  }

  for (const std::string& text : corpus()) optimize(std::string_view(text), options);
  // These are running totals, not differences, so a proof failure left in a table row by an
  // earlier call in this process would show up here too.
  for (const CandidateStatistics& r : statistics()) EXPECT_EQ(r.proof_failures, 0u) << r.name;
}

// What the router makes of a candidate's failures, through a candidate of
// the test's own: a failed round-trip proof is a fault, counted and recorded
// in the decision even when nothing gains, never passed off as an ordinary
// lack of gain; "not this one" is a plain rejection. Either way the call
// chooses what it chooses without that candidate.
TEST(Router, AFailedProofIsCountedAndRecordedNotTakenForNoGain) {
  // `fail` throws when the candidate is tried; the two numbers are what its counters must then
  // show.
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::uint64_t rejected;
    std::uint64_t proof_failures;
  };
  const Case cases[] = {
      {"failed proof", [] { throw ProofFailure("the envelope does not restore its input"); }, 0, 1},
      {"not this one", [] { throw core::InvalidValue("no gutter"); }, 1, 0},
  };
  Options options;
  options.budget_ms = 1e9;
  // One text a table row wins, one that nothing shortens.
  for (const std::string& text : {numbered_file(), std::string("hello")}) {
    // The result without the extra candidate is the yardstick: a failing candidate may add to the
    // record but must not change the text, the kind or the reason.
    const Result plain = optimize(std::string_view(text), options);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + text.substr(0, 20));
      // The candidate takes part only while this object lives, so the call and the reading of its
      // counters must both come before the end of the loop body. A new object for each case also
      // starts its counters at zero, which is why they are compared directly below.
      TestCandidate faulty("faulty_encoder", [&](std::string_view) -> std::optional<Choice> {
        c.fail();
        // Not reached, since `fail` throws in both cases; it gives the lambda an ordinary way to
        // return.
        return std::nullopt;
      });
      const Result result = optimize(std::string_view(text), options);
      EXPECT_EQ(result.packed, plain.packed);
      EXPECT_EQ(result.kind, plain.kind);
      EXPECT_EQ(result.decision.at("reason"), plain.decision.at("reason"));
      if (c.proof_failures > 0) {
        // The member appears only when a proof failed. On "hello" the reason is still the ordinary
        // one, so this count is the sole trace of the fault in the decision.
        EXPECT_EQ(result.decision.at("proof_failures"), Json(1));
      } else {
        EXPECT_FALSE(result.decision.contains("proof_failures"));
      }
      const CandidateStatistics counts = statistics().back();
      EXPECT_EQ(counts.name, "faulty_encoder");
      EXPECT_EQ(counts.tried, 1u);
      EXPECT_EQ(counts.rejected, c.rejected);
      EXPECT_EQ(counts.proof_failures, c.proof_failures);
      EXPECT_EQ(counts.chosen, 0u);
    }
  }
  // The candidate's row goes away with it, so its failures do not remain in the totals that other
  // tests read.
  EXPECT_NE(statistics().back().name, "faulty_encoder");
}

TEST(Router, LengthGateCountsCharacters) {
  const std::string text = json_records();
  const auto length = static_cast<std::int64_t>(core::text::length(text));
  const auto run = [&](std::int64_t gate) {
    Options options;
    options.budget_ms = 1e9;
    // The phrase dictionary is not held back by the length gate and could still win one character
    // above it, so it is switched off to make the gate's effect visible.
    options.disabled = {"dictionary"};
    // `resolve` is given only the gate under test, yet the call still finds its gain threshold, so
    // the result holds more than the one key passed in.
    options.tuning = tuning::resolve(Json::object({{"min_payload_bytes", Json(gate)}}));
    return optimize(std::string_view(text), options);
  };
  // The gate is inclusive: a text exactly as long as the minimum is still offered to the
  // candidates.
  EXPECT_TRUE(run(length).kind);
  // One more character and only the (disabled) phrase dictionary is left.
  const Result short_of_gate = run(length + 1);
  EXPECT_FALSE(short_of_gate.kind);
  EXPECT_EQ(short_of_gate.decision.at("reason").as_string(), "no_net_token_gain");
}

TEST(Router, AbsentOrEmptyTuningIsTheShippedTable) {
  for (const std::string& text : {json_records(), build_log()}) {
    Options absent;
    absent.budget_ms = 1e9;
    Options empty = absent;
    // An engaged but empty table is a different state from no table at all; both must lead to the
    // same choice as the shipped one.
    empty.tuning = JsonObject();
    Options shipped = absent;
    shipped.tuning = tuning::conservative();
    const Result a = optimize(std::string_view(text), absent);
    for (const Options& other : {empty, shipped}) {
      const Result b = optimize(std::string_view(text), other);
      EXPECT_EQ(a.packed, b.packed);
      EXPECT_EQ(a.kind, b.kind);
      EXPECT_EQ(a.decision.at("reason"), b.decision.at("reason"));
    }
  }
}

TEST(Router, TuningWithoutItsGatesFailsWithMissingKey) {
  Options options;
  // The table is set directly, without `resolve`. An empty table falls back to the shipped one,
  // but one with some keys is used as it stands, so a missing gate is an error rather than a
  // default.
  options.tuning = Json::object({{"gain_threshold", Json(0.9)}}).as_object();
  EXPECT_THROW(optimize(std::string_view(json_records()), options), core::MissingKey);
}

// Quotes, tabs and line feeds are cheap in the text but escaped twice once
// the phrase dictionary's envelope is itself written as a JSON string: the
// dictionary passes the gain gate and fails the wire gate.
TEST(Router, CandidateThatCostsMoreOnTheWireIsRefused) {
  const std::string text = repeat("ab\"\txxabx\"\"\"\nab\"\"ab", 20);
  Options options;
  options.budget_ms = 1e9;
  const Result result = optimize(std::string_view(text), options);
  EXPECT_EQ(result.packed, text);
  EXPECT_FALSE(result.kind);
  // A candidate that passes the gain gate and fails on the wire gets its own reason, so it can be
  // told from a text that nothing shortens.
  EXPECT_EQ(result.decision.at("reason").as_string(), "serialization_expansion");
  EXPECT_EQ(result.decision.at("serialization_expansion_rejections").as_int(), 1);
  EXPECT_TRUE(result.decision.at("selected").is_null());
  // Index 5 is the place right after the five common members, ahead of the token estimates.
  EXPECT_EQ(member_names(result.decision)[5], "serialization_expansion_rejections");
  // The input itself is returned, so the output estimate has to repeat the input's count, not that
  // of the refused candidate.
  EXPECT_EQ(result.decision.at("output_tokens_estimate"), result.decision.at("input_tokens_estimate"));
}

TEST(Router, OverrunBudgetReturnsTheInput) {
  Options options;
  // Whatever time the call takes exceeds a budget of zero, so a text that would otherwise be
  // shortened comes back as it was.
  options.budget_ms = 0;
  const Result result = optimize(std::string_view(json_records()), options);
  EXPECT_FALSE(result.kind);
  EXPECT_EQ(result.packed, json_records());
  EXPECT_EQ(result.decision.at("reason").as_string(), "soft_deadline_exceeded");
  EXPECT_TRUE(result.decision.at("selected").is_null());
  EXPECT_EQ(result.decision.at("contract").as_string(), "value_preserving");
  EXPECT_GT(number(result.decision.at("optimizer_ms")), 0.0);
}

TEST(Router, PackageRootOffersOptimize) {
  const Result result = service::optimizer::optimize(std::string_view("short"));
  EXPECT_EQ(result.packed, "short");
}

// The selection walk, with token counts chosen per case. Wire texts are
// counted under the quoted form of their packed text.
TEST(RouterSelect, GainGateWireGateAndTies) {
  // `raw` is the token count of the packed text, which the gain gate uses; `wire` is the count of
  // its quoted form, which the wire gate uses.
  struct Entry {
    std::string packed;
    std::size_t raw;
    std::size_t wire;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;  // entries[0] is the input
    std::size_t index;
    std::size_t rejections;
  };
  // With an input of 100 the gain gate lies at 0.9 * 100 = 90, and the wire gate at the input's
  // 102. In "wire rejection then success", a (60) is cheapest but its wire count of 140 is over
  // 102, so it is rejected; b (70, wire 100) passes both, giving index 2 and one rejection. In
  // "rejected, next fails the gain gate", b's 95 is over 90, so its wire count of 10 does not help
  // and the input stays.
  const Case cases[] = {
      {"input only", {{"in", 100, 102}}, 0, 0},
      {"equal count: the input wins", {{"in", 100, 102}, {"a", 100, 90}}, 0, 0},
      {"above the gain threshold", {{"in", 100, 102}, {"a", 91, 80}}, 0, 0},
      {"at the gain threshold", {{"in", 100, 102}, {"a", 90, 80}}, 1, 0},
      {"cheapest wins", {{"in", 100, 102}, {"a", 80, 80}, {"b", 70, 70}}, 2, 0},
      {"tie: earlier trial wins", {{"in", 100, 102}, {"a", 70, 70}, {"b", 70, 60}}, 1, 0},
      {"wire tie passes", {{"in", 100, 102}, {"a", 70, 102}}, 1, 0},
      {"wire rejection then success", {{"in", 100, 102}, {"a", 60, 140}, {"b", 70, 100}}, 2, 1},
      {"all rejected", {{"in", 100, 102}, {"a", 60, 140}, {"b", 70, 103}}, 0, 2},
      {"rejected, next fails the gain gate", {{"in", 100, 102}, {"a", 60, 140}, {"b", 95, 10}}, 0, 1},
      // The walk counts shorter texts first; the order of trial still
      // settles ties, and a longer text can still be the cheapest.
      {"tie: the longer, earlier trial wins", {{"in", 100, 102}, {"longer", 70, 70}, {"b", 70, 60}}, 1, 0},
      {"longer but cheaper", {{"in", 100, 102}, {"b", 80, 80}, {"longer", 60, 60}, {"c", 85, 10}}, 2, 0},
      {"rejections in count order, not length order",
       {{"in", 100, 102}, {"b", 75, 90}, {"longest", 65, 120}, {"mid", 70, 110}}, 1, 2},
  };
  for (const Case& c : cases) {
    // One map serves both gates because the quoted form is a different key: a and "a" in quotes
    // have separate entries. A text that is in neither form makes `at` throw, so a stray count
    // cannot go unnoticed.
    std::map<std::string, std::size_t> counts;
    std::vector<Choice> choices;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const Entry& e = c.entries[i];
      counts[e.packed] = e.raw;
      counts[core::dumps(Json(e.packed))] = e.wire;
      // The input carries no kind, which marks it as the fallback; the others use their packed
      // text as a kind.
      choices.push_back({e.packed, i == 0 ? std::nullopt : std::optional<std::string>(e.packed)});
    }
    const Selection s = select(
        choices, [&](const std::string& t, std::size_t) { return counts.at(t); }, [] { return 0.9; });
    EXPECT_EQ(s.index, c.index) << c.name;
    EXPECT_EQ(s.wire_rejections, c.rejections) << c.name;
    // The chosen entry's count comes back with it (the router records it).
    if (c.index != 0) EXPECT_EQ(s.count, c.entries[c.index].raw) << c.name;
    // A counter that stops at the bound it is given (answering the bound
    // itself, the least it may) leads to the same walk.
    const Selection bounded = select(
        choices,
        [&](const std::string& t, std::size_t stop) { return std::min(counts.at(t), stop); }, [] { return 0.9; },
        91);
    EXPECT_EQ(bounded.index, c.index) << c.name;
    EXPECT_EQ(bounded.wire_rejections, c.rejections) << c.name;
    // The counter may cut dear candidates short, but the winner's count must still be exact
    // because it ends up in the decision record.
    if (c.index != 0) EXPECT_EQ(bounded.count, c.entries[c.index].raw) << c.name;
  }
}

TEST(RouterSelect, AWireCounterGivenCountsTheGatesWireTextsAndOnlyThose) {
  const std::vector<Choice> choices = {{"in", std::nullopt}, {"a", "a"}};
  // The candidate's 5 is under 0.9 * 9 = 8.1 and its wire count of 7 is under 11, so it passes
  // both gates and each counter has work to do.
  const std::map<std::string, std::size_t> counts = {
      {"in", 9}, {"a", 5}, {core::dumps(Json("in")), 11}, {core::dumps(Json("a")), 7}};
  std::vector<std::string> entries_counted;
  std::vector<std::string> wires_counted;
  const Selection s = select(
      choices,
      [&](const std::string& t, std::size_t) {
        entries_counted.push_back(t);
        return counts.at(t);
      },
      [] { return 0.9; }, SIZE_MAX,
      [&](const std::string& t, std::size_t) {
        wires_counted.push_back(t);
        return counts.at(t);
      });
  EXPECT_EQ(s.index, 1u);
  for (const std::string& t : entries_counted) EXPECT_TRUE(t == "in" || t == "a") << t;
  // Without this the loop below would also pass if the wire counter were never called.
  EXPECT_FALSE(wires_counted.empty());
  for (const std::string& t : wires_counted) EXPECT_TRUE(t == "\"in\"" || t == "\"a\"") << t;
}

TEST(RouterSelect, GainThresholdIsReadOnlyWhenACandidateReachesTheGate) {
  const std::vector<Choice> choices = {{"in", std::nullopt}, {"a", "a"}};
  const std::map<std::string, std::size_t> counts = {{"in", 5}, {"a", 9}};
  const auto count = [&](const std::string& t, std::size_t) { return counts.at(t); };
  // The candidate costs more than the input (9 against 5), so the walk ends before asking for the
  // threshold and the throwing callback is not reached.
  EXPECT_EQ(select(choices, count, []() -> double { throw core::MissingKey("gain_threshold"); }).index, 0u);
  const std::map<std::string, std::size_t> cheaper = {{"in", 9}, {"a", 5}};
  // Now the candidate is cheaper, so the threshold is needed, and its exception must leave
  // `select` instead of being taken for a refusal.
  EXPECT_THROW(select(
                   choices, [&](const std::string& t, std::size_t) { return cheaper.at(t); },
                   []() -> double { throw core::MissingKey("gain_threshold"); }),
               core::MissingKey);
}

TEST(RouterOptions, FromJson) {
  const Options parsed = options_from_json(core::loads(
      R"({"fidelity":"byte_exact","max_bytes":1000.5,"budget_ms":12,"disabled":["b","a"],)"
      R"("protected_values":["v1"],"tuning":null})")
                                               .as_object());
  EXPECT_EQ(parsed.fidelity, "byte_exact");
  EXPECT_EQ(parsed.max_bytes, 1000);  // length > 1000.5 exactly when length > 1000
  EXPECT_EQ(parsed.budget_ms, 12.0);
  // The list keeps the order given; sorting happens only when options are written out.
  EXPECT_EQ(parsed.disabled, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(parsed.protected_values, (std::vector<std::string>{"v1"}));
  // An explicit null counts as no tuning at all, whereas a value of another wrong type, such as a
  // list, is refused below.
  EXPECT_FALSE(parsed.tuning);
  EXPECT_EQ(options_from_json(JsonObject()).max_bytes, DEFAULT_MAX_BYTES);

  struct Bad {
    const char* json;
    const char* failure;
  };
  // Booleans are not taken as numbers, null does not stand for a default budget, and list elements
  // are checked one by one. A wrong fidelity is reported as an invalid value even when its type is
  // what is wrong.
  const Bad bad[] = {
      {R"({"fidelity":5})", "invalid"},         {R"({"max_bytes":"9"})", "type"},
      {R"({"max_bytes":true})", "type"},        {R"({"budget_ms":null})", "type"},
      {R"({"budget_ms":false})", "type"},       {R"({"disabled":"line_runs"})", "type"},
      {R"({"disabled":[1]})", "type"},          {R"({"protected_values":{}})", "type"},
      {R"({"tuning":[1]})", "type"},
  };
  for (const Bad& b : bad) {
    const JsonObject given = core::loads(b.json).as_object();
    if (std::string(b.failure) == "invalid") {
      EXPECT_THROW(options_from_json(given), core::InvalidValue) << b.json;
    } else {
      EXPECT_THROW(options_from_json(given), core::WrongType) << b.json;
    }
  }
}

TEST(RouterOptions, ToJsonSortsDisabledByCodePoint) {
  Options options;
  options.disabled = {"json_table", "dictionary", "\xC3\xA9", "Z"};
  const JsonObject json = options_to_json(options);
  // Code point order puts Z (U+005A) before the lowercase names and é (U+00E9) after them, which
  // differs from the order of a dictionary.
  EXPECT_EQ(core::dumps(json.at("disabled")), "[\"Z\",\"dictionary\",\"json_table\",\"\xC3\xA9\"]");
  // Absent tuning is left out, not written as null.
  EXPECT_FALSE(json.contains("tuning"));
  // Reading the written form back must give the same scalar options. The disabled list returns
  // sorted, so it would not equal the caller's order.
  const Options back = options_from_json(json);
  EXPECT_EQ(back.fidelity, options.fidelity);
  EXPECT_EQ(back.max_bytes, options.max_bytes);
  EXPECT_EQ(back.budget_ms, options.budget_ms);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::router
