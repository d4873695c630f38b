#include "brindlecoast/core/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "brindlecoast/core/errors.hpp"

namespace core = brindlecoast::core;
namespace fs = std::filesystem;

namespace {

std::string failure(const std::string& path) {
  try {
    core::read_file(path);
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

  EXPECT_EQ(core::read_file(file.string()), bytes);
  EXPECT_EQ(failure((dir / "missing").string()), "No such file or directory: '" + (dir / "missing").string() + "'");
  EXPECT_EQ(failure(dir.string()), "Is a directory: '" + dir.string() + "'");
  fs::remove_all(dir);
}

}  // namespace
