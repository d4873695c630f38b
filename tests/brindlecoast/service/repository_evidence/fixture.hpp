#pragma once
// Working trees for the repository evidence tests: a scratch folder with
// files, made a git repository on request.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace brindlecoast::service::repository_evidence::testing {

inline constexpr std::string_view kLoadConfig =
    "import os\n\ndef load_config(path):\n    return os.path.exists(path)\n";
inline constexpr std::string_view kTestLoadConfig =
    "from a import load_config\n\ndef test_load_config():\n    assert load_config(\"x\")\n";

class Tree {
 public:
  Tree() { std::filesystem::create_directories(root()); }
  std::filesystem::path root() const { return scratch_ / "repo"; }
  std::string root_text() const { return root().string(); }
  std::filesystem::path outside() const { return scratch_.path(); }

  void write(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    test_support::write_file(path, bytes);
  }
  // Runs a shell command in the tree (test set-up only), failing the test
  // when it fails.
  void sh(const std::string& command) const {
    const std::string line = "cd '" + root_text() + "' && " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }
  void git_init() const {
    sh("git init -q . && git config user.email t@example.invalid && git config user.name t");
  }
  // The repository of the evidence examples: a.py, test_a.py, d/c.txt.
  void load_config_repo() const {
    git_init();
    write("a.py", kLoadConfig);
    write("test_a.py", kTestLoadConfig);
    write("d/c.txt", "plain text\n");
    sh("git add -A && git commit -q -m init");
  }

 private:
  test_support::ScratchDir scratch_{"pelmora-repo-"};
};

}  // namespace brindlecoast::service::repository_evidence::testing
