// build/bin/pelmora-tray as a user starts it: with its GTK plugin, on a
// machine without a display, on a private session bus with our own
// StatusNotifierWatcher, and in a system tray panel.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using test_support::built_executable;
using test_support::run_process;
using test_support::ScratchDir;

TEST(TrayAppTest, WithoutADisplayTheTrayPointsToTheCommandLine) {
  const ScratchDir home;
  const test_support::ProcessResult result =
      run_process({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home.path().string(),
                   "PELMORA_HOME=", "PELMORA_KEY_FILE=", built_executable("bin/pelmora-tray")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "The tray needs GTK 3 with Ayatana AppIndicator on this platform (install them with `sudo apt install "
            "libgtk-3-0 libayatana-appindicator3-1 libgdk-pixbuf-2.0-0`). Pelmora works without it: use `pelmora "
            "status`.\n");
  // Nothing was built: no supervisor made the state folder.
  EXPECT_FALSE(std::filesystem::exists(home / ".pelmora"));
}

}  // namespace
