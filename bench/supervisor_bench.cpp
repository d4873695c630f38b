// bench-deps: pelmora_shell_supervisor pelmora_shell_desktop
// The session supervisor's own cost on a session's start: what `start`
// adds to the time its optimizer needs to answer its health route, and
// reaping the records of 20 dead sessions.
//
// The optimizer is this program started again with `--proxy`: it listens on
// the port it is given and answers /health as a ready optimizer, so the
// measurement holds the supervisor's work (configuration, log, record,
// reaping, spawn, polling) and nothing of the real proxy's start-up.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pelmora_shell/desktop/process.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/health_stub.hpp"

namespace {

namespace supervisor = pelmora_shell::supervisor;
namespace desktop = pelmora_shell::desktop;
using Clock = std::chrono::steady_clock;

std::filesystem::path self() { return std::filesystem::read_symlink("/proc/self/exe"); }

struct Home {
  std::filesystem::path path;
  Home() {
    char name[] = "/tmp/pelmora-supervisor-bench-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Home() { std::filesystem::remove_all(path); }
};

// The baseline: the same child started directly and probed back to back,
// so that its readiness is seen as soon as it is there.
void BM_ChildReadinessAlone(benchmark::State& state) {
  for (auto _ : state) {
    const int port = supervisor::free_port();
    const auto begun = Clock::now();
    desktop::Child child(desktop::spawn({self().string(), "--proxy", "--port", std::to_string(port)}));
    while (!supervisor::health_ok(port, std::chrono::seconds(3))) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    child.signal(SIGKILL);
    child.wait();
  }
}
BENCHMARK(BM_ChildReadinessAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// start_optimizer from the call until it returns with the child answering.
void BM_SupervisorStart(benchmark::State& state) {
  const Home home;
  for (auto _ : state) {
    auto session = supervisor::Supervisor::create({.home = home.path, .executable = self()});
    const auto begun = Clock::now();
    session->start_optimizer();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    session->stop();
  }
}
BENCHMARK(BM_SupervisorStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// reap_orphans over 20 records whose owners and optimizers are gone.
void BM_Reap20DeadRecords(benchmark::State& state) {
  const Home home;
  auto session = supervisor::Supervisor::create({.home = home.path, .executable = self()});
  const std::filesystem::path folder = session->sessions_dir();
  // Process ids that ran a moment ago and have ended.
  std::vector<pid_t> dead;
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    dead.push_back(pid);
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 20; ++i) {
      std::ofstream(folder / (std::to_string(dead[i]) + ".json")) << supervisor::record_line(dead[i], dead[20 + i], 9000 + i, 1.5);
    }
    state.ResumeTiming();
    session->reap_orphans();
  }
}
BENCHMARK(BM_Reap20DeadRecords)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--proxy") == 0) {
    for (int i = 2; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--port") == 0) return test_support::serve_health(std::atoi(argv[i + 1]), "Pelmora") == 0 ? 0 : 1;
    }
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
