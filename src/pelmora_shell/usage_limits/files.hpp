#pragma once
// The one way this module reads a file: read-only, non-blocking, regular
// files only, at most MAX_FILE_BYTES.

#include <filesystem>
#include <optional>
#include <string>

namespace pelmora_shell::usage_limits {

struct FileBytes {
  std::string bytes;
  bool complete = true;  // false: a read failed or the cap was reached; `bytes` holds what came before
};

// Nothing when the file cannot be opened or is not a regular file.
std::optional<FileBytes> read_regular(const std::filesystem::path& path);

}  // namespace pelmora_shell::usage_limits
