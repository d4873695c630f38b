// `pelmora uninstall` end to end: the desktop executable on a scratch home,
// its exact output and exit status, and what is left on disk.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "fixture.hpp"
#include "support/fake_account/fake_account.hpp"
#include "support/process.hpp"

namespace pelmora_shell::uninstall {
namespace {

using test_support::read_file;
using test_support::write_file;
using testing::listing;
using testing::Machine;

using testing::kProfile;
// The fixture's text with the line break the command prints after it. The fixture's constant is an
// inline variable defined earlier in this translation unit, so it is initialised before this one
// reads it.
const std::string kClosing = testing::kClosing + "\n";

// Runs the built executable to its end with no input text. The child finds its home through the
// environment, so a Machine has to exist before this is called.
test_support::ProcessResult pelmora(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv = {test_support::built_executable("bin/pelmora")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, std::nullopt, cwd.string());
}

// The installed, signed-in product of a user whose machine has no
// /usr/local/bin/pelmora.
struct Installed : Machine {
  Installed() {
    // symlink_status does not follow links, so a dangling link counts as present too. Throwing
    // here fails the test before any uninstall has started.
    if (fs::exists(fs::symlink_status("/usr/local/bin/pelmora"))) {
      throw std::runtime_error("this machine has a /usr/local/bin/pelmora; the test would remove it");
    }
    // The Machine base is already built at this point, so the home folder exists and HOME points
    // to it.
    testing::install_product(h);
  }
};

TEST(UninstallCommandLine, NothingToRemove) {
  Machine m;
  const auto r = pelmora({"uninstall", "--yes"}, m.root());
  EXPECT_EQ(r.status, 0);
  // An empty machine is a success, not an error: status 0, with the closing line still printed.
  EXPECT_EQ(r.out, "Nothing of Pelmora's was found to remove.\n" + kClosing);
  EXPECT_EQ(r.err, "");
}

TEST(UninstallCommandLine, RefusedWithoutATerminal) {
  Machine m;
  fs::create_directories(m.h / ".pelmora");
  const auto r = pelmora({"uninstall"}, m.root());  // standard input is /dev/null
  // The refusal comes after the summary of what would go: the summary on standard output, the
  // reason on standard error. The data folder checked below shows that nothing was removed first.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "This removes Pelmora from this machine: agent and editor settings it wrote, the account key (revoked), the "
            "pelmora command, the PATH line the installer added, " +
                (m.h / ".pelmora").string() + ", its caches and the app.\n");
  EXPECT_EQ(r.err, "Not a terminal; run `pelmora uninstall --yes` to confirm.\n");
  EXPECT_TRUE(fs::exists(m.h / ".pelmora"));
}

TEST(UninstallCommandLine, WholeRemoval) {
  test_support::FakeAccount account;
  Installed m;
  // The --url option sends the revocation to the fake account, which is declared first and so
  // outlives the run.
  const auto r = pelmora({"uninstall", "--yes", "--url", account.url()}, m.root());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string h = m.h.string();
  // The whole output is compared, so the order of the steps is pinned as well, with the account
  // key first.
  EXPECT_EQ(r.out, "Removed:\n  account key: revoked\n  command: " + h + "/.local/bin/pelmora\n  PATH line: " + h +
                       "/.profile\n  data: " + h + "/.pelmora\n  cache: " + h + "/.cache/pelmora\n  app: " + h +
                       "/.local/share/pelmora\n" + kClosing);
  // The profile started as "a", an empty line, the comment and the PATH line; the empty line goes
  // with the block.
  EXPECT_EQ(read_file(m.h / ".profile"), "a\n");
  const auto requests = account.requests_to("/auth/key/revoke");
  // An ASSERT, because the lines below index the first request. The key is the one install_product
  // wrote to pilot.key, and it travels in a header while the body stays an empty object.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("x-pelmora-key"), "mg_test");
  EXPECT_EQ(requests[0].body, "{}");
}

TEST(UninstallCommandLine, ClaudesInstallerKeepsThePathLineAndAnUnreachableService) {
  Installed m;
  // One foreign file in .local/bin is enough to keep the PATH line, since removing it would take
  // claude off the user's PATH.
  write_file(m.h / ".local" / "bin" / "claude", "claude");
  const test_support::ClosedPort nothing;
  // A failed revocation is not fatal: the key is still deleted locally, the report says so and the
  // status stays 0.
  const auto r = pelmora({"uninstall", "--yes", "--url", nothing.url()}, m.root());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string h = m.h.string();
  EXPECT_EQ(r.out, "Removed:\n  account key: deleted here; Pelmora could not be reached to revoke it\n  command: " + h +
                       "/.local/bin/pelmora\n  data: " + h + "/.pelmora\n  cache: " + h + "/.cache/pelmora\n  app: " +
                       h + "/.local/share/pelmora\nLeft in place:\n  the PATH line in " + h + "/.profile (" + h +
                       "/.local/bin still holds claude)\n" + kClosing);
  EXPECT_EQ(read_file(m.h / ".profile"), kProfile);
}

TEST(UninstallCommandLine, ADataFolderHoldingTheUsersFilesStays) {
  Machine m;
  const fs::path w = m / "w";
  fs::create_directories(w);
  write_file(w / "notes.txt", "mine");
  write_file(w / "pilot.key", "mg_test");
  // Makes a folder outside the scratch home the data folder, holding one file of the user's beside
  // a key file.
  m.set("PELMORA_HOME", w.string());
  // The listing records modes and content digests, so the comparison at the end also catches a
  // file that was rewritten in place. A single foreign file, notes.txt, keeps the whole folder,
  // pilot.key included.
  const auto before = listing(w);
  const auto r = pelmora({"uninstall", "--yes", "--url", "http://127.0.0.1:1"}, m.root());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Left in place:\n  " + w.string() +
                       ": holds files that are not Pelmora's (notes.txt); delete Pelmora's files in it yourself\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(listing(w), before);
}

TEST(UninstallCommandLine, AnEditorsWrapperGoes) {
  Machine m;
  const fs::path settings = m / "e" / "Code" / "User" / "settings.json";
  fs::create_directories(settings.parent_path());
  write_file(settings, "{\"claudeCode.claudeProcessWrapper\": \"/x/pelmora\", \"a\": 1}");
  m.set("PELMORA_EDITOR_APPDATA", (m / "e").string());
  const auto r = pelmora({"uninstall", "--yes"}, m.root());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed:\n  vscode: Pelmora's settings (the agent now runs direct)\n" + kClosing);
  // Only the wrapper key is dropped. The file is written out again with a two-space indent, so the
  // user's "a" survives but the original one-line layout does not.
  EXPECT_EQ(read_file(settings), "{\n  \"a\": 1\n}\n");
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(settings.parent_path())) {
    const std::string name = entry.path().filename();
    // The rest of the backup's name is not fixed here, so only its start is matched. There must be
    // exactly one backup, holding the original bytes.
    if (name.rfind("settings.json.pelmora-backup-", 0) == 0) {
      ++backups;
      EXPECT_EQ(read_file(entry.path()), "{\"claudeCode.claudeProcessWrapper\": \"/x/pelmora\", \"a\": 1}");
    }
  }
  EXPECT_EQ(backups, 1);
}

TEST(UninstallCommandLine, AnInterruptLeavesEveryAgentWorking) {
  test_support::FakeAccount account;
  test_support::FakeReply silent;
  // The fake account takes the revoke request but does not answer, which holds the uninstaller at
  // that step for the signal to hit.
  silent.silence = true;
  account.script("/auth/key/revoke", silent);
  Installed m;
  const fs::path settings = m / "e" / "Code" / "User" / "settings.json";
  fs::create_directories(settings.parent_path());
  write_file(settings, "{\"claudeCode.claudeProcessWrapper\": \"/x/pelmora\"}");
  m.set("PELMORA_EDITOR_APPDATA", (m / "e").string());
  const pid_t pid = test_support::start_process(
      {test_support::built_executable("bin/pelmora"), "uninstall", "--yes", "--url", account.url()},
      (m / "log").string());
  ASSERT_GT(pid, 0);
  // Without this wait the signal could land before the editor settings were rewritten. The
  // request's arrival shows that the run has reached the key step.
  ASSERT_TRUE(account.wait_for_requests(1, 20000));
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The process must die of SIGINT itself; catching it and exiting with a status of its own would
  // fail here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  // Ended while the key went: the editor runs Claude Code directly, and the
  // command, the PATH line, the data and the app are all still in place.
  EXPECT_EQ(read_file(settings), "{}\n");
  EXPECT_TRUE(fs::is_symlink(m.h / ".local" / "bin" / "pelmora"));
  EXPECT_EQ(read_file(m.h / ".profile"), kProfile);
  EXPECT_TRUE(fs::exists(m.h / ".pelmora" / "pilot.key"));
  EXPECT_TRUE(fs::exists(m.h / ".local" / "share" / "pelmora" / "pelmora"));
  // The key file survived the interrupt, so a second run can still revoke it and finish the
  // removal. It expects a reply, so the silence scripted above has to cover the first request
  // only.
  const auto again = pelmora({"uninstall", "--yes", "--url", account.url()}, m.root());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.rfind("Removed:\n  account key: revoked\n", 0), 0u) << again.out;
  EXPECT_FALSE(fs::exists(m.h / ".pelmora"));
}

TEST(UninstallCommandLine, TwoAtOnceBothFinish) {
  test_support::FakeAccount account;
  Installed m;
  // Two thousand session files make deleting the data folder long enough for the two runs to
  // overlap in it.
  for (int i = 0; i < 2000; ++i) write_file(m.h / ".pelmora" / "sessions" / (std::to_string(i) + ".json"), "{}");
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    pids.push_back(test_support::start_process(
        {test_support::built_executable("bin/pelmora"), "uninstall", "--yes", "--url", account.url()},
        (m / ("log" + std::to_string(i))).string()));
  }
  // Both are started before either is waited for. Each must exit with 0, even when the other has
  // already deleted what it was about to remove.
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (const fs::path& gone : {m.h / ".pelmora", m.h / ".local" / "bin" / "pelmora", m.h / ".cache" / "pelmora",
                               m.h / ".local" / "share" / "pelmora"}) {
    // The command is a link into the app folder. Once the app is gone, a plain exists() would
    // follow the dangling link and report it missing, so the link itself is examined.
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_EQ(read_file(m.h / ".profile"), "a\n");
  for (int i = 0; i < 2; ++i) {
    // Which run removed what depends on timing, so each log is searched only for the closing line.
    EXPECT_NE(read_file(m / ("log" + std::to_string(i))).find(kClosing), std::string::npos);
  }
}

TEST(UninstallCommandLine, DeveloperToolPrintsTheWindowsTexts) {
  const std::string devtool = test_support::built_executable("tests/devtool");
  // The folder has an apostrophe in its name. Inside the script's single-quoted strings it must be
  // doubled, so C:\a'b has to appear as 'C:\a''b', in three places.
  const auto script = test_support::run_process({devtool, "uninstall", "script", "C:\\a'b", "7"});
  EXPECT_EQ(script.status, 0) << script.err;
  std::size_t count = 0;
  for (std::size_t at = script.out.find("'C:\\a''b'"); at != std::string::npos;
       at = script.out.find("'C:\\a''b'", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << script.out;
  // The two spellings differ only in letter case, which Windows paths ignore, so both must give
  // the same name.
  const auto upper = test_support::run_process({devtool, "uninstall", "runonce", "C:\\X"});
  const auto lower = test_support::run_process({devtool, "uninstall", "runonce", "c:\\x"});
  EXPECT_EQ(upper.out, lower.out);
  EXPECT_EQ(upper.out.rfind("PelmoraUninstall-", 0), 0u) << upper.out;
  // The prefix takes 17 of the 26 characters, leaving nine for the rest of the output.
  EXPECT_EQ(upper.out.size(), 26u);
}

}  // namespace
}  // namespace pelmora_shell::uninstall
