// bench-deps: pelmora_shell_supervisor pelmora_shell_desktop
// `pelmora ci start` against the start of the optimizer it brings up. Both
// run this build's desktop executable (bin/pelmora beside bench/): once as
// a supervised session optimizer, started here and timed until it answers;
// once through `ci start`, timed from the command's start to its exit,
// after it has spawned its serving process, waited for that process to
// bring up the same optimizer and printed the published state. The
// difference is what the CI command adds. Each optimizer is stopped again
// outside the timing (`ci stop` for the second).

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pelmora_shell/desktop/process.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace {

namespace desktop = pelmora_shell::desktop;
namespace supervisor = pelmora_shell::supervisor;
using Clock = std::chrono::steady_clock;

std::filesystem::path pelmora() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "pelmora";
}

struct Home {
  std::filesystem::path path;
  Home() {
    char name[] = "/tmp/pelmora-ci-bench-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// `bin/pelmora ci <action>` on `home` with this process's environment, its
// output thrown away; the exit status.
int ci(const std::filesystem::path& home, const std::string& action) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("PELMORA_HOME=", 0) != 0) environment.emplace_back(*entry);
  }
  environment.push_back("PELMORA_HOME=" + home.string());
  desktop::SpawnOptions options;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  options.stdin_fd = null;
  options.stdout_fd = null;
  options.environment = std::move(environment);
  desktop::Child child(desktop::spawn({pelmora().string(), "ci", action}, options));
  ::close(null);
  child.wait();
  return child.exit_status().value_or(-1);
}

void BM_OptimizerStart(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    supervisor::Options options;
    options.home = home.path;
    options.executable = pelmora();
    const auto session = supervisor::Supervisor::create(options);
    const auto begun = Clock::now();
    session->start();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    if (session->status() != supervisor::Status::running) state.SkipWithError("the optimizer did not start");
    session->stop();
  }
}
BENCHMARK(BM_OptimizerStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CiStart(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    const auto begun = Clock::now();
    const int started = ci(home.path, "start");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    std::ifstream published(home.path / "ci.json");
    std::string text((std::istreambuf_iterator<char>(published)), std::istreambuf_iterator<char>());
    if (started != 0 || text.rfind("{\"ok\": true", 0) != 0) state.SkipWithError("ci start failed");
    ci(home.path, "stop");
  }
}
BENCHMARK(BM_CiStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
