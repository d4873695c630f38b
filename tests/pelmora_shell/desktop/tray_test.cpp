// Which tray front end a platform gets, the toolkit plugin's loader, and
// where the application's files are.

#include <gtest/gtest.h>

#include <fstream>

#include "pelmora_shell/desktop.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::desktop {
namespace {

TEST(TrayBackendTest, PlatformNames) {
  struct Case {
    std::optional<std::string_view> platform;
    std::optional<TrayBackend> backend;
  };
  const Case cases[] = {
      {"darwin", TrayBackend::menubar}, {"win32", TrayBackend::systray}, {"linux", TrayBackend::systray},
      {"linux2", TrayBackend::systray}, {"freebsd13", std::nullopt},     {"cygwin", std::nullopt},
      {"Darwin", std::nullopt},         {"Linux", std::nullopt},         {"win64", std::nullopt},
      {"", TrayBackend::systray},       {std::nullopt, TrayBackend::systray},  // this build: Linux
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_backend(c.platform), c.backend) << std::string(c.platform.value_or("(none)"));
  }
  EXPECT_EQ(build_platform(), "linux");
  // No front end, nothing to probe; the menu bar has no binding in this build.
  EXPECT_FALSE(tray_available("freebsd13"));
  EXPECT_FALSE(tray_available("darwin"));
}

TEST(TrayBackendTest, AssetsAndThePluginLieBesideTheExecutable) {
  const std::filesystem::path folder = app_directory();
  EXPECT_EQ(folder, std::filesystem::path(test_support::built_executable("tests")));
  EXPECT_EQ(asset("tray.png"), (folder / "pelmora_shell" / "assets" / "tray.png").string());
  // Taken as given, and not looked up.
  EXPECT_EQ(asset("../x y"), (folder / "pelmora_shell" / "assets").string() + "/../x y");
  EXPECT_EQ(systray_plugin(), folder / "pelmora_shell" / "libpelmora_systray.so");
}

TEST(TrayBackendTest, PluginsThatAreMissingOrNotOursLoadNothing) {
  const test_support::ScratchDir dir;
  test_support::write_file(dir / "not-a-library.so", "plain text");
  struct Case {
    std::filesystem::path plugin;
    std::string why;  // a part of the reason
  };
  const Case cases[] = {
      {dir / "missing.so", "missing.so"},
      {dir / "not-a-library.so", "not-a-library.so"},
      // A library, but without our entry point.
      {"/lib/x86_64-linux-gnu/libz.so.1", "no entry point pelmora_systray_open"},
      // Never from the working folder.
      {"libpelmora_systray.so", "no absolute path"},
      {"", "no absolute path"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(load_systray(c.plugin, &why)) << c.plugin;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.plugin << ": " << why;
  }
  // The test program's folder holds no plugin.
  EXPECT_FALSE(tray_available());
}

}  // namespace
}  // namespace pelmora_shell::desktop
