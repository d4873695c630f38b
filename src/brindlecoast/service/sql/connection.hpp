#pragma once
// One database connection, SQLite or PostgreSQL, behind one interface: plain
// statements with bind parameters, transactions and savepoints.
//
// Values travel exactly. Doubles go to PostgreSQL in their shortest
// round-trip text and come back in shortest-exact form, so a double read back
// is the double written; bytes travel as binary BYTEA; integers are 64-bit.
// PostgreSQL transactions run at READ COMMITTED.
//
// A connection is used by one thread at a time (the pool hands it to one
// holder); the one connection of an in-memory SQLite database is shared, and
// serialises its calls itself.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/sql/statement.hpp"
#include "brindlecoast/service/sql/value.hpp"

namespace brindlecoast::service::sql {

class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual Dialect dialect() const noexcept = 0;

  // Runs one statement. Failures: IntegrityError for a violated key or
  // constraint, DatabaseError for every other database failure,
  // InvalidValue for a parameter the statement names but `params` lacks.
  virtual Result execute(std::string_view sql, const Params& params = {}) = 0;

  // Runs statements without parameters, several separated by ";".
  virtual void execute_script(std::string_view sql) = 0;

  // Queues a statement to run just before the next statement (COMMIT
  // included): PostgreSQL receives all of them in one round trip, and a
  // failure of a queued statement is the failure of that next call. SQLite
  // runs it at once. A transaction's last write deferred rides with its
  // COMMIT. `into`, when given, receives the statement's result once it has
  // run; it must outlive that next call.
  virtual void defer(std::string_view sql, const Params& params = {}, Result* into = nullptr);

  // False when the connection can no longer be used (the server closed it,
  // or a failure broke it). Cheap: no round trip to the server.
  virtual bool alive() noexcept = 0;

  // The names of the tables of the connection's default schema.
  std::vector<std::string> table_names();

  // Transactions. begin() runs the begin hook when one is set (the engine
  // sets it), else "BEGIN"; begin_read() never runs the hook: on SQLite its
  // plain BEGIN takes no lock until the first read, which then reads the
  // last committed state beside a writer. A savepoint is named by its depth
  // (so that the same few statement texts serve every transaction), distinct
  // from every savepoint open around it.
  void begin();
  void begin_read();
  void commit();
  void rollback();
  std::string savepoint();
  void release_savepoint(const std::string& name);
  void rollback_to_savepoint(const std::string& name);
  bool in_transaction() const noexcept { return in_transaction_; }

  void set_begin_hook(std::function<void(Connection&)> hook) { begin_hook_ = std::move(hook); }

  // The clause that locks selected rows until the transaction ends:
  // " FOR UPDATE" on PostgreSQL, nothing on SQLite, whose write transaction
  // excludes every other writer from its start.
  std::string_view for_update() const noexcept;

 protected:
  Connection() = default;

  // Drops what defer() queued and has not sent (a rollback undoes it
  // anyway); true when that included the BEGIN of the current transaction,
  // which thus never reached the server.
  virtual bool discard_deferred() { return false; }

 private:
  std::function<void(Connection&)> begin_hook_;
  bool in_transaction_ = false;
  // Savepoints open now.
  std::uint64_t savepoints_ = 0;
};

// A transaction on one connection for the life of the object: committed by
// commit(), rolled back by rollback() or, when neither ran, by the destructor
// (whose own failures are swallowed, as a failing rollback leaves nothing to
// undo).
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Connection& connection() const noexcept { return connection_; }
  void commit();
  void rollback();

 private:
  Connection& connection_;
  bool open_ = true;
};

// A savepoint inside an open transaction, released by release(), rolled back
// to by rollback() or by the destructor.
class Savepoint {
 public:
  explicit Savepoint(Connection& connection);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  void release();
  void rollback();

 private:
  Connection& connection_;
  std::string name_;
  bool open_ = true;
};

}  // namespace brindlecoast::service::sql
