/*
 * Decides which places a removal looks at and recognizes the product's own links and running
 * program. Explicit overrides come first, then environment variables where one applies, then
 * defaults under the home folder. Building the set only composes paths and does not test whether
 * they exist; that is left to the removal's steps. The link and running-program tests do read the
 * file system.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "pelmora_shell/home.hpp"
#include "pelmora_shell/uninstall.hpp"
#include "pelmora_shell/uninstall/files.hpp"

namespace pelmora_shell::uninstall {

namespace {

// An environment variable's value; nothing when it is unset or empty.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// An override holding an empty path counts as not given, so it cannot turn a target into a
// relative path.
bool given(const std::optional<fs::path>& path) { return path.has_value() && !path->empty(); }

std::vector<fs::path> joined(const std::vector<fs::path>& folders, std::string_view name) {
  std::vector<fs::path> places;
  places.reserve(folders.size());
  for (const fs::path& folder : folders) places.push_back(folder / name);
  return places;
}

// The path made absolute and resolved as far as it exists; nothing when
// even that fails.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  fs::path result = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  return result;
}

// This process's first command-line argument, from /proc/self/cmdline.
fs::path first_argument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // The arguments in this file are separated by NUL bytes, so the first read stops after the
  // program name. If the file cannot be read the result is empty, and _running_from skips it.
  std::getline(in, first, '\0');
  return first;
}

}  // namespace

Targets targets(const PathOverrides& overrides) {
  Targets set;
  set.home = given(overrides.home) ? *overrides.home : home::user_home();
  set.platform = overrides.platform && !overrides.platform->empty() ? *overrides.platform : std::string("linux");
  if (given(overrides.data_home)) {
    set.data = *overrides.data_home;
  } else if (auto value = variable("PELMORA_HOME")) {
    set.data = *value;
  } else {
    set.data = set.home / ".pelmora";
  }
  if (set.platform == "win32") {
    fs::path local;
    if (given(overrides.local_appdata)) {
      local = *overrides.local_appdata;
    } else if (auto value = variable("LOCALAPPDATA")) {
      local = *value;
    } else {
      local = set.home / "AppData" / "Local";
    }
    set.local_bin = local / "Pelmora" / "bin";
    set.path_entry = set.local_bin;
    // The bin folder lies inside the first of these, so it goes with the app. Links, profiles and
    // caches stay empty on this branch, and the steps that loop over them do nothing.
    set.apps = {local / "Pelmora", local / "Pelmora.previous"};
    return set;
  }
  // A given list replaces both defaults, even when it is empty; then no links are looked at.
  const std::vector<fs::path> bins =
      overrides.bin_dirs ? *overrides.bin_dirs : std::vector<fs::path>{"/usr/local/bin", set.home / ".local" / "bin"};
  set.links = joined(bins, "pelmora");
  for (std::string_view name : PROFILES) set.profiles.push_back(set.home / name);
  set.local_bin = set.home / ".local" / "bin";
  if (set.platform == "darwin") {
    set.caches = {set.home / "Library" / "Caches" / "Pelmora"};
    set.apps = joined(overrides.applications ? *overrides.applications
                                             : std::vector<fs::path>{"/Applications", set.home / "Applications"},
                      "Pelmora.app");
  } else {
    const auto cache = variable("XDG_CACHE_HOME");
    // With XDG_CACHE_HOME=/var/c this is /var/c/pelmora; unset or empty, it is .cache/pelmora
    // under the home.
    set.caches = {(cache ? fs::path(*cache) : set.home / ".cache") / "pelmora"};
    if (overrides.applications) {
      set.apps = joined(*overrides.applications, "pelmora");
    } else {
      const auto share = variable("XDG_DATA_HOME");
      set.apps = {(share ? fs::path(*share) : set.home / ".local" / "share") / "pelmora"};
    }
  }
  return set;
}

bool _pelmora_target(const fs::path& link) {
  struct stat info {};
  // lstat looks at the link itself, so a link whose target is already gone still qualifies.
  if (::lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  std::string text = fs::read_symlink(link).string();
  if (text.find("Pelmora.app/Contents/MacOS/") != std::string::npos) return true;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // Judged by the link's stored text, not by where it finally leads. "../share/pelmora/pelmora"
  // matches, as does the same path with backslashes after the loop above; "/opt/pelmora/bin" does
  // not.
  return text.ends_with("pelmora/pelmora");
}

bool _running_from(const fs::path& folder) {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  // Without the executable's path, the first argument alone can still place the program.
  if (error) executable.clear();
  return _running_from(folder, {executable, first_argument()});
}

bool _running_from(const fs::path& folder, const std::vector<fs::path>& candidates) {
  // Both sides are resolved so that a link on either path does not hide the match. A candidate
  // that cannot be resolved is skipped, but a folder that cannot be resolved gives false at once.
  const std::optional<fs::path> root = resolved(folder);
  if (!root) return false;
  for (const fs::path& candidate : candidates) {
    if (candidate.empty()) continue;
    const std::optional<fs::path> place = resolved(candidate);
    if (!place) continue;
    if (within(*place, *root)) return true;
  }
  return false;
}

}  // namespace pelmora_shell::uninstall
