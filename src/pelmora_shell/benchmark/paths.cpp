/*
 * Takes paths apart and puts them together as plain bytes, and reads folders and file times. The
 * splitting is done by components, which normal_path and last_component build on; its views point
 * into the caller's bytes, so that text must outlive them. The text functions never touch the file
 * system. The two that do, walk and mtime_of, answer a failed listing or stat with a shorter list
 * or false.
 */
#include "pelmora_shell/benchmark/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace pelmora_shell::benchmark {

std::string normal_path(std::string_view path, bool parents) {
  std::size_t leading = 0;
  if (!path.empty() && path[0] == '/') {
    leading = path.size() >= 2 && path[1] == '/' && (path.size() < 3 || path[2] != '/') ? 2 : 1;
  }
  std::vector<std::string_view> kept;
  for (const std::string_view part : components(path)) {
    // A ".." stays when no named component stands before it to take back. So "a/../../b" gives
    // "../b", while in "/../a" it is neither kept nor popped and the result is "/a".
    if (!parents || part != ".." || (leading == 0 && kept.empty()) || (!kept.empty() && kept.back() == "..")) {
      kept.push_back(part);
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }
  std::string out(leading, '/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // The bound includes path.size(), where substr still gives an empty part, which is dropped; the
  // step past the last part then ends the loop.
  while (at <= path.size()) {
    std::size_t stop = path.find('/', at);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view part = path.substr(at, stop - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = stop + 1;
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  const std::vector<std::string_view> parts = components(path);
  return parts.empty() ? std::string_view() : parts.back();
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::vector<std::string> walk(const std::string& top, bool (*match)(std::string_view name)) {
  std::vector<std::string> found;
  // Folders still to list, the next one last; an explicit stack, so that a
  // deep tree costs heap, not call stack.
  std::vector<std::string> folders{top};
  std::vector<std::string> below;
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) continue;
    below.clear();
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const std::string path = join(folder, name);
      if (match(name)) found.push_back(path);
      bool folder_entry = entry->d_type == DT_DIR;
      // Some file systems leave the type unknown. lstat rather than stat keeps a link to a folder
      // from being entered, which could otherwise loop.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        folder_entry = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (folder_entry) below.push_back(path);
    }
    // Pushed in reverse, so that the sub-folder listed first is popped first.
    for (auto it = below.rbegin(); it != below.rend(); ++it) folders.push_back(std::move(*it));
  }
  return found;
}

bool mtime_of(const std::string& path, double& seconds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  seconds = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  return true;
}

}  // namespace pelmora_shell::benchmark
