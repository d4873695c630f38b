// bench-deps: pelmora_code pelmora_diff_symbols pelmora_pyast
// Source outlines against a bare parse of the same Python sources
// (bench/data/python/), and diff grouping with every limit reached at once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/optimizer/diff_symbols.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"

namespace {

namespace code = brindlecoast::service::optimizer::code;
namespace diff_symbols = brindlecoast::service::optimizer::diff_symbols;
namespace pyast = brindlecoast::service::optimizer::pyast;
namespace fs = std::filesystem;
using brindlecoast::core::Json;

// Loads the sources once per process and hands out the same list afterwards, so BM_ParseStdlib and
// BM_IndexStdlib work on identical texts and their rates can be compared directly.
const std::vector<std::string>& python_sources() {
  static const std::vector<std::string> texts = [] {
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(bench_support::data_dir("python"))) {
      if (e.path().extension() == ".py") paths.push_back(e.path());
    }
    // A directory iterator gives no fixed order. Sorting makes every run visit the files in the
    // same sequence.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> out;
    for (const fs::path& p : paths) out.push_back(bench_support::read_sample(p));
    return out;
  }();
  return texts;
}

void BM_ParseStdlib(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& s : python_sources()) {
      benchmark::DoNotOptimize(pyast::parse(s));
      // Summed inside the timed loop over all files and passes, so the total goes to
      // SetBytesProcessed without being multiplied by the iteration count.
      bytes += s.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_IndexStdlib(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& s : python_sources()) {
      benchmark::DoNotOptimize(code::index(s, "python"));
      bytes += s.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Both digests are computed from the very strings stored beside them, so they match by
// construction. The file_index must be the one the hunks carry, which is 0 in the benchmark below.
Json source_entry(std::int64_t file_index, const std::string& before, const std::string& after) {
  return Json::object({{"file_index", file_index},
                       {"language", "python"},
                       {"before", before},
                       {"before_sha256", brindlecoast::core::sha256_hex(before)},
                       {"after", after},
                       {"after_sha256", brindlecoast::core::sha256_hex(after)}});
}

// 256 hunks over one file of 4,936 definitions a side (5000 symbols with
// the imports), 512 groups, 64 imports a side (128 dependencies a group),
// close to 2,000,000 bytes of revisions.
void BM_GroupHunksAtTheLimits(benchmark::State& state) {
  std::string imports;
  for (int i = 0; i < 64; ++i) imports += "import m" + std::to_string(i) + "\n";
  std::string before = imports;
  std::string after = imports;
  const int defs = 4936;
  for (int i = 0; i < defs; ++i) {
    // Each definition takes three lines: header, docstring, return. The 150 filler characters
    // bring the size up: with a four-digit number a definition is 187 bytes, and both sides
    // together come to 1,845,232.
    const std::string head = "def f" + std::to_string(i) + "():\n    '''" + std::string(150, 'd') + "'''\n";
    before += head + "    return 1\n";
    // Only the first 512 definitions differ between the sides, two for each of the 256 hunks.
    after += head + (i < 512 ? "    return 2\n" : "    return 1\n");
  }
  brindlecoast::core::JsonArray hunks;
  for (int h = 0; h < 256; ++h) {
    // Each hunk changes the return lines of two neighbouring definitions.
    const int first = 64 + h * 2 * 3 + 3;  // line of the first return (1-based)
    std::string text = "@@ -" + std::to_string(first) + ",4 +" + std::to_string(first) + ",4 @@\n";
    text += "-    return 1\n+    return 2\n";
    text += " def f" + std::to_string(2 * h + 1) + "():\n";
    // Context lines have to repeat the revision text exactly, so this filler must keep the length
    // used in head.
    text += "     '''" + std::string(150, 'd') + "'''\n";
    text += "-    return 1\n+    return 2\n";
    hunks.push_back(Json::object({{"index", h}, {"file_index", 0}, {"text", text}}));
  }
  const Json hunk_list(std::move(hunks));
  const Json sources = Json::array({source_entry(0, before, after)});
  for (auto _ : state) benchmark::DoNotOptimize(diff_symbols::group_hunks("", hunk_list, sources));
  state.counters["revision_bytes"] = static_cast<double>(before.size() + after.size());
}

// 2 MB of random punctuation and letters: refused at the first error
// (error recovery alone takes minutes in some grammars).
void BM_IndexGarbage(benchmark::State& state) {
  // A generator with a fixed seed gives every language and every run the same text. The unsigned
  // arithmetic wraps at 32 bits by definition.
  static const std::string garbage = [] {
    std::string g;
    std::uint32_t seed = 7;
    const std::string chars = "abc(){}[];:,.=+-*/\"'<>\n \t\\$@%&|#";
    while (g.size() < 1'900'000) {
      seed = seed * 1103515245u + 12345u;
      // Takes the higher bits, since the low bits of such a generator repeat after short periods.
      // The first step turns seed 7 into 3429651764; shifted by 16 that is 52332, which modulo the
      // 32 characters is 12, a full stop.
      g.push_back(chars[(seed >> 16) % chars.size()]);
    }
    return g;
  }();
  const std::string_view language = code::languages()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    // The refusal arrives as an exception, so the measured time includes throwing and catching it.
    // Exceptions not derived from core::Error are not caught here.
    try {
      benchmark::DoNotOptimize(code::index(garbage, language));
    } catch (const brindlecoast::core::Error&) {
    }
  }
  state.SetLabel(std::string(language));
}

BENCHMARK(BM_ParseStdlib)->Unit(benchmark::kMillisecond);
// DenseRange includes both ends, so it runs indices 0 to 11 and languages() must have at least
// twelve entries. A thirteenth would not be measured until the range is widened.
BENCHMARK(BM_IndexGarbage)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexStdlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupHunksAtTheLimits)->Unit(benchmark::kMillisecond);

}  // namespace
