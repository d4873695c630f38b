// bench-deps: pelmora_router pelmora_runtime
// The transform over whole request bodies as coding agents send them
// (agent_bodies.hpp: Claude Code, Codex and opencode shapes, 20 KB, 200 KB and
// 2 MB), with the codec's default encoder and with the router as the encoder.
// Each iteration transforms another body of the same client and size (eight
// variants, distinct outputs), so nothing a call remembers answers the next;
// p50_ms and p99_ms are over single calls. `changes` and `saved_pct` tell
// what the transform did to the last body (token saving over its changed
// texts).
//
// PELMORA_BODY_BENCH_BUDGET_MS sets the router's soft budget (default 100,
// the router's own): a profile under valgrind runs some fifty times slower,
// and with the default budget the router would skip the candidates a normal
// run tries; a budget of 1e9 keeps the profile on the path that is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_bodies.hpp"
#include "brindlecoast/service/optimizer/router.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace codec = brindlecoast::standalone::codec;
namespace router = brindlecoast::service::optimizer::router;
using agent_bodies::Client;
using brindlecoast::core::Json;

namespace {

constexpr std::size_t kVariants = 8;

void start_runtime() {
  static const bool started = [] {
    brindlecoast::service::optimizer::runtime::Runtime::start();
    return true;
  }();
  (void)started;
}

const std::vector<Json>& bodies(Client client, std::size_t bytes) {
  static std::vector<std::pair<std::pair<int, std::size_t>, std::vector<Json>>> made;
  const std::pair<int, std::size_t> key{static_cast<int>(client), bytes};
  for (const auto& [k, v] : made) {
    if (k == key) return v;
  }
  std::vector<Json> list;
  for (std::size_t v = 0; v < kVariants; ++v) list.push_back(agent_bodies::body(client, bytes, v));
  made.emplace_back(key, std::move(list));
  return made.back().second;
}

const router::Options& router_options() {
  static const router::Options options = [] {
    router::Options o;
    if (const char* budget = std::getenv("PELMORA_BODY_BENCH_BUDGET_MS")) o.budget_ms = std::atof(budget);
    return o;
  }();
  return options;
}

codec::Encoded through_router(std::string_view text) {
  router::Result result = router::optimize(text, router_options());
  return codec::Encoded{std::move(result.packed), std::move(result.kind)};
}

void measure(benchmark::State& state, Client client, bool use_router) {
  start_runtime();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::vector<Json>& list = bodies(client, bytes);
  codec::TransformOptions options;
  if (use_router) options.encoder = &through_router;
  std::vector<double> latencies;
  codec::TransformResult last;
  std::size_t n = 0;
  for (auto _ : state) {
    const Json& body = list[n++ % list.size()];
    const auto start = std::chrono::steady_clock::now();
    last = codec::transform(body, options);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    latencies.push_back(elapsed * 1000.0);
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1) + 0.5)]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["body_kb"] = static_cast<double>(brindlecoast::core::dumps(list.front()).size()) / 1024.0;
  double before = 0, after = 0;
  for (const Json& change : last.changes) {
    before += static_cast<double>(change.at("before_tokens").as_int());
    after += static_cast<double>(change.at("after_tokens").as_int());
  }
  state.counters["changes"] = static_cast<double>(last.changes.size());
  state.counters["saved_pct"] = before > 0 ? 100.0 * (before - after) / before : 0.0;
}

void BM_TransformCodec(benchmark::State& state, Client client) { measure(state, client, false); }
void BM_TransformRouter(benchmark::State& state, Client client) { measure(state, client, true); }

#define BODY_CLIENTS(bench)                                                                                    \
  BENCHMARK_CAPTURE(bench, claude_code, Client::claude_code)                                                   \
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(20 << 10)->Arg(200 << 10)->Iterations(48);        \
  BENCHMARK_CAPTURE(bench, claude_code, Client::claude_code)                                                   \
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(2 << 20)->Iterations(16);                          \
  BENCHMARK_CAPTURE(bench, codex, Client::codex)                                                               \
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(20 << 10)->Arg(200 << 10)->Iterations(48);        \
  BENCHMARK_CAPTURE(bench, codex, Client::codex)                                                               \
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(2 << 20)->Iterations(16);                          \
  BENCHMARK_CAPTURE(bench, opencode, Client::opencode)                                                         \
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(20 << 10)->Arg(200 << 10)->Iterations(48);        \
  BENCHMARK_CAPTURE(bench, opencode, Client::opencode)                                                         \
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(2 << 20)->Iterations(16)

BODY_CLIENTS(BM_TransformCodec);
BODY_CLIENTS(BM_TransformRouter);

}  // namespace
