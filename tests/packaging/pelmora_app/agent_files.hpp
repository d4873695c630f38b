#pragma once
// A scratch folder with the kinds of paths an editor might hand the wrapper:
// an executable agent, a plain file, a folder, links to each, and a path to
// nothing. Removed when the fixture goes.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace packaging::pelmora_app::testing {

class AgentFiles {
 public:
  AgentFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-entry-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    write(executable(), 0755);
    write(plain(), 0644);
    std::filesystem::create_directory(folder());
    std::filesystem::create_symlink(executable(), link_to_executable());
    std::filesystem::create_symlink(folder(), link_to_folder());
  }
  ~AgentFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  AgentFiles(const AgentFiles&) = delete;
  AgentFiles& operator=(const AgentFiles&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string executable() const { return (root_ / "agent").string(); }
  std::string plain() const { return (root_ / "notes.txt").string(); }
  std::string folder() const { return (root_ / "folder").string(); }
  std::string link_to_executable() const { return (root_ / "agent-link").string(); }
  std::string link_to_folder() const { return (root_ / "folder-link").string(); }
  std::string missing() const { return (root_ / "missing").string(); }

 private:
  static void write(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), mode);
  }

  std::filesystem::path root_;
};

}  // namespace packaging::pelmora_app::testing
