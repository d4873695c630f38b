#pragma once
// Failures of the SQL layer. A database failure carries the database's own
// message and code: the SQLSTATE on PostgreSQL, the extended result code on
// SQLite. IntegrityError is the one callers tell apart (a duplicate key, a
// violated constraint): SQLite's constraint codes and SQLSTATE class 23.
// NotWritable is a database that cannot write (a full disk, a read-only
// file). Through core::Error each kind reports its own code():
// "database_error", "integrity_error", "not_writable", "pool_timeout".

#include <string>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::sql {

class DatabaseError : public core::Error {
 public:
  // `sqlstate` is the five-character SQLSTATE on PostgreSQL and empty on
  // SQLite; `result_code` is SQLite's extended result code and 0 on
  // PostgreSQL.
  DatabaseError(const std::string& message, std::string sqlstate = {}, int result_code = 0)
      : DatabaseError(message, "database_error", std::move(sqlstate), result_code) {}

  const std::string& sqlstate() const noexcept { return sqlstate_; }
  int result_code() const noexcept { return result_code_; }

 protected:
  // For the finer kinds, each with its own code().
  DatabaseError(const std::string& message, const char* code, std::string sqlstate, int result_code)
      : core::Error(message, code), sqlstate_(std::move(sqlstate)), result_code_(result_code) {}

 private:
  std::string sqlstate_;
  int result_code_;
};

class IntegrityError : public DatabaseError {
 public:
  IntegrityError(const std::string& message, std::string sqlstate = {}, int result_code = 0)
      : DatabaseError(message, "integrity_error", std::move(sqlstate), result_code) {}
};

// The database cannot take a write: its disk or quota is full, its file or
// file system is read-only, or the system refuses the write itself. `file`
// is the database's file (empty for one that has none). Nothing about the
// database's contents is wrong: once it can write again, the same
// statements succeed.
class NotWritable : public DatabaseError {
 public:
  NotWritable(const std::string& message, std::string file, std::string sqlstate = {}, int result_code = 0)
      : DatabaseError(message, "not_writable", std::move(sqlstate), result_code), file_(std::move(file)) {}

  const std::string& file() const noexcept { return file_; }

 private:
  std::string file_;
};

// A pooled connection could not be had within the checkout time-out.
class PoolTimeout : public DatabaseError {
 public:
  PoolTimeout(const std::string& message, std::string sqlstate = {}, int result_code = 0)
      : DatabaseError(message, "pool_timeout", std::move(sqlstate), result_code) {}
};

}  // namespace brindlecoast::service::sql
