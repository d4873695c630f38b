/*
 * Implements the transaction steps shared by the SQLite and PostgreSQL connections, and the guards
 * that undo work left open. Connection tracks whether a transaction is open and how deep its
 * savepoints go; Transaction and Savepoint call it and roll back in their destructors unless they
 * were ended explicitly. Savepoints are named by depth, so the counter can be restored from a
 * name.
 */
#include "brindlecoast/service/sql/connection.hpp"

namespace brindlecoast::service::sql {

// The underscore is escaped because LIKE treats it as a wildcard: unescaped, a table named
// "sqlitedata" would be left out too.
std::vector<std::string> Connection::table_names() {
  Result result = dialect() == Dialect::PostgreSQL
                      ? execute("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = current_schema()")
                      : execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  std::vector<std::string> names;
  names.reserve(result.rows.size());
  for (const Row& row : result.rows) names.push_back(row.at(0).as_text());
  return names;
}

void Connection::defer(std::string_view sql, const Params& params, Result* into) {
  Result result = execute(sql, params);
  if (into != nullptr) *into = std::move(result);
}

void Connection::begin() {
  // The hook replaces the BEGIN, so it has to open the transaction itself. begin_read() never
  // calls it.
  if (begin_hook_) {
    begin_hook_(*this);
  } else {
    // Travels with the transaction's first statement.
    defer(dialect() == Dialect::PostgreSQL ? "BEGIN ISOLATION LEVEL READ COMMITTED" : "BEGIN");
  }
  in_transaction_ = true;
  savepoints_ = 0;
}

void Connection::begin_read() {
  defer(dialect() == Dialect::PostgreSQL ? "BEGIN ISOLATION LEVEL READ COMMITTED" : "BEGIN");
  in_transaction_ = true;
  savepoints_ = 0;
}

void Connection::commit() {
  try {
    execute("COMMIT");
  } catch (...) {
    // A commit that fails leaves nothing committed: undo what is left of the
    // transaction so the connection can be used again.
    in_transaction_ = false;
    // An error from this ROLLBACK is dropped so that the caller sees the one from COMMIT.
    try {
      execute("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  in_transaction_ = false;
}

void Connection::rollback() {
  in_transaction_ = false;
  // When this returns true, no ROLLBACK is sent.
  if (discard_deferred()) return;
  execute("ROLLBACK");
}

namespace {

// The depth of a savepoint from its name, "sp_" + depth.
std::uint64_t savepoint_depth(const std::string& name) {
  return name.size() > 3 ? std::stoull(name.substr(3)) : 0;
}

}  // namespace

std::string Connection::savepoint() {
  // With two savepoints open the next is "sp_3". The counter rises only after the statement
  // succeeds, so a failure leaves the depth unchanged.
  std::string name = "sp_" + std::to_string(savepoints_ + 1);
  execute("SAVEPOINT " + name);
  ++savepoints_;
  return name;
}

void Connection::release_savepoint(const std::string& name) {
  execute("RELEASE SAVEPOINT " + name);
  // Releasing an outer savepoint also ends those inside it: releasing "sp_1" at depth 3 sets the
  // counter to 0, not 2.
  savepoints_ = savepoint_depth(name) - 1;
}

void Connection::rollback_to_savepoint(const std::string& name) {
  discard_deferred();
  execute("ROLLBACK TO SAVEPOINT " + name);
  // ROLLBACK TO undoes the work but leaves the savepoint itself in place, so it must be released
  // as well.
  execute("RELEASE SAVEPOINT " + name);
  savepoints_ = savepoint_depth(name) - 1;
}

// SQLite has no FOR UPDATE clause, so the suffix is empty there.
std::string_view Connection::for_update() const noexcept {
  return dialect() == Dialect::PostgreSQL ? " FOR UPDATE" : "";
}

Transaction::Transaction(Connection& connection) : connection_(connection) { connection_.begin(); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.rollback();
  } catch (...) {
  }
}

void Transaction::commit() {
  // Cleared first: if the commit throws, Connection::commit() has already tried to roll back, and
  // the destructor must not do so again.
  open_ = false;
  connection_.commit();
}

void Transaction::rollback() {
  open_ = false;
  connection_.rollback();
}

Savepoint::Savepoint(Connection& connection) : connection_(connection), name_(connection.savepoint()) {}

Savepoint::~Savepoint() {
  if (!open_) return;
  // Destructors may run while another exception unwinds, so an error here must not escape.
  try {
    connection_.rollback_to_savepoint(name_);
  } catch (...) {
  }
}

void Savepoint::release() {
  open_ = false;
  connection_.release_savepoint(name_);
}

void Savepoint::rollback() {
  open_ = false;
  connection_.rollback_to_savepoint(name_);
}

}  // namespace brindlecoast::service::sql
