/*
 * Checks how a request's model is replaced by the route rules and how its input size is estimated.
 * The rules are tried in order, and the first whose model, token ceiling and tools condition all
 * hold names the new model. The caller's body stays as it was, because the routed body is returned
 * separately. The tests hand the estimate in directly, so the ceiling can be tried at its exact
 * edge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::engine {
namespace {

using core::Json;
using core::strict_loads;

TEST(EngineRouting, TheFirstRuleWhoseConditionsHoldDecides) {
  // The order runs from strict to loose. At 100000 tokens without tools the first rule holds,
  // tools push the request on to the second, and 100001 fails both ceilings and lands on the
  // third.
  const Json rules = strict_loads(R"({"route_rules":[
    {"from_model":"big","to_model":"small","max_input_tokens":100000,"tools":false},
    {"from_model":"big","to_model":"medium","max_input_tokens":100000},
    {"from_model":"big","to_model":"huge"},
    {"from_model":"","to_model":"named"}]})");
  struct Case {
    const char* name;
    const char* body;
    std::int64_t estimate;
    const char* routed;  // nullptr: not routed
  };
  const std::vector<Case> cases = {
      {"at the ceiling, no tools", R"({"model":"big"})", 100000, "small"},
      {"empty tools count as none", R"({"model":"big","tools":[]})", 100000, "small"},
      {"tools skip the first rule", R"({"model":"big","tools":[{"name":"t"}]})", 100000, "medium"},
      {"past the ceiling", R"({"model":"big"})", 100001, "huge"},
      {"model names are case-sensitive", R"({"model":"Big"})", 1, nullptr},
      {"a missing model is the empty name", R"({"messages":[]})", 1, "named"},
  };
  for (const Case& c : cases) {
    const Json body = strict_loads(c.body);
    const Json original = body;
    const Routed routed = route_model(body, rules, c.estimate);
    if (!c.routed) {
      EXPECT_FALSE(routed.body) << c.name;
      EXPECT_FALSE(routed.previous_model) << c.name;
      continue;
    }
    ASSERT_TRUE(routed.body) << c.name;
    EXPECT_EQ(routed.body->at("model"), Json(c.routed)) << c.name;
    const Json* model = body.find("model");
    // A body without a model reports the empty name as its previous model, not an absent value.
    EXPECT_EQ(*routed.previous_model, model ? *model : Json("")) << c.name;
    EXPECT_TRUE(body.identical(original)) << c.name;
  }
  // An empty list is valid and routes nothing, unlike the missing list in the next test.
  EXPECT_FALSE(route_model(strict_loads(R"({"model":"big"})"), strict_loads(R"({"route_rules":[]})"), 1).body);
}

TEST(EngineRouting, MalformedSettingsRaiseLookupErrors) {
  const Json body = strict_loads(R"({"model":"big"})");
  EXPECT_THROW(route_model(body, strict_loads("{}"), 1), core::MissingKey);
  EXPECT_THROW(route_model(body, strict_loads(R"({"route_rules":[{"to_model":"x"}]})"), 1), core::MissingKey);
  // The rule has to match the body's model here, so that the absent target is actually needed.
  EXPECT_THROW(route_model(body, strict_loads(R"({"route_rules":[{"from_model":"big"}]})"), 1), core::MissingKey);
}

TEST(EngineRouting, TheInputEstimateCountsTheWholeWireBody) {
  const Json body = strict_loads(R"({"model":"m","system":"be brief","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(request_input_estimate(body),
            static_cast<std::int64_t>(standalone::codec::tokens(core::dumps(body))));
  // The system text and the message hold ten characters between them, so a count above 10 shows
  // that names and punctuation are included.
  EXPECT_GT(request_input_estimate(body), 10);
}

}  // namespace
}  // namespace brindlecoast::service::engine
