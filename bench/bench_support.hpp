#pragma once
// What the benchmarks share: finding the source tree's sample files from any
// build folder, reading them whole, and a fixed stream of pseudo-random
// numbers for generated inputs, the percentile of a set of timings, and the
// latency a proxy adds over the same exchanges made directly.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bench_support {

namespace fs = std::filesystem;

// The source tree, recognised by its bench/data folder: PELMORA_SOURCE_DIR's
// when set, else the one this file sits in, else the working directory or the
// nearest folder above it.
inline std::optional<fs::path> find_source_root() {
  const auto holds_data = [](const fs::path& dir) { return fs::is_directory(dir / "bench" / "data"); };
  if (const char* root = std::getenv("PELMORA_SOURCE_DIR"); root != nullptr && holds_data(root)) return fs::path(root);
  const fs::path beside = fs::path(__FILE__).parent_path().parent_path();
  if (beside.is_absolute() && holds_data(beside)) return beside;
  for (fs::path dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (holds_data(dir)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// The same, or the end of the run with a hint when there is none.
inline fs::path source_root() {
  if (auto root = find_source_root()) return *root;
  std::fprintf(stderr, "benchmark: bench/data not found; run from the source tree or set PELMORA_SOURCE_DIR\n");
  std::exit(2);
}

// bench/data/<folder> of the source tree.
inline fs::path data_dir(const std::string& folder) { return source_root() / "bench" / "data" / folder; }

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A sample the benchmark cannot do without: the end of the run with a hint
// when it is missing or empty.
inline std::string read_sample(const fs::path& path) {
  std::string bytes = read_file(path);
  if (bytes.empty()) {
    std::fprintf(stderr, "benchmark: sample %s not found; run from the source tree or set PELMORA_SOURCE_DIR\n",
                 path.string().c_str());
    std::exit(2);
  }
  return bytes;
}

// Xorshift from a fixed seed: the same inputs on every run and machine.
struct Random {
  std::uint64_t state = 88172645463325252ULL;
  std::uint64_t next(std::uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  }
};

// The value at fraction `p` (0 to 1) of the sorted `values`, rounded down
// to a sample; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The counters of a latency measured directly and through the proxy:
// direct_p50_us, proxy_p50_us, and what the proxy adds at the median and at
// the 99th percentile (added_p50_us, added_p99_us).
template <class State>
void added_latency(State& state, const std::vector<double>& direct, const std::vector<double>& proxied) {
  const double direct_p50 = percentile(direct, 0.5), proxy_p50 = percentile(proxied, 0.5);
  state.counters["direct_p50_us"] = direct_p50;
  state.counters["proxy_p50_us"] = proxy_p50;
  state.counters["added_p50_us"] = proxy_p50 - direct_p50;
  state.counters["added_p99_us"] = percentile(proxied, 0.99) - percentile(direct, 0.99);
}

}  // namespace bench_support
