#pragma once
// A scratch machine for the uninstaller: a home folder with every variable
// the removal and the adapters read pointing into it or unset, listings of
// folders to show that nothing else changed, and a child process in a mount
// namespace of its own for the cases that need a mount.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "pelmora_shell/uninstall.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::uninstall::testing {

namespace fs = std::filesystem;

// The report's closing line, and a profile as the installer leaves it.
inline const std::string kClosing =
    "Your agents run on their direct API as before. Open a new terminal so the shell forgets the pelmora command.";
inline const std::string kProfile = "a\n\n# Added by the Pelmora installer\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";

// What installing and signing in leave in the home folder `h`: the key, the
// command link, the application, a cache and the PATH line.
inline void install_product(const fs::path& h) {
  fs::create_directories(h / ".pelmora" / "sessions");
  test_support::write_file(h / ".pelmora" / "pilot.key", "mg_test");
  fs::create_directories(h / ".local" / "bin");
  fs::create_symlink("../share/pelmora/pelmora", h / ".local" / "bin" / "pelmora");
  fs::create_directories(h / ".local" / "share" / "pelmora");
  test_support::write_file(h / ".local" / "share" / "pelmora" / "pelmora", "binary");
  fs::create_directories(h / ".cache" / "pelmora");
  test_support::write_file(h / ".cache" / "pelmora" / "c", "x");
  test_support::write_file(h / ".profile", kProfile);
}

class Machine {
 public:
  Machine() {
    fs::create_directories(h);
    fs::create_directories(dir_.path() / "bin");
    set("HOME", h.string());
    set("PATH", (dir_.path() / "bin").string());
    for (const char* name :
         {"PELMORA_HOME", "PELMORA_KEY_FILE", "PELMORA_GATEWAY", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
          "CODEX_HOME", "PELMORA_CODEX_CONFIG", "PELMORA_AIDER_CONFIG", "PELMORA_OPENCODE_CONFIG",
          "PELMORA_EDITOR_APPDATA", "PELMORA_GEMINI_CONFIG", "PELMORA_CLAUDE_SETTINGS", "PELMORA_CLAUDE_CONFIG",
          "PELMORA_AGENT_STATE_DIR", "LOCALAPPDATA"}) {
      set(name, std::nullopt);
    }
  }
  fs::path operator/(std::string_view name) const { return dir_.path() / name; }
  const fs::path& root() const { return dir_.path(); }
  void set(const char* name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
  }
  // The link folders: never the machine's own /usr/local/bin.
  PathOverrides paths() const { return {.bin_dirs = std::vector<fs::path>{h / "usr-local-bin", h / ".local" / "bin"}}; }

  // The removal with the report's lines collected.
  Report run(const Actions& actions = {}, const std::optional<std::string>& gateway = std::nullopt,
             PathOverrides overrides = {}) {
    if (!overrides.bin_dirs) overrides.bin_dirs = paths().bin_dirs;
    lines.clear();
    return uninstall([this](const std::string& line) { lines.push_back(line); }, gateway, actions, overrides);
  }

  test_support::ScratchDir dir_{"pelmora-uninstall-"};
  const fs::path h = dir_.path() / "h";
  std::vector<std::string> lines;

 private:
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
};

// Every entry under `root` (not following links): its kind, mode and
// content digest or link target, by relative path.
inline std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(root, error))) return entries;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    struct stat info {};
    ::lstat(path.c_str(), &info);
    std::string what = std::to_string(info.st_mode);
    if (S_ISLNK(info.st_mode)) {
      what += " -> " + fs::read_symlink(path).string();
    } else if (S_ISREG(info.st_mode)) {
      what += " " + brindlecoast::core::sha256_hex(test_support::read_file(path));
    }
    entries[fs::relative(path, root).string()] = what;
  }
  return entries;
}

// Runs `body` in a child process with a mount namespace of its own (mounts
// made there vanish with it); the child's exit status, or -1 when the
// namespace could not be made.
inline int in_mount_namespace(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace pelmora_shell::uninstall::testing
