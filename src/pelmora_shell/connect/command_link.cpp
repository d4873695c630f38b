// The `pelmora` command link of an application installed from an archive.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/connect/files.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::connect {
namespace fs = std::filesystem;

namespace {

// An executable non-folder named `name` in one of PATH's folders (the
// system's default folders when PATH is unset). An empty entry would mean
// the working folder, which is never where a command is looked for here.
bool on_search_path(std::string_view name) {
  const char* value = std::getenv("PATH");
  std::string_view path = value != nullptr ? std::string_view(value) : std::string_view("/bin:/usr/bin");
  while (!path.empty()) {
    std::size_t end = path.find(':');
    std::string_view folder = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<fs::path> ensure_command(const std::optional<fs::path>& home) {
  if (!supervisor::bundled()) return std::nullopt;
  if (on_search_path("pelmora")) return std::nullopt;
  const fs::path base = home && !home->empty() ? *home : home::user_home();
  const fs::path link = base / ".local" / "bin" / "pelmora";
  // Anything at the name, a dangling link too, is the user's: never replaced.
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) return std::nullopt;
  try {
    make_folders(link.parent_path(), 0777);
  } catch (const brindlecoast::core::IoFailure&) {
    return std::nullopt;
  }
  if (::symlink(supervisor::app_binary().c_str(), link.c_str()) != 0) return std::nullopt;
  return link;
}

}  // namespace pelmora_shell::connect
