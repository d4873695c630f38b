#pragma once
// The tenant policy as one table of fields, and the typed record made from
// it. The table (PELMORA_TENANT_POLICY_FIELDS) gives each field its name, its
// type, its default and the rule that checks it; the record, its defaults,
// its check and its JSON form are all generated from that one table. JSON
// is only the policy's stored and wire form: the store reads and writes it,
// every other reader takes the typed members.
//
// A stored policy is read as it stands (see read_policy): a row written by
// this code is always complete and valid, but a row written behind the
// store's back may lack fields or hold values of another kind, and the
// member types below keep what their readers tell apart in such a row.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::config {

// A boolean field. On a policy the check accepted both readings agree; on a
// hand-written row `on` is true only for the boolean true, `truthy` for any
// value JSON truthiness counts as true (1, "x", ...).
struct Flag {
  bool on = false;
  bool truthy = false;

  static Flag of(bool value) noexcept { return Flag{value, value}; }
  static Flag read(const core::Json* stored) noexcept;
  core::Json json() const { return core::Json(on); }
};

// An integer field (a limit, a budget, a level). A checked policy holds
// `exact` values only (a budget also `none`, written as null).
struct Count {
  enum class Kind : std::uint8_t {
    absent,  // no such member
    none,    // null
    other,   // not an integer
    wide,    // an integer beyond int64
    exact,   // an int64 integer, in `value`
  };
  Kind kind = Kind::absent;
  std::int64_t value = 0;

  static Count of(std::int64_t n) noexcept { return Count{Kind::exact, n}; }
  static Count read(const core::Json* stored) noexcept;
  core::Json json() const { return kind == Kind::exact ? core::Json(value) : core::Json(); }

  // The value when it is an int64 integer.
  std::optional<std::int64_t> exact() const noexcept {
    return kind == Kind::exact ? std::optional<std::int64_t>(value) : std::nullopt;
  }
  // True unless absent or null.
  bool given() const noexcept { return kind != Kind::absent && kind != Kind::none; }
  // A limit that must be there: an integer beyond 64 bits can never be
  // reached (int64's largest); a missing member raises core::MissingKey, a
  // value that is no integer core::WrongType, both naming `field`.
  std::int64_t limit(std::string_view field) const;
};

// A list of names (models, providers, tools).
struct Names {
  std::vector<std::string> texts;  // the text items, in order
  std::size_t items = 0;           // every item of the stored array (0 without an array)
  bool truthy = false;             // JSON truthiness of the stored value

  static Names of(std::initializer_list<const char*> names);
  static Names read(const core::Json* stored);
  core::Json json() const;

  bool contains(std::string_view name) const noexcept;
  bool empty() const noexcept { return items == 0; }
};

// The rule a field's value must meet for the check to accept it.
struct Rule {
  enum class Kind : std::uint8_t {
    positive,    // an integer of at least 1 (at most `high` when set)
    budget,      // null, or a positive integer
    level,       // an integer from 0 to `high`
    fraction,    // a finite number from 0.0 to 0.5
    flag,        // a boolean
    mode,        // "optimize", "shadow" or "passthrough"
    models,      // at most 64 names of 1 to 120 characters
    texts,       // a list of texts
    tuning,      // the optimizer tuning (tuning::validate)
    patterns,    // the pattern tables (patterns::validate)
    profiles,    // generation profiles bound to a model and a quality report
    route_rules  // routing rules with explicit model names
  };
  Kind kind;
  // The check runs in rounds; a field is checked in its round, in table
  // order within it. The first failure is the one reported, so the rounds
  // fix which of several faults a caller is told about.
  int round;
  // The refusal's text; for `positive` the key's name comes first.
  const char* message;
  std::int64_t high = INT64_MAX;
  // For `positive` with a `high`: the text when only `high` is exceeded,
  // checked in round `high_round`.
  const char* high_message = nullptr;
  int high_round = 0;
};

// name, member type, default, rule. The JSON form keeps this order.
#define PELMORA_TENANT_POLICY_FIELDS(F)                                                                       \
  F(requests_per_minute, Count, Count::of(60), (Rule{Rule::Kind::positive, 1, " must be a positive integer"}))  \
  F(tokens_per_minute, Count, Count::of(200000),                                                              \
    (Rule{Rule::Kind::positive, 1, " must be a positive integer"}))                                          \
  F(max_inflight, Count, Count::of(8), (Rule{Rule::Kind::positive, 1, " must be a positive integer"}))        \
  F(daily_budget_microusd, Count, Count{Count::Kind::none},                                                   \
    (Rule{Rule::Kind::budget, 7, "Budget must be a positive integer in micro USD"}))                          \
  F(hourly_budget_microusd, Count, Count{Count::Kind::none},                                                  \
    (Rule{Rule::Kind::budget, 6, "Budget must be a positive integer in micro USD"}))                          \
  F(monthly_budget_microusd, Count, Count{Count::Kind::none},                                                 \
    (Rule{Rule::Kind::budget, 8, "Budget must be a positive integer in micro USD"}))                          \
  F(max_output_tokens, Count, Count::of(8192), (Rule{Rule::Kind::positive, 1, " must be a positive integer"})) \
  F(allowed_models, Names, Names{}, (Rule{Rule::Kind::texts, 15, "Invalid allowlist"}))                      \
  F(allowed_providers, Names, Names::of({"openai", "anthropic", "codex", "gemini"}),                          \
    (Rule{Rule::Kind::texts, 15, "Invalid allowlist"}))                                                       \
  F(mode, std::string, "optimize", (Rule{Rule::Kind::mode, 9, "Invalid mode"}))                              \
  F(memory_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))                     \
  F(memory_max_items, Count, Count::of(1000), (Rule{Rule::Kind::positive, 1, " must be a positive integer"})) \
  F(response_cache_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))             \
  F(response_cache_ttl, Count, Count::of(60), (Rule{Rule::Kind::positive, 1, " must be a positive integer"})) \
  F(learning_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))                   \
  F(route_rules, core::Json, core::Json::array(),                                                             \
    (Rule{Rule::Kind::route_rules, 17, "Routing rules need explicit source and target model names"}))         \
  F(generation_profiles, core::Json, core::Json::array(),                                                     \
    (Rule{Rule::Kind::profiles, 16, "Generation defaults require model-bound quality provenance"}))           \
  F(protected_tools, Names, Names{}, (Rule{Rule::Kind::texts, 15, "Invalid allowlist"}))                     \
  F(tool_schema_compaction_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))     \
  F(deferred_tool_models, Names, Names{},                                                                     \
    (Rule{Rule::Kind::models, 2, "Invalid deferred tool model allowlist"}))                                   \
  F(instruction_dictionary_models, Names, Names{},                                                            \
    (Rule{Rule::Kind::models, 2, "Invalid instruction dictionary model allowlist"}))                          \
  F(context_reference_models, Names, Names{},                                                                 \
    (Rule{Rule::Kind::models, 4, "Invalid context reference model allowlist"}))                               \
  F(learned_ranking_enabled, Flag, Flag{},                                                                    \
    (Rule{Rule::Kind::flag, 3, "learned_ranking_enabled must be boolean"}))                                   \
  F(sessions_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))                   \
  F(idp_provisioning_required, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))          \
  F(recovery_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))                   \
  F(recovery_max_bytes, Count, Count::of(262144),                                                             \
    (Rule{Rule::Kind::positive, 1, " must be a positive integer", 4000000,                                    \
          "recovery_max_bytes exceeds safe limit", 5}))                                                       \
  F(shared_cache_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))               \
  F(code_elision_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))               \
  F(read_lifecycle_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))             \
  F(cold_history_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))               \
  F(compaction_enabled, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))                 \
  F(cache_mode_default, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))                 \
  F(output_shaping_level, Count, Count::of(0),                                                                \
    (Rule{Rule::Kind::level, 11, "output_shaping_level must be an integer 0-5", 5}))                          \
  F(output_effort_clamp, Flag, Flag{}, (Rule{Rule::Kind::flag, 10, "Invalid boolean policy"}))                \
  F(output_shaping_holdout, double, 0.0,                                                                      \
    (Rule{Rule::Kind::fraction, 12, "output_shaping_holdout must be a fraction from 0.0 to 0.5"}))            \
  F(optimizer_tuning, core::Json, core::Json::object(), (Rule{Rule::Kind::tuning, 13, ""}))                   \
  F(optimizer_patterns, core::Json, core::Json::object(), (Rule{Rule::Kind::patterns, 14, ""}))

// A tenant's policy, typed. Default-constructed it is the default policy; a
// stored policy converts as read_policy reads it.
struct Policy {
  Policy() = default;
  Policy(const core::JsonObject& stored);  // NOLINT: the stored form reads as the typed one

#define PELMORA_POLICY_MEMBER(name, type, initial, rule) type name = initial;
  PELMORA_TENANT_POLICY_FIELDS(PELMORA_POLICY_MEMBER)
#undef PELMORA_POLICY_MEMBER

  // Calls visit(name, member, rule) for every field in table order.
  template <class Visit>
  void each(Visit&& visit) {
#define PELMORA_POLICY_VISIT(name, type, initial, rule) visit(std::string_view(#name), name, rule);
    PELMORA_TENANT_POLICY_FIELDS(PELMORA_POLICY_VISIT)
#undef PELMORA_POLICY_VISIT
  }
  template <class Visit>
  void each(Visit&& visit) const {
#define PELMORA_POLICY_VISIT(name, type, initial, rule) visit(std::string_view(#name), name, rule);
    PELMORA_TENANT_POLICY_FIELDS(PELMORA_POLICY_VISIT)
#undef PELMORA_POLICY_VISIT
  }
};

// The number of fields (38).
inline constexpr std::size_t POLICY_FIELD_COUNT = 0
#define PELMORA_POLICY_COUNT(name, type, initial, rule) +1
    PELMORA_TENANT_POLICY_FIELDS(PELMORA_POLICY_COUNT)
#undef PELMORA_POLICY_COUNT
    ;

// Completes `value` with the defaults and checks every field by its rule;
// an empty value (absent, null, false, zero, "", [], {}) gives the defaults.
// A member the table does not name is refused ("Unknown tenant policy
// fields"); otherwise the first failing rule raises core::InvalidValue with
// its text (the tuning and pattern validators raise their own).
Policy parse_policy(const core::Json& value = core::Json());

// A stored policy as it stands, unchecked: each member from the field of
// its name (see the member types for a value of another kind; a missing
// Names or Flag is empty, a missing text or number "" and 0.0, a missing
// document null). Members the table does not name are ignored.
Policy read_policy(const core::JsonObject& stored);

// The policy's JSON form: every field in table order.
core::JsonObject to_json(const Policy& policy);

}  // namespace brindlecoast::service::config
