// A store that cannot write (a full disk, a file system turned read-only):
// every request is refused with its own 503 and nothing is forwarded, the
// log names the store's file, and the proxy serves again by itself once the
// disk takes writes.

#include <sqlite3.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "proxy_support.hpp"
#include "support/captured_err.hpp"

namespace {

using namespace proxy_test;
using test_support::FakeReply;

// A file of the faulty disk: the real layer's file right behind it, of
// that layer's size, and the disk's switch.
struct FaultyFile {
  sqlite3_file base;
  const std::atomic<int>* fault;
  sqlite3_file* real;
};

sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<FaultyFile*>(file)->real; }
const sqlite3_io_methods* methods(sqlite3_file* file) { return inner(file)->pMethods; }

const sqlite3_io_methods kFaultyMethods = {
    3,
    [](sqlite3_file* f) { return methods(f)->xClose(inner(f)); },
    [](sqlite3_file* f, void* data, int size, sqlite3_int64 at) { return methods(f)->xRead(inner(f), data, size, at); },
    [](sqlite3_file* f, const void* data, int size, sqlite3_int64 at) {
      if (const int fault = reinterpret_cast<FaultyFile*>(f)->fault->load(); fault != SQLITE_OK) return fault;
      return methods(f)->xWrite(inner(f), data, size, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return methods(f)->xTruncate(inner(f), size); },
    [](sqlite3_file* f, int flags) { return methods(f)->xSync(inner(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return methods(f)->xFileSize(inner(f), size); },
    [](sqlite3_file* f, int level) { return methods(f)->xLock(inner(f), level); },
    [](sqlite3_file* f, int level) { return methods(f)->xUnlock(inner(f), level); },
    [](sqlite3_file* f, int* out) { return methods(f)->xCheckReservedLock(inner(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return methods(f)->xFileControl(inner(f), op, arg); },
    [](sqlite3_file* f) { return methods(f)->xSectorSize(inner(f)); },
    [](sqlite3_file* f) { return methods(f)->xDeviceCharacteristics(inner(f)); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return methods(f)->xShmMap(inner(f), page, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) { return methods(f)->xShmLock(inner(f), offset, n, flags); },
    [](sqlite3_file* f) { methods(f)->xShmBarrier(inner(f)); },
    [](sqlite3_file* f, int remove) { return methods(f)->xShmUnmap(inner(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 at, int size, void** out) { return methods(f)->xFetch(inner(f), at, size, out); },
    [](sqlite3_file* f, sqlite3_int64 at, void* page) { return methods(f)->xUnfetch(inner(f), at, page); },
};

// SQLite's own file layer with a switch on every write: set, each write
// fails with the code that layer gives for that state of the disk
// (SQLITE_FULL for ENOSPC; SQLITE_IOERR_WRITE for EROFS, EDQUOT or EFBIG).
// It is the default for every database opened while it lives.
class FaultyDisk {
 public:
  FaultyDisk() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(FaultyFile)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "pelmora-faulty-disk";
    vfs_.pAppData = this;
    vfs_.xOpen = [](sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* out) {
      FaultyFile* wrapped = reinterpret_cast<FaultyFile*>(file);
      wrapped->fault = &disk(v).fault_;
      wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
      wrapped->real->pMethods = nullptr;
      const int rc = real(v)->xOpen(real(v), name, wrapped->real, flags, out);
      // SQLite closes a file whose methods are set, even after a failed open.
      wrapped->base.pMethods = wrapped->real->pMethods != nullptr ? &kFaultyMethods : nullptr;
      return rc;
    };
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int sync) { return real(v)->xDelete(real(v), name, sync); };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return real(v)->xAccess(real(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
      return real(v)->xFullPathname(real(v), name, size, out);
    };
    vfs_.xRandomness = [](sqlite3_vfs* v, int size, char* out) { return real(v)->xRandomness(real(v), size, out); };
    vfs_.xSleep = [](sqlite3_vfs* v, int micros) { return real(v)->xSleep(real(v), micros); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int size, char* out) { return real(v)->xGetLastError(real(v), size, out); };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return real(v)->xCurrentTimeInt64(real(v), out);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FaultyDisk() { sqlite3_vfs_unregister(&vfs_); }
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  // SQLITE_OK lets writes through again.
  void fail_writes(int code) { fault_ = code; }

 private:
  static FaultyDisk& disk(sqlite3_vfs* vfs) { return *static_cast<FaultyDisk*>(vfs->pAppData); }
  static sqlite3_vfs* real(sqlite3_vfs* vfs) { return disk(vfs).real_; }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  std::atomic<int> fault_{SQLITE_OK};
};

using test_support::CapturedErr;

TEST(UnwritableStore, RefusesEachRequestWithItsOwn503UntilTheDiskTakesWritesAgain) {
  struct Case {
    const char* what;
    int fault;
  };
  const Case cases[] = {{"a full disk", SQLITE_FULL}, {"a file system turned read-only", SQLITE_IOERR_WRITE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyDisk disk;
    std::optional<Proxy> proxy(std::in_place);
    const std::string file = (proxy->dir / "s.db").string();
    proxy->fake.script(FakeReply::json(200, Json::object({{"n", 1}})));
    EXPECT_EQ(proxy->call("POST", "/v1/chat/completions", "", kChat).status, 200);
    ASSERT_TRUE(Proxy::eventually([&] { return idle(*proxy); }));

    disk.fail_writes(c.fault);
    {
      CapturedErr err;
      for (int i = 0; i < 2; ++i) {
        const Reply refused = proxy->call("POST", "/v1/chat/completions", "", kChat);
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.headers.get("content-type"), "application/json");
        EXPECT_EQ(brindlecoast::core::loads(refused.body),
                  Json::object({{"error", Json::object({{"type", "store_not_writable"}})}}));
      }
      ASSERT_TRUE(Proxy::eventually([&] { return idle(*proxy); }));
      EXPECT_NE(err.text().find("pelmora: the store cannot write to " + file + " ("), std::string::npos)
          << err.text();
      EXPECT_EQ(err.text().find("Exception in the application"), std::string::npos) << err.text();
    }
    EXPECT_EQ(proxy->fake.requests().size(), 1u);

    disk.fail_writes(SQLITE_OK);
    proxy->fake.script(FakeReply::json(200, Json::object({{"n", 2}})));
    const Reply served = proxy->call("POST", "/v1/chat/completions", "", kChat);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, R"({"n":2})");
    ASSERT_TRUE(Proxy::eventually([&] { return idle(*proxy); }));
    EXPECT_EQ(proxy->fake.requests().size(), 2u);
    // Both that were served are recorded, none of those refused.
    EXPECT_EQ(count(*proxy, "SELECT COUNT(*) AS n FROM requests WHERE status = 200"), 2);
    EXPECT_EQ(count(*proxy, "SELECT COUNT(*) AS n FROM requests"), 2);
    proxy.reset();  // every connection closed before the disk goes
  }
}

}  // namespace
