#include "brindlecoast/service/sql/checkpoint.hpp"

#include <sqlite3.h>

namespace brindlecoast::service::sql {

WalCheckpointer::WalCheckpointer(std::string path, Gate gate) : path_(std::move(path)), gate_(std::move(gate)) {}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  close();
}

bool WalCheckpointer::committed(int frames) noexcept {
  if (frames < kFrames) return true;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        return false;
      }
    }
    if (wanted_) return true;
    wanted_ = true;
  }
  wake_.notify_one();
  return true;
}

void WalCheckpointer::close() noexcept {
  // Never waits for a running checkpoint, whose last pass may wait for the
  // caller's own transaction: that checkpoint closes the connection itself.
  // Asked under mutex_, which a checkpoint holds from looking for the
  // request until it lets go of the connection, so a request can never come
  // just after it looked and leave the connection open.
  std::unique_lock lock(mutex_);
  std::unique_lock db_lock(db_mutex_, std::try_to_lock);
  if (!db_lock) {
    close_wanted_ = true;
    return;
  }
  close_wanted_ = false;
  lock.unlock();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

int WalCheckpointer::runs() const noexcept {
  std::lock_guard lock(mutex_);
  return runs_;
}

void WalCheckpointer::run() noexcept {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return wanted_ || stopping_; });
      if (stopping_) return;
      wanted_ = false;
    }
    checkpoint();
    std::lock_guard lock(mutex_);
    ++runs_;
  }
}

void WalCheckpointer::checkpoint() noexcept {
  std::unique_lock db_lock(db_mutex_);
  if (db_ == nullptr) {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return;
    }
    // The syncs of the connections' own checkpoints; reading the journal
    // mode opens the log, which a checkpoint needs.
    if (sqlite3_exec(db_, "PRAGMA synchronous=NORMAL; PRAGMA journal_mode", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return;
    }
  }
  // A checkpoint that fails or is kept from the end of the log (a reader
  // on an older snapshot, another process's writer or checkpoint) is due
  // again at the next commit past the threshold, as SQLite's own would be.
  sqlite3* db = db_;
  auto pass = [db] { sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr); };
  pass();
  if (gate_) {
    try {
      gate_(pass);
    } catch (...) {
      // The gate could not be taken: the log waits for the next checkpoint.
    }
  }
  std::lock_guard lock(mutex_);
  if (close_wanted_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    close_wanted_ = false;
  }
  // Before mutex_: see close().
  db_lock.unlock();
}

int wal_hook(void* checkpointer, sqlite3* db, const char* schema, int frames) {
  if (!static_cast<WalCheckpointer*>(checkpointer)->committed(frames)) sqlite3_wal_checkpoint(db, schema);
  return SQLITE_OK;
}

}  // namespace brindlecoast::service::sql
