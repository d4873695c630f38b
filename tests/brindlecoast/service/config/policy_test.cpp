/*
 * Checks how a tenant's settings are completed from the defaults and which message a broken rule
 * gives. The helpers turn a call of policy into text, "ok" or the failure's message, so one table
 * can hold accepted and refused inputs side by side. Other tests fix the order of the completed
 * members, the order of the checks and the treatment of numbers from the strict reader. The last
 * one makes sure that neither the input nor the shared defaults change, even when the policy is
 * refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/config.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::config {
namespace {

using core::Json;
using core::JsonObject;

// The completed policy is thrown away; only whether and how the call fails matters here.
std::string outcome(const Json& value) {
  return test_support::failure_message([&] { policy(value); });
}

// Parsing happens before the guarded call, so malformed JSON in a case fails the test instead of
// passing for a policy message.
std::string outcome_of(const std::string& json) { return outcome(core::loads(json)); }

// Builds a JSON list of equal names: models(2, 3) gives ["mmm","mmm"], and a count of 0 gives [].
// The names repeat, so the accepted case of 64 also shows that duplicates are allowed.
std::string models(std::size_t count, std::size_t length) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += std::string(i ? "," : "") + "\"" + std::string(length, 'm') + "\"";
  return out + "]";
}

// Has the accepted length of 64; the table drops one character with substr(1) to get a refused
// digest of 63.
const std::string kDigest(64, 'a');

TEST(TenantPolicy, DefaultsInTheirOrder) {
  const JsonObject& defaults = default_policy();
  // ASSERT stops the test here on a wrong size, so the fixed positions below are not read from a
  // shorter object. The last index is 37.
  ASSERT_EQ(defaults.size(), 38u);
  // Positions matter because completed policies are written in this order; a member inserted in
  // the middle shifts the indexes checked below.
  EXPECT_EQ(defaults.item(0).first, "requests_per_minute");
  EXPECT_EQ(defaults.item(35).first, "output_shaping_holdout");
  EXPECT_EQ(defaults.item(37).first, "optimizer_patterns");
  EXPECT_EQ(defaults.at("allowed_providers"), Json::array({"openai", "anthropic", "codex", "gemini"}));
  EXPECT_TRUE(defaults.at("daily_budget_microusd").is_null());
  EXPECT_EQ(defaults.at("recovery_max_bytes").as_int(), 262144);
  // Counts the members that are booleans and requires them to be off. A new switch must default to
  // false and raise the expected 15.
  std::size_t switches = 0;
  for (const auto& [key, value] : defaults) {
    if (value.is_bool()) {
      EXPECT_FALSE(value.as_bool()) << key;
      ++switches;
    }
  }
  EXPECT_EQ(switches, 15u);
}

TEST(TenantPolicy, EmptyInputsGiveTheDefaults) {
  // Values that are false or empty, of whatever JSON type, mean no settings. Non-empty values of
  // the wrong type, such as [1], are refused in the table of checks below.
  for (const char* text : {"null", "{}", "false", "0", "0.0", "\"\"", "[]"}) {
    const JsonObject completed = policy(core::loads(text));
    EXPECT_TRUE(Json(completed).identical(Json(default_policy()))) << text;
    // The default holdout must be a double, the same type that a given integer is converted to.
    EXPECT_TRUE(completed.at("output_shaping_holdout").is_double());
  }
  EXPECT_TRUE(Json(policy()).identical(Json(default_policy())));
}

TEST(TenantPolicy, CompletesInTheDefaultOrderAndConvertsTheHoldout) {
  // The input names the holdout first and the request limit last, yet the result has the limit at
  // position 0: the defaults decide the order, the input only the values.
  const JsonObject completed =
      policy(core::loads(R"({"output_shaping_holdout": 0, "mode": "shadow", "requests_per_minute": 5})"));
  ASSERT_EQ(completed.size(), 38u);
  EXPECT_EQ(completed.item(0).first, "requests_per_minute");
  EXPECT_EQ(completed.at("requests_per_minute").as_int(), 5);
  EXPECT_EQ(completed.at("mode").as_string(), "shadow");
  // The given 0 is an integer and must come out as 0.0, so that the stored type does not depend on
  // how the client wrote the number.
  ASSERT_TRUE(completed.at("output_shaping_holdout").is_double());
  EXPECT_EQ(completed.at("output_shaping_holdout").as_double(), 0.0);
  EXPECT_EQ(completed.item(36).first, "optimizer_tuning");
}

TEST(TenantPolicy, ChecksAndTheirMessages) {
  struct Case {
    // A std::string and not a pointer to a literal, because several entries are joined at run time
    // from models and kDigest.
    std::string json;
    // The whole message, compared exactly, or "ok" when the policy is accepted. A reworded message
    // must be changed here too.
    std::string message;
  };
  // Many cases sit on either side of a limit. 64 names of 120 characters pass, while 65 names or
  // one of 121 fail. A recovery size of 4000000 passes and 4000001 fails, while 0 is caught by the
  // positive-integer check with another message. The shaping level ends at 5 and the holdout at
  // 0.5, both included. JSON true and 1.0 are not integers, and 1 is not a boolean. Null is fine
  // for budgets and the optimizer tables but not for lists or switches.
  const Case cases[] = {
      {R"({"requests_per_minute": 60, "bogus": 1})", "Unknown tenant policy fields"},
      {R"([1])", "Tenant policy must be a JSON object"},
      {R"("x")", "Tenant policy must be a JSON object"},
      // positive integers
      {R"({"requests_per_minute": true})", "requests_per_minute must be a positive integer"},
      {R"({"requests_per_minute": 0})", "requests_per_minute must be a positive integer"},
      {R"({"requests_per_minute": -5})", "requests_per_minute must be a positive integer"},
      {R"({"requests_per_minute": 1.0})", "requests_per_minute must be a positive integer"},
      {R"({"requests_per_minute": "60"})", "requests_per_minute must be a positive integer"},
      {R"({"requests_per_minute": null})", "requests_per_minute must be a positive integer"},
      {R"({"requests_per_minute": 1})", "ok"},
      {R"({"requests_per_minute": 2000000000})", "ok"},
      {R"({"response_cache_ttl": 0})", "response_cache_ttl must be a positive integer"},
      {R"({"recovery_max_bytes": 4000000})", "ok"},
      {R"({"recovery_max_bytes": 4000001})", "recovery_max_bytes exceeds safe limit"},
      {R"({"recovery_max_bytes": 0})", "recovery_max_bytes must be a positive integer"},
      // model-name lists
      {R"({"deferred_tool_models": )" + models(64, 120) + "}", "ok"},
      {R"({"deferred_tool_models": )" + models(65, 1) + "}", "Invalid deferred tool model allowlist"},
      {R"({"deferred_tool_models": )" + models(1, 121) + "}", "Invalid deferred tool model allowlist"},
      {R"({"deferred_tool_models": [""]})", "Invalid deferred tool model allowlist"},
      {R"({"deferred_tool_models": [5]})", "Invalid deferred tool model allowlist"},
      {R"({"deferred_tool_models": null})", "Invalid deferred tool model allowlist"},
      {R"({"instruction_dictionary_models": [""]})", "Invalid instruction dictionary model allowlist"},
      {R"({"context_reference_models": {}})", "Invalid context reference model allowlist"},
      {R"({"learned_ranking_enabled": 1})", "learned_ranking_enabled must be boolean"},
      // budgets
      {R"({"daily_budget_microusd": null, "hourly_budget_microusd": 5})", "ok"},
      {R"({"hourly_budget_microusd": 0})", "Budget must be a positive integer in micro USD"},
      {R"({"monthly_budget_microusd": true})", "Budget must be a positive integer in micro USD"},
      {R"({"daily_budget_microusd": 1.5})", "Budget must be a positive integer in micro USD"},
      // mode and switches
      {R"({"mode": "Optimize"})", "Invalid mode"},
      {R"({"mode": "passthrough"})", "ok"},
      {R"({"memory_enabled": 1})", "Invalid boolean policy"},
      {R"({"idp_provisioning_required": null})", "Invalid boolean policy"},
      // output shaping
      {R"({"output_shaping_level": 5})", "ok"},
      {R"({"output_shaping_level": 6})", "output_shaping_level must be an integer 0-5"},
      {R"({"output_shaping_level": -1})", "output_shaping_level must be an integer 0-5"},
      {R"({"output_shaping_level": 5.0})", "output_shaping_level must be an integer 0-5"},
      {R"({"output_shaping_level": true})", "output_shaping_level must be an integer 0-5"},
      {R"({"output_shaping_holdout": 0.5})", "ok"},
      {R"({"output_shaping_holdout": 0.51})", "output_shaping_holdout must be a fraction from 0.0 to 0.5"},
      {R"({"output_shaping_holdout": -0.1})", "output_shaping_holdout must be a fraction from 0.0 to 0.5"},
      {R"({"output_shaping_holdout": true})", "output_shaping_holdout must be a fraction from 0.0 to 0.5"},
      {R"({"output_shaping_holdout": NaN})", "output_shaping_holdout must be a fraction from 0.0 to 0.5"},
      // tables: the validators' own messages pass through
      {R"({"optimizer_tuning": null, "optimizer_patterns": null})", "ok"},
      {R"({"optimizer_tuning": {"gain_threshold": 5}})", "gain_threshold must be between 0.1 and 1.0"},
      {R"({"optimizer_patterns": {"row_shape": null}})", "row_shape must be a string"},
      // allowlists
      {R"({"allowed_models": [""]})", "ok"},
      {R"({"allowed_models": null})", "Invalid allowlist"},
      {R"({"allowed_providers": []})", "ok"},
      {R"({"protected_tools": ["a", 1]})", "Invalid allowlist"},
      // generation profiles
      {R"({"generation_profiles": [{"model": "m", "quality_report_sha256": ")" + kDigest + R"("}]})", "ok"},
      {R"({"generation_profiles": [{"model": "m", "quality_report_sha256": ")" + kDigest +
           R"(", "reasoning_effort": 5, "verbosity": null}]})",
       "ok"},
      {R"({"generation_profiles": [{"model": "m", "quality_report_sha256": ")" + kDigest.substr(1) + R"("}]})",
       "Generation defaults require model-bound quality provenance"},
      {R"({"generation_profiles": [{"quality_report_sha256": ")" + kDigest + R"("}]})",
       "Generation defaults require model-bound quality provenance"},
      {R"({"generation_profiles": [{"model": "m", "quality_report_sha256": ")" + kDigest + R"(", "x": 1}]})",
       "Generation defaults require model-bound quality provenance"},
      {R"({"generation_profiles": {}})", "Generation defaults require model-bound quality provenance"},
      // route rules
      {R"({"route_rules": [{"from_model": "", "to_model": ""}]})", "ok"},
      {R"({"route_rules": [{"from_model": "a", "to_model": "b", "max_input_tokens": 1, "tools": false}]})", "ok"},
      {R"({"route_rules": [{"from_model": "a"}]})", "Routing rules need explicit source and target model names"},
      {R"({"route_rules": [{"from_model": "a", "to_model": "b", "x": 1}]})",
       "Routing rules need explicit source and target model names"},
      {R"({"route_rules": ["a"]})", "Routing rules need explicit source and target model names"},
      {R"({"route_rules": [{"from_model": "a", "to_model": "b", "max_input_tokens": 0}]})",
       "Invalid routing threshold"},
      {R"({"route_rules": [{"from_model": "a", "to_model": "b", "max_input_tokens": true}]})",
       "Invalid routing threshold"},
      {R"({"route_rules": [{"from_model": "a", "to_model": "b", "tools": 1}]})", "Invalid routing tools predicate"},
      // All checks of one rule come before the next rule.
      {R"({"route_rules": [{"from_model": "a", "to_model": "b", "tools": 1}, {"from_model": 1}]})",
       "Invalid routing tools predicate"},
      {R"({"route_rules": {}})", "Invalid routing rules"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all failing cases, with the JSON to tell
  // them apart.
  for (const Case& c : cases) EXPECT_EQ(outcome_of(c.json), c.message) << c.json;
}

TEST(TenantPolicy, FirstFailingCheckWins) {
  // The order of checks is fixed by the code, not by the input: memory_enabled comes first in the
  // text, but the mode is checked before the switches.
  EXPECT_EQ(outcome_of(R"({"memory_enabled": 1, "mode": "x"})"), "Invalid mode");
  // The size is over its limit as well, but the model lists are looked at before that limit.
  EXPECT_EQ(outcome_of(R"({"recovery_max_bytes": 5000000, "deferred_tool_models": null})"),
            "Invalid deferred tool model allowlist");
  // Three faults at once: the allowlists are checked before both the optimizer tables and the
  // route rules.
  EXPECT_EQ(outcome_of(R"({"route_rules": 1, "allowed_models": 1, "optimizer_tuning": []})"), "Invalid allowlist");
  // Unknown names are refused before any value is looked at, so a misspelt member is reported even
  // beside a bad mode.
  EXPECT_EQ(outcome_of(R"({"mode": "x", "bogus": 1})"), "Unknown tenant policy fields");
}

TEST(TenantPolicy, ExactLexemesCountAsTheOrdinaryReaderReadsThem) {
  // The service API reads bodies with the strict reader; "-0" is an integer
  // there as it is for the ordinary reader, and "1.0" is not.
  const JsonObject completed = policy(core::strict_loads(R"({"output_shaping_level": -0, "output_shaping_holdout": 0.25})"));
  // The type is asserted first because as_int alone would not show whether "-0" arrived as an
  // integer or as a double.
  ASSERT_TRUE(completed.at("output_shaping_level").is_int64());
  EXPECT_EQ(completed.at("output_shaping_level").as_int(), 0);
  ASSERT_TRUE(completed.at("output_shaping_holdout").is_double());
  EXPECT_EQ(completed.at("output_shaping_holdout").as_double(), 0.25);
  EXPECT_EQ(outcome(core::strict_loads(R"({"requests_per_minute": 1.0})")),
            "requests_per_minute must be a positive integer");
  // 5e-1 is 0.5, exactly the upper bound, so the exponent form must be read by value.
  EXPECT_EQ(outcome(core::strict_loads(R"({"output_shaping_holdout": 5e-1})")), "ok");
}

TEST(TenantPolicy, LeavesItsInputAndTheDefaultsUnchanged) {
  const Json given = core::loads(R"({"allowed_models": ["m"], "optimizer_tuning": {"gain_threshold": 1}})");
  // A separate copy taken before the call is the reference that the input is compared with
  // afterwards.
  const Json copy = given;
  JsonObject completed = policy(given);
  EXPECT_TRUE(given.identical(copy));
  // Appending to the result shows whether its list is shared. If it were, the "n" would also turn
  // up in the defaults, which must stay at 0 entries, or in the input, which must stay at 1.
  completed.at("allowed_models").as_array().push_back(Json("n"));
  EXPECT_EQ(default_policy().at("allowed_models").size(), 0u);
  EXPECT_EQ(given.at("allowed_models").size(), 1u);

  // The same promise on the failing path: the bad mode makes policy throw, and the input must
  // still be as it was before the call.
  const Json bad = core::loads(R"({"allowed_models": ["m"], "mode": "x"})");
  const Json bad_copy = bad;
  EXPECT_THROW(policy(bad), core::InvalidValue);
  EXPECT_TRUE(bad.identical(bad_copy));
}

}  // namespace
}  // namespace brindlecoast::service::config
