// Outlines and diff groups on many threads at once: every call builds its
// own parsers and maps.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/optimizer/diff_symbols.hpp"

namespace brindlecoast::service::optimizer::code {
namespace {

// Runs 8 threads that each repeat four checks 30 times, 960 in all, against texts and JSON values
// shared by reference. The checks cover outlines from two tree-sitter grammars, a Python outline
// and a hunk grouping. Threads only count mismatches; the verdict is given once, after they have
// joined.
TEST(CodeConcurrent, OutlinesAndGroupsOnManyThreads) {
  const std::string before = "import os\n\ndef f():\n    return 1\n";
  const std::string after = "import os\n\ndef f():\n    return 2\n";
  const core::Json hunks = core::Json::array(
      {core::Json::object({{"index", 0}, {"file_index", 0}, {"text", "@@ -4 +4 @@\n-    return 1\n+    return 2\n"}})});
  const core::Json sources = core::Json::array({core::Json::object({{"file_index", 0},
                                                                     {"language", "python"},
                                                                     {"before", before},
                                                                     {"before_sha256", core::sha256_hex(before)},
                                                                     {"after", after},
                                                                     {"after_sha256", core::sha256_hex(after)}})});
  // Atomic because all the threads increment it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        if (index("fn main() { let x = 1; }\nstruct S;\n", "rust").symbols.size() != 2) ++failures;
        // The package clause is no symbol, so only f counts.
        if (index("package main\nfunc f() {}\n", "go").symbols.size() != 1) ++failures;
        if (index(before, "python").symbols.size() != 2) ++failures;
        if (diff_symbols::group_hunks("", hunks, sources).size() != 1) ++failures;
      }
    });
  }
  // Joining first makes the count final and keeps the captured locals alive while threads use
  // them.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code
