#include "pelmora_shell/benchmark/evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using core::Json;
using Item = std::shared_ptr<const Json>;

Item item(const char* json) { return std::make_shared<const Json>(core::loads(json)); }

// Words of letters, digits and "_" as terms: the window arithmetic is what
// these tests look at, not the term shapes.
bench::Terms words(std::string_view text) {
  bench::Terms out;
  std::string word;
  for (char c : std::string(text) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else if (!word.empty()) {
      out.insert(word);
      word.clear();
    }
  }
  return out;
}

std::set<std::string> sorted(const bench::Terms& terms) { return {terms.begin(), terms.end()}; }

bench::Recorded request(std::vector<Item> items, const char* agent = "claude") {
  bench::Recorded r;
  r.agent = agent;
  r.field = std::string(agent) == "claude" ? "messages" : "input";
  r.items = std::move(items);
  return r;
}

Item said(const char* text) {
  return std::make_shared<const Json>(Json::object(
      {{"role", Json("assistant")},
       {"content", Json::array({Json::object({{"type", Json("text")}, {"text", Json(text)}})})}}));
}

Item tool_result(const char* text) {
  return std::make_shared<const Json>(Json::object(
      {{"role", Json("user")},
       {"content", Json::array({Json::object({{"type", Json("tool_result")}, {"content", Json(text)}})})}}));
}

Item typed(const char* text) { return std::make_shared<const Json>(Json::object({{"role", Json("user")}, {"content", Json(text)}})); }

TEST(ReplayFutureTerms, AgentWordsNotSuppliedByLaterToolsWithinTheWindow) {
  // Request k appends the agent's reply to request k-1 and the next tool result.
  std::vector<Item> history = {typed("start alpha_user")};
  std::vector<bench::Recorded> requests;
  requests.push_back(request(history));
  const char* replies[][2] = {
      {"read beta_file", "beta_file gamma_line"},  // 1: beta_file supplied at once
      {"use gamma_line delta_name", "ok"},         // 2
      {"then epsilon_x", "later delta_name"},      // 3: a tool supplies delta_name
      {"finish", "zeta"},                          // 4
  };
  for (const auto& [reply, output] : replies) {
    history.push_back(said(reply));
    history.push_back(tool_result(output));
    requests.push_back(request(history));
  }
  const bench::FutureTerms wide = bench::future_terms(requests, words);
  ASSERT_EQ(wide.size(), 5u);
  EXPECT_EQ(wide.computed(), 0u);
  EXPECT_EQ(sorted(wide[0].get()), (std::set<std::string>{"read", "use", "then", "epsilon_x", "finish"}));
  EXPECT_EQ(wide.computed(), 1u);
  EXPECT_EQ(sorted(wide[2].get()), (std::set<std::string>{"then", "epsilon_x", "finish"}));
  EXPECT_TRUE(wide[4].get().empty());
  EXPECT_FALSE(wide[4]);
  // A term a tool supplies three requests on drops out with a window of 3
  // but not with 1 or 2.
  for (std::size_t window : {1u, 2u, 3u}) {
    const bench::FutureTerms narrow = bench::future_terms(requests, words, window);
    EXPECT_EQ(narrow[1].get().contains("delta_name"), window < 2) << window;
  }
  // The user's own words and tool outputs alone are in no entry.
  for (const auto& entry : wide) {
    EXPECT_FALSE(entry.get().contains("alpha_user"));
    EXPECT_FALSE(entry.get().contains("zeta"));
  }
  // Intersection computes the entry once and keeps it.
  const bench::FutureTerms lazy = bench::future_terms(requests, words);
  EXPECT_EQ(sorted(lazy[1] & bench::Terms{"epsilon_x", "nope"}), std::set<std::string>{"epsilon_x"});
  EXPECT_TRUE((lazy[1] & bench::Terms{}).empty());
  EXPECT_EQ(lazy.computed(), 1u);
  EXPECT_TRUE(bench::future_terms({}, words).empty());
}

TEST(ReplayFutureTerms, DeltaOnlyWhenARequestExtendsThePreviousOne) {
  const Item a = typed("a");
  // After a compaction (fewer items) or a different item at the previous last
  // position, the new request's words count for nothing. Equal values count
  // as the same item even when they are distinct objects.
  struct Case {
    std::vector<Item> first;
    std::vector<Item> second;
    bool counted;
  };
  const Case cases[] = {
      {{a, said("x")}, {a, said("x"), said("kept_term")}, true},
      {{a, said("x"), said("y")}, {said("kept_term")}, false},
      {{a, said("x")}, {a, said("z"), said("kept_term")}, false},
      {{}, {said("kept_term")}, true},
  };
  for (const Case& c : cases) {
    const bench::FutureTerms entries = bench::future_terms({request(c.first), request(c.second)}, words);
    EXPECT_EQ(entries[0].get().contains("kept_term"), c.counted);
  }
}

TEST(ReplayFutureTerms, WhatEachAgentProducedAndWhatToolsReturned) {
  struct Case {
    const char* agent;
    const char* items;
    std::vector<std::string> produced;
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {"claude",
       R"([{"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"text"},)"
       R"({"type":"tool_use","input":{"path":"a\nb","é":1}}]},)"
       R"({"role":"user","content":[{"type":"text","text":"mine"},{"type":"tool_result","content":"out"},)"
       R"({"type":"tool_result","content":[{"type":"text","text":"x"}]}]},)"
       R"({"role":"user","content":"plain"}, 7, "text"])",
       {"hi", "", R"({"path": "a\nb", "\u00e9": 1})"},
       {"out", R"([{"type": "text", "text": "x"}])"}},
      {"codex",
       R"([{"type":"function_call","arguments":"{\"cmd\":1}"},{"type":"custom_tool_call","input":"patch"},)"
       R"({"type":"function_call","arguments":""},{"type":"message","role":"assistant","content":[{"text":"😀"}]},)"
       R"({"type":"message","role":"user","content":"no"},{"type":"function_call_output","output":"done"},)"
       R"({"type":"custom_tool_call_output","output":{"a":NaN}},{"type":"reasoning"}])",
       {R"({"cmd":1})", "patch", "", R"([{"text": "\ud83d\ude00"}])"},
       {R"("done")", R"({"a": NaN})"}},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    const Json parsed = core::loads(c.items);
    for (const Json& value : parsed.as_array()) items.push_back(std::make_shared<const Json>(value));
    const auto [produced, outputs] = bench::_delta_texts(items, c.agent);
    EXPECT_EQ(produced, c.produced) << c.agent;
    EXPECT_EQ(outputs, c.outputs) << c.agent;
  }
}

TEST(ReplayFutureTerms, TermsComeFromTheSerialisedText) {
  // A name after a line break in a serialised tool input is read with the
  // escape's "n" before it, so it does not match the plain name.
  const Item a = typed("go");
  const Item call = item(R"({"role":"assistant","content":[{"type":"tool_use","input":{"cmd":"ls\nsrc_main_file"}}]})");
  const bench::FutureTerms entries = bench::future_terms({request({a}), request({a, call})});
  const bench::Terms& got = entries[0].get();
  EXPECT_FALSE(got.contains("src_main_file"));
}

}  // namespace
