// bench-deps: pelmora_shell_usage_limits
// `pelmora benchmark --limits` over a full readings file (the proxy keeps at
// most 20,000 rows): reading, sorting, the ticks, the fit and the report.
// Should stay under 0.3 s.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "pelmora_shell/usage_limits.hpp"

namespace {

namespace limits = pelmora_shell::usage_limits;
namespace fs = std::filesystem;

// Writes one synthetic readings file before timing starts, then runs the whole report over it once
// per iteration, so file generation isn't measured.
void BM_LimitsOver20000Rows(benchmark::State& state) {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/pelmora-limits-bench-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  {
    std::ofstream file(home / "limits.jsonl");
    // The fixed seed gives the same token counts on each run, which keeps timings comparable.
    std::mt19937 random(20000);
    std::uniform_int_distribution<int> tokens(0, 40000);
    double level = 0;
    for (int i = 0; i < 20000; ++i) {
      const int input = tokens(random);
      const int read = tokens(random) * 10;
      const int write = tokens(random) / 4;
      const int output = tokens(random) / 20;
      // Every 700 rows the level restarts and reset_5h below moves on by 18,000 s, giving 29
      // windows.
      if (i % 700 == 0) level = 0;
      level += (input + read * 0.1 + write * 1.25 + output * 5) / 4e6;
      // 7919 shares no factor with 20,000, so the times are distinct but out of order (offsets 0,
      // 7919, 15838, 3757), which gives the sort real work.
      file << R"({"t": )" << 1700000000 + (i * 7919) % 20000 << R"(.125, "model": "claude-sonnet-4-6", "status": 200, )"
           << R"("u5h": )" << static_cast<int>(level) << R"(, "u7d": 3, "claim": "five_hour", "reset": null, )"
           << R"("reset_5h": )" << 1700000000 + (i / 700) * 18000 << R"(, "reset_7d": null, "input": )" << input
           << R"(, "cache_read": )" << read << R"(, "cache_write": )" << write << R"(, "output": )" << output << "}\n";
    }
  }
  const limits::Env env;
  for (auto _ : state) {
    std::ostringstream out;
    limits::limits_main(home, false, out, env);
    benchmark::DoNotOptimize(out.str());
  }
  fs::remove_all(home);
}
BENCHMARK(BM_LimitsOver20000Rows)->Unit(benchmark::kMillisecond);

}  // namespace
