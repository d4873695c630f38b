#include "pelmora_shell/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace pelmora_shell::home {
namespace {

// The variable's value when it is set to something; an empty value is
// treated as unset.
const char* set_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::filesystem::path user_home() {
  if (const char* home = set_value("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path key_path() {
  if (const char* file = set_value("PELMORA_KEY_FILE")) return file;
  return user_home() / ".pelmora" / "pilot.key";
}

std::filesystem::path pelmora_home() {
  if (const char* folder = set_value("PELMORA_HOME")) return folder;
  std::filesystem::path key = key_path();
  std::filesystem::path parent = key.parent_path();
  // A bare file name lies in the working folder.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool is_state_entry(std::string_view name) {
  const bool hidden = !name.empty() && name.front() == '.';
  if (hidden) name.remove_prefix(1);
  for (std::string_view entry : STATE_ENTRIES) {
    if (!name.starts_with(entry)) continue;
    const std::string_view rest = name.substr(entry.size());
    if (rest.empty()) return !hidden;
    // A lock file or a temporary one of a writer (hidden, or ending ".tmp").
    if (rest.front() == '.' && (hidden || rest.ends_with(".tmp"))) return true;
    // SQLite's journals beside the database.
    if (!hidden && (rest == "-wal" || rest == "-shm" || rest == "-journal")) return true;
  }
  return false;
}

}  // namespace pelmora_shell::home
