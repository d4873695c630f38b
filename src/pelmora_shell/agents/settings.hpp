#pragma once
// The command line's settings services that the adapters use: the lock
// around one file's read-modify-write, the loopback test of a URL, and the
// JSON settings writer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::agents::settings {

using brindlecoast::core::Json;

// An exclusive advisory lock on the lock file "." + name + ".lock" beside
// `path`, held for the object's life (best effort: where it cannot be taken
// the edit goes on unlocked).
class Lock {
 public:
  explicit Lock(const std::filesystem::path& path);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

// True when the URL's host is exactly 127.0.0.1, localhost or ::1.
bool is_local(std::string_view url);

// The JSON text of a settings file: two-space indentation, ": " between
// name and value, ASCII only, one final "\n".
std::string settings_text(const Json& value);

// Writes `value` as the settings file at `path` through write_config (backup,
// temporary file, rename). Gives the backup's path.
std::optional<std::string> write_settings(const std::filesystem::path& path, const Json& value, bool secret);

}  // namespace pelmora_shell::agents::settings
