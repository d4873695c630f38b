// bench-deps: pelmora_process pelmora_router
// The worker pool against in-process optimization: what a frame round trip
// adds at 1 KB and 1 MB, what a cold worker start and a respawn cost, and how
// calls fare when more threads call than there are workers (they are never
// queued: the surplus answers "worker_busy").
//
// The pool starts the desktop executable of the same build (bin/pelmora next
// to bench/), or $PELMORA_BINARY_DIR/bin/pelmora.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brindlecoast/service/optimizer/process.hpp"
#include "brindlecoast/service/optimizer/router.hpp"

namespace {

namespace optimizer = brindlecoast::service::optimizer;
using optimizer::process::ProcessOptimizer;
using optimizer::process::ProcessOptions;

std::string executable() {
  if (const char* dir = std::getenv("PELMORA_BINARY_DIR")) return std::string(dir) + "/bin/pelmora";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "pelmora").string();
}

ProcessOptions options() {
  ProcessOptions o;
  o.executable = executable();
  return o;
}

// A build log of about `bytes` bytes: repetitive enough that the encoders
// find work, as real tool output does.
std::string log_text(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "2024-03-01 10:00:" + std::to_string(10 + i % 50) + " INFO request " + std::to_string(i) +
           " served in " + std::to_string(3 + i % 17) + " ms\n";
  }
  out.resize(bytes);
  return out;
}

optimizer::router::Options call_options(std::size_t bytes) {
  optimizer::router::Options o;
  o.budget_ms = 600'000;
  o.max_bytes = static_cast<std::int64_t>(bytes);
  return o;
}

void BM_InProcess(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string text = log_text(bytes);
  const auto o = call_options(bytes);
  for (auto _ : state) benchmark::DoNotOptimize(optimizer::router::optimize(text, o));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_InProcess)->Arg(1000)->Arg(1'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pool(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string text = log_text(bytes);
  const auto o = call_options(bytes);
  ProcessOptimizer pool(1, options());
  pool.start();
  for (auto _ : state) {
    const auto result = pool.optimize(text, o);
    if (result.decision.at("reason").as_string().starts_with("worker") ||
        result.decision.at("reason").as_string() == "hard_deadline_exceeded") {
      state.SkipWithError("the pool did not answer");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Pool)->Arg(1000)->Arg(1'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Constructing, starting (one worker up to its ready frame) and closing.
void BM_ColdStart(benchmark::State& state) {
  for (auto _ : state) {
    ProcessOptimizer pool(1, options());
    pool.start();
  }
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->Iterations(10);

// From a worker's failure (a budget of 0 kills it) to its successor's
// ready frame.
void BM_Respawn(benchmark::State& state) {
  ProcessOptimizer pool(1, options());
  pool.start();
  optimizer::router::Options zero;
  zero.budget_ms = 0;
  for (auto _ : state) {
    const std::int64_t before = pool.snapshot().at("replacements").as_int();
    const auto started = std::chrono::steady_clock::now();
    pool.optimize("x", zero);
    while (pool.snapshot().at("replacements").as_int() == before) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}
BENCHMARK(BM_Respawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Two workers, more calling threads: the share of calls that found no idle
// worker is reported as "busy_share".
std::unique_ptr<ProcessOptimizer> shared_pool;
std::mutex shared_pool_lock;

void BM_Oversubscribed(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard guard(shared_pool_lock);
    shared_pool = std::make_unique<ProcessOptimizer>(2, options());
    shared_pool->start();
  }
  const std::string text = log_text(8000);
  const auto o = call_options(8000);
  std::int64_t busy = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto result = shared_pool->optimize(text, o);
    busy += result.decision.at("reason").as_string() == "worker_busy";
    ++calls;
  }
  state.counters["busy_share"] =
      benchmark::Counter(static_cast<double>(busy) / static_cast<double>(calls ? calls : 1), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    std::lock_guard guard(shared_pool_lock);
    shared_pool.reset();
  }
}
BENCHMARK(BM_Oversubscribed)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
