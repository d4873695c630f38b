// bench-deps: pelmora_shell_review_mcp
// The local review server's two heavy calls on generated repositories:
// review_context over 5,000 tracked files with a 40-file change (git's
// diff, diffstat, log and listing included, and the test search over every
// test-looking file), and read_code of a 2 MB Python file (read, decode,
// elide, tally).

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pelmora_shell/review_mcp.hpp"

namespace {

namespace fs = std::filesystem;
namespace review = pelmora_shell::review_mcp;

// Creates missing parent directories and replaces an existing file, which lets a benchmark write a
// module again in changed form. The stream closes within the statement, so a git command run next
// sees the full content.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each call starts a new shell, hence the cd every time. A failing command aborts the program, so
// no figure is taken on a half-built repository.
void sh(const fs::path& root, const std::string& command) {
  const std::string line = "cd '" + root.string() + "' && " + command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) std::abort();
}

// A module of `functions` functions of about ten lines, the `edit`-th
// ones changed.
std::string module(int n, int functions, bool changed) {
  std::string out = "import os\n\n";
  for (int f = 0; f < functions; ++f) {
    out += "def fn_" + std::to_string(n) + "_" + std::to_string(f) + "(value, other=None):\n";
    out += "    \"\"\"Compute part " + std::to_string(f) + " of module " + std::to_string(n) + ".\"\"\"\n";
    for (int l = 0; l < 7; ++l) {
      // The escapes are the two UTF-8 bytes of one accented letter, so the text is not pure ASCII
      // and its byte count exceeds its character count.
      out += "    value = helper_call(value, " + std::to_string(l) + ")  # caf\xC3\xA9 " + std::to_string(f) + "\n";
    }
    // A changed module gains one line in functions 0, 5, 10 and so on, which spreads the edits
    // over the file as separate hunks with untouched functions between them.
    if (changed && f % 5 == 0) out += "    value = changed_helper(value, " + std::to_string(n) + ")\n";
    out += "    return value\n\n";
  }
  return out;
}

struct Scratch {
  fs::path root;
  Scratch() {
    char pattern[] = "/tmp/pelmora-review-bench-XXXXXX";
    // canonical resolves symbolic links in the temporary path, so the session is given the real
    // directory.
    root = fs::canonical(::mkdtemp(pattern));
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void BM_ReviewContext5000Files40Changed(benchmark::State& state) {
  Scratch repo;
  sh(repo.root, "git init -q -b main && git config user.email b@example.com && git config user.name B");
  for (int n = 0; n < 5000; ++n) {
    // Every 25th number becomes a test file, 200 of the 5,000. Test 50 calls fn_51_0, and since n
    // + 1 is never a multiple of 25, the callee is always in an ordinary module.
    const bool test = n % 25 == 0;
    const std::string rel = test ? "tests/test_m" + std::to_string(n) + ".py"
                                 : "pkg/d" + std::to_string(n / 100) + "/m" + std::to_string(n) + ".py";
    put(repo.root / rel, test ? "from pkg import fn_" + std::to_string(n + 1) + "_0\n\ndef test_it():\n    assert fn_" +
                                    std::to_string(n + 1) + "_0(1)\n    changed_helper(2)\n"
                              : module(n, n < 40 ? 30 : 3, false));
  }
  // The base commit stays on main while the edits are committed on feature, so the two branches
  // differ by the change.
  sh(repo.root, "git add -A && git commit -q -m base && git checkout -q -b feature");
  for (int n = 1; n <= 40; ++n) {
    put(repo.root / ("pkg/d0/m" + std::to_string(n) + ".py"), module(n, 30, true));
  }
  sh(repo.root, "git commit -q -a -m change");
  // The tally path lies inside the scratch directory, so whatever is written there is removed with
  // it.
  review::Session session(repo.root, repo.root / ".tally" / "mcp-tally.jsonl");
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string got = session.review_context();
    size = got.size();
    benchmark::DoNotOptimize(got.data());
  }
  state.counters["result_bytes"] = static_cast<double>(size);
}
// A fixed iteration count spares the library its trial runs, each of which would generate and
// commit the 5,000 files again.
BENCHMARK(BM_ReviewContext5000Files40Changed)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadCode2MBPython(benchmark::State& state) {
  Scratch repo;
  std::string text;
  // Whole modules are appended until the size is reached, so the text ends slightly above
  // 2,000,000 bytes and never in the middle of a function.
  for (int n = 0; text.size() < 2'000'000; ++n) text += module(n, 20, false);
  put(repo.root / "big.py", text);
  review::Session session(repo.root, repo.root / ".tally" / "mcp-tally.jsonl");
  for (auto _ : state) {
    // fn_3_4 exists because module 3 is well within the text and each module has 20 functions.
    const std::string got = session.read_code("big.py", "fn_3_4");
    benchmark::DoNotOptimize(got.data());
  }
  // Throughput is counted over the file's size, not over the size of the returned text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadCode2MBPython)->Unit(benchmark::kMillisecond);

}  // namespace
