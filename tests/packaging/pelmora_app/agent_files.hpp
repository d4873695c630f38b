#pragma once
// A scratch folder with the kinds of paths an editor might hand the wrapper:
// an executable agent, a plain file, a folder, links to each, and a path to
// nothing. Removed when the fixture goes.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.hpp"

namespace packaging::pelmora_app::testing {

class AgentFiles {
 public:
  AgentFiles() : scratch_("pelmora-entry-") {
    write(executable(), 0755);
    write(plain(), 0644);
    std::filesystem::create_directory(folder());
    std::filesystem::create_symlink(executable(), link_to_executable());
    std::filesystem::create_symlink(folder(), link_to_folder());
  }
  AgentFiles(const AgentFiles&) = delete;
  AgentFiles& operator=(const AgentFiles&) = delete;

  const std::filesystem::path& root() const { return scratch_.path(); }
  std::string executable() const { return (scratch_.path() / "agent").string(); }
  std::string plain() const { return (scratch_.path() / "notes.txt").string(); }
  std::string folder() const { return (scratch_.path() / "folder").string(); }
  std::string link_to_executable() const { return (scratch_.path() / "agent-link").string(); }
  std::string link_to_folder() const { return (scratch_.path() / "folder-link").string(); }
  std::string missing() const { return (scratch_.path() / "missing").string(); }

 private:
  static void write(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), mode);
  }

  test_support::ScratchDir scratch_;
};

}  // namespace packaging::pelmora_app::testing
