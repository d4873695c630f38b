// bench-deps: pelmora_store pelmora_storage_modules
// Sealed originals and session histories on SQLite (a file in WAL mode) and
// on PostgreSQL (when PELMORA_TEST_POSTGRES_URL names a server):
// - a 4,000,000-byte original read whole in 62 reads, every read opening the
//   whole seal (time per whole read);
// - session_apply on a 500-message, 2 MB conversation: a replay, and a
//   continuation by two messages, the latter less the optimizer's own time
//   (p50 and p99 in counters, milliseconds). The optimizer hands the body
//   back unchanged, so the figures are the history's own cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable.hpp"
#include "durable_backend.hpp"

namespace core = brindlecoast::core;
namespace durable = brindlecoast::service::durable;

namespace {

using durable_bench::Backend;
using durable_bench::backend_of;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The samples must hold at least one value, since the indexes are taken unchecked; the session
// benchmarks add one per iteration before calling this. The p99 index rounds down: 200 samples
// read index 198, while 100 or fewer read the last one, the slowest.
void percentiles(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = samples[samples.size() / 2];
  state.counters["p99_ms"] = samples[samples.size() * 99 / 100];
}

void BM_OriginalReadWhole(benchmark::State& state) {
  Backend* b = backend_of(state);
  if (b == nullptr) return state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
  std::string raw;
  for (int i = 0; raw.size() < 4'000'000; ++i) raw += "line " + std::to_string(i) + " of a large tool output\n";
  // The loop overshoots by part of a line, so the text is cut to the exact size that the read
  // count below depends on.
  raw.resize(4'000'000);
  for (auto _ : state) {
    state.PauseTiming();
    // Saved untimed in each iteration and deleted after the reads, so the figure covers reading
    // alone and the store does not gather another 4 MB per iteration.
    const core::Json handle = b->state().save_original("t0", "owner", raw).at("handle");
    state.ResumeTiming();
    durable::OriginalRead read;
    int reads = 0;
    // Each reply's next_start becomes the start of the next read, and a null one ends the loop. At
    // 62 reads a read covers about 64,500 bytes on average.
    while (!read.start.is_null()) {
      read.start = b->state().read_original("t0", "owner", handle, read).at("next_start");
      ++reads;
    }
    state.PauseTiming();
    if (reads != 62) return state.SkipWithError("not 62 reads");
    b->state().delete_original("t0", "owner", handle);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 4'000'000);
}
BENCHMARK(BM_OriginalReadWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same i gives the same message. The last phrase adds 39 or 40 bytes, so the text ends at 3950
// to 3989. Even numbers are user turns, so message(500) properly follows the assistant's
// message(499).
core::Json message(int i) {
  // About 4,000 bytes each: 500 make 2 MB.
  std::string text = "turn " + std::to_string(i) + ": ";
  while (text.size() < 3950) text += "the build of module " + std::to_string(i % 37) + " passed in 12 ms; ";
  return core::Json::object({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", core::Json(text)}});
}

core::Json conversation(int n) {
  core::JsonArray messages;
  for (int i = 0; i < n; ++i) messages.push_back(message(i));
  return core::Json::object({{"model", "claude-x"}, {"max_tokens", 4096}, {"messages", core::Json(std::move(messages))}});
}

// The optimizer's own time, to take off the call's.
struct Unchanged {
  Clock::duration spent{};
  durable::SessionOptimizer hook() {
    // The callback holds a pointer to this object, which must therefore outlive the session_apply
    // call it is handed to. Time adds up over calls until the caller clears it.
    return [this](const core::Json&, std::size_t) {
      const auto start = Clock::now();
      durable::SessionRewrite out;
      spent += Clock::now() - start;
      return out;
    };
  }
};

void BM_SessionReplay(benchmark::State& state) {
  Backend* b = backend_of(state);
  if (b == nullptr) return state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
  const core::Json body = conversation(500);
  if (core::dumps(body).size() < 2'000'000) return state.SkipWithError("conversation too small");
  const std::string scope = core::sha256_hex("replay");
  Unchanged optimizer;
  // Untimed first call that records the conversation under this scope, so that the timed calls
  // find the same body already there.
  b->state().session_apply("t1", scope, body, optimizer.hook());
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const durable::SessionResult result = b->state().session_apply("t1", scope, body, optimizer.hook());
    samples.push_back(millis(Clock::now() - start));
    if (result.info.at("state") != core::Json("replayed")) return state.SkipWithError("not a replay");
  }
  percentiles(state, std::move(samples));
}
BENCHMARK(BM_SessionReplay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SessionContinuation(benchmark::State& state) {
  Backend* b = backend_of(state);
  if (b == nullptr) return state.SkipWithError("PELMORA_TEST_POSTGRES_URL is not set");
  const core::Json body = conversation(500);
  core::Json longer = body;
  longer["messages"].as_array().push_back(message(500));
  longer["messages"].as_array().push_back(message(501));
  const std::string scope = core::sha256_hex("continuation");
  durable::SessionOptions reset;
  // The previous iteration left 502 messages under this scope. Resetting to the 500-message body
  // makes the next call an extension by two again.
  reset.force_reset = true;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    Unchanged optimizer;
    b->state().session_apply("t2", scope, body, optimizer.hook(), reset);
    // The reset call may have run the hook too; its time must not be taken off the continuation's
    // sample.
    optimizer.spent = {};
    state.ResumeTiming();
    const auto start = Clock::now();
    const durable::SessionResult result = b->state().session_apply("t2", scope, longer, optimizer.hook());
    // The hook's time is subtracted from the percentile samples only; the benchmark's own time per
    // iteration still includes it.
    samples.push_back(millis(Clock::now() - start - optimizer.spent));
    if (result.info.at("state") != core::Json("continued")) return state.SkipWithError("not a continuation");
  }
  percentiles(state, std::move(samples));
}
BENCHMARK(BM_SessionContinuation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Backends open on first use inside a benchmark, so nothing has to be dropped on this early
  // return.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Backend::drop_all();
  return 0;
}
