#pragma once
// Reading the optimizers' local database from a short command: the summary,
// the support report and the CI totals look at "local.sqlite" while session
// optimizers may be writing it, so they open it one way only.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "brindlecoast/core/errors.hpp"

namespace pelmora_shell::supervisor {

// A failure of the database library, carrying SQLite's own message ("no such
// table: requests", "file is not a database", "database is locked").
class DatabaseError : public brindlecoast::core::Error {
 public:
  explicit DatabaseError(const std::string& message) : Error(message, "database_error") {}
};

struct CloseDatabase {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using ReadOnlyDatabase = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Opens the existing SQLite file `path` for reading: never created, never
// taken as a "file:" URI whatever SQLite's build default (the name is made
// absolute, so "?", "#" and "%" in it stay part of the path), and a query
// waits at most `busy` for a lock another process holds. DatabaseError when
// it cannot be opened.
ReadOnlyDatabase open_read_only(const std::filesystem::path& path, std::chrono::milliseconds busy);

// A prepared statement of `db`; DatabaseError with SQLite's message when the
// SQL cannot be prepared (a missing table, a damaged file).
Statement prepare(sqlite3* db, const char* sql);

// SQLite's current message for `db` as a DatabaseError.
[[noreturn]] void raise_database_error(sqlite3* db);

}  // namespace pelmora_shell::supervisor
