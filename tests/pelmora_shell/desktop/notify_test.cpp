#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/desktop.hpp"
#include "pelmora_shell/desktop/process.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::desktop {
namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

TEST(NotifyTest, RunsNotifySendWithTitleAndMessage) {
  const ScratchDir dir;
  // A stand-in that records its arguments, one per line, and fails.
  write_file(dir / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n"
                                  "echo noise; echo noise >&2; exit 3\n");
  std::filesystem::permissions(dir / "notify-send", std::filesystem::perms::owner_all);
  const ScopedEnv path("PATH", ":" + (dir / "missing").string() + ":" + dir.path().string());
  EXPECT_TRUE(notify("done; $(rm -rf x) `id`"));
  EXPECT_EQ(read_file(dir / "notify-send.args"), "Pelmora\ndone; $(rm -rf x) `id`\n");
  EXPECT_TRUE(notify("m", "T"));
  EXPECT_EQ(read_file(dir / "notify-send.args"), "Pelmora\ndone; $(rm -rf x) `id`\nT\nm\n");
  EXPECT_FALSE(notify(std::string_view("a\0b", 3)));
  // Longer than the system takes for one argument: the start fails, and
  // that is a false, not a throw.
  EXPECT_FALSE(notify(std::string(1 << 20, 'x')));
  EXPECT_FALSE(notify("m", std::string_view("t\0", 2)));
  EXPECT_EQ(find_on_path("notify-send"), dir / "notify-send");
}

TEST(NotifyTest, NoCommandNoProcess) {
  const ScratchDir dir;
  // Not executable, and a folder of that name: neither counts.
  write_file(dir / "notify-send", "#!/bin/sh\ntouch \"$0.ran\"\n");
  std::filesystem::create_directories(dir / "sub" / "notify-send");
  const ScopedEnv path("PATH", dir.path().string() + ":" + (dir / "sub").string());
  EXPECT_FALSE(notify("m"));
  EXPECT_FALSE(std::filesystem::exists(dir / "notify-send.ran"));
  const ScopedEnv none("PATH", std::nullopt);
  EXPECT_FALSE(notify("m"));
  EXPECT_FALSE(find_on_path("sh"));
  EXPECT_FALSE(find_on_path("a/b"));
}

TEST(ChildTest, WaitsOnItsOwnPidAndSignalsOnlyWhileRunning) {
  Child done(spawn({"/bin/sh", "-c", "exit 5"}));
  done.wait();
  EXPECT_EQ(done.exit_status(), 5);
  EXPECT_FALSE(done.signal(15));  // collected: its id may be another's by now
  Child sleeper(spawn({"/bin/sh", "-c", "sleep 30; :"}));
  EXPECT_FALSE(sleeper.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_TRUE(sleeper.signal(9));
  sleeper.wait();
  EXPECT_EQ(sleeper.exit_status(), 128 + 9);
  EXPECT_THROW(spawn({"/nonexistent/program"}), brindlecoast::core::IoFailure);
  EXPECT_THROW(spawn({"/bin/sh", std::string("a\0b", 3)}), brindlecoast::core::InvalidValue);
}

}  // namespace
}  // namespace pelmora_shell::desktop
