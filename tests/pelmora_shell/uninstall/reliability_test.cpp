// Crashes and refusals of the file system in the middle of a removal: a
// profile or an editor's settings killed mid-rewrite is the old file or the
// new one, with its mode and its link; a step whose folder is read-only is
// reported and every other step still runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "brindlecoast/core/json.hpp"
#include "fixture.hpp"

namespace pelmora_shell::uninstall {
namespace {

using test_support::read_file;
using test_support::write_file;
using testing::Machine;
using Lines = std::vector<std::string>;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// How long `work` takes in a child left to finish.
std::chrono::microseconds duration_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      work();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// Runs `work` in a child and kills it with SIGKILL after `delay`, unless it
// has ended by then.
void killed_after(std::chrono::microseconds delay, const std::function<void()>& work) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      work();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// The kill points of a round: spread over the measured length of the work,
// the last one long after it, since the forked work may run slower than the
// measured one on a loaded machine and some round must see it finish.
std::chrono::microseconds kill_point(std::chrono::microseconds whole, int round, int rounds, int spread) {
  return round == rounds - 1 ? whole * 50 : whole * round / spread;
}

TEST(UninstallReliability, AProfileKilledMidRewriteIsOldOrNew) {
  Machine m;
  std::string body;
  while (body.size() < (4u << 20)) body += "export X_" + std::to_string(body.size()) + "=1\n";
  const std::string before = body + "\n# Added by the Pelmora installer\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";
  const std::string after = body;
  fs::create_directories(m / "dotfiles");
  const fs::path target = m / "dotfiles" / "profile";
  const fs::path link = m.h / ".profile";
  fs::create_symlink(target, link);
  int saw_old = 0, saw_new = 0;
  write_file(target, before);
  const auto whole = duration_of([&] { _strip_profile(link); });
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    write_file(target, before);
    ::chmod(target.c_str(), 0640);
    // Kills spread over the whole rewrite and a little past it.
    killed_after(kill_point(whole, round, kRounds, kRounds - 4), [&] { _strip_profile(link); });
    const std::string now = read_file(target);
    ASSERT_TRUE(now == before || now == after) << "round " << round << ": " << now.size() << " bytes";
    (now == before ? saw_old : saw_new) += 1;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(mode_of(target), 0640u);
  }
  EXPECT_GT(saw_new, 0);  // the later kills came after the rename
}

TEST(UninstallReliability, AnEditorRewriteKilledMidwayIsOldOrNew) {
  Machine m;
  m.set("PELMORA_EDITOR_APPDATA", (m / "e").string());
  brindlecoast::core::JsonObject big;
  for (int i = 0; i < 60000; ++i) big.set("key" + std::to_string(i), "a value that takes some room " + std::to_string(i));
  big.set("claudeCode.claudeProcessWrapper", "/opt/bin/pelmora");
  const std::string before = brindlecoast::core::dumps(brindlecoast::core::Json(big));
  fs::create_directories(m / "e" / "Code" / "User");
  fs::create_directories(m / "dotfiles");
  const fs::path target = m / "dotfiles" / "settings.json";
  fs::create_symlink(target, m / "e" / "Code" / "User" / "settings.json");
  int saw_new = 0;
  const auto sweep = [] { disconnect_agents([](const std::string&) {}); };
  write_file(target, before);
  const auto whole = duration_of(sweep);
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    write_file(target, before);
    ::chmod(target.c_str(), 0600);
    killed_after(kill_point(whole, round, kRounds, kRounds - 3), sweep);
    const std::string now = read_file(target);
    const brindlecoast::core::Json parsed = brindlecoast::core::loads(now);  // whole, never cut short
    const bool changed = parsed.find("claudeCode.claudeProcessWrapper") == nullptr;
    if (!changed) {
      EXPECT_EQ(now, before);
    } else {
      ++saw_new;
      EXPECT_EQ(parsed.size(), 60000u);
    }
    EXPECT_TRUE(fs::is_symlink(m / "e" / "Code" / "User" / "settings.json"));
    EXPECT_EQ(mode_of(target), 0600u);
  }
  EXPECT_GT(saw_new, 0);
}

// A read-only folder under each step in turn: that step says so, the others
// run and report as they would.
TEST(UninstallReliability, EachStepFailingInTurn) {
  struct Case {
    const char* name;
    std::string folder;  // relative to the home folder, made read-only
    std::function<Lines(const fs::path& h)> kept;
    std::size_t removed;  // lines still under "Removed:"
  } cases[] = {
      {"command link", ".local/bin",
       [](const fs::path& h) {
         return Lines{(h / ".local/bin/pelmora").string() + " (Read-only file system; remove it with sudo rm)",
                      "the PATH line in " + (h / ".profile").string() + " (" + (h / ".local/bin").string() +
                          " still holds pelmora)"};
       },
       4},
      {"data folder", ".pelmora",
       [](const fs::path& h) {
         return Lines{(h / ".pelmora").string() + ": still in use; close `pelmora run` sessions, then delete it"};
       },
       5},
      {"cache", ".cache",
       [](const fs::path&) { return Lines{}; },  // an undeletable cache gets no line
       5},
      {"application", ".local/share",
       [](const fs::path& h) {
         return Lines{(h / ".local/share/pelmora").string() + ": remove it with sudo rm -rf"};
       },
       5},
  };
  for (const Case& c : cases) {
    Machine m;
    const fs::path h = m.h;
    testing::install_product(h);
    const int status = testing::in_mount_namespace([&]() -> int {
      const std::string folder = (h / c.folder).string();
      if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return 98;
      if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 97;
      const Report report = m.run({.revoke = [](const std::string&, const std::string&) { return true; }});
      if (report.kept != c.kept(h)) {
        for (const std::string& line : report.kept) std::fprintf(stderr, "kept: %s\n", line.c_str());
        return 1;
      }
      if (report.removed.size() != c.removed) {
        for (const std::string& line : report.removed) std::fprintf(stderr, "removed: %s\n", line.c_str());
        return 2;
      }
      return report.removed.front() == "account key: revoked" ? 0 : 3;
    });
    ASSERT_NE(status, 99) << "no mount namespace";
    EXPECT_EQ(status, 0) << c.name;
  }
}

}  // namespace
}  // namespace pelmora_shell::uninstall
