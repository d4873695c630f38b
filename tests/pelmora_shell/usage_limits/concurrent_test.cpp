// The limits mode while proxies write: eight writers append readings (odd
// ones among them) and now and then trim the file by a rename, as the
// proxy's trace does, while the mode runs 200 times over it.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelmora_shell/usage_limits.hpp"
#include "support/scratch.hpp"

namespace {

namespace limits = pelmora_shell::usage_limits;
namespace fs = std::filesystem;

// Keeps the newest `keep` lines through a temporary file and a rename.
void trim(const fs::path& path, const fs::path& temporary, std::size_t keep) {
  std::vector<std::string> lines;
  std::istringstream text(test_support::read_file(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::string kept;
  for (std::size_t i = lines.size() > keep ? lines.size() - keep : 0; i < lines.size(); ++i) kept += lines[i] + "\n";
  test_support::write_file(temporary, kept);
  fs::rename(temporary, path);
}

TEST(LimitsConcurrent, WritersAppendAndTrimDuringRuns) {
  test_support::ScratchDir home;
  const fs::path path = home / "limits.jsonl";
  test_support::write_file(path, "");
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      const std::string odd[] = {
          R"({"t": 1, "u5h": NaN, "reset_5h": 1, "input": 1, "cache_read": 0, "cache_write": 0, "output": 0})",
          R"({"t": true, "u5h": true, "input": 5})", R"({"t": "t", "u5h": 3, "input": 1, "cache_read": 0,)",
          R"({"t": 2, "u5h": 4, "reset_5h": NaN, "input": NaN, "cache_read": 0, "cache_write": 0, "output": 0})"};
      for (int i = 0; !done.load(); ++i) {
        std::string line = i % 5 == 0 ? odd[(i / 5) % 4]
                                       : R"({"t": )" + std::to_string(1700000000 + i) + R"(, "model": "m)" +
                                             std::to_string(w) + R"(", "u5h": )" + std::to_string(i / 3 % 100) +
                                             R"(, "reset_5h": 1, "input": 1000, "cache_read": 10, "cache_write": 0, )"
                                             R"("output": 5})";
        line += "\n";
        // One write per line with O_APPEND, as each proxy appends.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          [[maybe_unused]] const ssize_t wrote = ::write(fd, line.data(), line.size());
          ::close(fd);
        }
        if (i % 200 == 199) trim(path, home / (".limits.jsonl." + std::to_string(w) + ".tmp"), 500);
      }
    });
  }
  for (int run = 0; run < 200; ++run) {
    std::ostringstream out;
    EXPECT_EQ(limits::limits_main(home.path(), run % 2 == 1, out, limits::Env{}), 0);
    const std::string text = out.str();
    EXPECT_TRUE(text.rfind(run % 2 == 1 ? "{\n" : "Pelmora usage-limit fit (", 0) == 0) << text;
  }
  done = true;
  for (std::thread& writer : writers) writer.join();
}

}  // namespace
