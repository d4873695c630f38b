#pragma once
// Failures of the SQL layer. A database failure carries the database's own
// message and code: the SQLSTATE on PostgreSQL, the extended result code on
// SQLite. IntegrityError is the one callers tell apart (a duplicate key, a
// violated constraint): SQLite's constraint codes and SQLSTATE class 23.

#include <string>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::sql {

class DatabaseError : public core::Error {
 public:
  // `sqlstate` is the five-character SQLSTATE on PostgreSQL and empty on
  // SQLite; `code` is SQLite's extended result code and 0 on PostgreSQL.
  DatabaseError(const std::string& message, std::string sqlstate = {}, int code = 0)
      : core::Error(message), sqlstate_(std::move(sqlstate)), code_(code) {}

  const std::string& sqlstate() const noexcept { return sqlstate_; }
  int code() const noexcept { return code_; }

 private:
  std::string sqlstate_;
  int code_;
};

class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A pooled connection could not be had within the checkout time-out.
class PoolTimeout : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

}  // namespace brindlecoast::service::sql
