/*
 * Checks how the uninstaller chooses the paths it may remove and how it recognises its own links
 * and running program; nothing is uninstalled here. targets() combines the home folder, the
 * platform, environment variables and explicit overrides into lists of paths. Its tests only
 * compare paths, so folders such as /h need not exist. The link and program checks work on real
 * files in a scratch folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pelmora_shell/uninstall.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::uninstall {
namespace {

using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

// Unsets the four variables that targets() reads, so that the settings of whoever runs the tests
// cannot change the results. It has to be a named local that lives for the whole test; a temporary
// would end at once.
struct CleanEnvironment {
  ScopedEnv data{"PELMORA_HOME", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv cache{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv share{"XDG_DATA_HOME", std::nullopt};
};

TEST(UninstallTargets, PlacesPerPlatform) {
  CleanEnvironment clean;
  const fs::path h = "/h";
  // No platform is given, so the host's own is used, and the test expects that to be Linux.
  const Targets linux_set = targets({.home = h});
  EXPECT_EQ(linux_set.platform, "linux");
  EXPECT_EQ(linux_set.data, h / ".pelmora");
  EXPECT_EQ(linux_set.links, (std::vector<fs::path>{"/usr/local/bin/pelmora", "/h/.local/bin/pelmora"}));
  EXPECT_EQ(linux_set.profiles, (std::vector<fs::path>{"/h/.zprofile", "/h/.bash_profile", "/h/.profile"}));
  EXPECT_EQ(linux_set.local_bin, "/h/.local/bin");
  EXPECT_FALSE(linux_set.path_entry);
  EXPECT_EQ(linux_set.caches, (std::vector<fs::path>{"/h/.cache/pelmora"}));
  EXPECT_EQ(linux_set.apps, (std::vector<fs::path>{"/h/.local/share/pelmora"}));

  const Targets mac = targets({.home = h, .platform = "darwin"});
  EXPECT_EQ(mac.caches, (std::vector<fs::path>{"/h/Library/Caches/Pelmora"}));
  EXPECT_EQ(mac.apps, (std::vector<fs::path>{"/Applications/Pelmora.app", "/h/Applications/Pelmora.app"}));
  EXPECT_EQ(mac.links, linux_set.links);

  // bin_dirs is given here, yet links stays empty: on win32 a PATH entry takes the place of
  // command links. Without LOCALAPPDATA the folder is worked out from home as AppData/Local.
  const Targets win = targets({.home = h, .platform = "win32", .bin_dirs = std::vector<fs::path>{"/x"}});
  EXPECT_EQ(win.local_bin, "/h/AppData/Local/Pelmora/bin");
  ASSERT_TRUE(win.path_entry);
  EXPECT_EQ(*win.path_entry, win.local_bin);
  EXPECT_TRUE(win.links.empty());
  EXPECT_TRUE(win.profiles.empty());
  EXPECT_TRUE(win.caches.empty());
  EXPECT_EQ(win.apps, (std::vector<fs::path>{"/h/AppData/Local/Pelmora", "/h/AppData/Local/Pelmora.previous"}));

  // An unknown platform keeps its name but gets the Linux locations.
  const Targets other = targets({.home = h, .platform = "freebsd"});
  EXPECT_EQ(other.platform, "freebsd");
  EXPECT_EQ(other.apps, linux_set.apps);
}

TEST(UninstallTargets, OverridesAndEnvironment) {
  CleanEnvironment clean;
  const fs::path h = "/h";
  {
    // Set but empty counts as unset.
    ScopedEnv data("PELMORA_HOME", "");
    ScopedEnv cache("XDG_CACHE_HOME", "");
    ScopedEnv share("XDG_DATA_HOME", "");
    ScopedEnv local("LOCALAPPDATA", "");
    const Targets set = targets({.home = h});
    EXPECT_EQ(set.data, h / ".pelmora");
    EXPECT_EQ(set.caches.front(), "/h/.cache/pelmora");
    EXPECT_EQ(set.apps.front(), "/h/.local/share/pelmora");
    EXPECT_EQ(targets({.home = h, .platform = "win32"}).local_bin, "/h/AppData/Local/Pelmora/bin");
  }
  ScopedEnv data("PELMORA_HOME", "/d");
  ScopedEnv cache("XDG_CACHE_HOME", "/c");
  ScopedEnv share("XDG_DATA_HOME", "/s");
  ScopedEnv local("LOCALAPPDATA", "/l");
  const Targets set = targets({.home = h});
  // PELMORA_HOME is used as it stands, giving /d, while the cache and share folders are shared by
  // many programs and get the product's name added: /c becomes /c/pelmora.
  EXPECT_EQ(set.data, "/d");
  EXPECT_EQ(set.caches.front(), "/c/pelmora");
  EXPECT_EQ(set.apps.front(), "/s/pelmora");
  EXPECT_EQ(targets({.home = h, .platform = "win32"}).apps.front(), "/l/Pelmora");
  // An explicit override wins over the environment: /given is used although PELMORA_HOME is /d,
  // and in the next check /la although LOCALAPPDATA is /l.
  EXPECT_EQ(targets({.home = h, .data_home = fs::path("/given")}).data, "/given");
  EXPECT_EQ(targets({.home = h, .platform = "win32", .local_appdata = fs::path("/la")}).local_bin, "/la/Pelmora/bin");

  // An empty list is not the same as no list. It means there is nowhere to look, and the defaults
  // are not filled in.
  EXPECT_TRUE(targets({.home = h, .bin_dirs = std::vector<fs::path>{}}).links.empty());
  const Targets apps = targets({.home = h, .applications = std::vector<fs::path>{"/a", "/b"}});
  EXPECT_EQ(apps.apps, (std::vector<fs::path>{"/a/pelmora", "/b/pelmora"}));
  EXPECT_TRUE(targets({.home = h, .applications = std::vector<fs::path>{}}).apps.empty());
  EXPECT_TRUE(targets({.home = h, .platform = "darwin", .applications = std::vector<fs::path>{}}).apps.empty());
}

TEST(UninstallTargets, ProductLinks) {
  ScratchDir dir;
  struct Case {
    // The link's text alone decides, since these targets need not exist. It matches when it ends
    // in pelmora/pelmora, with either kind of slash, or leads into Pelmora.app/Contents/MacOS.
    // Case counts, so /opt/Pelmora/Pelmora is not a match, and neither is a longer name such as
    // pelmora-1.2.
    const char* target;
    bool ours;
  } cases[] = {
      {"../share/pelmora/pelmora", true},
      {"C:\\Users\\u\\pelmora\\pelmora", true},
      {"/Applications/Pelmora.app/Contents/MacOS/Pelmora", true},
      {"/Users/u/Downloads/Pelmora.app/Contents/MacOS/helper", true},
      {"/nowhere/pelmora/pelmora", true},  // broken, still ours
      {"/opt/pelmora/pelmora-1.2", false},
      {"/opt/Pelmora/Pelmora", false},
      {"/usr/bin/claude", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs a new name, because creating a symlink fails where one already exists.
    const fs::path link = dir / ("l" + std::to_string(n++));
    fs::create_symlink(c.target, link);
    EXPECT_EQ(_pelmora_target(link), c.ours) << c.target;
  }
  write_file(dir / "pelmora", "#!/bin/sh\n");
  // A regular file with the right name, or a path that does not exist, gives false rather than an
  // error.
  EXPECT_FALSE(_pelmora_target(dir / "pelmora"));
  EXPECT_FALSE(_pelmora_target(dir / "missing"));
}

TEST(UninstallTargets, RunningFrom) {
  ScratchDir dir;
  fs::create_directories(dir / "Pelmora" / "bin");
  fs::create_directories(dir / "Pelmora.previous");
  write_file(dir / "Pelmora" / "bin" / "pelmora", "x");
  fs::create_symlink(dir / "Pelmora" / "bin" / "pelmora", dir / "via");
  EXPECT_TRUE(_running_from(dir / "Pelmora", {dir / "Pelmora" / "bin" / "pelmora"}));
  EXPECT_TRUE(_running_from(dir / "Pelmora", {"", dir / "via"}));  // a link resolved into the folder
  // A trailing slash makes no difference, and the folder itself counts as being inside.
  EXPECT_TRUE(_running_from(dir / "Pelmora/", {dir / "Pelmora"}));
  // Pelmora is a prefix of Pelmora.previous as text, so the comparison has to go by whole path
  // components.
  EXPECT_FALSE(_running_from(dir / "Pelmora", {dir / "Pelmora.previous" / "pelmora"}));
  // An empty list matches nothing. Leaving the argument out is different: the running program
  // itself is then checked, as the last two calls do.
  EXPECT_FALSE(_running_from(dir / "Pelmora", {}));
  // This test program runs from the build, not from the scratch folder.
  EXPECT_FALSE(_running_from(dir / "Pelmora"));
  EXPECT_TRUE(_running_from(fs::read_symlink("/proc/self/exe").parent_path()));
}

}  // namespace
}  // namespace pelmora_shell::uninstall
