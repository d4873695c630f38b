#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.hpp"

namespace pelmora_shell::uninstall {
namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

const std::string M = std::string(PROFILE_MARK);
const std::string P = std::string(PROFILE_LINE);

TEST(UninstallProfile, TheInstallersBlockAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> after;
  } cases[] = {
      {M + "\n" + P + "\nrest\n", "rest\n"},                      // at the very top
      {"a\n\n" + M + "\n" + P + "\n", "a\n"},                     // its empty line goes with it
      {"a\n\n" + M + "\n" + P, "a"},                              // no final line break stays so
      {"a\n  \n" + M + "\n" + P + "\n", "a\n  \n"},               // a line of spaces is not empty
      {"a\n\n\n" + M + "\n" + P + "\n", "a\n\n"},                 // only the last empty line goes
      {"  " + M + "  \n" + P + " \t\n", ""},                      // white space at the ends
      {"a\n" + M + "\n" + P + "\nb\n" + M + "\n" + P + "\n", "a\nb\n"},  // twice
      {"a\r\n\r\n" + M + "\r\n" + P + "\r\nb\r\n", "a\nb\n"},     // CRLF comes back as LF
      {"a\r" + M + "\r" + P + "\rb", "a\nb"},                     // lone CR
      {"\xff\xfe\n" + M + "\n" + P + "\n", "\xff\xfe\n"},         // bytes that are no text stay
      {M + "\nother\n" + P + "\n", std::nullopt},                 // not directly under the comment
      {"a\n" + M, std::nullopt},                                  // the comment as the last line
      {"a\n" + P + "\n", std::nullopt},                           // the PATH line alone
      {"# added by the pelmora installer\n" + P + "\n", std::nullopt},  // letter case counts
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(_stripped_profile(c.text), c.after) << c.text;
}

TEST(UninstallProfile, RewriteKeepsModeAndLinks) {
  ScratchDir dir;
  const fs::path profile = dir / ".profile";
  write_file(profile, "a\n\n" + M + "\n" + P + "\n");
  ::chmod(profile.c_str(), 0640);
  EXPECT_TRUE(_strip_profile(profile));
  EXPECT_EQ(read_file(profile), "a\n");
  struct stat info {};
  ::stat(profile.c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_FALSE(_strip_profile(profile));  // nothing left to take out

  // A linked profile: its target is rewritten, the link stays a link.
  fs::create_directories(dir / "dotfiles");
  write_file(dir / "dotfiles" / "zprofile", "z\n" + M + "\n" + P + "\n");
  fs::create_symlink("dotfiles/zprofile", dir / ".zprofile");
  EXPECT_TRUE(_strip_profile(dir / ".zprofile"));
  EXPECT_TRUE(fs::is_symlink(dir / ".zprofile"));
  EXPECT_EQ(read_file(dir / "dotfiles" / "zprofile"), "z\n");
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "dotfiles")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"zprofile"});
}

TEST(UninstallProfile, UnreadableOrUnmarkedIsLeftAlone) {
  ScratchDir dir;
  EXPECT_FALSE(_strip_profile(dir / "missing"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(_strip_profile(dir / "fifo"));  // refused, never waited on
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(_strip_profile(dir / "folder"));
  write_file(dir / "plain", "a\n" + M + "\nother\n");
  struct stat before {};
  ::stat((dir / "plain").c_str(), &before);
  EXPECT_FALSE(_strip_profile(dir / "plain"));
  struct stat after {};
  ::stat((dir / "plain").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
}

TEST(UninstallProfile, AFailedWriteLeavesItWhole) {
  ScratchDir dir;
  fs::create_directories(dir / "ro");
  const fs::path profile = dir / "ro" / ".profile";
  const std::string text = "a\n" + M + "\n" + P + "\n";
  write_file(profile, text);
  const int status = testing::in_mount_namespace([&] {
    const std::string folder = (dir / "ro").string();
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return 98;
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 97;
    try {
      _strip_profile(profile);
      return 1;
    } catch (const fs::filesystem_error& error) {
      if (error.code() != std::errc::read_only_file_system) return 2;
    }
    return read_file(profile) == text ? 0 : 3;
  });
  ASSERT_NE(status, 99) << "no mount namespace";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(profile), text);
}

}  // namespace
}  // namespace pelmora_shell::uninstall
