// The typed tenant policy at its JSON boundary: what the store writes reads
// back to the same bytes, and a row written behind the store's back reads as
// its readers always took it.
#include "brindlecoast/service/config/policy_fields.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/config/tenant_policy.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::config {
namespace {

using core::Json;
using core::JsonObject;

// Returns an object of its own, so the result does not depend on the parsed temporary.
JsonObject object_of(const std::string& text) { return core::loads(text).as_object(); }

TEST(PolicyFields, WhatTheStoreWritesReadsBackToTheSameBytes) {
  const std::string digest(64, 'a');
  // Chosen for what a typed form could lose: the order and repeats in a list ("b", "a", "b"), the
  // largest 64-bit integer, text outside ASCII, a fraction, and rule members given in an unusual
  // order.
  const char* const settings[] = {
      "null",
      R"({"requests_per_minute": 5, "mode": "shadow", "output_shaping_holdout": 0})",
      R"({"daily_budget_microusd": 10, "monthly_budget_microusd": 9223372036854775807, "output_shaping_level": 5})",
      R"({"allowed_models": ["b", "a", "b"], "allowed_providers": [], "protected_tools": ["Bash"]})",
      R"({"deferred_tool_models": ["m"], "context_reference_models": ["é", "m"], "output_shaping_holdout": 0.125})",
      R"({"route_rules": [{"tools": true, "to_model": "s", "from_model": "b", "max_input_tokens": 2}]})",
      R"({"optimizer_tuning": {"expand_max_rounds": 3}, "sessions_enabled": true, "cache_mode_default": true})",
  };
  for (const char* given : settings) {
    // As the store writes a policy and as it reads the row back.
    const std::string stored = core::dumps(Json(policy(core::strict_loads(given))));
    // Row to typed form and back must give identical text; a member dropped, reordered or written
    // with another number type would change the bytes.
    const Policy typed = read_policy(object_of(stored));
    EXPECT_EQ(core::dumps(Json(to_json(typed))), stored) << given;
    // The second route parses the given settings directly instead of reading the completed row.
    // Both routes must end in the same text, so defaults are filled in alike.
    EXPECT_EQ(core::dumps(Json(to_json(parse_policy(core::strict_loads(given))))), stored) << given;
  }
  // Starts from a copy of the defaults because the digest is built at run time and cannot stand in
  // the literals above.
  JsonObject profiled = default_policy();
  profiled.set("generation_profiles",
               Json::array({Json::object({{"model", "m"}, {"quality_report_sha256", digest}, {"verbosity", "low"}})}));
  const std::string stored = core::dumps(Json(policy(Json(profiled))));
  EXPECT_EQ(core::dumps(Json(to_json(read_policy(object_of(stored))))), stored);
  // A default-constructed Policy stands for the full defaults. Reading an empty row does not:
  // there a missing list stays empty.
  EXPECT_TRUE(Json(to_json(Policy())).identical(Json(default_policy())));
}

TEST(PolicyFields, AHandWrittenRowReadsAsItsReadersTookIt) {
  // One row holds the stored text and what the typed members must read as. Reading does not
  // validate, so values the policy check would refuse still get a defined meaning.
  struct Case {
    const char* stored;
    // Two views of one member: on needs a JSON true, while truthy follows the value's general
    // truth. So 1 and "no" give on = false but truthy = true.
    bool on, truthy;       // sessions_enabled
    // absent is a missing member and none is a null. exact is an integer that fits 64 bits, wide
    // one that does not, such as 99999999999999999999. Anything else, such as "8" or 1.5, is
    // other.
    Count::Kind inflight;  // max_inflight
    // [1, "m"] counts two items but one text. A bare "m" is no list, so it counts none, yet it is
    // still truthy.
    std::size_t items;     // deferred_tool_models: all items
    std::size_t texts;     // ... of them texts
    bool listed_truthy;
    const char* mode;
    // A number is taken as it stands, even 7, which is above the accepted 0.5; a text such as
    // "0.5" reads as 0.0.
    double holdout;
  };
  using K = Count::Kind;
  const Case cases[] = {
      {"{}", false, false, K::absent, 0, 0, false, "", 0.0},
      {R"({"sessions_enabled": 1, "max_inflight": null, "mode": 3})", false, true, K::none, 0, 0, false, "", 0.0},
      {R"({"sessions_enabled": "no", "max_inflight": "8", "deferred_tool_models": "m"})", false, true, K::other, 0, 0,
       true, "", 0.0},
      {R"({"sessions_enabled": true, "max_inflight": 1.5, "deferred_tool_models": [1, "m"]})", true, true, K::other,
       2, 1, true, "", 0.0},
      {R"({"max_inflight": 99999999999999999999, "deferred_tool_models": [], "output_shaping_holdout": "0.5"})", false,
       false, K::wide, 0, 0, false, "", 0.0},
      {R"({"max_inflight": 4, "mode": "passthrough", "output_shaping_holdout": 7, "unknown": 1})", false, false,
       K::exact, 0, 0, false, "passthrough", 7.0},
  };
  for (const Case& c : cases) {
    // None of these rows may throw, not even those with wrong types or an unknown member.
    const Policy p = read_policy(object_of(c.stored));
    EXPECT_EQ(p.sessions_enabled.on, c.on) << c.stored;
    EXPECT_EQ(p.sessions_enabled.truthy, c.truthy) << c.stored;
    EXPECT_EQ(p.max_inflight.kind, c.inflight) << c.stored;
    EXPECT_EQ(p.deferred_tool_models.items, c.items) << c.stored;
    EXPECT_EQ(p.deferred_tool_models.texts.size(), c.texts) << c.stored;
    EXPECT_EQ(p.deferred_tool_models.truthy, c.listed_truthy) << c.stored;
    EXPECT_EQ(p.mode, c.mode) << c.stored;
    EXPECT_EQ(p.output_shaping_holdout, c.holdout) << c.stored;
  }
  // A missing list holds nothing, not the default's names.
  EXPECT_TRUE(read_policy(JsonObject()).allowed_providers.empty());
  EXPECT_TRUE(read_policy(JsonObject()).optimizer_tuning.is_null());
  // The revision keeps the row as stored, unknown members too.
  const TenantPolicy revision(object_of(R"({"unknown": [1], "max_inflight": 2})"));
  // The dump has the row's own member order and no defaults added.
  EXPECT_EQ(core::dumps(Json(revision.json())), R"({"unknown":[1],"max_inflight":2})");
  // The typed view of the same revision leaves the unknown member aside and still reads the limit.
  EXPECT_EQ(revision.fields().max_inflight.exact(), 2);
}

TEST(PolicyFields, ALimitThatMustBeThereFailsAsAMemberLookupDid) {
  // Turns the result or the exception into text so that one comparison covers all three endings.
  // The name handed to limit is the one that appears in the message, so it must match the member
  // read.
  const auto limit = [](const char* stored) {
    const Count count = read_policy(object_of(stored)).memory_max_items;
    try {
      return std::to_string(count.limit("memory_max_items"));
    } catch (const core::MissingKey& missing) {
      return std::string("MissingKey ") + missing.what();
    } catch (const core::WrongType& wrong) {
      return std::string("WrongType ") + wrong.what();
    }
  };
  EXPECT_EQ(limit(R"({"memory_max_items": 7})"), "7");
  // An integer too large for 64 bits is held to the largest value instead of failing, so a huge
  // limit acts as the highest possible one.
  EXPECT_EQ(limit(R"({"memory_max_items": 123456789012345678901})"),
            std::to_string(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(limit("{}"), "MissingKey memory_max_items");
  // Present but not an integer is a type error, unlike a missing member. 7.0 and true are refused
  // too; neither is converted to a number.
  for (const char* stored : {R"({"memory_max_items": null})", R"({"memory_max_items": 7.0})",
                             R"({"memory_max_items": "7"})", R"({"memory_max_items": true})"}) {
    EXPECT_EQ(limit(stored), "WrongType policy field memory_max_items is not an integer") << stored;
  }
}

TEST(PolicyFields, ParsingGivesTypedMembersAndTheRoundsFixTheFirstFault) {
  const Policy p = parse_policy(core::loads(
      R"({"hourly_budget_microusd": 3, "allowed_providers": ["openai"], "sessions_enabled": true,
          "output_shaping_holdout": 0, "recovery_max_bytes": 4000000})"));
  // Given members keep their values and the others take the defaults, such as 60 requests per
  // minute. The daily budget defaults to null, so it counts as not given.
  EXPECT_EQ(p.hourly_budget_microusd.exact(), 3);
  EXPECT_FALSE(p.daily_budget_microusd.given());
  EXPECT_TRUE(p.allowed_providers.contains("openai"));
  EXPECT_FALSE(p.allowed_providers.contains("anthropic"));
  EXPECT_TRUE(p.sessions_enabled.on && p.sessions_enabled.truthy);
  EXPECT_EQ(p.requests_per_minute.exact(), 60);
  EXPECT_EQ(p.recovery_max_bytes.exact(), 4000000);
  EXPECT_EQ(p.mode, "optimize");
  // Each pair holds two faults; the first in the check's order is reported.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"recovery_max_bytes": 4000001, "context_reference_models": 1})",
       "Invalid context reference model allowlist"},
      {R"({"recovery_max_bytes": 4000001, "hourly_budget_microusd": 0})", "recovery_max_bytes exceeds safe limit"},
      {R"({"recovery_max_bytes": 0, "requests_per_minute": 0})", "requests_per_minute must be a positive integer"},
      {R"({"context_reference_models": 1, "learned_ranking_enabled": 1})", "learned_ranking_enabled must be boolean"},
      {R"({"learned_ranking_enabled": 1, "instruction_dictionary_models": 1})",
       "Invalid instruction dictionary model allowlist"},
      {R"({"output_shaping_level": 6, "output_effort_clamp": 1})", "Invalid boolean policy"},
      {R"({"output_shaping_holdout": 1, "output_shaping_level": 6})", "output_shaping_level must be an integer 0-5"},
      {R"({"generation_profiles": 1, "protected_tools": 1})", "Invalid allowlist"},
      {R"({"route_rules": 1, "generation_profiles": 1})", "Generation defaults require model-bound quality provenance"},
      {R"({"route_rules": [{"from_model": "a"}]})", "Routing rules need explicit source and target model names"},
  };
  // Read together, the pairs fix three runs of the order. First come the dictionary list, the
  // learned ranking switch, the context reference list, the recovery limit and the budgets. Then
  // come the switches, the shaping level and the holdout. Last come the allowlists, the generation
  // profiles and the route rules. Moving a check within a run changes a reported message.
  for (const auto& [given, message] : cases) {
    EXPECT_EQ(test_support::failure_message([&] { parse_policy(core::loads(given)); }), message) << given;
  }
}

}  // namespace
}  // namespace brindlecoast::service::config
