#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/service/tuning/support.hpp"

namespace brindlecoast::service::config {

using core::InvalidValue;
using core::Json;
using core::JsonObject;
namespace support = tuning_support;

namespace {

[[noreturn]] void fail(const std::string& message) { throw InvalidValue(message); }

// An integer of at least `low` (and at most `high`), held as int64.
std::optional<std::int64_t> integer_in(const Json& value, std::int64_t low,
                                       std::int64_t high = INT64_MAX) {
  const auto n = support::integer_of(value);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

bool is_text_list(const Json& value) {
  return value.is_array() && std::all_of(value.as_array().begin(), value.as_array().end(),
                                         [](const Json& item) { return item.is_string(); });
}

// At most 64 model names of 1 to 120 characters.
bool is_model_list(const Json& value) {
  if (!value.is_array() || value.size() > 64) return false;
  return std::all_of(value.as_array().begin(), value.as_array().end(), [](const Json& item) {
    if (!item.is_string()) return false;
    const std::size_t n = core::text::length(item.as_string());
    return n >= 1 && n <= 120;
  });
}

bool keys_within(const JsonObject& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.begin(), object.end(), [&](const auto& member) {
    return std::find(allowed.begin(), allowed.end(), member.first) != allowed.end();
  });
}

bool valid_profile(const Json& profile) {
  if (!profile.is_object()) return false;
  const JsonObject& p = profile.as_object();
  if (!keys_within(p, {"model", "reasoning_effort", "quality_report_sha256", "verbosity"})) return false;
  const Json* model = p.find("model");
  const Json* digest = p.find("quality_report_sha256");
  return model && model->is_string() && digest && digest->is_string() &&
         core::text::length(digest->as_string()) == 64;
}

void check_route_rules(const Json& rules) {
  if (!rules.is_array()) fail("Invalid routing rules");
  for (const Json& rule : rules.as_array()) {
    if (!rule.is_object() || !keys_within(rule.as_object(), {"from_model", "to_model", "max_input_tokens", "tools"})) {
      fail("Routing rules need explicit source and target model names");
    }
    const Json* from = rule.find("from_model");
    const Json* to = rule.find("to_model");
    if (!from || !from->is_string() || !to || !to->is_string()) {
      fail("Routing rules need explicit source and target model names");
    }
    if (const Json* threshold = rule.find("max_input_tokens"); threshold && !integer_in(*threshold, 1)) {
      fail("Invalid routing threshold");
    }
    if (const Json* tools = rule.find("tools"); tools && !tools->is_bool()) fail("Invalid routing tools predicate");
  }
}

Json strings(std::initializer_list<const char*> items) {
  core::JsonArray out;
  for (const char* item : items) out.emplace_back(item);
  return Json(std::move(out));
}

}  // namespace

const JsonObject& default_policy() {
  static const JsonObject defaults{
      {"requests_per_minute", 60},
      {"tokens_per_minute", 200000},
      {"max_inflight", 8},
      {"daily_budget_microusd", nullptr},
      {"hourly_budget_microusd", nullptr},
      {"monthly_budget_microusd", nullptr},
      {"max_output_tokens", 8192},
      {"allowed_models", Json::array()},
      {"allowed_providers", strings({"openai", "anthropic", "codex", "gemini"})},
      {"mode", "optimize"},
      {"memory_enabled", false},
      {"memory_max_items", 1000},
      {"response_cache_enabled", false},
      {"response_cache_ttl", 60},
      {"learning_enabled", false},
      {"route_rules", Json::array()},
      {"generation_profiles", Json::array()},
      {"protected_tools", Json::array()},
      {"tool_schema_compaction_enabled", false},
      {"deferred_tool_models", Json::array()},
      {"instruction_dictionary_models", Json::array()},
      {"context_reference_models", Json::array()},
      {"learned_ranking_enabled", false},
      {"sessions_enabled", false},
      {"idp_provisioning_required", false},
      {"recovery_enabled", false},
      {"recovery_max_bytes", 262144},
      {"shared_cache_enabled", false},
      {"code_elision_enabled", false},
      {"read_lifecycle_enabled", false},
      {"cold_history_enabled", false},
      {"compaction_enabled", false},
      {"cache_mode_default", false},
      {"output_shaping_level", 0},
      {"output_effort_clamp", false},
      {"output_shaping_holdout", 0.0},
      {"optimizer_tuning", Json::object()},
      {"optimizer_patterns", Json::object()},
  };
  return defaults;
}

JsonObject policy(const Json& value) {
  const JsonObject& defaults = default_policy();
  JsonObject result = defaults;
  if (!support::is_empty_value(value)) {
    if (!value.is_object()) fail("Tenant policy must be a JSON object");
    for (const auto& [key, given] : value.as_object()) {
      if (!defaults.contains(key)) fail("Unknown tenant policy fields");
    }
    // Members are set in place, so the result keeps the order of the defaults.
    for (const auto& [key, given] : value.as_object()) result.set(key, given);
  }

  for (std::string_view key : {"requests_per_minute", "tokens_per_minute", "max_inflight", "max_output_tokens",
                               "memory_max_items", "response_cache_ttl", "recovery_max_bytes"}) {
    const auto n = integer_in(result.at(key), 1);
    if (!n) fail(std::string(key) + " must be a positive integer");
    result.set(std::string(key), Json(*n));
  }
  if (!is_model_list(result.at("deferred_tool_models"))) fail("Invalid deferred tool model allowlist");
  if (!is_model_list(result.at("instruction_dictionary_models"))) {
    fail("Invalid instruction dictionary model allowlist");
  }
  if (!result.at("learned_ranking_enabled").is_bool()) fail("learned_ranking_enabled must be boolean");
  if (!is_model_list(result.at("context_reference_models"))) fail("Invalid context reference model allowlist");
  if (result.at("recovery_max_bytes").as_int() > 4000000) fail("recovery_max_bytes exceeds safe limit");

  for (std::string_view period : {"hourly", "daily", "monthly"}) {
    const std::string key = std::string(period) + "_budget_microusd";
    const Json& budget = result.at(key);
    if (budget.is_null()) continue;
    const auto n = integer_in(budget, 1);
    if (!n) fail("Budget must be a positive integer in micro USD");
    result.set(key, Json(*n));
  }

  const Json& mode = result.at("mode");
  if (!mode.is_string() ||
      (mode.as_string() != "optimize" && mode.as_string() != "shadow" && mode.as_string() != "passthrough")) {
    fail("Invalid mode");
  }

  for (std::string_view key :
       {"tool_schema_compaction_enabled", "memory_enabled", "response_cache_enabled", "learning_enabled",
        "sessions_enabled", "recovery_enabled", "shared_cache_enabled", "code_elision_enabled",
        "read_lifecycle_enabled", "cold_history_enabled", "compaction_enabled", "cache_mode_default",
        "output_effort_clamp", "idp_provisioning_required"}) {
    if (!result.at(key).is_bool()) fail("Invalid boolean policy");
  }

  const auto level = integer_in(result.at("output_shaping_level"), 0, 5);
  if (!level) fail("output_shaping_level must be an integer 0-5");
  result.set("output_shaping_level", Json(*level));

  const auto holdout = support::number_of(result.at("output_shaping_holdout"));
  if (!holdout || !std::isfinite(holdout->value()) || !holdout->within(0.0, 0.5)) {
    fail("output_shaping_holdout must be a fraction from 0.0 to 0.5");
  }
  result.set("output_shaping_holdout", Json(holdout->value()));

  result.set("optimizer_tuning", Json(tuning::validate(result.at("optimizer_tuning"))));
  result.set("optimizer_patterns", Json(patterns::validate(result.at("optimizer_patterns"))));

  for (std::string_view key : {"allowed_models", "allowed_providers", "protected_tools"}) {
    if (!is_text_list(result.at(key))) fail("Invalid allowlist");
  }

  const Json& profiles = result.at("generation_profiles");
  if (!profiles.is_array() || !std::all_of(profiles.as_array().begin(), profiles.as_array().end(), valid_profile)) {
    fail("Generation defaults require model-bound quality provenance");
  }

  check_route_rules(result.at("route_rules"));
  return result;
}

}  // namespace brindlecoast::service::config
