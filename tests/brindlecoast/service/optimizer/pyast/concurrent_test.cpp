// Parses on many threads at once, some with stacks too small for the parser
// (which then runs on a thread of its own): nothing is shared between calls.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"

namespace brindlecoast::service::optimizer::pyast {
namespace {

void* work(void* arg) {
  auto* failures = static_cast<std::atomic<int>*>(arg);
  const std::string deep = "x = " + std::string(150, '(') + "f(a=g())" + std::string(150, ')') + "\n";
  for (int i = 0; i < 20; ++i) {
    try {
      const Tree tree = parse("import os\nclass C:\n    def m(self, a=b()):\n        return helper(a)\n" + deep);
      if (code_elision::defs(tree.module()).size() != 1) ++*failures;
      recognise(deep);
    } catch (const core::Error&) {
      ++*failures;
    }
    try {
      parse(std::string(4000, '-') + "x\n");
      ++*failures;
    } catch (const core::RecursionExhausted&) {
    }
  }
  return nullptr;
}

TEST(PyAstConcurrent, ParsesOnManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<pthread_t> threads(8);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // Half the threads get a small stack.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, i % 2 == 0 ? 256 * 1024 : 16 * 1024 * 1024), 0);
    ASSERT_EQ(pthread_create(&threads[i], &attr, work, &failures), 0);
    pthread_attr_destroy(&attr);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::pyast
