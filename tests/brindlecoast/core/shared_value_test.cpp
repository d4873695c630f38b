// A value replaced as a whole while other threads read it.

#include "brindlecoast/core/shared_value.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brindlecoast::core {
namespace {

// Two copies of one number: a reader that ever sees them differ saw a value
// in part.
struct Pair {
  std::string left;
  std::string right;
};

std::shared_ptr<const Pair> pair_of(int n) {
  const std::string text(64, static_cast<char>('a' + n % 26));
  return std::make_shared<const Pair>(Pair{text + std::to_string(n), text + std::to_string(n)});
}

TEST(SharedValueConcurrent, ReadersKeepWholeValuesWhileWritersReplaceThem) {
  SharedValue<Pair> value(pair_of(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 1; n <= 3000; ++n) value.store(pair_of(n * 3 + w));
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      // Each reader holds the value it read before while it reads the next,
      // and looks at both: a value freed under its reader would show here.
      std::shared_ptr<const Pair> held = value.load();
      while (!stop.load()) {
        std::shared_ptr<const Pair> next = value.load();
        if (held->left != held->right || next->left != next->right) torn.fetch_add(1);
        held = std::move(next);
        reads.fetch_add(1);
      }
    });
  }
  for (int w = 0; w < 3; ++w) threads[w].join();
  stop.store(true);
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  const std::shared_ptr<const Pair> last = value.load();
  EXPECT_EQ(last->left, last->right);
}

}  // namespace
}  // namespace brindlecoast::core
