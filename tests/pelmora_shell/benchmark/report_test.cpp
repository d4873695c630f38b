// The benchmark's words and reports over hand-made summary records: money,
// verdicts, headroom and billing lines, the number formats, and the brief
// and full reports byte for byte.

#include "pelmora_shell/benchmark/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace bench = pelmora_shell::benchmark;
namespace core = brindlecoast::core;
using core::Json;

// Replaces top-level keys whole and doesn't merge below them: a patch of {"billing": {}} drops the
// mode, claude, codex and signals entries together. The record is taken by value, so the caller's
// base stays as it was and can be patched again for the next case.
Json with(Json s, const std::string& patch) {
  // Kept in a named value so that the object the loop walks stays alive until the loop ends.
  const Json changes = core::loads(patch);
  for (const auto& [key, value] : changes.as_object()) s.as_object().set(key, value);
  return s;
}

// One Claude Code session, priced, replayed as the shipped default.
Json one_agent() {
  // The figures agree with one another, so change them together. New input falls by 234567 of
  // 1234567, which is 0.19 and also the one source's token count. Cost falls by 2.5 of 12.5, which
  // is 0.2. Tokens sent are new input plus cache reads, 6234567 down to 5000000, which is 0.198.
  // The single agent repeats the top-level numbers. The raw string needs its j delimiter because a
  // label ending in a bracket and a quote would otherwise close it.
  return core::loads(R"j({
    "sessions": 1, "requests": 12, "span_days": 1.0, "main_sessions": 1, "subagent_runs": 0,
    "sessions_changed": 1, "new_input_without": 1234567, "new_input_with": 1000000, "new_input_change": 0.19,
    "cache_reads_without": 5000000, "cache_reads_with": 4000000, "input_cost_without_usd": 12.5,
    "input_cost_with_usd": 10.0, "input_cost_change": 0.2, "unpriced_tokens": 0, "input_tokens_sent_change": 0.198,
    "pelmora_cache_misses": 0, "pelmora_miss_tokens": 0, "cold_requests": 0, "sessions_no_material_change": 0,
    "sessions_costing_more": 0, "sources": {"older conversation history (recoverable)": 234567},
    "headline": "default", "conversations_shortened": 2, "estimated_fetches": 0, "monthly_new_input_with": 30000000,
    "monthly_saving_usd": 75.0, "plan_fit": "pro", "currency": "USD", "agents": {"claude": 1}, "priced": true,
    "recovery_in_headline": [],
    "per_agent": {"claude": {"sessions": 1, "requests": 12, "span_days": 1.0, "new_input_without": 1234567,
      "new_input_with": 1000000, "new_input_change": 0.19, "cache_reads_without": 5000000,
      "cache_reads_with": 4000000, "input_cost_without_usd": 12.5, "input_cost_with_usd": 10.0,
      "input_cost_change": 0.2, "input_tokens_sent_change": 0.198, "priced": true, "conversations_shortened": 2,
      "estimated_fetches": 0, "main_sessions": 1}},
    "longest": 5, "picked": {"claude": [{"project": "w", "date": "2025-03-07", "largest_context": 183456}]},
    "optimization": "default", "replay_seconds": 1.2, "repo": "all projects",
    "billing": {"mode": "unknown", "claude": "unknown", "codex": "unknown", "signals": {"claude": [], "codex": []}}
  })j");
}

// The closing paragraph that the full reports share, kept once so that the expected texts below
// can't drift apart.
constexpr const char* HOW_TO_READ =
    "  How to read this: a replay of your recorded sessions, priced as the provider bills input (cache reads 0.1x; "
    "cache writes 1.25x or 2x on Anthropic, 1x on OpenAI). Output tokens are the same in both arms and not shown. "
    "The model's answers are the recorded ones, so this does not measure any change in what it would have done.";

TEST(BenchmarkWords, MoneyAndVerdicts) {
  // Cents are shown below 100 and whole dollars from there on. The choice is made on the unrounded
  // amount, so 99.999 becomes $100.00 while 100 becomes $100. Size decides, not sign: -150 loses
  // its cents too, and the minus goes after the dollar sign. The half in 1234.5 goes to the even
  // 1,234. A tiny negative such as -0.001 keeps its minus.
  const std::pair<double, const char*> amounts[] = {
      {0, "$0.00"},        {99.994, "$99.99"}, {99.999, "$100.00"}, {100, "$100"},     {1234.5, "$1,234"},
      {1000000, "$1,000,000"}, {5, "$5.00"},  {-5.5, "$-5.50"},    {-150, "$-150"},   {-0.001, "$-0.00"}};
  for (const auto& [usd, text] : amounts) EXPECT_EQ(bench::money(usd), text) << usd;
  EXPECT_EQ(bench::money(12, "INR"), "$12.00");
  EXPECT_EQ(bench::about(1234.5), "about $1,234");

  // An empty billing record keeps the subscription wording out of the cases that don't set a mode
  // themselves.
  const Json base = with(one_agent(), R"({"billing": {}})");
  struct Case {
    const char* patch;
    const char* verdict;
  };
  // The order of the checks matters. Zero requests win even over a 0.9 change, and a change of
  // 0.0099 stops at "no material difference" while 0.01 goes on to the plan price. A saving equal
  // to the price, 20.00 against 20.00, still counts as worth it. On the Plus plan 12.3456 - 5 =
  // 7.3456 is shown as $7.35. Mode "both" is not treated as a subscription. For a subscription the
  // range runs from the smallest change to the largest: 1 / (1 - 0.2) - 1 = 25% and 1 / (1 - 0.4)
  // - 1 = 67%.
  const Case cases[] = {
      {R"({"requests": 0, "input_cost_change": 0.9})", "No sessions to measure yet."},
      {R"({"input_cost_change": 0.0099})",
       "Not worth paying for on these sessions: Pelmora would make no material difference to your input cost."},
      {R"({"plan_fit": "plus", "monthly_saving_usd": 12.3456})",
       "Worth it: about $12.35 a month saved at list prices, against $5.00 for the Plus plan (about $7.35 a month "
       "ahead)."},
      {R"({"plan_fit": "pro", "monthly_saving_usd": 3.1, "input_cost_change": 0.01})",
       "Not worth a plan yet: about $3.10 a month saved at list prices, less than the $10.00 Pro plan."},
      {R"({"plan_fit": "pro", "monthly_saving_usd": -3.1})",
       "Not worth a plan yet: about $-3.10 a month saved at list prices, less than the $10.00 Pro plan."},
      {R"({"plan_fit": "max", "monthly_saving_usd": 20.0})",
       "Worth it: about $20.00 a month saved at list prices, against $20.00 for the Max plan (about $0.00 a month "
       "ahead)."},
      {R"({"plan_fit": "plus", "priced": false, "input_cost_change": 0.234, "billing": {"mode": "both"}})",
       "Pelmora would cut your input cost by about 23%. These models have no list price in Pelmora, so compare that "
       "share of your monthly spend on them with the Plus plan ($5.00 a month)."},
      {R"({"billing": {"mode": "subscription"}, "monthly_saving_usd": 45.2, "new_input_change": 0.2,
           "input_cost_change": 0.25, "input_tokens_sent_change": 0.4})",
       "On your subscription: about +25% to +67% more work before you reach your usage limits (an estimate: "
       "Anthropic doesn't publish how usage limits count tokens). At API prices the same usage would cost about "
       "$45.20 a month less."},
      {R"({"billing": {"mode": "subscription"}, "priced": false, "new_input_change": 0.3, "input_cost_change": 0.3,
           "input_tokens_sent_change": 0.3})",
       "On your subscription: about +43% more work before you reach your usage limits (an estimate: Anthropic "
       "doesn't publish how usage limits count tokens)."},
  };
  for (const Case& c : cases) EXPECT_EQ(bench::verdict(with(base, c.patch)), c.verdict) << c.patch;
  // No billing record at all is no subscription.
  Json bare = one_agent();
  bare.as_object().erase("billing");
  // rfind with position 0 can only match at the very start, so this is a prefix test. The amounts
  // that follow are covered by the cases above.
  EXPECT_EQ(bench::verdict(bare).rfind("Worth it: ", 0), 0u);
}

TEST(BenchmarkWords, HeadroomBillingAndCaveats) {
  const Json base = one_agent();
  struct Case {
    const char* changes;
    const char* span;  // nullptr: the no-headroom line
  };
  // Each change x turns into 1 / (1 - x) - 1 more work, and the line gives the lowest and highest
  // of the three. A best change of 0.0005 still means none, while 0.0006 gives a line even though
  // it rounds to +0%. Negative changes are held at zero, so -0.5 gives +0%. The ends merge only
  // when they round alike: 24.4% and 24.6% print as 24% to 25%, but 24.1% and 24.3% print as 24%
  // alone. A change of 1.0 would divide by zero and is shown as infinity.
  const Case spans[] = {
      {R"({"new_input_change": 0.0005, "input_cost_change": 0.0, "input_tokens_sent_change": -0.2})", nullptr},
      {R"({"new_input_change": 0.0006, "input_cost_change": -0.1, "input_tokens_sent_change": 0.0})", "about +0%"},
      {R"({"new_input_change": -0.5, "input_cost_change": 0.4, "input_tokens_sent_change": 0.1})",
       "about +0% to +67%"},
      {R"({"new_input_change": 0.1961, "input_cost_change": 0.1975, "input_tokens_sent_change": 0.197})",
       "about +24% to +25%"},
      {R"({"new_input_change": 0.1942, "input_cost_change": 0.1956, "input_tokens_sent_change": 0.195})",
       "about +24%"},
      {R"({"new_input_change": 1.0, "input_cost_change": 0.5, "input_tokens_sent_change": 0.5})",
       "about +100% to +∞%"},
  };
  for (const Case& c : spans) {
    // The sentence around the span is the same for every case that has one, so the table holds
    // only the part that varies.
    const std::string line = bench::headroom_line(with(base, c.changes));
    if (c.span == nullptr) {
      EXPECT_EQ(line, "Estimated headroom: none on these sessions (estimate: Anthropic doesn't publish how limits "
                      "count usage).");
    } else {
      EXPECT_EQ(line, std::string("Estimated headroom: ") + c.span +
                          " more work before you reach your usage limits (an estimate: Anthropic doesn't publish how "
                          "usage limits count tokens).")
          << c.changes;
    }
  }
  // With two of the three changes missing, only the cost change of 0.2 is left: 1 / 0.8 - 1 = 25%.
  // A missing change is skipped and not read as zero, which would have stretched the span down to
  // +0%.
  Json only_cost = one_agent();
  only_cost.as_object().erase("new_input_change");
  only_cost.as_object().erase("input_tokens_sent_change");
  EXPECT_NE(bench::headroom_line(only_cost).find("about +25% more"), std::string::npos);

  using Lines = std::vector<std::string>;
  // The agents present choose both the names and the sign-ins mentioned, so two agents give "a
  // Claude or ChatGPT sign-in".
  EXPECT_EQ(bench::billing_lines(with(base, R"({"billing": {"mode": "subscription"},
                                               "agents": {"claude": 3, "codex": 1}})")),
            (Lines{"  Billing: Claude Code and Codex here are on a subscription (a Claude or ChatGPT sign-in, not an "
                   "API key).",
                   "  The amounts below are what the same usage would cost at API prices. On a subscription you",
                   "  pay a flat price, so the benefit is headroom before you reach your usage limits, not money "
                   "back."}));
  // With Codex alone the Claude sign-in drops out of the sentence. Only the first line is
  // compared, since that is where the agents are named.
  EXPECT_EQ(bench::billing_lines(with(base, R"({"billing": {"mode": "subscription"}, "agents": {"codex": 1}})"))[0],
            "  Billing: Codex here is on a subscription (a ChatGPT sign-in, not an API key).");
  EXPECT_EQ(bench::billing_lines(with(base, R"({"billing": {"mode": "api"}, "agents": {"claude": 3, "codex": 1}})")),
            (Lines{"  Billing: Claude Code and Codex here pays per token (an API key or a cloud provider), so the "
                   "amounts below are money saved."}));
  // Neither a mode nor an agent is known here, and the text still has to come out whole, without
  // naming anyone.
  const Lines unknown = bench::billing_lines(with(base, R"({"billing": {}, "agents": {}})"));
  // An assertion and not an expectation, because indexing the lines below would be undefined if
  // fewer came back.
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_EQ(unknown[0], "  Billing: couldn't tell whether this is an API key or a subscription.");
  // Built from headroom_line itself, so the two texts have to stay the same apart from the indent.
  // The patch leaves the three changes alone, which is why the plain base gives the same line.
  EXPECT_EQ(unknown[3], "  " + bench::headroom_line(base));
  // Either agent found with both kinds of key, replayed or not.
  EXPECT_EQ(bench::billing_lines(with(base, R"({"billing": {"mode": "unknown", "claude": "api", "codex": "both"}})"))[0],
            "  Billing: an API key and a subscription sign-in were both found (Claude Code uses the API key when one "
            "is set).");

  const std::string repo_note =
      "This covers one repository. `pelmora benchmark --all` measures every project, which is closer to your whole "
      "bill.";
  const std::string per_token_note =
      "The amounts assume you pay per token (an API key or a cloud provider). On a Claude Pro or Max subscription you "
      "pay a flat price, so this saving is not money back.";
  // The flag tells whether every project was measured. False brings the repository note, and an
  // unknown billing mode brings the per-token note after it.
  EXPECT_EQ(bench::caveats(with(base, R"({"billing": {}})"), false), (Lines{repo_note, per_token_note}));
  // A known API key makes the per-token assumption a fact, so that note goes and the repository
  // note stays.
  EXPECT_EQ(bench::caveats(with(base, R"({"billing": {"mode": "api"}})"), false), (Lines{repo_note}));
  // Each note is switched off by its own condition: the flag removes the repository note, and a
  // record without prices has no amounts for the other note to qualify.
  EXPECT_EQ(bench::caveats(with(base, R"({"priced": false})"), true), Lines{});
}

TEST(BenchmarkWords, NumberFormats) {
  // Changes smaller than 0.0005 either way print as a bare 0.0%, so -0.0004 doesn't show up as
  // -0.0%. From 0.0005 on, the sign is written out and the value rounds to +0.1%.
  const std::pair<double, const char*> pcts[] = {{0.0004, "0.0%"},   {-0.0004, "0.0%"}, {0.0006, "+0.1%"},
                                                 {-0.4321, "-43.2%"}, {0.05, "+5.0%"},   {0.0005, "+0.1%"}};
  for (const auto& [v, text] : pcts) EXPECT_EQ(bench::_pct(v), text) << v;
  // This format stays in millions however small the number is: 0 is 0.00M, and 999999 rounds up to
  // 1.00M.
  const std::pair<double, const char*> millions[] = {{1234567, "1.23M"}, {0, "0.00M"}, {999999, "1.00M"},
                                                     {12345678, "12.35M"}};
  for (const auto& [n, text] : millions) EXPECT_EQ(bench::_millions(n), text) << n;
  // The unit is picked before rounding. 999500 is still below a million, so it prints as 1,000k,
  // while 1000000 prints as 1.0M. Halves go to the even thousand: 500 gives 0k and 1500 gives 2k.
  // Large values get a thousands separator in either unit.
  const std::pair<double, const char*> tokens[] = {{0, "0k"},          {500, "0k"},          {1500, "2k"},
                                                   {999499, "999k"},   {999500, "1,000k"},   {1000000, "1.0M"},
                                                   {12345678, "12.3M"}, {1234567890, "1,234.6M"}};
  for (const auto& [n, text] : tokens) EXPECT_EQ(bench::_tokens(n), text) << n;

  // Several sources share one phrase. Search results, JSON records and repeated text all become
  // "compressed data", which is named once. Only three phrases are kept, so conversation history,
  // the smallest at 200, drops out.
  const Json sources = core::loads(R"j({"search results": 900, "JSON records": 500, "repeated text": 500,
      "large tool output, partly hidden (recoverable)": 400, "source code (function bodies, recoverable)": 300,
      "older conversation history (recoverable)": 200})j");
  EXPECT_EQ(bench::_sources_phrase(&sources), "compressed data, trimmed tool output, shorter code reads");
  EXPECT_EQ(bench::_sources_phrase(nullptr), "");

  // One name is longer than its 34-character column and one is shorter, so both cutting and
  // padding are covered.
  const std::vector<bench::Picked> picked = {{"a-project-name-much-longer-than-thirty-four", "2025-01-02", 1234567},
                                             {"short", "2025-01-03", 2500}};
  // The last argument is null, which gives the plain heading "1 session". With a number there, as
  // in the full report of one agent below, the heading reads "your 1 longest session".
  const auto lines = bench::agent_lines("Codex", one_agent().at("per_agent").at("claude"), "USD", picked, Json());
  EXPECT_EQ(lines[0], "Codex: 1 session, 12 requests over 1.0 days");
  // Context sizes stay in thousands even above a million: 1234567 is 1,235k here, where _tokens
  // would switch to 1.2M.
  EXPECT_EQ(lines[1], "    2025-01-02  a-project-name-much-longer-than-th  largest context 1,235k tokens");
  // 2500 lands on the even 2k, and the short name is padded so that the sizes line up.
  EXPECT_EQ(lines[2], "    2025-01-03  short                               largest context 2k tokens");
}

TEST(BriefReport, CompleteExample) {
  // 14 sessions are 10 main ones and 4 sub-agent runs, and the 10 main ones split into 8 and 2 by
  // agent. The report counts main sessions in its title and in "9 of 10", so these numbers have to
  // add up. Codex is put first on purpose: the report still prints Claude Code first.
  const Json s = core::loads(R"j({
    "sessions": 14, "main_sessions": 10, "subagent_runs": 4, "longest": 5, "new_input_without": 1840000,
    "new_input_with": 1210000, "cache_reads_without": 41300000, "cache_reads_with": 27940000,
    "input_cost_change": 0.31, "new_input_change": 0.342, "input_tokens_sent_change": 0.323,
    "sessions_changed": 9, "sessions_costing_more": 0, "billing": {"mode": "subscription"},
    "sources": {"older conversation history (recoverable)": 9000000, "JSON records": 2500000,
      "large tool output, partly hidden (recoverable)": 2500000, "repeated text": 800000, "search results": 300000},
    "per_agent": {"codex": {"sessions": 2, "main_sessions": 2, "priced": false, "input_cost_change": 0.285},
      "claude": {"sessions": 8, "main_sessions": 8, "priced": true, "input_cost_change": 0.31,
        "input_cost_without_usd": 412.3, "input_cost_with_usd": 284.6}}
  })j");
  // Tokens sent are new input plus cache reads: 1.84M + 41.3M = 43.14M, and 1.21M + 27.94M =
  // 29.15M. Percentages don't come from the rounded columns: 1.8M to 1.2M would be 33%, but the
  // real counts give 34%. The headroom span runs from 1 / (1 - 0.31) - 1 = 45% to 1 / (1 - 0.342)
  // - 1 = 52%. An agent without prices keeps its percentage and gets a remark in place of amounts.
  EXPECT_EQ(bench::render_brief(s, "/srv/projects/shop"),
            "Pelmora benchmark — your 10 longest sessions in /srv/projects/shop (8 Claude Code, 2 Codex, plus 4 sub-agent "
            "runs), replayed offline\n"
            "\n"
            "  Claude Code   31% lower input cost   ($412 → $285 at API prices)\n"
            "  Codex         28% lower input cost   (no list price for these models)\n"
            "\n"
            "                     without   with Pelmora\n"
            "  Tokens sent          43.1M          29.1M   -32%\n"
            "  New input             1.8M           1.2M   -34%\n"
            "  Cache reads          41.3M          27.9M   -32%\n"
            "\n"
            "  Where it comes from: shorter long conversations, compressed data, trimmed tool output.\n"
            "  9 of 10 sessions changed; none cost more.\n"
            "\n"
            "  You're on a subscription, so this means more room before your usage limits, not money\n"
            "  back. Estimated: +45% to +52% more work (Anthropic doesn't publish how limits\n"
            "  count cache reads; the low end assumes they barely count).\n"
            "  Shorter sessions save less: the saving grows with how long a conversation runs.");
  // Nothing saved on a subscription says so in one line.
  const std::string nil = bench::render_brief(
      with(s, R"({"input_cost_change": 0.0, "new_input_change": 0.0, "input_tokens_sent_change": 0.0,
                  "longest": null, "billing": {"mode": "subscription"}})"),
      "/srv/projects/shop", true);
  // Compares everything from that paragraph to the end, so it also shows that no closing line
  // about shorter sessions follows. If the paragraph were missing, substr would throw on the
  // failed search and the test would fail.
  EXPECT_EQ(nil.substr(nil.find("\n\n  You're")),
            "\n\n  You're on a subscription, so this means more room before your usage limits, not money\n"
            "  back. Estimated: no extra headroom on these sessions.");
  // A null `longest` turns the title to "newest", and with the last argument true the path is left
  // out even though one was passed.
  EXPECT_EQ(nil.substr(0, nil.find('\n')),
            "Pelmora benchmark — your 10 newest sessions (8 Claude Code, 2 Codex, plus 4 sub-agent runs), replayed "
            "offline");
  // On an API key the subscription paragraph disappears and the closing line follows directly. A
  // count of 2 takes the place of "none" in the sentence about sessions that cost more.
  const std::string api = bench::render_brief(with(s, R"({"billing": {"mode": "api"}, "sessions_costing_more": 2})"),
                                              std::nullopt, true);
  EXPECT_EQ(api.substr(api.find("  9 of")),
            "  9 of 10 sessions changed; 2 cost more.\n"
            "  Shorter sessions save less: the saving grows with how long a conversation runs.");
}

TEST(BriefReport, NoReplayedSession) {
  // All totals are zero and both maps are empty, so any division by a total or lookup of a first
  // agent would show up here.
  const Json s = core::loads(R"({"sessions": 0, "main_sessions": 0, "subagent_runs": 0, "longest": 5,
    "new_input_without": 0, "new_input_with": 0, "cache_reads_without": 0, "cache_reads_with": 0,
    "input_cost_change": 0.0, "new_input_change": 0.0, "input_tokens_sent_change": 0.0, "sessions_changed": 0,
    "sessions_costing_more": 0, "sources": {}, "per_agent": {}, "billing": {"mode": "unknown"}})");
  // A change from zero has no percentage, so the table shows a dash instead. With no agents the
  // brackets in the title stay empty and the agent block leaves only its blank line, while the
  // sources line and the sub-agent count vanish entirely. An unknown billing mode gives wording
  // that fits both kinds of account.
  EXPECT_EQ(bench::render_brief(s, std::nullopt, true),
            "Pelmora benchmark — your 0 longest sessions (), replayed offline\n"
            "\n"
            "\n"
            "                     without   with Pelmora\n"
            "  Tokens sent             0k             0k   —\n"
            "  New input               0k             0k   —\n"
            "  Cache reads             0k             0k   —\n"
            "\n"
            "  0 of 0 sessions changed; none cost more.\n"
            "\n"
            "  On an API key this is money saved; on a Claude or ChatGPT subscription it is room before\n"
            "  your usage limits instead (pelmora benchmark --details).\n"
            "  Shorter sessions save less: the saving grows with how long a conversation runs.");
}

TEST(FullReport, OneAgent) {
  // The title counts the one session replayed, not the `longest` limit of 5. Savings are positive
  // in the record and print with a minus: 0.2 becomes -20.0%. The verdict subtracts the plan
  // price, 75 - 10 = 65. Headroom runs from 1 / 0.81 - 1 = 23% to 1 / 0.8 - 1 = 25%. Cache misses
  // and fetches are zero, so their lines are left out. With billing unknown, the verdict comes
  // before the billing lines.
  EXPECT_EQ(bench::render(one_agent(), std::nullopt, "this account's", true),
            std::string("Pelmora benchmark: your 1 longest Claude Code session (all projects)\n"
                        "  Verdict: Worth it: about $75.00 a month saved at list prices, against $10.00 for the Pro "
                        "plan (about $65.00 a month ahead).\n"
                        "  Billing: couldn't tell whether this is an API key or a subscription.\n"
                        "  With an API key the amounts below are money saved. On a Pro or Max subscription they are "
                        "what\n"
                        "  the usage would cost at API prices; the benefit is headroom before your usage limits "
                        "instead.\n"
                        "  Estimated headroom: about +23% to +25% more work before you reach your usage limits (an "
                        "estimate: Anthropic doesn't publish how usage limits count tokens).\n"
                        "\n"
                        "1 past conversations (1 claude), 12 requests, over 1.0 days (replayed locally with this "
                        "account's settings; nothing was sent anywhere).\n"
                        "\"With Pelmora\" is what a new `pelmora run` session does on this machine by default: the "
                        "settings Pelmora ships for each agent.\n"
                        "\n"
                        "Claude Code: your 1 longest session, 12 requests over 1.0 days\n"
                        "    2025-03-07  w                                   largest context 183k tokens\n"
                        "  Input cost (list)     $12.50 without  →  $10.00 with Pelmora   (-20.0%)\n"
                        "  Input tokens sent     6.23M without  →  5.00M with Pelmora   (-19.8%)\n"
                        "  New input billed      1.23M without  →  1.00M with Pelmora   (-19.0%)\n"
                        "\n"
                        "  Shorter sessions save less: the saving grows with how long a conversation runs. `pelmora "
                        "benchmark --sessions 0` replays every session.\n"
                        "\n"
                        "  Sessions with no material change: 0 of 1; sessions that would cost more: 0\n"
                        "  Long conversations shortened: 2 times (each rebuilds the provider's cache once; priced in "
                        "above)\n"
                        "\n"
                        "  Where the saving comes from:\n"
                        "    older conversation history (recoverable)        234,567 tokens\n"
                        "\n"
                        "  Your volume with Pelmora is about 30M new input tokens a month: the Pro plan fits.\n"
                        "  The amounts assume you pay per token (an API key or a cloud provider). On a Claude Pro or "
                        "Max subscription you pay a flat price, so this saving is not money back.\n"
                        "\n") +
                HOW_TO_READ);
}

TEST(FullReport, BothAgentsOnASubscription) {
  // Switches on the lines the previous report leaves out: cache misses, estimated fetches and the
  // remark on missing list prices. Sources are emptied so that their section goes, and a null
  // `longest` gives plain session counts and drops the advice on shorter sessions.
  Json s = with(one_agent(), R"({
    "sessions": 3, "agents": {"codex": 1, "claude": 2}, "longest": null, "picked": {}, "optimization": "custom",
    "headline": "standard", "pelmora_cache_misses": 4, "estimated_fetches": 3, "sources": {}, "unpriced_tokens": 500,
    "standard": {"new_input": 5, "input_cost_usd": 0, "input_cost_change": 0.1},
    "billing": {"mode": "subscription", "claude": "subscription", "codex": "subscription"}})");
  // Has to be a copy of its own: it is marked as unpriced next, while the expected text still
  // shows dollar amounts for Claude Code.
  Json codex = s.at("per_agent").at("claude");
  codex.as_object().set("priced", Json(false));
  codex.as_object().set("sessions", Json(1));
  s.as_object().at("per_agent").as_object().set("codex", codex);
  s.as_object().at("per_agent").as_object().at("claude").as_object().set("sessions", Json(2));
  // On a subscription the billing lines come before the verdict, because they explain how to read
  // its amounts. The billing line and the conversation counts follow the order of `agents`, with
  // Codex first, but the sections start with Claude Code. The combined line gives percentages
  // only, as one of the two agents has no amount to add. The path brings in the repository note,
  // and the subscription leaves out the per-token one.
  EXPECT_EQ(bench::render(s, "/srv/shop", "this account's"),
            std::string("Pelmora benchmark: /srv/shop\n"
                        "  Billing: Codex and Claude Code here are on a subscription (a ChatGPT or Claude sign-in, "
                        "not an API key).\n"
                        "  The amounts below are what the same usage would cost at API prices. On a subscription "
                        "you\n"
                        "  pay a flat price, so the benefit is headroom before you reach your usage limits, not money "
                        "back.\n"
                        "  Verdict: On your subscription: about +23% to +25% more work before you reach your usage "
                        "limits (an estimate: Anthropic doesn't publish how usage limits count tokens). At API prices "
                        "the same usage would cost about $75.00 a month less.\n"
                        "\n"
                        "3 past conversations (1 codex, 2 claude), 12 requests, over 1.0 days (replayed locally with "
                        "this account's settings; nothing was sent anywhere).\n"
                        "\"With Pelmora\" is what a new `pelmora run` session does on this machine, with your own "
                        "settings.\n"
                        "\n"
                        "Claude Code: 2 sessions, 12 requests over 1.0 days\n"
                        "  Input cost (list)     $12.50 without  →  $10.00 with Pelmora   (-20.0%)\n"
                        "  Input tokens sent     6.23M without  →  5.00M with Pelmora   (-19.8%)\n"
                        "  New input billed      1.23M without  →  1.00M with Pelmora   (-19.0%)\n"
                        "\n"
                        "Codex: 1 session, 12 requests over 1.0 days\n"
                        "  Input cost            -20.0% with Pelmora (cache reads and writes weighted as billed; no "
                        "list price for these models, so no amount)\n"
                        "  Input tokens sent     6.23M without  →  5.00M with Pelmora   (-19.8%)\n"
                        "  New input billed      1.23M without  →  1.00M with Pelmora   (-19.0%)\n"
                        "\n"
                        "Both agents: input cost -20.0%, input tokens sent -19.8%, new input -19.0% with Pelmora.\n"
                        "\n"
                        "  Sessions with no material change: 0 of 3; sessions that would cost more: 0\n"
                        "  Cache misses Pelmora would cause: 4\n"
                        "  Estimated fetches of set-aside text: 3 (each charged as an extra round trip; counted "
                        "where the agent later used something only that text contained)\n"
                        "\n"
                        "  Your volume with Pelmora is about 30M new input tokens a month: the Pro plan fits.\n"
                        "  This covers one repository. `pelmora benchmark --all` measures every project, which is "
                        "closer to your whole bill.\n"
                        "\n") +
                HOW_TO_READ +
                "\n  Some models here have no list price in Pelmora (e.g. OpenAI's), so their cost shows as a "
                "percentage without an amount.");
}

TEST(FullReport, NoAgentSection) {
  // With no per-agent records the report falls back to the top-level figures, printed without an
  // agent heading. The `standard` record adds the line on earlier settings, since the headline
  // here is still "default", and its zero change prints as 0.0% without a sign.
  Json s = with(one_agent(), R"({"per_agent": {}, "agents": {}, "sessions": 0, "requests": 0, "priced": false,
    "sources": {}, "standard": {"new_input": 0, "input_cost_usd": 0, "input_cost_change": 0.0}})");
  // A record with no billing entry at all must read the same as one whose mode is unknown.
  s.as_object().erase("billing");
  const std::string report = bench::render(s, std::nullopt, "this account's", true);
  const std::string expected_head =
      "Pelmora benchmark: your longest sessions (all projects)\n"
      "  Verdict: No sessions to measure yet.\n"
      "  Billing: couldn't tell whether this is an API key or a subscription.\n";
  // Only the start and the part from "With Pelmora" on are compared. The rest of the billing text
  // and the conversation counts in between are not checked here.
  EXPECT_EQ(report.substr(0, expected_head.size()), expected_head);
  const std::string expected_figures =
      "\"With Pelmora\" is what a new `pelmora run` session does on this machine by default: the settings Pelmora "
      "ships for each agent.\n"
      "\n"
      "  New input billed      1.23M without  →  1.00M with Pelmora   (-19.0%)\n"
      "  Input cost            -20.0% (cache reads and writes weighted as billed; no list price for these models, so "
      "no amount)\n"
      "\n"
      "  Shorter sessions save less: the saving grows with how long a conversation runs. `pelmora benchmark "
      "--sessions 0` replays every session.\n"
      "\n"
      "  Sessions with no material change: 0 of 0; sessions that would cost more: 0\n"
      "  Long conversations shortened: 2 times (each rebuilds the provider's cache once; priced in above)\n"
      "  Earlier Pelmora settings (lossless compression and code elision only): input cost 0.0% vs without\n"
      "\n"
      "  Your volume with Pelmora is about 30M new input tokens a month: the Pro plan fits.\n"
      "\n";
  // Stops the test with a clear failure when the marker is missing; otherwise substr would throw
  // on the failed search.
  ASSERT_NE(report.find("\"With Pelmora\""), std::string::npos);
  // Runs to the very end of the report, so an extra caveat or remark after the closing paragraph
  // would fail too.
  EXPECT_EQ(report.substr(report.find("\"With Pelmora\"")), expected_figures + HOW_TO_READ);
}

}  // namespace

// Stands after the unnamed namespace closes, but its helpers and aliases are still visible in the
// rest of this source file.
TEST(FullReport, SourceColumnsFitTheirLongestLabelAndCount) {
  // A label longer than the usual 44 characters and a count longer than 10
  // widen their columns for every line, so the counts stay in one column.
  const Json s = with(one_agent(), R"j({"sources": {
      "large tool output, partly hidden (recoverable)": 12345678901,
      "older conversation history (recoverable)": 234567,
      "JSON records": 12}})j");
  const std::string report = bench::render(s, "/srv/shop", "this account's");
  const std::string heading = "  Where the saving comes from:\n";
  const std::size_t at = report.find(heading);
  ASSERT_NE(at, std::string::npos) << report;
  std::vector<std::string> rows;
  // Collects one line per turn and stops at the first empty one, where the next newline sits right
  // at `from`. It relies on the blank line that ends the section.
  for (std::size_t from = at + heading.size(), end; (end = report.find('\n', from)) != from; from = end + 1) {
    rows.push_back(report.substr(from, end - from));
  }
  // Labels are padded to 46 and counts are right-aligned in 14, so "tokens" starts in the same
  // column on each line.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "    large tool output, partly hidden (recoverable) 12,345,678,901 tokens",
                      "    older conversation history (recoverable)              234,567 tokens",
                      "    JSON records                                               12 tokens"}));
}
