/*
 * Checks where the state folder and the session id live, how an id is made and read back, and when
 * ensure_command creates its link. The session tests build a Machine, whose scratch HOME and
 * cleared variables decide the paths, then compare what session_id() returns with what is on disk.
 * The table of link cases passes a scratch home directly and narrows PATH to a folder inside it.
 * Environment overrides are process-wide, so each is constructed before the call it steers and
 * stays in scope until the checks are done. The concurrent tests race the first call across
 * threads and then across forked processes, which can agree only through the id file.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::connect {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

// Follows links and keeps only the permission bits, so a regular file of mode 0600 compares equal
// to 0600u without its type bits. If stat fails, the expectation records it and the zeroed struct
// gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Accepts "m-" and 16 lowercase hex digits, 18 characters in all. "m-0123456789abcdef" passes; the
// same text with a line feed is 19 long and fails.
bool is_machine_id(const std::string& id) {
  if (id.size() != 18 || id.compare(0, 2, "m-") != 0) return false;
  for (std::size_t i = 2; i < id.size(); ++i) {
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  return true;
}

// A scratch home with the desktop's variables cleared.
struct Machine {
  // Must stay the first member: home is initialized from it, and reverse destruction ends the
  // overrides before the folder object goes.
  ScratchDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv key{"PELMORA_KEY_FILE", std::nullopt};
  ScopedEnv state{"PELMORA_HOME", std::nullopt};
};

TEST(DesktopPathsTest, StateFolderAndSessionIdFollowTheKeyFile) {
  struct Case {
    const char* name;
    std::optional<std::string> key_file;  // relative to the scratch home
    std::optional<std::string> state;
    std::string want_state;  // relative to the scratch home
    std::string want_id_folder;
  };
  // The last two rows differ in reach: a state folder of "state" moves pelmora_home() but leaves
  // session.id in .pelmora, while a key file keys/dev.key moves both to keys.
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, ".pelmora", ".pelmora"},
      {"an empty state folder is unset", std::nullopt, "", ".pelmora", ".pelmora"},
      {"the state folder moves alone", std::nullopt, "state", "state", ".pelmora"},
      {"the key file carries both", "keys/dev.key", std::nullopt, "keys", "keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    const fs::path root = machine.dir.path();
    // Paths in the table are relative because each row gets a new scratch home. This override
    // nests inside the one in machine and ends before it.
    const ScopedEnv key("PELMORA_KEY_FILE",
                        c.key_file ? std::optional<std::string>((root / *c.key_file).string()) : std::nullopt);
    // The empty string is passed on as it is. Joined to root it would become a real path, and the
    // row for an empty value would test nothing.
    const ScopedEnv state("PELMORA_HOME", c.state && !c.state->empty()
                                              ? std::optional<std::string>((root / *c.state).string())
                                              : c.state);
    EXPECT_EQ(pelmora_home(), root / c.want_state);
    const std::string id = session_id();
    EXPECT_TRUE(is_machine_id(id)) << id;
    EXPECT_EQ(read_file(root / c.want_id_folder / "session.id"), id) << "no line feed, beside the key file";
    EXPECT_EQ(session_id(), id);
  }
}

TEST(SessionIdTest, IsMadePrivateWhateverTheUmask) {
  Machine machine;
  // With no bits masked, the modes checked below must come from the code under test and not from
  // the umask. The mask belongs to the whole process, so it is put back right after the call.
  const mode_t old = ::umask(0);
  const std::string id = session_id();
  ::umask(old);
  const fs::path folder = machine.dir / ".pelmora";
  EXPECT_EQ(mode_of(folder / "session.id"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u) << "a folder of ours is private";
  // Only the id file itself is left behind.
  std::vector<std::string> names;
  // A leftover temporary would appear here as a second name. With one expected entry, the
  // unspecified iteration order does not matter.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"session.id"});
  EXPECT_TRUE(is_machine_id(id));
}

TEST(SessionIdTest, ReadsAnyExistingContentAsTheId) {
  struct Case {
    const char* content;
    const char* want;
  };
  // Only the ends are trimmed: " \t custom id \r\n" gives "custom id" with its inner space. An
  // empty file gives an empty id and not a newly made one.
  const Case cases[] = {
      {"m-0123456789abcdef\n", "m-0123456789abcdef"},
      {" \t custom id \r\n", "custom id"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Machine machine;
    const fs::path file = machine.dir / ".pelmora" / "session.id";
    fs::create_directories(file.parent_path());
    write_file(file, c.content);
    EXPECT_EQ(session_id(), c.want);
    EXPECT_EQ(read_file(file), c.content) << "an existing file is never rewritten";
  }
}

TEST(SessionIdTest, ADanglingLinkIsNoId) {
  Machine machine;
  const fs::path file = machine.dir / ".pelmora" / "session.id";
  fs::create_directories(file.parent_path());
  // The entry exists but reading through it finds nothing, so an id has to be made. The link must
  // give way to a real file that the second call reads back.
  fs::create_symlink(machine.dir / "nowhere", file);
  const std::string id = session_id();
  EXPECT_TRUE(is_machine_id(id)) << id;
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(session_id(), id);
}

TEST(SessionIdTest, AFolderThatCannotBeMadeFails) {
  Machine machine;
  // A regular file stands where the key's folder would be, so creating the folder fails whatever
  // privileges the test runs with.
  write_file(machine.dir / "blocked", "");
  const ScopedEnv key("PELMORA_KEY_FILE", (machine.dir / "blocked" / "pilot.key").string());
  EXPECT_THROW(session_id(), brindlecoast::core::IoFailure);
}

TEST(EnsureCommandTest, LinksTheAppOnceAndNeverReplacesAnything) {
  struct Case {
    const char* name;
    // Prepares the scratch home; the link path is home/.local/bin/pelmora.
    void (*prepare)(const fs::path& home, const fs::path& link);
    bool made;
  };
  const Case cases[] = {
      {"no .local/bin yet", [](const fs::path&, const fs::path&) {}, true},
      {"a pelmora on PATH",
       [](const fs::path& home, const fs::path&) {
         write_file(home / "path" / "pelmora", "#!/bin/sh\n");
         // The execute bit lets this file count as a command on PATH. Its folder already exists,
         // since the loop creates it before calling prepare.
         fs::permissions(home / "path" / "pelmora", fs::perms::owner_all);
       },
       false},
      {"a regular file at the link",
       [](const fs::path&, const fs::path& link) {
         fs::create_directories(link.parent_path());
         write_file(link, "mine");
       },
       false},
      {"a dangling link at the link",
       [](const fs::path& home, const fs::path& link) {
         fs::create_directories(link.parent_path());
         fs::create_symlink(home / "gone", link);
       },
       false},
      {"a link to the app already",
       [](const fs::path&, const fs::path& link) {
         fs::create_directories(link.parent_path());
         fs::create_symlink(supervisor::app_binary(), link);
       },
       false},
      {"a file where .local belongs", [](const fs::path& home, const fs::path&) { write_file(home / ".local", ""); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home;
    fs::create_directories(home / "path");
    // Only the scratch folder is searched, so a pelmora installed on the host cannot change the
    // result.
    const ScopedEnv path("PATH", (home / "path").string());
    const fs::path link = home / ".local" / "bin" / "pelmora";
    c.prepare(home.path(), link);
    std::error_code ignored;
    // Examines the entry itself, so a dangling link shows as a link and not as absent. The
    // error_code overload keeps a path that cannot be examined from throwing.
    const fs::file_status before = fs::symlink_status(link, ignored);
    // The type alone would not reveal a link pointed somewhere else, so the target is compared
    // too.
    const std::string before_target = fs::is_symlink(before) ? fs::read_symlink(link).string() : "";
    const std::optional<fs::path> made = ensure_command(home.path());
    if (c.made) {
      EXPECT_EQ(made, link);
      EXPECT_EQ(fs::read_symlink(link), supervisor::app_binary());
    } else {
      EXPECT_EQ(made, std::nullopt);
      EXPECT_EQ(fs::symlink_status(link, ignored).type(), before.type()) << "the entry was touched";
      if (fs::is_symlink(before)) EXPECT_EQ(fs::read_symlink(link).string(), before_target);
    }
  }
  // Without a folder given, the user's home folder.
  Machine machine;
  const ScopedEnv path("PATH", (machine.dir / "empty").string());
  EXPECT_EQ(ensure_command(fs::path()), machine.dir / ".local" / "bin" / "pelmora");
}

// Every first use at once agrees on one id, threads and processes alike: the
// losers read the winner's file, never an empty or half-written one.
TEST(SessionIdConcurrentTest, FirstUsesAtOnceAgreeOnOneId) {
  for (int round = 0; round < 5; ++round) {
    Machine machine;
    // Sized before the threads start and not resized after, so the reference each thread holds
    // stays valid. Each writes its own slot, and the joins come before the reads.
    std::vector<std::string> ids(16);
    std::vector<std::thread> threads;
    for (std::string& id : ids) threads.emplace_back([&id] { id = session_id(); });
    for (std::thread& thread : threads) thread.join();
    for (const std::string& id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_TRUE(is_machine_id(ids.front())) << ids.front();
  }
}

TEST(SessionIdConcurrentTest, FirstUsesInSeveralProcessesAgreeOnOneId) {
  for (int round = 0; round < 3; ++round) {
    Machine machine;
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      const fs::path out = machine.dir / ("id." + std::to_string(i));
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Becomes 0 only once the id is written out. The child shares no memory with the parent,
        // so it reports through its own file, and leaving by _exit runs none of the destructors of
        // the copied stack, such as Machine's.
        int status = 1;
        try {
          write_file(out, session_id());
          status = 0;
        } catch (...) {
        }
        ::_exit(status);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string id = read_file(machine.dir / ".pelmora" / "session.id");
    EXPECT_TRUE(is_machine_id(id)) << id;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(read_file(machine.dir / ("id." + std::to_string(i))), id);
  }
}

}  // namespace
}  // namespace pelmora_shell::connect
