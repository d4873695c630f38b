// bench-deps: pelmora_jobs
// Quiet jobs: what a wait costs while nothing happens, how soon new output
// and a deadline end it, and how fast a finished job's output drains.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/jobs.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::net::Task;
using brindlecoast::service::jobs::Broker;
using Clock = std::chrono::steady_clock;

void with_broker(const std::function<Task<void>(Broker&)>& body) {
  brindlecoast::net::EventLoop loop(1);
  loop.run([&]() -> Task<void> {
    Broker broker(std::filesystem::temp_directory_path().string());
    co_await body(broker);
    co_await broker.close();
  }());
}

// A command line as a value (g++ 12 cannot keep a braced list alive across
// a co_await in one expression).
template <class... Words>
std::vector<std::string> command(Words... words) {
  return std::vector<std::string>{std::string(words)...};
}

std::size_t bytes_of(const Json& report) {
  std::size_t n = 0;
  if (const Json* text = report.as_object().find("stdout"); text != nullptr && text->is_string()) n += text->as_string().size();
  if (const Json* text = report.as_object().find("stdout_base64"); text != nullptr) n += text->as_string().size();
  return n;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// A one-second wait on a silent job: the process's CPU time meanwhile.
void BM_IdleWait(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    with_broker([&](Broker& broker) -> Task<void> {
      Json started = co_await broker.start(command("sleep", "30"), ".", 0);
      const std::string id = started.at("job_id").as_string();
      const double before = cpu_seconds();
      co_await broker.wait(id, 1);
      cpu += cpu_seconds() - before;
      co_await broker.cancel(id);
    });
  }
  state.counters["cpu_ms_per_idle_second"] = benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IdleWait)->Iterations(3)->Unit(benchmark::kMillisecond);

// A line written to a job that echoes it: from the write to the waiting
// call's return.
void BM_OutputWakesAWait(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    with_broker([&](Broker& broker) -> Task<void> {
      Json started = co_await broker.start(command("cat"), ".", 0);
      const std::string id = started.at("job_id").as_string();
      for (int i = 0; i < 200; ++i) {
        const auto sent = Clock::now();
        co_await broker.write(id, "line\n");
        Json report = co_await broker.wait(id, 10);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        benchmark::DoNotOptimize(report);
      }
      co_await broker.cancel(id);
    });
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_OutputWakesAWait)->Iterations(3)->Unit(benchmark::kMillisecond);

// A 0.2 s time-out on a job that sleeps: how late past 0.2 s the waiting call
// sees "deadline".
void BM_DeadlineFires(benchmark::State& state) {
  std::vector<double> late;
  for (auto _ : state) {
    with_broker([&](Broker& broker) -> Task<void> {
      const auto begin = Clock::now();
      Json report = co_await broker.start(command("sleep", "30"), ".", 10, 0.2);
      while (report.at("state").as_string() == "running") report = co_await broker.wait(report.at("job_id").as_string(), 10);
      late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count() - 200);
    });
  }
  state.counters["p50_late_ms"] = percentile(late, 0.5);
  state.counters["max_late_ms"] = percentile(late, 1.0);
}
BENCHMARK(BM_DeadlineFires)->Iterations(10)->Unit(benchmark::kMillisecond);

// 10 MB printed by a job, read to the end through waits.
void BM_Drain10MB(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    with_broker([&](Broker& broker) -> Task<void> {
      Json report = co_await broker.start(command("head", "-c", "10000000", "/dev/zero"), ".", 0);
      const std::string id = report.at("job_id").as_string();
      while (true) {
        bytes += bytes_of(report);
        if (!report.at("more_output").as_bool() && report.at("state").as_string() != "running") break;
        report = co_await broker.wait(id, 10);
      }
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10000000);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Drain10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
