#pragma once
// A scratch machine for the adapters: a home folder, a sidecar folder and an
// empty PATH, with every variable the adapters read unset, so that a test
// sees only the files it makes.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelmora_shell/agents.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::agents::testing {

class Machine {
 public:
  Machine() {
    std::filesystem::create_directories(dir_.path() / "h");
    std::filesystem::create_directories(dir_.path() / "bin");
    set("HOME", (dir_.path() / "h").string());
    set("PELMORA_AGENT_STATE_DIR", (dir_.path() / "s").string());
    set("PATH", (dir_.path() / "bin").string());
    for (const char* name : {"PELMORA_CODEX_CONFIG", "CODEX_HOME", "PELMORA_AIDER_CONFIG", "PELMORA_OPENCODE_CONFIG",
                             "XDG_CONFIG_HOME", "PELMORA_EDITOR_APPDATA", "PELMORA_GEMINI_CONFIG",
                             "PELMORA_CLAUDE_SETTINGS", "PELMORA_CLAUDE_CONFIG", "PELMORA_KEY_FILE", "PELMORA_HOME"}) {
      set(name, std::nullopt);
    }
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_.path() / name; }
  void set(const char* name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
  }
  // The files of `folder` other than lock files, by name.
  std::vector<std::string> files(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    if (!std::filesystem::is_directory(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 5 || name.substr(name.size() - 5) != ".lock") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  test_support::ScratchDir dir_{"pelmora-agents-"};
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
};

// A machine whose adapter is pointed by `variable` at its configuration
// file `relative` under the scratch folder (the file's folder made), with
// connect taking only the URL and the headers.
class ConfigMachine : public Machine {
 public:
  ConfigMachine(const Adapter& adapter, const char* variable, const std::filesystem::path& relative)
      : config(root() / relative), adapter_(adapter) {
    std::filesystem::create_directories(config.parent_path());
    set(variable, config.string());
  }
  Json connect(const std::string& url, const std::optional<HeaderList>& headers = std::nullopt) const {
    return adapter_.connect({url, std::nullopt, std::nullopt, headers});
  }

  const std::filesystem::path config;

 private:
  const Adapter& adapter_;
};

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The files of `folders` that hold `secret` but may be read by group or
// others.
inline std::vector<std::string> readable_holders(const std::vector<std::filesystem::path>& folders,
                                                 std::string_view secret) {
  std::vector<std::string> found;
  for (const auto& folder : folders) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (test_support::read_file(entry.path()).find(secret) != std::string::npos && (mode_of(entry.path()) & 077) != 0) {
        found.push_back(entry.path().string());
      }
    }
  }
  return found;
}

}  // namespace pelmora_shell::agents::testing
