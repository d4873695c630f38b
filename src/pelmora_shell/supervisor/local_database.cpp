/*
 * Opens SQLite files for reading and prepares statements on them, turning a failure of either into
 * a DatabaseError with the connection's own message.
 */
#include "pelmora_shell/supervisor/local_database.hpp"

namespace pelmora_shell::supervisor {

void raise_database_error(sqlite3* db) {
  throw DatabaseError(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

ReadOnlyDatabase open_read_only(const std::filesystem::path& path, std::chrono::milliseconds busy) {
  const std::string name = std::filesystem::absolute(path).string();
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Takes ownership before the result is checked: SQLite usually hands back a handle even when
  // opening fails, and that handle holds the message and still has to be closed.
  ReadOnlyDatabase db(raw);
  if (opened != SQLITE_OK) raise_database_error(db.get());
  sqlite3_busy_timeout(db.get(), static_cast<int>(busy.count()));
  return db;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr) != SQLITE_OK) {
    sqlite3_finalize(prepared);
    raise_database_error(db);
  }
  return Statement(prepared);
}

}  // namespace pelmora_shell::supervisor
