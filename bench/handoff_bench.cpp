// bench-deps: pelmora_net
// The hand-off of a blocking call from the event loop to a worker and back
// (net::offload): `tasks` tasks of one loop, each making one call after
// another, as the requests of that many connections do. Each call spins for
// `work` microseconds on its worker (0: nothing, the hand-off alone; 50:
// about a store call). Counters: `handoff_us`, a call's time from the task's
// offload() to its resumption on the loop, less the work, averaged over the
// calls; `calls_per_s`, the calls of all tasks together.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "brindlecoast/net/task.hpp"

namespace {

using namespace brindlecoast;
using Clock = std::chrono::steady_clock;

void spin_for(std::chrono::microseconds work) {
  if (work.count() == 0) return;
  const auto until = Clock::now() + work;
  while (Clock::now() < until) {
  }
}

struct Tally {
  std::int64_t calls = 0;
  Clock::duration waited{};
};

net::Task<void> caller(int calls, std::chrono::microseconds work, Tally& tally) {
  for (int i = 0; i < calls; ++i) {
    const auto started = Clock::now();
    co_await net::offload([work] { spin_for(work); });
    tally.waited += Clock::now() - started;
    ++tally.calls;
  }
}

net::Task<void> callers(int tasks, int calls, std::chrono::microseconds work, Tally& tally, int& running) {
  const net::Executor executor = co_await net::current_executor();
  running = tasks;
  auto done = std::make_shared<net::Event>(executor);
  for (int t = 0; t < tasks; ++t) {
    net::spawn(
        executor,
        [calls, work, &tally, &running, done]() -> net::Task<void> {
          co_await caller(calls, work, tally);
          --running;
          done->notify();
        },
        [](std::exception_ptr) {});
  }
  while (running > 0) co_await done->wait();
}

void BM_Handoff(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const std::chrono::microseconds work(state.range(1));
  const int calls = 2000 / tasks + 20;
  net::EventLoop loop(8);
  Tally tally;
  for (auto _ : state) {
    int running = 0;
    loop.run(callers(tasks, calls, work, tally, running));
  }
  const double per_call_us = std::chrono::duration<double, std::micro>(tally.waited).count() / tally.calls;
  state.counters["handoff_us"] = per_call_us - static_cast<double>(work.count());
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(tally.calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handoff)
    ->ArgNames({"tasks", "work_us"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({1, 50})
    ->Args({64, 50})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
