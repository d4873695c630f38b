// The SQLite online backup: a new owner-only file holding a consistent copy,
// also while another process writes.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/service/operations/operations_testing.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::operations::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Gives the text of a refusal, or "copied" if the backup went through, so a backup made by mistake
// shows up as a plain mismatch.
std::string refusal(storage::Store& store, const std::string& path) {
  try {
    backup_sqlite(store, path);
  } catch (const core::InvalidValue& failure) {
    return failure.what();
  }
  return "copied";
}

// The mask of this process for one scope.
class Umask {
 public:
  // umask returns the mask it replaces, so one call both sets the new one and saves the old for
  // the destructor. The mask belongs to the whole process, not to a thread.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// SQLite answers with the single row "ok" for a sound database and otherwise with rows describing
// problems, the first of which is returned here.
std::string integrity(const std::string& path) {
  auto c = sql::open_sqlite(path, std::chrono::milliseconds(1000));
  return c->execute("PRAGMA integrity_check").scalar().as_text();
}

// There are two fixtures because they run on different backends: Backup only on an SQLite file,
// BackupSource also on the databases that are refused.
class Backup : public OperationsTest {};
class BackupSource : public OperationsTest {};

TEST_P(BackupSource, RefusesDatabasesOtherThanAnSqliteFile) {
  test_support::ScratchDir scratch("pelmora-backup-");
  // The parent folder does not exist yet, so the test can tell whether a refused call created it.
  const fs::path target = fs::path(scratch.path()) / "new" / "x.db";
  if (GetParam().backend != test_support::Backend::SqliteFile) {
    EXPECT_EQ(refusal(store(), target.string()), "File SQLite only; use pg_dump/PITR for PostgreSQL");
    // The backend is refused before anything is made on disk.
    EXPECT_FALSE(fs::exists(target.parent_path()));
    return;
  }
  // Something already there, a file even empty or a folder, stays as it
  // was.
  test_support::write_file(fs::path(scratch.path()) / "empty", "");
  fs::create_directory(fs::path(scratch.path()) / "folder");
  for (const char* name : {"empty", "folder"}) {
    EXPECT_EQ(refusal(store(), (fs::path(scratch.path()) / name).string()), "Backup destination exists") << name;
  }
  EXPECT_EQ(fs::file_size(fs::path(scratch.path()) / "empty"), 0u);
  EXPECT_TRUE(fs::is_empty(fs::path(scratch.path()) / "folder"));
}

TEST_P(Backup, CopiesIntoANewOwnerOnlyFile) {
  content_tenant("t1");
  seal_all("t1");
  test_support::ScratchDir scratch("pelmora-backup-");
  const std::string root = fs::path(scratch.path()).string();
  Json result;
  {
    // Whatever the mask, only the owner reads the copy.
    Umask open(0);
    // The path has a doubled slash, a dot and two folders that do not exist. The backup creates
    // the folders and reports the path in its normal form, ending in /b/c/x.db.
    result = backup_sqlite(store(), root + "//b/./c/x.db");
  }
  const std::string path = root + "/b/c/x.db";
  EXPECT_EQ(result.at("path"), Json(path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Under a mask of 0 no permission bits are taken away, so 0600 has to come from the backup
  // itself. The 07777 also covers the setuid, setgid and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string bytes = core::read_file(path);
  // The digest and size must describe the finished file; a write after hashing would make them
  // differ.
  EXPECT_EQ(result.at("sha256"), Json(core::sha256_hex(bytes)));
  EXPECT_EQ(result.at("bytes"), Json(static_cast<std::int64_t>(bytes.size())));
  EXPECT_EQ(integrity(path), "ok");
  // The copy is a store of its own, with the rows sealed as they were.
  storage::Store copy("sqlite:///" + path, kKey, false, "", storage_modules());
  EXPECT_TRUE(copy.ready());
  EXPECT_EQ(opening(copy, "pelmora_records"), 1);
  EXPECT_EQ(refusal(store(), path), "Backup destination exists");
  // The bytes were read before the copy was opened as a store, so neither that opening nor the
  // refused second backup may have altered the file.
  EXPECT_EQ(core::read_file(path), bytes);
}

// Another process writes the whole time the copy is made.
TEST_P(Backup, ACopyWhileAnotherProcessWritesIsConsistent) {
  content_tenant("t1");
  // An SQLite connection must not be carried across a fork, so the store is closed first and each
  // process opens its own.
  store_.reset();
  // The child writes one byte to ready after its first transaction. Nothing is ever written to
  // stop: closing the parent's end is the signal.
  int ready[2];
  int stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  ::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    storage::Store writer(db_->url(), kKey, false, "", storage_modules());
    for (int n = 0;; ++n) {
      writer.tx([&](sql::Connection& c) {
        writer.audit(c, "t1", "test.write", core::JsonObject{{"n", n}});
      });
      if (n == 0 && ::write(ready[1], "r", 1) != 1) ::_exit(4);
      // Until the parent closes its end.
      pollfd poll_stop{stop[0], POLLIN, 0};
      // A timeout of 0 makes this a check without waiting, so writing goes on at full speed. A
      // hangup is reported even though only POLLIN was asked for.
      if (::poll(&poll_stop, 1, 0) > 0) break;
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char signal = 0;
  // Waits for the first finished write. The parent has closed its own write end, so a child that
  // dies early gives a read of 0 and a failure, not a hang.
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  store_ = std::make_unique<storage::Store>(db_->url(), kKey, false, "", storage_modules());
  test_support::ScratchDir scratch("pelmora-backup-");
  const std::string path = (fs::path(scratch.path()) / "live.db").string();
  const Json result = backup_sqlite(store(), path);
  ::close(stop[1]);
  int status = 0;
  // The stop pipe has to be closed before this wait, or the child would keep writing and never
  // exit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  EXPECT_EQ(integrity(path), "ok");
  auto copy = sql::open_sqlite(path, std::chrono::milliseconds(1000));
  // One write was finished before the backup began, so at least one row must be there; how many
  // more depends on timing.
  EXPECT_GE(copy->execute("SELECT COUNT(*) FROM audit WHERE action = 'test.write'").scalar().as_int(), 1);
  EXPECT_EQ(result.at("sha256"), Json(core::sha256_hex(core::read_file(path))));
}

INSTANTIATE_TEST_SUITE_P(Backends, BackupSource,
                         ::testing::Values(durable::testing::Variant{test_support::Backend::SqliteMemory, false},
                                           durable::testing::Variant{test_support::Backend::SqliteFile, false},
                                           durable::testing::Variant{test_support::Backend::Postgres, false}),
                         durable::testing::variant_name);
INSTANTIATE_TEST_SUITE_P(Backends, Backup,
                         ::testing::Values(durable::testing::Variant{test_support::Backend::SqliteFile, false}),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::operations::testing
