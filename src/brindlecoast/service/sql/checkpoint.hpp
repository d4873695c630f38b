#pragma once
// Checkpoints of an SQLite database's write-ahead log, run on a thread of
// their own instead of inside the commit that filled the log.
//
// SQLite's own automatic checkpoint runs in the COMMIT of the transaction
// that brings the log to 1,000 frames: that commit, and every transaction
// queued behind its writer, waits while the log's pages are copied into the
// database and both files are synced. The engine's SQLite connections
// instead tell a WalCheckpointer from their WAL hook, and its thread runs a
// passive checkpoint on a connection of its own, at the same threshold and
// with the same syncs (synchronous=NORMAL): the log is synced before its
// pages are copied, the database after. A commit is durable exactly as
// before: written to the log when it returns, synced at a checkpoint.
//
// The log is rewound (written again from its start) only by a writer that
// begins while every frame in it has been copied. Writers that keep
// committing while the checkpoint copies would never let that happen, and
// the log would grow without end; so after the passive pass, which copies
// the bulk while they go on, a second pass copies the few frames they wrote
// meanwhile inside the `gate`, which holds this process's writers back.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace brindlecoast::service::sql {

class WalCheckpointer {
 public:
  // Frames in the log at which a checkpoint is due: SQLite's default.
  static constexpr int kFrames = 1000;

  // Runs a pass while no transaction of this process writes.
  using Gate = std::function<void(const std::function<void()>& pass)>;

  // For the database file at `path`; nothing is opened and no thread runs
  // until the first checkpoint is due. Without a gate there is one pass.
  explicit WalCheckpointer(std::string path, Gate gate = {});
  // Stops, as stop() does.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // A connection's commit left `frames` frames in the log. False when the
  // checkpoint is due and no thread can run it: the caller checkpoints.
  bool committed(int frames) noexcept;

  // Closes the thread's connection (opened again when next needed), or has
  // a running checkpoint close it when it ends.
  void close() noexcept;

  // Waits for a checkpoint that is running, stops the thread and closes
  // its connection. Commits after this checkpoint in the committing
  // connection, as SQLite's own checkpoint does.
  void stop() noexcept;

  // Checkpoints run so far, for tests.
  int runs() const noexcept;

 private:
  void run() noexcept;
  void checkpoint() noexcept;

  const std::string path_;
  const Gate gate_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  bool close_wanted_ = false;
  int runs_ = 0;
  std::thread thread_;
  // The thread's connection, used under db_mutex_ only.
  std::mutex db_mutex_;
  sqlite3* db_ = nullptr;
};

// The WAL hook that hands checkpoints to `checkpointer` (a WalCheckpointer*),
// for sqlite3_wal_hook. It replaces SQLite's automatic checkpoint on that
// connection.
int wal_hook(void* checkpointer, sqlite3* db, const char* schema, int frames);

}  // namespace brindlecoast::service::sql
