/*
 * Runs tables of inputs through two checks of the history view: one that looks for certain keys or
 * type names anywhere in a JSON value, and a pattern that looks for protected words in text. The
 * tables mix hits with near misses, and a failed row prints its input. One more case nests a value
 * 100000 levels deep.
 */
#include "brindlecoast/service/optimizer/history_view.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/json.hpp"

namespace {

namespace hv = brindlecoast::service::optimizer::history_view;
using brindlecoast::core::Json;
using brindlecoast::core::strict_loads;

TEST(HistoryView, OpaqueByKeyOrTypeAtAnyDepth) {
  struct Case {
    const char* json;
    bool opaque;
  };
  // A name counts as an object key or as the string under "type"; as plain text or an array
  // element it does not, and case matters. {"type":{"thinking":1}} is true through the inner key.
  const Case cases[] = {
      {R"({"type":"thinking","thinking":"x","signature":"s"})", true},
      {R"({"type":"redacted_thinking","data":"x"})", true},
      {R"({"type":"reasoning","encrypted_content":"e"})", true},
      {R"([{"a":{"b":[{"type":"redacted_thinking"}]}}])", true},
      {R"({"role":"assistant","content":[{"type":"tool_use","input":{"x":[1,{"y":{"signature":1}}]}}]})", true},
      {R"({"type":{"thinking":1}})", true},
      {R"({"type":"text","text":"reasoning"})", false},
      {R"({"type":["string","null"]})", false},
      {R"({"Thinking":"x"})", false},
      {R"({"content":["thinking","signature"]})", false},
      {R"({})", false},
      {R"([])", false},
      {R"(null)", false},
      {R"(3)", false},
      {R"("thinking")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hv::opaque(strict_loads(c.json)), c.opaque) << c.json;
}

TEST(HistoryView, OpaqueWalksDeepNestingWithoutRecursion) {
  Json deep = Json::object({{"type", Json("redacted_thinking")}});
  for (int i = 0; i < 100000; ++i) {
    brindlecoast::core::JsonArray outer;
    outer.emplace_back(0);
    outer.push_back(std::move(deep));
    deep = Json(std::move(outer));
  }
  EXPECT_TRUE(hv::opaque(deep));
}

TEST(HistoryView, ProtectedFindsWholeWordsInAnyCase) {
  struct Case {
    std::string_view text;
    bool found;
  };
  const Case cases[] = {
      {"Error: x", true},           {"you MUST", true},           {"Permission Denied", true},
      {"pERMISSION dENIED!", true}, {"do not touch", true},       {"Traceback (most recent", true},
      {"trace\u212Aback", false},   {"TRACEBAC\u212A", true},     {"it fa\u0131led", true},
      {"errors", false},            {"is_error", false},          {"error_code", false},
      {"mustard", false},           {"do  not", false},           {"permission-denied", false},
      {"do\tnot", false},           {"", false},                  {"warnings only", false},
      {"requirement.", true},       {"\u00e9error", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hv::PROTECTED.search(c.text), c.found) << c.text;
}

}  // namespace
