// The savings summary over hand-made per-session counters: number kinds,
// headline arms, the three session classes at their thresholds, the monthly
// projection and the plan it fits, the sources of the saving.

#include "pelmora_shell/benchmark/summary.hpp"

#include "brindlecoast/core/pyformat.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace bench = pelmora_shell::benchmark;
namespace core = brindlecoast::core;
using core::Json;
using core::JsonObject;

using Entry = std::pair<std::string, Json>;

// The kind of the number written in a test picks the overload of add: 5 stays an integer and 5.0 a
// double. Expected values such as 0 and 0.0 depend on that distinction.
bench::Counters counters(std::initializer_list<Entry> entries) {
  bench::Counters out;
  for (const auto& [name, value] : entries) {
    if (value.is_int64()) out.add(name, value.as_int());
    else out.add(name, value.to_double());
  }
  return out;
}

// The defaults describe a main claude session, as the path has no subagents folder in it. A bare
// session({}) therefore adds one session with no figures.
bench::SessionCounts session(std::initializer_list<Entry> entries, std::string path = "/p/-w/s.jsonl",
                             std::string agent = "claude") {
  return bench::SessionCounts{std::move(path), counters(entries), std::move(agent)};
}

JsonObject encodings(std::initializer_list<Entry> entries) {
  JsonObject out;
  for (const auto& [name, value] : entries) out.set(name, value);
  return out;
}

TEST(Summary, EmptyKeepsEveryKeyAndItsNumberKind) {
  const JsonObject s = bench::summarize({}, {}, 1.0, "USD");
  // Comparing the whole text pins the order of the keys and each number's kind too: counts print
  // as 0, shares as 0.0. With no tokens to divide by, the shares must still come out as 0.0.
  EXPECT_EQ(bench::summary_json(Json(s)), R"({
  "sessions": 0,
  "requests": 0,
  "span_days": 1.0,
  "main_sessions": 0,
  "subagent_runs": 0,
  "sessions_changed": 0,
  "new_input_without": 0,
  "new_input_with": 0,
  "new_input_change": 0.0,
  "cache_reads_without": 0,
  "cache_reads_with": 0,
  "input_cost_without_usd": 0,
  "input_cost_with_usd": 0,
  "input_cost_change": 0.0,
  "unpriced_tokens": 0,
  "input_tokens_sent_change": 0.0,
  "pelmora_cache_misses": 0,
  "pelmora_miss_tokens": 0,
  "cold_requests": 0,
  "sessions_no_material_change": 0,
  "sessions_costing_more": 0,
  "sources": {},
  "headline": "standard",
  "conversations_shortened": 0,
  "estimated_fetches": 0,
  "monthly_new_input_with": 0,
  "monthly_saving_usd": 0.0,
  "plan_fit": "plus",
  "currency": "USD",
  "agents": {},
  "priced": false,
  "recovery_in_headline": [],
  "standard": {
    "new_input": 0,
    "input_cost_usd": 0,
    "input_cost_change": 0.0
  }
})");
}

TEST(Summary, SessionClassesAtTheirThresholds) {
  struct Case {
    const char* what;
    Json without_written, written, without_weighted, weighted;
    const char* path;
    int no_material, more, changed;
  };
  // A saving of 4 in 1000 written tokens is not material and one of 5 is; the weighted figures use
  // the same limit for a changed session. Costing more needs over 1.001 times the figure without,
  // a product that in doubles lies just below 1001. Rows with no written tokens on the side
  // without never count as "no material change".
  const Case cases[] = {
      {"996 of 1000 is no material change", 1000, 996, 0, 0, "/p/a.jsonl", 1, 0, 0},
      {"995 of 1000 is material", 1000, 995, 0, 0, "/p/a.jsonl", 0, 0, 0},
      {"weighted 995 of 1000 changed", 0, 0, 1000.0, 995.0, "/p/a.jsonl", 0, 0, 1},
      {"weighted 996 of 1000 did not", 0, 0, 1000.0, 996.0, "/p/a.jsonl", 0, 0, 0},
      {"1001 costs more than 1000 x 1.001 in doubles", 0, 0, 1000.0, 1001.0, "/p/a.jsonl", 0, 1, 0},
      {"1000 does not cost more", 0, 0, 1000.0, 1000.0, "/p/a.jsonl", 0, 0, 0},
      {"a subagent run is never changed", 0, 0, 1000.0, 900.0, "/p/x/subagents/a.jsonl", 0, 0, 0},
      {"my-subagents is no subagent folder", 0, 0, 1000.0, 900.0, "/p/my-subagents/a.jsonl", 0, 0, 1},
      {"without 0 may still cost more", 0, 5, 0, 2.0, "/p/a.jsonl", 0, 1, 0},
  };
  for (const Case& c : cases) {
    // Each case summarizes a single session, so every count is 0 or 1 and shows directly which
    // class the session fell into.
    const JsonObject s = bench::summarize({session({{"without_written", c.without_written},
                                                    {"with_written", c.written},
                                                    {"without_weighted", c.without_weighted},
                                                    {"with_weighted", c.weighted},
                                                    {"requests", 1}},
                                                   c.path)},
                                          {}, 1.0, "USD");
    EXPECT_EQ(s.at("sessions_no_material_change"), Json(c.no_material)) << c.what;
    EXPECT_EQ(s.at("sessions_costing_more"), Json(c.more)) << c.what;
    EXPECT_EQ(s.at("sessions_changed"), Json(c.changed)) << c.what;
  }
  // The agents are listed in order of first appearance, codex before claude, and the run in the
  // subagents folder is still counted under its agent.
  const JsonObject sub = bench::summarize({session({}, "/p/x/subagents/a.jsonl", "codex"), session({})}, {}, 1.0, "USD");
  EXPECT_EQ(sub.at("subagent_runs"), Json(1));
  EXPECT_EQ(core::dumps(sub.at("agents")), R"({"codex":1,"claude":1})");
}

TEST(Summary, HeadlineArmsAndTheirTotals) {
  // The shipped default heads the first session, the standard arm the second.
  const JsonObject s = bench::summarize(
      {session({{"full_requests", 3}, {"full_written", 100}, {"full_read", 10}, {"with_written", 999},
                {"without_written", 200}, {"without_weighted", 250.0}, {"full_weighted", 126.0},
                {"without_usd", 0.5}, {"full_usd", 0.25}}),
       session({{"with_written", 50}, {"with_read", 5}, {"without_written", 60}, {"without_weighted", 75.0},
                {"with_weighted", 63.0}, {"without_usd", 0.1}, {"with_usd", 0.08}})},
      {}, 1.0, "USD");
  // One session with full_requests is enough to name the headline "default", even though the other
  // one falls back to its with_ counters.
  EXPECT_EQ(s.at("headline"), Json("default"));
  // 100 from the first session's full_written plus 50 from the second's with_written. The 999 must
  // not get in, since the full arm heads that session.
  EXPECT_EQ(s.at("new_input_with"), Json(150));
  EXPECT_EQ(s.at("cache_reads_with"), Json(15));
  EXPECT_EQ(s.at("input_cost_with_usd"), Json(0.33));
  // The share is taken from the sums and not averaged over sessions: 250 + 75 = 325 without, 126 +
  // 63 = 189 with.
  EXPECT_EQ(s.at("input_cost_change"), Json((325.0 - 189.0) / 325.0));
  // No standard block appears, because the standard arm isn't the headline and no session counts
  // standard_replayed.
  EXPECT_FALSE(s.contains("standard"));
  // The comparison replayed brings the standard block back.
  const JsonObject compared =
      bench::summarize({session({{"full_requests", 1}, {"standard_replayed", 1}, {"with_written", 7}})}, {}, 1.0, "USD");
  EXPECT_EQ(core::dumps(compared.at("standard")), R"({"new_input":7,"input_cost_usd":0,"input_cost_change":0.0})");

  // Recovery heads only the agents asked for, and only where it weighed something.
  const std::vector<bench::SessionCounts> recovery = {
      session({{"recovery_weighted", 40.0}, {"recovery_written", 30}, {"with_written", 90}, {"without_written", 100},
               {"without_weighted", 125.0}, {"recovery_hidden_outputs", 2}, {"recovery_fetches", 1}}),
      session({{"recovery_weighted", 0.0}, {"with_written", 10}, {"without_written", 10}}, "/p/b.jsonl")};
  const JsonObject r = bench::summarize(recovery, {}, 1.0, "USD", {"codex", "claude"});
  // The first session gives its recovery_written of 30. The second weighed 0 in recovery, so it
  // keeps its with_written of 10.
  EXPECT_EQ(r.at("new_input_with"), Json(40));
  // The names come back in alphabetical order, not as passed, and codex is listed although no
  // session here belongs to it.
  EXPECT_EQ(core::dumps(r.at("recovery_in_headline")), R"(["claude","codex"])");
  // Unlike the headline, this block has no fallback to with_written: the second session adds
  // nothing to the 30 but its 10 still counts on the side without. That gives (110 - 30) / 110 =
  // 0.727 and, for the cost, (125 - 40) / 125 = 0.68.
  EXPECT_EQ(core::dumps(r.at("recovery")),
            R"({"new_input":30,"new_input_change":0.7272727272727273,"input_cost_usd":0,"input_cost_change":0.68,)"
            R"("hidden_outputs":2,"estimated_fetches":1})");
  // With no agents asked for, the recovery figures stay out of the headline: 90 + 10 = 100.
  EXPECT_EQ(bench::summarize(recovery, {}, 1.0, "USD").at("new_input_with"), Json(100));
}

TEST(Summary, MoneySpanAndMonthlyProjection) {
  const JsonObject s = bench::summarize({session({{"with_written", 1234567}, {"without_usd", 12.34565}})}, {}, 9.5, "INR");
  // 1234567 / 9.5 * 30 is about 3898632.63, and the fraction is cut off, not rounded up.
  EXPECT_EQ(s.at("monthly_new_input_with"), Json(3898632));
  EXPECT_EQ(s.at("input_cost_without_usd"), Json(12.3456));
  EXPECT_EQ(s.at("monthly_saving_usd"), Json(core::pyformat::round_half_even(12.34565 / 9.5 * 30, 2)));
  // The currency is only a label: the amounts are not converted, and the keys keep their _usd
  // ending.
  EXPECT_EQ(s.at("currency"), Json("INR"));
  EXPECT_TRUE(s.at("priced").as_bool());
  // 7.25 is exact in binary, so the tie goes to the even digit, 7.2. The double nearest 7.35 lies
  // slightly below it, so the next line expects 7.3 and not 7.4.
  EXPECT_EQ(bench::summarize({}, {}, 7.25, "USD").at("span_days"), Json(7.2));
  EXPECT_EQ(bench::summarize({}, {}, 7.35, "USD").at("span_days"), Json(7.3));
  // A span of 0 days can't be scaled to a month, so both projections are 0 instead of the result
  // of a division by zero.
  const JsonObject none = bench::summarize({session({{"with_written", 5}})}, {}, 0.0, "USD");
  EXPECT_EQ(none.at("monthly_new_input_with"), Json(0));
  EXPECT_EQ(none.at("monthly_saving_usd"), Json(0));
}

TEST(Summary, PlanFitAndSources) {
  // Neighbouring whole numbers stand on both sides of each limit, so a shift of a single token in
  // either limit fails the test.
  const std::pair<double, const char*> fits[] = {{0, "plus"},           {22727272, "plus"}, {22727273, "pro"},
                                                 {68181818, "pro"},     {68181819, "max"},  {1e9, "max"}};
  for (const auto& [tokens, plan] : fits) EXPECT_EQ(bench::plan_fit(tokens), plan) << tokens;
  const JsonObject sources = bench::_sources(encodings({{"json_table", 300},
                                                        {"search_groups", 500},
                                                        {"json_minify", -20},
                                                        {"json_compact_rows_v1", 200},
                                                        {"made_up_v9", 40},
                                                        {"stale_read_v1", 0}}));
  // The two JSON encodings with positive figures share a label, 300 + 200 = 500. The -20 is
  // neither subtracted nor shown, a 0 is left out, and the unknown name goes under "other". The
  // smallest source comes last, and JSON records stays ahead in the tie at 500.
  EXPECT_EQ(core::dumps(Json(sources)), R"({"JSON records":500,"search results":500,"other":40})");
  EXPECT_TRUE(bench::_sources({}).empty());
}

}  // namespace
