#include "brindlecoast/core/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "brindlecoast/core/errors.hpp"

namespace core = brindlecoast::core;
namespace fs = std::filesystem;

namespace {

std::string failure(const std::string& path, std::size_t max_bytes = 1u << 20) {
  try {
    core::read_file(path, max_bytes);
  } catch (const core::IoFailure& e) {
    return e.what();
  }
  return "no failure";
}

TEST(ReadFile, ReadsEveryByteAndReportsLikeOsError) {
  const fs::path dir = fs::path(::testing::TempDir()) / "pelmora_read_file";
  fs::create_directories(dir);
  // Larger than one read so the loop has to go round, with bytes of every value.
  std::string bytes;
  for (int i = 0; i < 200'000; ++i) bytes.push_back(static_cast<char>(i % 256));
  const fs::path file = dir / "data.bin";
  std::ofstream(file, std::ios::binary) << bytes;

  EXPECT_EQ(core::read_file(file.string(), bytes.size()), bytes);
  EXPECT_EQ(failure((dir / "missing").string()), "No such file or directory: '" + (dir / "missing").string() + "'");
  EXPECT_EQ(failure(dir.string()), "Is a directory: '" + dir.string() + "'");
  fs::remove_all(dir);
}

// A file past the caller's bound is refused after reading one byte more,
// whether it is a regular file or a device that never ends.
TEST(ReadFile, RefusesFilesPastTheBound) {
  const fs::path dir = fs::path(::testing::TempDir()) / "pelmora_read_file_bound";
  fs::create_directories(dir);
  const fs::path file = dir / "ten.txt";
  std::ofstream(file, std::ios::binary) << "0123456789";
  EXPECT_EQ(core::read_file(file.string(), 10), "0123456789");
  EXPECT_EQ(failure(file.string(), 9), "File too large: '" + file.string() + "'");
  EXPECT_EQ(failure(file.string(), 0), "File too large: '" + file.string() + "'");
  EXPECT_EQ(failure("/dev/zero", 3'000'000), "File too large: '/dev/zero'");
  fs::remove_all(dir);
}

}  // namespace
