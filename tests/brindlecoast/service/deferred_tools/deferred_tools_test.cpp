// Provider-native tool deferral.

#include "brindlecoast/service/deferred_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlecoast::service::deferred_tools {
namespace {

using core::Json;
using dialect::Provider;
using core::JsonArray;

// Has no "type" member and carries its schema in "input_schema", which makes it eligible for
// deferral.
Json anthropic_tool(const std::string& name) {
  return Json::object({{"name", Json(name)},
                       {"description", "does " + name},
                       {"input_schema", Json::object({{"type", "object"}})}});
}
// Here "parameters" stands at the top level, unlike the nested Chat form tested further down.
Json openai_tool(const std::string& name) {
  return Json::object({{"type", "function"}, {"name", Json(name)}, {"parameters", Json::object({{"type", "object"}})}});
}
// "tools" is placed second on purpose: a later check reads member 1 to prove that the order
// survives. The default model is the one in kAllowed.
Json body_with(JsonArray tools, const std::string& model = "m1") {
  return Json::object({{"model", Json(model)}, {"tools", Json(std::move(tools))}, {"max_tokens", 10}});
}
// Names run from t0 to t(n-1), so many(4, ...) ends with t3.
JsonArray many(int n, Json (*make)(const std::string&)) {
  JsonArray tools;
  for (int i = 0; i < n; ++i) tools.push_back(make("t" + std::to_string(i)));
  return tools;
}

const std::set<std::string> kAllowed = {"m1"};

// Tests for the presence of the member and not its value, so a tool that arrives with
// "defer_loading": false also shows as true.
std::vector<bool> deferred(const Json& body) {
  std::vector<bool> marks;
  for (const Json& tool : body.at("tools").as_array()) marks.push_back(tool.find("defer_loading") != nullptr);
  return marks;
}

TEST(DeferredTools, FourEligibleToolsDeferTheFourthAndAppendTheSearchTool) {
  const Json body = body_with(many(4, anthropic_tool));
  // A copy, compared after the call to show that prepare() leaves its input alone and returns a
  // new body.
  const Json before = body;
  const Prepared out = prepare(body, Provider::anthropic, kAllowed);
  ASSERT_TRUE(out.body);
  EXPECT_EQ(body, before);
  const JsonArray& tools = out.body->at("tools").as_array();
  ASSERT_EQ(tools.size(), 5u);
  // The first three eligible tools stay loaded and the rest are deferred. With four tools that is
  // t3 alone; the fifth entry is the appended search tool, which is never marked itself.
  EXPECT_EQ(deferred(*out.body), (std::vector<bool>{false, false, false, true, false}));
  // Comparing the dumped text also pins the position of the flag: it comes after the tool's own
  // members.
  Json marked = anthropic_tool("t3");
  marked.as_object().set("defer_loading", true);
  EXPECT_EQ(core::dumps(tools[3]), core::dumps(marked));
  EXPECT_EQ(core::dumps(tools[4]), R"({"type":"tool_search_tool_bm25_20251119","name":"tool_search_tool_bm25"})");
  // The body keeps its member order.
  EXPECT_EQ(out.body->as_object().item(1).first, "tools");
  ASSERT_EQ(out.changes.size(), 1u);
  const Json& record = out.changes[0];
  std::vector<std::string> names;
  for (const auto& [name, value] : record.as_object()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"encoding", "before_tokens", "after_tokens", "fidelity",
                                             "deferred_tools", "full_catalog_retained",
                                             "provider_context_savings_known"}));
  EXPECT_EQ(record.at("encoding"), Json("provider_native_discovery_v1"));
  EXPECT_EQ(record.at("deferred_tools"), Json(1));
  // The request grows, because the full catalogue is kept and the flag and the search tool are
  // added to it.
  EXPECT_LT(record.at("before_tokens").as_int(), record.at("after_tokens").as_int());

  const Prepared openai = prepare(body_with(many(6, openai_tool)), Provider::openai, kAllowed);
  ASSERT_TRUE(openai.body);
  EXPECT_EQ(core::dumps(openai.body->at("tools").as_array().back()), R"({"type":"tool_search","execution":"server"})");
  // Six tools minus the three that stay loaded.
  EXPECT_EQ(openai.changes[0].at("deferred_tools"), Json(3));
}

TEST(DeferredTools, WhatIsNeverEligible) {
  JsonArray tools = many(3, anthropic_tool);
  tools.push_back(Json::object({{"name", "x"}, {"defer_loading", false}, {"input_schema", Json::object()}}));
  tools.push_back(Json::object({{"type", "bash_20250124"}, {"name", "bash"}}));
  tools.push_back(anthropic_tool("keep"));
  tools.push_back(Json::object({{"type", "custom"}, {"name", "c"}, {"input_schema", Json::object()}}));
  // Eligible are t0, t1, t2 and "c", so "c" is the fourth and the only one deferred. Counting "x",
  // "bash" or the protected "keep" as well would raise the number of deferred tools.
  const Prepared out = prepare(body_with(tools), Provider::anthropic, kAllowed, {"keep"});
  ASSERT_TRUE(out.body);
  // The mark at index 3 is the flag "x" came with; the one at index 6 was added to "c".
  EXPECT_EQ(deferred(*out.body), (std::vector<bool>{false, false, false, true, false, false, true, false}));
  EXPECT_EQ(out.body->at("tools").as_array()[3].at("defer_loading"), Json(false));
  EXPECT_EQ(out.changes[0].at("deferred_tools"), Json(1));

  // A Chat definition nested under "function" has no top-level parameters.
  JsonArray nested;
  // Five definitions would be enough to defer some, so the count is not what leaves this body
  // unchanged.
  for (int i = 0; i < 5; ++i) {
    nested.push_back(Json::object(
        {{"type", "function"},
         {"function", Json::object({{"name", "f" + std::to_string(i)}, {"parameters", Json::object()}})}}));
  }
  EXPECT_FALSE(prepare(body_with(nested), Provider::openai, kAllowed).body);
}

TEST(DeferredTools, RequestsThatStayAsTheyCame) {
  // Expects neither a new body nor a change record; `why` labels the case when it fails.
  const auto unchanged = [](const Json& body, Provider provider, const std::set<std::string>& allowed,
                            const char* why) {
    const Prepared out = prepare(body, provider, allowed);
    EXPECT_FALSE(out.body) << why;
    EXPECT_TRUE(out.changes.empty()) << why;
  };
  // This body would be deferred as it stands, so each case below departs from it in what it tests.
  const Json four = body_with(many(4, anthropic_tool));
  unchanged(four, Provider::gemini, kAllowed, "provider");
  unchanged(four, Provider::anthropic, {}, "empty allowlist");
  unchanged(body_with(many(4, anthropic_tool), "m2"), Provider::anthropic, kAllowed, "model not allowed");
  unchanged(body_with(many(3, anthropic_tool)), Provider::anthropic, kAllowed, "three tools");
  // One past the limit on the number of tools; the size test below shows that 1,000 are accepted.
  unchanged(body_with(many(1001, anthropic_tool)), Provider::anthropic, kAllowed, "1001 tools");
  // An object counts as a forced choice even when its type is "auto". Only the plain string "auto"
  // and null, tried next, leave deferral possible.
  for (const Json& choice : {Json("any"), Json::object({{"type", "auto"}})}) {
    Json forced = four;
    forced.as_object().set("tool_choice", choice);
    unchanged(forced, Provider::anthropic, kAllowed, "forced choice");
  }
  for (const Json& choice : {Json("auto"), Json()}) {
    Json free = four;
    free.as_object().set("tool_choice", choice);
    EXPECT_TRUE(prepare(free, Provider::anthropic, kAllowed).body);
  }
  JsonArray searched = many(4, anthropic_tool);
  searched.push_back(Json::object({{"type", "tool_search_tool_regex"}, {"name", "s"}}));
  unchanged(body_with(searched), Provider::anthropic, kAllowed, "search configured");
  // The type is unrelated, but the name is the one the appended search tool would take, so the
  // request is left alone.
  JsonArray named = many(4, anthropic_tool);
  named.push_back(Json::object({{"type", "other"}, {"name", "tool_search_tool_bm25"}}));
  unchanged(body_with(named), Provider::anthropic, kAllowed, "search name taken");
  JsonArray odd = many(4, anthropic_tool);
  // One entry that is no object stops the whole request, although the four tools before it are
  // eligible.
  odd.push_back(Json("not a tool"));
  unchanged(body_with(odd), Provider::anthropic, kAllowed, "an entry that is no object");
}

TEST(DeferredTools, CatalogueSizeLimitIsInclusive) {
  // 1,000 tools whose catalogue is padded to exactly the limit, then one byte
  // past it.
  const auto catalogue = [](std::size_t bytes) {
    JsonArray tools = many(1000, openai_tool);
    // Measured before padding. The new member costs 7 bytes for ,"d":"" plus its text, so the pad
    // is bytes - base - 7. The subtraction is unsigned and needs `bytes` to exceed base + 7.
    const std::size_t base = core::dumps(Json(tools)).size();
    const std::size_t pad = bytes - base - std::string(R"(,"d":"")").size();
    tools[0].as_object().set("d", Json(std::string(pad, 'x')));
    // Proves the padding arithmetic, so the two results below really lie on either side of the
    // limit.
    EXPECT_EQ(core::dumps(Json(tools)).size(), bytes);
    return tools;
  };
  EXPECT_TRUE(prepare(body_with(catalogue(1'000'000)), Provider::openai, kAllowed).body);
  EXPECT_FALSE(prepare(body_with(catalogue(1'000'001)), Provider::openai, kAllowed).body);
}

}  // namespace
}  // namespace brindlecoast::service::deferred_tools
