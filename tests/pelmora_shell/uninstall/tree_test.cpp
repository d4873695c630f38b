/*
 * Runs _remove_tree on real folders in scratch space and checks its return value as well as what
 * is left on disk. Two of the tests keep a victim folder outside the tree and compare its listing
 * before and after, so a removal that went through a link or a mount shows up as a difference. The
 * mount case does its work in a callback inside a mount namespace and hands its findings back as a
 * status number.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "fixture.hpp"

namespace pelmora_shell::uninstall {
namespace {

using test_support::ScratchDir;
using test_support::write_file;
using testing::in_mount_namespace;
using testing::listing;

TEST(UninstallRemoveTree, LinksGoAsLinksAndNothingOutsideChanges) {
  ScratchDir dir;
  const fs::path victim = dir / "victim";
  fs::create_directories(victim / "inner");
  write_file(victim / "file", "keep");
  write_file(victim / "inner" / "deep", "keep too");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  for (int i = 0; i < 50; ++i) write_file(tree / "a" / ("f" + std::to_string(i)), "x");
  write_file(tree / ".hidden", "x");
  fs::create_symlink(victim, tree / "a" / "to-folder");
  fs::create_symlink(victim / "file", tree / "a" / "b" / "to-file");
  fs::create_symlink("/nowhere", tree / "dangling");
  ::mkfifo((tree / "a" / "fifo").c_str(), 0600);
  const auto before = listing(victim);

  EXPECT_TRUE(_remove_tree(tree));
  // symlink_status looks at the name itself. A plain exists follows links, so a dangling link left
  // at this path would pass as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(listing(victim), before);

  // A link at the top: the link goes, its folder stays.
  fs::create_symlink(victim, dir / "top");
  EXPECT_TRUE(_remove_tree(dir / "top"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top")));
  EXPECT_EQ(listing(victim), before);

  write_file(dir / "plain", "x");
  EXPECT_TRUE(_remove_tree(dir / "plain"));
  EXPECT_FALSE(_remove_tree(dir / "plain"));  // missing
  EXPECT_FALSE(_remove_tree(""));
}

TEST(UninstallRemoveTree, AMountInsideIsNotEntered) {
  ScratchDir dir;
  const fs::path victim = dir / "victim";
  fs::create_directories(victim);
  write_file(victim / "precious", "keep");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "mounted");
  fs::create_directories(tree / "other");
  write_file(tree / "other" / "f", "x");
  const auto before = listing(victim);
  // The callback returns a different number for each check, so the status names the step that
  // failed: 98 for the bind mount, 1 to 4 for the checks in order, 0 when they all held.
  const int status = in_mount_namespace([&] {
    if (::mount(victim.c_str(), (tree / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) return 98;
    // Not entered, so the tree cannot go whole; the rest of it does.
    if (_remove_tree(tree)) return 1;
    if (!fs::exists(victim / "precious") || fs::exists(tree / "other")) return 2;
    // The mount itself at the top is refused before anything is deleted.
    if (_remove_tree(tree / "mounted")) return 3;
    return fs::exists(tree / "mounted" / "precious") ? 0 : 4;
  });
  ASSERT_NE(status, 99) << "no mount namespace";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listing(victim), before);
}

// Covers both extremes in one tree: 200 folders nested in each other with a file at the bottom,
// and 3000 files beside the topmost of them.
TEST(UninstallRemoveTree, ManyEntriesAndDeepFolders) {
  ScratchDir dir;
  const fs::path tree = dir / "tree";
  fs::path deep = tree;
  for (int i = 0; i < 200; ++i) deep /= "d";
  fs::create_directories(deep);
  write_file(deep / "bottom", "x");
  for (int i = 0; i < 3000; ++i) write_file(tree / ("f" + std::to_string(i)), "");
  EXPECT_TRUE(_remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
}  // namespace pelmora_shell::uninstall
