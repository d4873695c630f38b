#pragma once
// Scratch folders and whole-file reads and writes for tests that work with
// real files.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// A fresh folder under the system's temporary folder, named `prefix` plus a
// unique suffix, removed with everything in it when the object goes. Throws
// when it cannot be made.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "pelmora-test-");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's content with `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace test_support
