// bench-deps: pelmora_repository_evidence
// Evidence bundles over generated Python repositories: the whole call (git
// listing, reading and outlining up to 256 files, ranking, packing) as the
// repository grows from 500 to 2,000 files, and the same call over an
// explicit path list of 64 to 256 files, which is what grows the work past
// the listing.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/repository_evidence.hpp"

namespace {

namespace fs = std::filesystem;
namespace evidence = brindlecoast::service::repository_evidence;
using brindlecoast::core::Json;

// The benchmark queries are built from words in this table ("load config limit", "load config
// limit store"), so generated names and docstrings match them by chance at a rate the table's size
// sets. Adding or removing words changes how many candidates a query finds.
const char* const kWords[] = {"load",  "config", "parse", "token", "cache",  "store", "reader", "writer",
                              "event", "queue",  "retry", "fetch", "record", "index", "plan",   "route",
                              "user",  "order",  "item",  "price", "limit",  "batch", "merge",  "split"};

std::string word(std::mt19937& rng) { return kWords[rng() % (sizeof kWords / sizeof *kWords)]; }

// A module of a few imports, functions and a class with methods, about
// 60 lines; every fifth one a test module calling the one before.
std::string module(std::mt19937& rng, int index) {
  // The import names module index / 2, so modules 6 and 7 both name pkg.m3. The number never
  // exceeds index, which keeps it within the range the repository generates.
  std::string out = "import os\nimport json\nfrom pkg.m" + std::to_string(index / 2) + " import helper\n\n";
  for (int f = 0; f < 4; ++f) {
    // The suffix f keeps the four function names of a module distinct even when the same two words
    // are drawn twice, as in load_config_0 and load_config_1.
    const std::string name = word(rng) + "_" + word(rng) + "_" + std::to_string(f);
    out += "def " + name + "(path, limit=10):\n";
    out += "    \"\"\"" + word(rng) + " the " + word(rng) + " of a " + word(rng) + ".\"\"\"\n";
    out += "    data = helper(path)\n    if len(data) > limit:\n        return data[:limit]\n";
    out += "    return [" + word(rng) + "_x for " + word(rng) + "_x in data]\n\n";
  }
  out += "class " + word(rng) + std::to_string(index) + "Store:\n";
  for (int m = 0; m < 3; ++m) {
    out += "    def " + word(rng) + "_" + std::to_string(m) + "(self, key):\n";
    out += "        return self.items.get(key, " + std::to_string(m) + ")\n\n";
  }
  // This is the same condition that gives a file its test_m name in Repository, and the two must
  // change together. The asserted name is the fixed load_config_0, made of two words of the
  // queries, and does not depend on index.
  if (index % 5 == 4) {
    out += "def test_" + word(rng) + "_" + std::to_string(index) + "():\n    assert load_config_0('x')\n";
  }
  return out;
}

// A module whose functions each call twenty functions of other modules by
// name: every seed then offers sixty referenced symbols, so packing prices
// hundreds of candidates against a bundle near its budget.
std::string calling_module(std::mt19937& rng, int index, int files) {
  std::string out;
  for (int f = 0; f < 6; ++f) {
    // Only the first function of modules 0, 40, 80 and so on carries the query's words in its
    // name. With 256 files that gives seven, load_config_0_0 to load_config_240_0, while the
    // others are named like f41_0. The query thus matches few names directly, and the rest are
    // reached through calls.
    out += "def " + std::string(f == 0 && index % 40 == 0 ? "load_config_" : "f") + std::to_string(index) + "_" +
           std::to_string(f) + "(path):\n    total = 0\n";
    for (int c = 0; c < 20; ++c) {
      // The callee's module is drawn below files and its function below 6, the bound of the outer
      // loop, so the numbers stay within what the repository defines. The two random words at the
      // end vary the text of the lines and sometimes add a query word.
      out += "    total += f" + std::to_string(static_cast<int>(rng() % files)) + "_" + std::to_string(rng() % 6) +
             "(path)  # " + word(rng) + " " + word(rng) + "\n";
    }
    out += "    return total\n\n";
  }
  return out;
}

// Owns a git repository in a temporary directory: the constructor writes and commits the files,
// and the destructor deletes the whole tree.
class Repository {
 public:
  explicit Repository(int files, bool calling = false) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pelmora-bench-repo-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Seeding with the file count repeats the same draws for a given size, so runs of one build
    // measure the same content.
    std::mt19937 rng(static_cast<unsigned>(files));
    fs::create_directories(root_ / "pkg");
    for (int i = 0; i < files; ++i) {
      const std::string name = (i % 5 == 4 ? "pkg/test_m" : "pkg/m") + std::to_string(i) + ".py";
      // The temporary stream is closed at the end of this statement, so the bytes are on disk
      // before git add reads them.
      std::ofstream(root_ / name) << (calling ? calling_module(rng, i, files) : module(rng, i));
      paths_.push_back(name);
    }
    // The identity is passed with -c, so the commit does not depend on a git user being configured
    // on the machine.
    const std::string setup = "cd '" + root_.string() +
                              "' && git init -q . && git add -A && git -c user.email=b@example.invalid "
                              "-c user.name=b commit -q -m init";
    if (std::system(setup.c_str()) != 0) std::abort();
    // The order is by bytes, not by number: pkg/m1.py, pkg/m10.py, pkg/m100.py. All pkg/m files
    // sort before the pkg/test_m files, so first(256) of a 2,000-file repository, which has 1,600
    // of the former, holds no test module.
    std::sort(paths_.begin(), paths_.end());
  }
  ~Repository() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root() const { return root_.string(); }
  // Gives the first n sorted paths as a JSON array, or all of them when the repository has fewer.
  Json first(std::size_t n) const {
    brindlecoast::core::JsonArray out;
    for (std::size_t i = 0; i < n && i < paths_.size(); ++i) out.emplace_back(paths_[i]);
    return Json(std::move(out));
  }

 private:
  fs::path root_;
  std::vector<std::string> paths_;
};

// Builds each repository on first use and keeps it until the program exits, since the library may
// call a benchmark function several times and several benchmarks share the 2,000-file one. The map
// holds pointers, so a returned reference stays valid as more are added. Callers fetch it before
// their timed loop, which keeps generation out of the figures.
const Repository& repository(int files, bool calling = false) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Repository>> made;
  auto& slot = made[{files, calling}];
  if (!slot) slot = std::make_unique<Repository>(files, calling);
  return *slot;
}

void BM_RepositoryEvidenceListed(benchmark::State& state) {
  const Repository& repo = repository(static_cast<int>(state.range(0)));
  std::size_t chunks = 0;
  for (auto _ : state) {
    const Json bundle = evidence::select(repo.root(), Json("load config limit"));
    chunks = bundle.at("chunks").as_array().size();
    benchmark::DoNotOptimize(chunks);
  }
  // The count comes from the last iteration.
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_RepositoryEvidenceListed)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_RepositoryEvidencePaths(benchmark::State& state) {
  const Repository& repo = repository(2000);
  evidence::SelectOptions options;
  options.paths = repo.first(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const Json bundle = evidence::select(repo.root(), Json("load config limit"), options);
    benchmark::DoNotOptimize(bundle);
  }
  state.counters["files"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RepositoryEvidencePaths)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

// The packing's share: the largest budget prices and takes the most chunks.
void BM_RepositoryEvidenceBudget(benchmark::State& state) {
  // The repository and the 256 paths stay fixed here, so only the token budget differs between the
  // arguments.
  const Repository& repo = repository(2000);
  evidence::SelectOptions options;
  options.paths = repo.first(256);
  options.max_tokens = Json(static_cast<long long>(state.range(0)));
  std::size_t chunks = 0;
  for (auto _ : state) {
    const Json bundle = evidence::select(repo.root(), Json("load config limit store"), options);
    chunks = bundle.at("chunks").as_array().size();
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_RepositoryEvidenceBudget)->Arg(512)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);

void BM_RepositoryEvidenceManyCandidates(benchmark::State& state) {
  // This repository has exactly 256 files, so first(256) names all of them, test modules included.
  const Repository& repo = repository(256, true);
  evidence::SelectOptions options;
  options.paths = repo.first(256);
  options.max_tokens = Json(static_cast<long long>(state.range(0)));
  std::size_t chunks = 0;
  std::size_t omitted = 0;
  for (auto _ : state) {
    const Json bundle = evidence::select(repo.root(), Json("load config"), options);
    chunks = bundle.at("chunks").as_array().size();
    omitted = static_cast<std::size_t>(bundle.at("omitted_candidates").as_int());
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["omitted"] = static_cast<double>(omitted);
}
BENCHMARK(BM_RepositoryEvidenceManyCandidates)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);

void BM_RepositoryListing(benchmark::State& state) {
  const Repository& repo = repository(static_cast<int>(state.range(0)));
  // Times the listing alone, on the same cached repositories as BM_RepositoryEvidenceListed, so
  // the two can be set side by side at each size.
  for (auto _ : state) benchmark::DoNotOptimize(evidence::tracked_paths(repo.root()));
}
BENCHMARK(BM_RepositoryListing)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
