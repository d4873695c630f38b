/*
 * Pins down how a settings file is loaded, written, backed up and locked. Tests build values with
 * object(), pass them through write_settings or load_settings in a scratch folder, and compare raw
 * bytes, modes and file names. The failure cases also check that the old content survives and that
 * the lock is free afterwards. A thread can re-enter a lock it holds, so the tests that check for
 * a held or released lock do it from a second thread. The umask, the file-size limit and the
 * signal action belong to the whole process and are restored when their scope ends.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/connect.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::connect {
namespace {

namespace core = brindlecoast::core;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// Uses lstat, so a link left at the path would be judged by its own mode and not by its target's.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// "<name>.pelmora-backup-" and a stamp of the form 20261219-190412, then
// "-2", "-3" and so on for a later backup of the same second.
bool is_backup_name(const std::string& got, const std::string& name) {
  const std::string prefix = name + ".pelmora-backup-";
  // Checking the length first keeps the loop inside the string. The 15 characters are eight
  // digits, a dash at index 8 and six digits.
  if (got.size() < prefix.size() + 15 || got.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = 0; i < 15; ++i) {
    const char c = got[prefix.size() + i];
    if (i == 8 ? c != '-' : (c < '0' || c > '9')) return false;
  }
  const std::string counter = got.substr(prefix.size() + 15);
  if (counter.empty()) return true;
  // "-2" and "-10" pass, while "-" and "-02" do not. The digit search starts at 1 to skip the
  // dash.
  return counter.size() >= 2 && counter[0] == '-' && counter[1] != '0' &&
         counter.find_first_not_of("0123456789", 1) == std::string::npos;
}

core::JsonObject object(std::string_view text) { return core::loads(text).as_object(); }

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so a single call both sets the new one and saves the old.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The message of the failure of that kind that loading the file gives.
template <typename Kind>
std::string failure_of(const fs::path& file) {
  // The refusal is caught first, so it counts as wrong even if Kind were one of its bases. It then
  // falls through to the last failure and returns an empty string. An exception of another kind
  // leaves the function and fails the test.
  try {
    load_settings(file);
  } catch (const CommandRefusal&) {
    ADD_FAILURE() << "refused instead of failing";
  } catch (const Kind& error) {
    return error.what();
  }
  ADD_FAILURE() << "no failure";
  return {};
}

TEST(LoadSettingsTest, ReadsAnObjectOrRefusesWithTheCommandsMessage) {
  ScratchDir dir;
  const fs::path file = dir / "settings.json";
  EXPECT_TRUE(load_settings(file).empty());
  fs::create_symlink(dir / "gone.json", file);
  EXPECT_TRUE(load_settings(file).empty()) << "a dangling link is nothing";
  fs::remove(file);

  // The repeated key keeps its first position and takes its last value: two members, with "b"
  // still first and equal to 2.
  write_file(file, "{\"b\": 1, \"a\": {\"x\": [true, null]}, \"b\": 2}");
  const core::JsonObject read = load_settings(file);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.item(0).first, "b");
  EXPECT_EQ(read.at("b"), core::Json(2));

  for (const char* text : {"[]", "\"text\"", "3", "null"}) {
    SCOPED_TRACE(text);
    write_file(file, text);
    try {
      load_settings(file);
      ADD_FAILURE() << "no refusal";
    } catch (const CommandRefusal& refusal) {
      EXPECT_EQ(std::string(refusal.what()), file.string() + " must contain a JSON object");
      EXPECT_EQ(refusal.status(), 1);
    }
  }
  // A file that is no JSON, or no UTF-8, fails with the reader's error, not
  // with the refusal, and the message names the file.
  write_file(file, "{\"a\": ");
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(failure_of<core::InvalidValue>(file).rfind(file.string() + ": Expecting value", 0), 0u);
  write_file(file, "{\"a\": \"\xff\"}");
  EXPECT_EQ(failure_of<core::DecodeError>(file).rfind(file.string() + ": 'utf-8' codec can't decode", 0),
            0u);
  // The brackets balance, so the text is well-formed and only its nesting depth of 2000 can make
  // the load fail.
  write_file(file, std::string(2000, '[') + std::string(2000, ']'));
  EXPECT_EQ(failure_of<core::RecursionExhausted>(file).rfind(file.string() + ": ", 0), 0u);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_NE(failure_of<core::IoFailure>(file).find(file.string()), std::string::npos);
}

TEST(WriteSettingsTest, WritesIndentedAsciiWithOneFinalLineFeed) {
  ScratchDir dir;
  // Fixes the default mode expected below: 0666 without the bits of 022 is 0644.
  const ScopedUmask mask(022);
  const fs::path file = dir / "new" / "deeper" / "settings.json";
  // The raw string leaves the escapes to the JSON parser. The surrogate pair is read as one
  // character and must be written as the same pair again, which keeps the file ASCII.
  core::JsonObject value = object(R"({"b": [1, {}, []], "a": "caf\u00e9 \ud83d\ude00", "n": 1.5, "e": {}})");
  EXPECT_EQ(write_settings(file, value), std::nullopt) << "no file, no backup";
  const std::string text = read_file(file);
  EXPECT_EQ(text,
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"a\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
            "  \"n\": 1.5,\n"
            "  \"e\": {}\n"
            "}\n");
  EXPECT_EQ(settings_text(load_settings(file)), text) << "read back, numbers as they were written";
  EXPECT_EQ(mode_of(file), 0644u) << "a new file gets the default mode";
  EXPECT_EQ(read_file(dir / "new" / "deeper" / ".settings.json.lock"), "") << "the lock file stays, empty";
  EXPECT_FALSE(fs::exists(dir / "new" / "deeper" / ".settings.json.pelmora-tmp"));

  write_settings(file, core::JsonObject());
  EXPECT_EQ(read_file(file), "{}\n");
}

TEST(WriteSettingsTest, KeepsTheModeAndBacksUpTheOldBytes) {
  for (mode_t mode : {0600, 0640, 0604, 0400}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    // Nothing is masked, so the backup's 0600 has to be set by the write itself.
    const ScopedUmask mask(0);
    const fs::path file = dir / ".claude.json";
    // The odd spacing and the second line feed would be lost if the backup were parsed and written
    // anew, so this shows a copy of the bytes.
    const std::string before = "{\"k\":  1 , \"secret\": \"s\"}\n\n";
    write_file(file, before);
    ::chmod(file.c_str(), mode);
    const std::optional<fs::path> backup = write_settings(file, object(R"({"k": 2})"));
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->parent_path(), dir.path());
    EXPECT_TRUE(is_backup_name(backup->filename().string(), ".claude.json")) << *backup;
    EXPECT_EQ(read_file(*backup), before);
    EXPECT_EQ(mode_of(*backup), 0600u) << "the copy is private, whatever its source's mode";
    EXPECT_EQ(mode_of(file), mode) << "the new file keeps the old one's mode";
    EXPECT_EQ(read_file(file), "{\n  \"k\": 2\n}\n");
    // The lock's name is a dot, the file's name and ".lock", so a name that already starts with a
    // dot gets two.
    EXPECT_TRUE(fs::exists(dir / "..claude.json.lock"));
  }
}

TEST(WriteSettingsTest, WritesInOneSecondEachKeepABackupOfTheirOwn) {
  ScratchDir dir;
  const fs::path file = dir / "settings.json";
  write_settings(file, object(R"({"v": 1})"));
  std::vector<fs::path> backups;
  for (int v = 2; v <= 5; ++v) {
    const std::optional<fs::path> backup = write_settings(file, object(R"({"v": )" + std::to_string(v) + "}"));
    ASSERT_TRUE(backup);
    EXPECT_TRUE(is_backup_name(backup->filename().string(), "settings.json")) << *backup;
    backups.push_back(*backup);
  }
  // Each backup holds the value from before its write: backups[0] was taken when 2 was written and
  // holds 1. A reused name would have overwritten an earlier backup and broken this sequence.
  for (std::size_t i = 0; i < backups.size(); ++i) {
    EXPECT_EQ(read_file(backups[i]), "{\n  \"v\": " + std::to_string(i + 1) + "\n}\n") << backups[i];
    EXPECT_EQ(mode_of(backups[i]), 0600u);
  }
}

TEST(WriteSettingsTest, ALinkAtThePathIsReplacedAndItsTargetLeft) {
  ScratchDir dir;
  const fs::path target = dir / "real.json";
  const fs::path file = dir / "settings.json";
  write_file(target, "{\"old\": true}");
  ::chmod(target.c_str(), 0600);
  fs::create_symlink(target, file);
  const std::optional<fs::path> backup = write_settings(file, object(R"({"new": true})"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(file), "{\n  \"new\": true\n}\n");
  // The mode comes from the file the link pointed at, as do the bytes in the backup.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(target), "{\"old\": true}");
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(read_file(*backup), "{\"old\": true}");
}

TEST(WriteSettingsTest, StaleTemporaryAndLinkedTemporaryAreNeverWrittenThrough) {
  ScratchDir dir;
  const fs::path file = dir / "settings.json";
  const fs::path victim = dir / "victim";
  write_file(victim, "keep");
  // This is the name the write uses for its temporary file. Opening it through the link would put
  // the new settings into victim.
  fs::create_symlink(victim, dir / ".settings.json.pelmora-tmp");
  write_settings(file, object(R"({"a": 1})"));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(file), "{\n  \"a\": 1\n}\n");
  // Nor is the lock file: a link there must not empty what it points at.
  fs::create_symlink(victim, dir / ".other.json.lock");
  { Locked lock(dir / "other.json"); }
  EXPECT_EQ(read_file(victim), "keep");
}

// A write that fails half way (here the file-size limit stops the temporary
// file) reports the error, leaves the old file whole and releases the lock.
TEST(WriteSettingsTest, AFailedWriteLeavesTheOldFileAndReleasesTheLock) {
  ScratchDir dir;
  const fs::path file = dir / "settings.json";
  write_file(file, "{\"old\": 1}");
  core::JsonObject big;
  // Four times the limit set below, so the new content cannot be written in full.
  big.set("blob", std::string(4096, 'x'));
  {
    struct rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    struct sigaction ignore {}, old_action {};
    // By default SIGXFSZ ends the process. With it ignored, the write past the limit returns an
    // error, which can then surface as IoFailure.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    struct rlimit small = old_limit;
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(write_settings(file, big), core::IoFailure);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
  }
  EXPECT_EQ(read_file(file), "{\"old\": 1}");
  // Runs on another thread because this one could re-enter a lock it had failed to release, which
  // would hide the leak.
  std::future<void> other = std::async(std::launch::async, [&] { write_settings(file, object(R"({"new": 1})")); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the lock was kept";
  other.get();
  EXPECT_EQ(read_file(file), "{\n  \"new\": 1\n}\n");
}

TEST(SettingsLockTest, ReentersTheSamePathTextAndAbsorbsLockFailures) {
  ScratchDir dir;
  const fs::path file = dir / "settings.json";
  {
    const auto outer = locked(file);
    // The same file under a cleaned-up spelling of its path is the same key:
    // no second flock, which would wait on this thread's own lock.
    Locked inner(dir.path().string() + "//./settings.json");
    write_settings(file, object(R"({"a": 1})"));
  }
  // -1 is never a valid descriptor, so both calls fail, and they report that as false instead of
  // throwing.
  EXPECT_FALSE(_lock_file(-1));
  EXPECT_FALSE(_unlock_file(-1));
  // A folder that cannot be made fails before the scope.
  write_file(dir / "plain", "x");
  EXPECT_THROW(Locked(dir / "plain" / "settings.json"), core::IoFailure);
}

TEST(SettingsLockConcurrentTest, AnotherThreadWaitsForTheOuterScope) {
  ScratchDir dir;
  const fs::path file = dir / "settings.json";
  std::promise<void> entered;
  std::future<void> got = entered.get_future();
  // Declared outside the block because the destructor of a future from std::async waits for its
  // task. Destroyed while the lock was still held, it would wait on a thread that is itself
  // waiting for that lock.
  std::future<void> other;
  {
    Locked lock(file);
    // The async policy forces a new thread. A deferred task would run on this one and simply
    // re-enter the lock.
    other = std::async(std::launch::async, [&] {
      Locked theirs(file);
      entered.set_value();
    });
    // The promise is set only after the second thread has the lock, so a timeout means it is still
    // outside. A slow thread start cannot make this fail.
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "a second thread entered a held lock";
    {
      Locked again(file);  // this thread re-enters at once
    }
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "leaving an inner scope released the lock";
  }
  EXPECT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  other.get();
}

}  // namespace
}  // namespace pelmora_shell::connect
