#pragma once
// The engine: a database URL, its connection pool and its hooks.
//
// URLs: one that begins with "sqlite" is SQLite: "sqlite:///relative.db",
// "sqlite:////absolute/path.db", and any URL holding ":memory:" is the
// in-memory database, whose one connection every thread shares (it must, or
// each thread would see its own empty database). Every other URL goes to
// libpq; a driver suffix such as "postgresql+psycopg://" is dropped.
//
// The pool hands each connection to one holder at a time, checks that it is
// still alive before handing it out (replacing a dead one), keeps up to
// `pool_size` idle connections and opens up to `max_overflow` more under
// load; a checkout that finds the pool exhausted waits up to `pool_timeout`
// and then fails with PoolTimeout. A connection given back inside a
// transaction is rolled back first (the shared in-memory connection when its
// last holder gives it back). Creating an engine connects to nothing;
// every checkout must be given back before the engine goes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/sql/checkpoint.hpp"
#include "brindlecoast/service/sql/connection.hpp"

namespace brindlecoast::service::sql {

struct EngineOptions {
  // Runs once on every new connection before it is handed out; a failure
  // closes the connection and reaches the checkout.
  std::function<void(Connection&)> on_connect;
  // Runs in place of the plain BEGIN whenever a connection begins a
  // transaction (not for savepoints).
  std::function<void(Connection&)> on_begin;
  std::size_t pool_size = 5;
  std::size_t max_overflow = 10;
  std::chrono::milliseconds pool_timeout{30000};
  // The SQLite driver's wait for another connection's lock.
  std::chrono::milliseconds sqlite_busy_timeout{30000};
  // An SQLite file's log is checkpointed on a thread of the engine's (see
  // checkpoint.hpp) rather than in the commit that fills it.
  bool background_checkpoints = true;
  // Holds this process's writers back for the checkpoint's last pass (see
  // checkpoint.hpp); without it the log is rewound only when writers pause.
  WalCheckpointer::Gate checkpoint_gate;
};

struct DatabaseUrl {
  Dialect dialect = Dialect::SQLite;
  bool memory = false;
  // The file path for SQLite, the libpq connection string for PostgreSQL.
  std::string target;
};

// Throws InvalidValue for an SQLite URL with query options (none are
// supported) or an empty path.
DatabaseUrl parse_url(std::string_view url);

class Engine;

// A connection checked out of the pool, given back when the object goes.
class Checkout {
 public:
  Checkout() = default;
  Checkout(Checkout&& other) noexcept;
  Checkout& operator=(Checkout&& other) noexcept;
  ~Checkout();

  Connection& operator*() const noexcept { return *connection_; }
  Connection* operator->() const noexcept { return connection_; }
  Connection* get() const noexcept { return connection_; }
  // Closes the connection instead of giving it back.
  void invalidate() noexcept { invalid_ = true; }

 private:
  friend class Engine;
  Checkout(Engine* engine, std::unique_ptr<Connection> owned, std::uint64_t generation);
  Checkout(Engine* engine, std::shared_ptr<Connection> shared);
  void give_back() noexcept;

  Engine* engine_ = nullptr;
  std::unique_ptr<Connection> owned_;
  std::shared_ptr<Connection> shared_;
  Connection* connection_ = nullptr;
  std::uint64_t generation_ = 0;
  bool invalid_ = false;
};

class Engine {
 public:
  explicit Engine(std::string_view url, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Dialect dialect() const noexcept { return url_.dialect; }
  bool memory() const noexcept { return url_.memory; }

  Checkout connect();

  // Closes every idle connection; connections still checked out are closed
  // when they come back. The engine stays usable: a later checkout opens new
  // connections.
  void dispose();

  // Closes the idle connections but the `keep` given back last; those
  // checked out go back to the pool as usual. The in-memory database's
  // connection stays.
  void close_idle(std::size_t keep);

  // Connections open now (idle, checked out or being opened).
  std::size_t open_connections() const;

  // The background checkpoints of an SQLite file; null otherwise.
  const WalCheckpointer* checkpointer() const noexcept { return checkpointer_.get(); }

 private:
  friend class Checkout;
  std::unique_ptr<Connection> open();
  void give_back(std::unique_ptr<Connection> connection, std::uint64_t generation, bool invalid) noexcept;
  void give_back_shared(const std::shared_ptr<Connection>& connection) noexcept;

  DatabaseUrl url_;
  EngineOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  std::uint64_t generation_ = 0;
  // The in-memory database's one connection; a checkout shares ownership, so
  // dispose() never pulls it from under a holder.
  std::shared_ptr<Connection> shared_;
  std::size_t shared_holders_ = 0;
  // An SQLite file's checkpoints; shared with its connections.
  std::shared_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace brindlecoast::service::sql
