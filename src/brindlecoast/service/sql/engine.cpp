/*
 * Hands out database connections from a bounded pool and takes them back through Checkout, a
 * move-only handle whose destructor returns what it holds. connect() reuses an idle connection,
 * opens a new one or waits; give_back() keeps or closes the returned one and wakes a waiter.
 * `mutex_` guards the idle list, the count of open connections and the generation number, and
 * pooled connections are opened, probed and closed outside it. An in-memory database bypasses the
 * pool: its holders share one connection and are merely counted.
 */
#include "brindlecoast/service/sql/engine.hpp"

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/sql/errors.hpp"

namespace brindlecoast::service::sql {

DatabaseUrl parse_url(std::string_view url) {
  DatabaseUrl parsed;
  if (!url.starts_with("sqlite")) {
    parsed.dialect = Dialect::PostgreSQL;
    std::string target(url);
    // "postgresql+driver://..." names a driver of another toolkit; libpq
    // speaks the protocol itself.
    std::size_t plus = target.find('+');
    std::size_t scheme_end = target.find("://");
    if (plus != std::string::npos && scheme_end != std::string::npos && plus < scheme_end) {
      target.erase(plus, scheme_end - plus);
    }
    parsed.target = std::move(target);
    return parsed;
  }
  parsed.dialect = Dialect::SQLite;
  if (url.find(":memory:") != std::string_view::npos) {
    parsed.memory = true;
    parsed.target = ":memory:";
    return parsed;
  }
  std::size_t scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? std::string_view() : url.substr(scheme_end + 3);
  if (rest.empty()) {
    // "sqlite://" alone is the in-memory database, as the usual toolkits read it.
    parsed.memory = true;
    parsed.target = ":memory:";
    return parsed;
  }
  if (rest.find('?') != std::string_view::npos) throw core::InvalidValue("SQLite URL options are not supported");
  // The host part is empty: "sqlite:///x.db" is the relative path "x.db",
  // "sqlite:////tmp/x.db" the absolute path "/tmp/x.db".
  if (rest.front() != '/' || rest.size() < 2) throw core::InvalidValue("Invalid SQLite URL");
  parsed.target = std::string(rest.substr(1));
  return parsed;
}

// `owned_` is declared before `connection_`, so it already holds the connection when its raw
// pointer is read.
Checkout::Checkout(Engine* engine, std::unique_ptr<Connection> owned, std::uint64_t generation)
    : engine_(engine), owned_(std::move(owned)), connection_(owned_.get()), generation_(generation) {}

Checkout::Checkout(Engine* engine, std::shared_ptr<Connection> shared)
    : engine_(engine), shared_(std::move(shared)), connection_(shared_.get()) {}

Checkout::Checkout(Checkout&& other) noexcept
    : engine_(other.engine_),
      owned_(std::move(other.owned_)),
      shared_(std::move(other.shared_)),
      connection_(other.connection_),
      generation_(other.generation_),
      invalid_(other.invalid_) {
  other.engine_ = nullptr;
  other.connection_ = nullptr;
}

Checkout& Checkout::operator=(Checkout&& other) noexcept {
  if (this != &other) {
    // Returns the connection held so far first; overwriting `owned_` would close it without
    // lowering the engine's count, and its slot would be lost.
    give_back();
    engine_ = other.engine_;
    owned_ = std::move(other.owned_);
    shared_ = std::move(other.shared_);
    connection_ = other.connection_;
    generation_ = other.generation_;
    invalid_ = other.invalid_;
    other.engine_ = nullptr;
    other.connection_ = nullptr;
  }
  return *this;
}

Checkout::~Checkout() { give_back(); }

// Harmless to repeat: the first call clears `engine_` and both owners, and a moved-from object has
// no engine left to give back to.
void Checkout::give_back() noexcept {
  if (owned_ && engine_) engine_->give_back(std::move(owned_), generation_, invalid_);
  if (shared_ && engine_) engine_->give_back_shared(shared_);
  owned_.reset();
  shared_.reset();
  engine_ = nullptr;
  connection_ = nullptr;
}

Engine::Engine(std::string_view url, EngineOptions options) : url_(parse_url(url)), options_(std::move(options)) {
  if (url_.dialect == Dialect::SQLite && !url_.memory && options_.background_checkpoints) {
    checkpointer_ = std::make_shared<WalCheckpointer>(url_.target, options_.checkpoint_gate);
  }
}

Engine::~Engine() {
  // The thread and its connection go with the engine, not with the last
  // connection that shares the checkpointer.
  if (checkpointer_) checkpointer_->stop();
  std::lock_guard lock(mutex_);
  idle_.clear();
  shared_.reset();
}

std::unique_ptr<Connection> Engine::open() {
  std::unique_ptr<Connection> connection = url_.dialect == Dialect::SQLite
                                               ? open_sqlite(url_.target, options_.sqlite_busy_timeout, checkpointer_)
                                               : open_postgres(url_.target);
  // The begin hook is set before on_connect runs, so a transaction begun there already goes
  // through it.
  if (options_.on_begin) connection->set_begin_hook(options_.on_begin);
  if (options_.on_connect) options_.on_connect(*connection);
  return connection;
}

Checkout Engine::connect() {
  if (url_.memory) {
    std::lock_guard lock(mutex_);
    // Opened under the lock, so two first callers cannot each create a database of their own. The
    // on_connect hook therefore runs with `mutex_` held and must not call back into this engine.
    if (!shared_) shared_ = open();
    ++shared_holders_;
    return Checkout(this, shared_);
  }
  std::unique_lock lock(mutex_);
  // Fixed once before the loop, so wake-ups that find nothing do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + options_.pool_timeout;
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      // Read under the lock: if dispose() runs from here on, the number no longer matches and the
      // connection is closed on its return.
      std::uint64_t generation = generation_;
      lock.unlock();
      if (connection->alive()) return Checkout(this, std::move(connection), generation);
      connection.reset();
      lock.lock();
      // The dead connection counted as open until now, which kept the limit exact while the lock
      // was released.
      --open_;
      available_.notify_one();
      continue;
    }
    if (open_ < options_.pool_size + options_.max_overflow) {
      // Reserves the slot before unlocking, so concurrent callers cannot pass the limit (5 + 10 =
      // 15 by default) while this connection is being made; a failure below returns the slot.
      ++open_;
      std::uint64_t generation = generation_;
      lock.unlock();
      try {
        return Checkout(this, open(), generation);
      } catch (...) {
        lock.lock();
        --open_;
        available_.notify_one();
        throw;
      }
    }
    // A time-out alone is not a failure: if a connection or a slot came free at the deadline, the
    // loop goes round and takes it.
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.pool_size + options_.max_overflow) {
      throw PoolTimeout("connection pool limit of " + std::to_string(options_.pool_size) + " plus " +
                        std::to_string(options_.max_overflow) + " reached; no connection within " +
                        std::to_string(options_.pool_timeout.count()) + " ms");
    }
  }
}

void Engine::give_back(std::unique_ptr<Connection> connection, std::uint64_t generation, bool invalid) noexcept {
  if (!invalid && connection->in_transaction()) {
    try {
      connection->rollback();
    } catch (...) {
      invalid = true;
    }
  }
  if (!invalid && !connection->alive()) invalid = true;
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard lock(mutex_);
    // With the default `pool_size` of 5, 15 connections returned with no checkout in between leave
    // 5 idle, and the other 10 are closed.
    if (invalid || generation != generation_ || idle_.size() >= options_.pool_size) {
      closing = std::move(connection);
      --open_;
    } else {
      idle_.push_back(std::move(connection));
    }
    available_.notify_one();
  }
  // `closing` is closed here, outside the lock.
}

void Engine::give_back_shared(const std::shared_ptr<Connection>& connection) noexcept {
  std::lock_guard lock(mutex_);
  if (connection != shared_) return;  // disposed meanwhile
  // Earlier holders leave an open transaction alone, since those remaining may still be working in
  // it.
  if (--shared_holders_ == 0 && connection->in_transaction()) {
    try {
      connection->rollback();
    } catch (...) {
    }
  }
}

void Engine::dispose() {
  std::vector<std::unique_ptr<Connection>> closing;
  std::shared_ptr<Connection> shared;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    open_ -= closing.size();
    // Marks the connections still checked out as outdated; they stay counted in `open_` until
    // give_back() closes them.
    ++generation_;
    shared.swap(shared_);
    shared_holders_ = 0;
    available_.notify_all();
  }
  if (checkpointer_) checkpointer_->close();
}

void Engine::close_idle(std::size_t keep) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    // The idle list hands out its back first: the front has waited longest.
    const std::size_t extra = idle_.size() > keep ? idle_.size() - keep : 0;
    closing.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(idle_.begin() + extra));
    idle_.erase(idle_.begin(), idle_.begin() + extra);
    open_ -= closing.size();
    available_.notify_all();
  }
  // `closing` is closed here, outside the lock.
}

std::size_t Engine::open_connections() const {
  std::lock_guard lock(mutex_);
  // The in-memory connection is never counted in `open_`, so it is added here.
  return open_ + (shared_ ? 1 : 0);
}

}  // namespace brindlecoast::service::sql
