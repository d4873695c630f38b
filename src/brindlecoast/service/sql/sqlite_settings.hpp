#pragma once
// The settings the service gives every SQLite connection and every SQLite
// transaction (engine hooks): a 30 s busy time-out, foreign keys on, the WAL
// journal, and transactions that take the database's write lock when they
// begin, so concurrent writers queue at BEGIN instead of failing later.

#include <chrono>
#include <functional>

#include "brindlecoast/service/sql/connection.hpp"

namespace brindlecoast::service::sql {

// "PRAGMA busy_timeout=30000", "PRAGMA foreign_keys=ON", "PRAGMA
// journal_mode=WAL" retried while it fails because another connection holds
// the database locked, then "PRAGMA synchronous=NORMAL" (WAL synced at
// checkpoints rather than at every commit) and "PRAGMA temp_store=MEMORY".
void sqlite_setup(Connection& connection);

// "BEGIN IMMEDIATE".
void sqlite_begin(Connection& connection);

// Runs `attempt` up to `attempts` times: a DatabaseError whose message holds
// "locked" is followed by `sleep(wait)` and another try, unless it was the
// last; any other failure, and the last one, propagates.
void retry_while_locked(const std::function<void()>& attempt, int attempts = 100,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(50),
                        const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace brindlecoast::service::sql
