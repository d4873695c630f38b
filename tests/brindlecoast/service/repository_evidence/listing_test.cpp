/*
 * Checks how tracked_paths lists a working tree through git: which names it keeps, how it sorts
 * and cuts them, and how it fails. The first tests run the real git in a scratch Tree. The later
 * ones put a FakeGit script in front of it on PATH, to produce output of an exact size or a
 * process that hangs. PATH belongs to the whole process, so each change to it is held by a scoped
 * object.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/repository_evidence.hpp"
#include "brindlecoast/service/repository_evidence/fixture.hpp"
#include "support/environment.hpp"
#include "support/messages.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::repository_evidence {
namespace {

namespace fs = std::filesystem;
using test_support::failure_message;
using test_support::ScopedEnv;
using testing::Tree;
using Names = std::vector<std::string>;

TEST(RepositoryListing, WhatGitKnowsFilteredAndSorted) {
  Tree tree;
  tree.git_init();
  // The names probe the filter from both sides. The folders vendor and build are dropped, but
  // build.py and tools/builder stay, so a folder must match by its whole name. The suffix match is
  // case-sensitive, which drops App.PY, and ".py" and "x." do not count as source names.
  for (const char* name : {"a.py", "a/b.py", "B.py", "README.md", "src/App.PY", "vendor/lib/x.go", "pkg/build/x.go",
                           "build.py", "tools/builder/x.go", "deleted.rs", ".py", "x.", "a.tar.py"}) {
    tree.write(name, "x\n");
  }
  // deleted.rs leaves the disk but not the index, so it is still listed: a listed path need not
  // exist.
  tree.sh("git add -A && git commit -q -m init && rm deleted.rs");
  tree.write(".gitignore", "ignored.py\n");
  tree.write("ignored.py", "x\n");
  tree.write("untracked.go", "x\n");
  EXPECT_EQ(tracked_paths(tree.root_text()),
            (Names{"B.py", "a.py", "a.tar.py", "a/b.py", "build.py", "deleted.rs", "tools/builder/x.go",
                   "untracked.go"}));
  // Filtering comes before the cut.
  EXPECT_EQ(tracked_paths(tree.root_text(), 2), (Names{"B.py", "a.py"}));
  // A subfolder lists only below it, relative to it.
  EXPECT_EQ(tracked_paths((tree.root() / "tools").string()), (Names{"builder/x.go"}));
}

TEST(RepositoryListing, TheRepositoryConfigurationRunsNoCommand) {
  Tree tree;
  tree.git_init();
  tree.write("a.py", "x\n");
  tree.sh("git add -A && git commit -q -m init");
  // The marker and the hook lie outside the tree, so neither can appear in the listing.
  const fs::path marker = tree.outside() / "hook-ran";
  const fs::path hook = tree.outside() / "hook.sh";
  test_support::write_file(hook, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(hook, fs::perms::owner_all);
  tree.sh("git config core.fsmonitor '" + hook.string() + "'");
  // Plain git runs the hook here, so the fixture shows the fault.
  tree.sh("git ls-files -c -o --exclude-standard -z");
  // Without this the final check would prove nothing, since a hook that never runs leaves no
  // marker either.
  ASSERT_TRUE(fs::exists(marker));
  // The marker has to go before the call under test, so that finding it afterwards could only mean
  // that tracked_paths ran the hook.
  fs::remove(marker);
  EXPECT_EQ(tracked_paths(tree.root_text()), (Names{"a.py"}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RepositoryListing, GitFailuresReachTheCaller) {
  Tree tree;  // not a repository
  const std::string message = failure_message<core::IoFailure>([&] { tracked_paths(tree.root_text()); });
  EXPECT_NE(message.find("git ls-files exited with status 128"), std::string::npos) << message;
  EXPECT_NE(message.find("not a git repository"), std::string::npos) << message;
  EXPECT_THROW(tracked_paths((tree.outside() / "missing").string()), core::IoFailure);

  // PATH names only an empty folder, so git itself cannot be started, unlike above, where it ran
  // and exited with 128.
  const test_support::ScratchDir empty_path("pelmora-nogit-");
  const ScopedEnv path("PATH", empty_path.path().string());
  EXPECT_EQ(failure_message<core::IoFailure>([&] { tracked_paths(tree.root_text()); }),
            "No such file or directory: 'git'");
}

TEST(RepositoryListing, NamesThatAreNotUtf8FailTheListing) {
  Tree tree;
  tree.git_init();
  // The byte 0xff never occurs in UTF-8. One such name fails the whole call rather than being
  // skipped, even though the file is untracked.
  tree.write("bad\xff.py", "x\n");
  EXPECT_THROW(tracked_paths(tree.root_text()), core::DecodeError);
}

// A stand-in for git on PATH, running `script` (sh) instead.
class FakeGit {
 public:
  explicit FakeGit(const std::string& script) {
    test_support::write_file(bin_ / "git", "#!/bin/sh\n" + script);
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    // The script's folder comes first, so it is found before the real git; the old PATH stays
    // behind it because the scripts need tools such as head, tr and sleep.
    path_.emplace("PATH", bin_.path().string() + ":" + std::string(std::getenv("PATH")));
  }
  fs::path dir() const { return bin_.path(); }

 private:
  test_support::ScratchDir bin_{"pelmora-fakegit-"};
  std::optional<ScopedEnv> path_;
};

TEST(RepositoryListing, ListingSizeLimit) {
  Tree tree;
  // 400,000 names of five bytes: exactly 2,000,000 bytes; then one more.
  const std::string names = "yes x.py | head -n 400000 | tr '\\n' '\\0'\n";
  {
    FakeGit git(names);
    // The 400,000 equal names come back as a single entry, so duplicates are removed.
    EXPECT_EQ(tracked_paths(tree.root_text()), (Names{"x.py"}));
  }
  {
    FakeGit git(names + "printf /\n");
    EXPECT_EQ(failure_message([&] { tracked_paths(tree.root_text()); }),
              "repository listing too large; supply paths explicitly");
  }
}

TEST(RepositoryListing, SlowGitIsKilledWithItsGroup) {
  Tree tree;
  // git leaves a child behind that keeps its output open, then hangs.
  FakeGit git("sleep 60 &\necho $! > \"$(dirname \"$0\")/child\"\nsleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  const std::string message = failure_message<core::IoFailure>(
      [&] { tracked_paths(tree.root_text(), 256, std::chrono::milliseconds(300)); });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(message, "git ls-files timed out after 300 ms");
  // The limit is far below the 60 seconds of either sleep, so waiting for the child to close the
  // inherited output would fail here.
  EXPECT_LT(took, std::chrono::seconds(5));
  const std::string child = test_support::read_file(git.dir() / "child");
  ASSERT_FALSE(child.empty());
  const pid_t pid = std::stoi(child);
  // Killed: gone, or a zombie until its new parent reaps it.
  bool alive = true;
  // Polls for about a second at most (100 times 10 ms), as the end of a killed process may not
  // show at once.
  for (int i = 0; i < 100 && alive; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A failed read means the process is gone. Otherwise the state letter follows the name's
    // closing parenthesis, and Z marks a zombie.
    alive = static_cast<bool>(std::getline(stat, line)) && line.find(") Z ") == std::string::npos;
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive) << "git's child " << pid << " outlived the listing";
}

}  // namespace
}  // namespace brindlecoast::service::repository_evidence
