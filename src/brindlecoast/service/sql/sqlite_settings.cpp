#include "brindlecoast/service/sql/sqlite_settings.hpp"

#include <thread>

#include "brindlecoast/service/sql/errors.hpp"

namespace brindlecoast::service::sql {

void sqlite_setup(Connection& connection) {
  connection.execute("PRAGMA busy_timeout=30000");
  connection.execute("PRAGMA foreign_keys=ON");
  retry_while_locked([&] { connection.execute("PRAGMA journal_mode=WAL"); });
  // In WAL mode the log is synced at checkpoints, not at every commit: a
  // crash of the process loses nothing, power loss at most the last
  // commits, and the database is never corrupted.
  connection.execute("PRAGMA synchronous=NORMAL");
  // Temporary tables and statement journals in memory: a statement that
  // writes through triggers inside a transaction keeps the pages it changes
  // in a statement journal, and one that outgrew the default spill size
  // created, wrote and unlinked a file in /var/tmp on every admission. The
  // journal only undoes a failed statement; crash recovery is the WAL's.
  connection.execute("PRAGMA temp_store=MEMORY");
}

void sqlite_begin(Connection& connection) { connection.execute("BEGIN IMMEDIATE"); }

void retry_while_locked(const std::function<void()>& attempt, int attempts, std::chrono::milliseconds wait,
                        const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int n = 1;; ++n) {
    try {
      attempt();
      return;
    } catch (const DatabaseError& e) {
      if (n >= attempts || std::string_view(e.what()).find("locked") == std::string_view::npos) throw;
    }
    if (sleep) {
      sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

}  // namespace brindlecoast::service::sql
