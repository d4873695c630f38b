// bench-deps: pelmora_shell_benchmark pelmora_shell_usage_limits
// The benchmark command's own work after the replay: the summary over 1,000
// sessions, the reports of a completed summary, and billing-mode detection
// over a home with the usual settings files. Each should take well under
// 5 ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark/report.hpp"
#include "pelmora_shell/benchmark/summary.hpp"
#include "pelmora_shell/usage_limits.hpp"

namespace {

namespace bench = pelmora_shell::benchmark;
namespace core = brindlecoast::core;

// Everything derives from the index, so runs get identical input. For 1,000 sessions, 334 are
// codex (every third) and 666 claude, spread over 40 project folders, with 143 paths under
// `subagents`.
std::vector<bench::SessionCounts> sessions(int count) {
  std::vector<bench::SessionCounts> out;
  for (int i = 0; i < count; ++i) {
    bench::SessionCounts s;
    s.path = "/home/u/.claude/projects/-w" + std::to_string(i % 40) + (i % 7 == 0 ? "/x/subagents/" : "/") +
             std::to_string(i) + ".jsonl";
    s.agent = i % 3 == 0 ? "codex" : "claude";
    const std::int64_t base = 100000 + 997 * i;
    for (const char* arm : {"without", "with", "full"}) {
      // The std::string makes this compare text, not pointers. The other two arms get three
      // quarters in integer arithmetic: a base of 100,997 gives 75,747, the fraction dropped.
      const std::int64_t written = arm == std::string("without") ? base : base * 3 / 4;
      s.counters.add(std::string(arm) + "_read", written * 9);
      s.counters.add(std::string(arm) + "_written", written);
      // With 100,000 written and so 900,000 read, this is 90,000 + 125,000 = 215,000, and the
      // `_usd` counter below becomes 0.645. These two are doubles, while the token counts stay
      // integers.
      s.counters.add(std::string(arm) + "_weighted", written * 9 * 0.1 + written * 1.25);
      s.counters.add(std::string(arm) + "_usd", (written * 9 * 0.1 + written * 1.25) * 3e-6);
      s.counters.add(std::string(arm) + "_unpriced", std::int64_t{0});
    }
    for (const char* count_name : {"requests", "full_requests", "cold_requests", "pelmora_misses", "full_compactions",
                                   "full_fetches"}) {
      // From 1 to 5, and the same value for all six counters of a session.
      s.counters.add(count_name, std::int64_t{1 + i % 5});
    }
    out.push_back(std::move(s));
  }
  return out;
}

// One entry per label, valued 1000, 2000 and so on in table order, so a label added to
// ENCODING_LABELS gets its figure without a change here.
core::JsonObject encodings() {
  core::JsonObject out;
  int i = 1;
  for (const auto& [name, label] : bench::ENCODING_LABELS) out.set(std::string(name), core::Json(std::int64_t{1000 * i++}));
  return out;
}

void BM_Summarize1000(benchmark::State& state) {
  const auto all = sessions(1000);
  const core::JsonObject saved = encodings();
  for (auto _ : state) benchmark::DoNotOptimize(bench::summarize(all, saved, 12.5, "USD"));
}
BENCHMARK(BM_Summarize1000)->Unit(benchmark::kMillisecond);

// Extends a plain summary with the further keys a finished run carries. Each agent's part is a
// second summarize call over that agent's sessions alone, so its figures come from the same input
// as the total.
core::Json completed() {
  const auto all = sessions(1000);
  core::JsonObject s = bench::summarize(all, encodings(), 12.5, "USD");
  core::JsonObject per_agent;
  for (const char* agent : {"claude", "codex"}) {
    std::vector<bench::SessionCounts> mine;
    for (const auto& session : all) {
      if (session.agent == agent) mine.push_back(session);
    }
    per_agent.set(agent, core::Json(bench::summarize(mine, encodings(), 12.5, "USD")));
  }
  s.set("per_agent", core::Json(std::move(per_agent)));
  s.set("longest", core::Json(5));
  core::JsonArray rows;
  for (int i = 0; i < 5; ++i) {
    // Five rows, in step with `longest` above; both agents get a copy of the same list.
    rows.push_back(core::Json::object(
        {{"project", "project-" + std::to_string(i)}, {"date", "2025-03-07"}, {"largest_context", 150000 + i}}));
  }
  s.set("picked", core::Json::object({{"claude", core::Json(rows)}, {"codex", core::Json(rows)}}));
  s.set("optimization", core::Json("default"));
  s.set("billing", core::Json::object({{"mode", "subscription"}, {"claude", "subscription"}, {"codex", "api"}}));
  core::Json record(std::move(s));
  // Comes last because the verdict is worked out from the record, which must already hold the
  // other keys. `s` has been moved from by now and must not be used.
  record.as_object().set("verdict", core::Json(bench::verdict(record)));
  return record;
}

// The record is built once outside the loop, and an iteration runs all three outputs, so the
// reported time is their sum.
void BM_Reports(benchmark::State& state) {
  const core::Json s = completed();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::render(s, std::nullopt, "this account's", true));
    benchmark::DoNotOptimize(bench::render_brief(s, std::nullopt, true));
    benchmark::DoNotOptimize(bench::summary_json(s));
  }
}
BENCHMARK(BM_Reports)->Unit(benchmark::kMillisecond);

void BM_BillingDetection(benchmark::State& state) {
  namespace fs = std::filesystem;
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char pattern[] = "/tmp/pelmora-billing-bench-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".claude/settings.json") << R"({"env": {"ANTHROPIC_API_KEY": "k"}, "permissions": {}})";
  // Claude Code's state file grows with every project it has seen.
  std::string state_file = R"({"oauthAccount": {"emailAddress": "a@b"}, "projects": {)";
  // Adds about 105 KB of project entries. The text stays unclosed until the write below appends
  // the two braces that end `projects` and the outer object.
  for (int i = 0; i < 2000; ++i) {
    state_file += (i ? "," : "") + std::string("\"/home/u/p") + std::to_string(i) + R"(": {"allowedTools": [], "history": []})";
  }
  std::ofstream(home / ".claude.json") << state_file << "}}";
  std::ofstream(home / ".codex/auth.json") << R"({"tokens": {"id_token": "x"}})";
  const pelmora_shell::usage_limits::Env env{{"PATH", "/usr/bin"}};
  for (auto _ : state) {
    // The home folder and the environment are passed in, so the fixture needs no setenv. The
    // callback returns false at once and adds next to nothing to the timing.
    benchmark::DoNotOptimize(
        pelmora_shell::usage_limits::billing_mode({"claude", "codex"}, env, home, [] { return false; }));
  }
  // No Scratch-like owner exists here, so the folder is removed by hand once the loop is done.
  fs::remove_all(home);
}
BENCHMARK(BM_BillingDetection)->Unit(benchmark::kMillisecond);

}  // namespace
