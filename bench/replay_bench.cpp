// bench-deps: pelmora_shell_benchmark
// The savings replay over generated sessions, with the shipped profiles:
//   ClaudeShipped: a Claude Code session of 2,000 requests whose history
//     grows to 1,000 messages (about 2 MB; the client compacts once, after
//     request 1,000, and grows it again). Counters: the texts tokenised
//     against the distinct billable texts of the recorded messages, the
//     compactor's own seconds, and the peak resident growth against the
//     transcript's bytes.
//   ClaudeReference: one dumps and one parse of every request body of that
//     session, the yardstick the whole replay is held to (within 3x, plus
//     the compactor's own time).
//   ClaudeRecovery: that session with the recovery arm too: the engine's
//     and the compactor's own seconds against the whole replay.
//   CodexBudget60s: a Codex session of 500 requests, engines at a 60 s
//     budget (so no text runs out of time): the engines' and the
//     compactor's own seconds against the whole replay, and the future-term
//     entries computed against the requests.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "pelmora_shell/benchmark/cost.hpp"
#include "pelmora_shell/benchmark/profiles.hpp"
#include "pelmora_shell/benchmark/replay.hpp"
#include "bench_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace bench = pelmora_shell::benchmark;
using core::Json;

using bench_support::Random;

std::string tool_text(Random& random, std::size_t bytes) {
  static const char* kLines[] = {
      "    def handle(self, request):\n", "        return self._routes[request.path](request)\n",
      "2025-03-07T10:00:01Z INFO worker=7 finished batch id=\"b-17\" in 12 ms\n",
      "  const value = await fetch(`${base}/api/items?page=${page}`);\n",
      "\t\tif err != nil { return fmt.Errorf(\"read %s: %w\", path, err) }\n",
      "caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 notes\n"};
  std::string out;
  while (out.size() < bytes) out += kLines[random.next(6)];
  return out;
}

bench::Message shared(Json value) { return std::make_shared<const Json>(std::move(value)); }

// Claude Code: each request appends one message (a tool call or its result
// of about 4 KB); after request 1,000 the client compacts to its own short
// summary and grows the history again.
std::vector<bench::Recorded> claude_session() {
  Random random;
  std::vector<bench::Recorded> out;
  bench::Messages history = {shared(Json::object({{"role", "user"}, {"content", "start on the parser"}}))};
  bench::Sizer sizer;
  std::int64_t total = 12'000 + sizer.sum(history);
  for (int i = 0; i < 2000; ++i) {
    if (i == 1000) {
      history = {shared(Json::object({{"role", "user"}, {"content", "Summary of the work so far: " + tool_text(random, 3000)}}))};
      total = 12'000 + sizer.sum(history);
    }
    bench::Recorded r;
    r.agent = "claude";
    r.field = "messages";
    r.items = history;
    r.model = "claude-sonnet-4-6";
    r.t = 1'700'000'000.0 + 30.0 * i;
    r.total = total;
    r.read = total - 600;
    r.write = bench::WRITE_5M;
    out.push_back(std::move(r));
    Json next;
    if (i % 2 == 0) {
      next = Json::object({{"role", "assistant"},
                           {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", "toolu_" + std::to_string(i)},
                                                                  {"name", "Read"},
                                                                  {"input", Json::object({{"file_path", "/srv/app/src/f" + std::to_string(i) + ".py"}})}})})}});
    } else {
      next = Json::object(
          {{"role", "user"},
           {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(i - 1)},
                                                  {"content", tool_text(random, 3000 + random.next(2000))}})})}});
    }
    history.push_back(shared(std::move(next)));
    total += sizer.size(history.back());
  }
  return out;
}

// Codex: every request appends a call and its output (log or code, 2 to
// 8 KB), and every tenth a user prompt.
std::vector<bench::Recorded> codex_session() {
  Random random;
  std::vector<bench::Recorded> out;
  const auto message = [](const char* role, const std::string& text) {
    return shared(Json::object({{"type", "message"}, {"role", role},
                                {"content", Json::array({Json::object({{"type", role == std::string("user") ? "input_text" : "output_text"}, {"text", text}})})}}));
  };
  bench::Messages history = {message("user", "make the tests pass")};
  bench::Sizer sizer;
  std::int64_t total = 8'000 + sizer.sum(history);
  for (int i = 0; i < 500; ++i) {
    bench::Recorded r;
    r.agent = "codex";
    r.field = "input";
    r.items = history;
    r.model = "gpt-5-codex";
    r.t = 1'700'000'000.0 + 45.0 * i;
    r.total = total;
    r.read = total - 900;
    r.write = 1.0;
    out.push_back(std::move(r));
    const std::string id = "call_" + std::to_string(i);
    history.push_back(shared(Json::object({{"type", "function_call"}, {"name", "shell"}, {"call_id", id},
                                           {"arguments", "{\"command\":[\"bash\",\"-lc\",\"pytest -x tests/test_" + std::to_string(i) + ".py\"]}"}})));
    history.push_back(shared(Json::object({{"type", "function_call_output"}, {"call_id", id},
                                           {"output", tool_text(random, 2000 + random.next(6000))}})));
    if (i % 10 == 9) history.push_back(message("user", "keep going, part " + std::to_string(i)));
    for (std::size_t k = history.size() - (i % 10 == 9 ? 3 : 2); k < history.size(); ++k) total += sizer.size(history[k]);
  }
  return out;
}

Json body_of(const bench::Recorded& r) {
  core::JsonArray items;
  for (const bench::Message& m : r.items) items.push_back(*m);
  return Json::object({{"model", Json(*r.model)}, {"max_tokens", 1024}, {r.field, Json(std::move(items))}});
}

// The bytes of the transcript's messages, each written once, and how many
// distinct billable texts they hold.
std::pair<std::size_t, std::size_t> transcript_of(const std::vector<bench::Recorded>& requests) {
  std::unordered_set<const Json*> seen;
  std::unordered_set<std::string> texts;
  std::size_t bytes = 0;
  for (const bench::Recorded& r : requests) {
    for (const bench::Message& m : r.items) {
      if (!seen.insert(m.get()).second) continue;
      const std::string text = core::dumps(*m);
      bytes += text.size() + 1;
      texts.insert(core::dumps(bench::billable(*m)));
    }
  }
  return {bytes, texts.size()};
}

std::int64_t status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::string_view(field).size(), nullptr, 10);
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bench::Replay shipped(double budget_ms = 250, bool recovery = false) {
  return bench::Replay(brindlecoast::service::tuning::resolve(), brindlecoast::service::patterns::resolve(), true,
                       budget_ms, recovery, false, bench::shipped_profiles());
}

// Replays `session` once per iteration on a replay of `make`, timing only
// the session; the stats of the last one. With `growth`, the peak of
// resident memory above what was resident before each session.
template <typename Make>
bench::SessionStats replayed(benchmark::State& state, const std::vector<bench::Recorded>& session, Make make,
                             std::int64_t* growth = nullptr) {
  bench::SessionStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    bench::Replay replay = make();
    std::int64_t before = 0;
    if (growth) {
      reset_peak();
      before = status_kb("VmRSS:");
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(replay.session(session));
    state.PauseTiming();
    if (growth) *growth = std::max(*growth, status_kb("VmHWM:") - before);
    stats = replay.stats();
    replay.close();
    state.ResumeTiming();
  }
  return stats;
}

void BM_ClaudeShipped(benchmark::State& state) {
  static const std::vector<bench::Recorded> session = claude_session();
  const auto [bytes, distinct] = transcript_of(session);
  std::int64_t growth = 0;
  const bench::SessionStats stats = replayed(state, session, [] { return shipped(); }, &growth);
  state.counters["requests"] = static_cast<double>(stats.requests);
  state.counters["tokenised"] = static_cast<double>(stats.tokenised);
  state.counters["distinct_recorded_texts"] = static_cast<double>(distinct);
  state.counters["compactor_s"] = stats.compactor_seconds;
  state.counters["transcript_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_growth_mb"] = static_cast<double>(growth) / 1e3;
  state.counters["peak_growth_per_transcript_byte"] = static_cast<double>(growth) * 1e3 / static_cast<double>(bytes);
}
BENCHMARK(BM_ClaudeShipped)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same session with the recovery arm as well: what the replay adds to
// the recovery engine's own time.
void BM_ClaudeRecovery(benchmark::State& state) {
  static const std::vector<bench::Recorded> session = claude_session();
  const bench::SessionStats stats = replayed(state, session, [] { return shipped(250, true); });
  state.counters["engine_s"] = stats.engine_seconds;
  state.counters["compactor_s"] = stats.compactor_seconds;
  state.counters["futures_computed"] = static_cast<double>(stats.futures_computed);
}
BENCHMARK(BM_ClaudeRecovery)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClaudeReference(benchmark::State& state) {
  static const std::vector<bench::Recorded> session = claude_session();
  for (auto _ : state) {
    std::size_t chars = 0;
    for (const bench::Recorded& r : session) {
      state.PauseTiming();
      const Json body = body_of(r);
      state.ResumeTiming();
      const std::string text = core::dumps(body);
      const Json back = core::loads(text);
      chars += text.size();
      benchmark::DoNotOptimize(back);
    }
    benchmark::DoNotOptimize(chars);
  }
}
BENCHMARK(BM_ClaudeReference)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CodexBudget60s(benchmark::State& state) {
  static const std::vector<bench::Recorded> session = codex_session();
  const bench::SessionStats stats = replayed(state, session, [] { return shipped(60'000); });
  state.counters["requests"] = static_cast<double>(stats.requests);
  state.counters["engine_s"] = stats.engine_seconds;
  state.counters["compactor_s"] = stats.compactor_seconds;
  state.counters["futures_computed"] = static_cast<double>(stats.futures_long_computed);
}
BENCHMARK(BM_CodexBudget60s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
