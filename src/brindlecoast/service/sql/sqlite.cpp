// The SQLite driver: one sqlite3 handle, its prepared statements kept in a
// small cache, and failures mapped to the layer's kinds.
#include <sqlite3.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/sql/errors.hpp"

namespace brindlecoast::service::sql {

namespace {

// Prepared statements kept per connection. The program's statements are a
// fixed set; the bound keeps a connection fed with ad-hoc texts from growing.
constexpr std::size_t kStatementCache = 128;

// The failures of a database that cannot take writes: a full disk or quota
// (SQLITE_FULL, or a write refused with EDQUOT or EFBIG), a read-only file
// or file system (SQLITE_READONLY in all its forms, or a write refused with
// EROFS), and a disk that fails its writes or syncs.
bool unwritable(int code) noexcept {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
      return true;
    default:
      break;
  }
  switch (code) {
    case SQLITE_IOERR_WRITE:
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
    case SQLITE_IOERR_TRUNCATE:
    case SQLITE_IOERR_SHMSIZE:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void fail(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if ((code & 0xff) == SQLITE_CONSTRAINT) throw IntegrityError(message, {}, code);
  if (unwritable(code)) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    throw NotWritable(message, file ? file : "", {}, code);
  }
  throw DatabaseError(message, {}, code);
}

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(const std::string& path, std::chrono::milliseconds busy_timeout,
                   std::shared_ptr<WalCheckpointer> checkpointer)
      : checkpointer_(std::move(checkpointer)) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw DatabaseError("unable to open database file " + path + ": " + message, {}, rc);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
    if (checkpointer_) sqlite3_wal_hook(db_, wal_hook, checkpointer_.get());
  }

  ~SqliteConnection() override {
    for (Cached& entry : cache_) sqlite3_finalize(entry.stmt);
    sqlite3_close_v2(db_);
  }

  Dialect dialect() const noexcept override { return Dialect::SQLite; }

  bool alive() noexcept override { return db_ != nullptr; }

  Result execute(std::string_view sql, const Params& params) override {
    std::lock_guard lock(mutex_);
    Cached& entry = prepare(sql);
    sqlite3_stmt* stmt = entry.stmt;
    // Whatever happens, the statement is ready for its next use and holds
    // no pointer into `params`.
    struct Reset {
      sqlite3_stmt* stmt;
      ~Reset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    } reset{stmt};
    bind(entry.compiled, stmt, params);

    Result result;
    int columns = sqlite3_column_count(stmt);
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
    result.columns = *names;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail(db_, rc);
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) values.push_back(column(stmt, i));
      result.rows.emplace_back(names, std::move(values));
    }
    result.affected = sqlite3_stmt_readonly(stmt) ? 0 : sqlite3_changes64(db_);
    return result;
  }

  void execute_script(std::string_view sql) override {
    std::lock_guard lock(mutex_);
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
      sqlite3_free(error);
      fail(db_, rc);
    }
  }

 private:
  struct Cached {
    std::string sql;
    CompiledStatement compiled;
    sqlite3_stmt* stmt = nullptr;
  };

  Cached& prepare(std::string_view sql) {
    if (auto found = index_.find(std::string(sql)); found != index_.end()) {
      cache_.splice(cache_.begin(), cache_, found->second);
      return cache_.front();
    }
    CompiledStatement compiled = compile(sql, Dialect::SQLite);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, compiled.text.data(), static_cast<int>(compiled.text.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) fail(db_, rc);
    if (stmt == nullptr) throw core::InvalidValue("empty SQL statement");
    std::string_view rest(tail, static_cast<std::size_t>(compiled.text.data() + compiled.text.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt);
      throw core::InvalidValue("one SQL statement at a time");
    }
    if (cache_.size() >= kStatementCache) {
      sqlite3_finalize(cache_.back().stmt);
      index_.erase(cache_.back().sql);
      cache_.pop_back();
    }
    cache_.push_front(Cached{std::string(sql), std::move(compiled), stmt});
    index_.emplace(cache_.front().sql, cache_.begin());
    return cache_.front();
  }

  void bind(const CompiledStatement& compiled, sqlite3_stmt* stmt, const Params& params) {
    if (compiled.parameters == 0) return;
    if (compiled.positional != params.is_positional() && !(params.named().empty() && params.values().empty())) {
      throw core::InvalidValue("SQL parameters do not match the statement's markers");
    }
    for (std::size_t i = 0; i < compiled.parameters; ++i) {
      const Value* value = nullptr;
      if (compiled.positional) {
        if (i >= params.values().size()) throw core::InvalidValue("missing SQL parameter " + std::to_string(i + 1));
        value = &params.values()[i];
      } else {
        value = params.find(compiled.names[i]);
        if (value == nullptr) throw core::InvalidValue("missing SQL parameter :" + compiled.names[i]);
      }
      bind_value(stmt, static_cast<int>(i) + 1, *value);
    }
  }

  void bind_value(sqlite3_stmt* stmt, int index, const Value& value) {
    int rc = SQLITE_OK;
    switch (value.kind()) {
      case Value::Kind::Null: rc = sqlite3_bind_null(stmt, index); break;
      case Value::Kind::Int: rc = sqlite3_bind_int64(stmt, index, value.as_int()); break;
      case Value::Kind::Double: rc = sqlite3_bind_double(stmt, index, value.as_double()); break;
      case Value::Kind::Bool: rc = sqlite3_bind_int(stmt, index, value.as_bool() ? 1 : 0); break;
      case Value::Kind::Text: {
        const std::string& text = value.as_text();
        rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case Value::Kind::Bytes: {
        const std::string& bytes = value.as_bytes();
        rc = sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) fail(db_, rc);
  }

  static Value column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(stmt, i)));
      case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        return Value(Bytes{data ? std::string(data, size) : std::string()});
      }
      default: return Value();
    }
  }

  friend void ::brindlecoast::service::sql::backup_sqlite(Connection& source, const std::string& path);

  // Outlives the handle, whose WAL hook points to it.
  std::shared_ptr<WalCheckpointer> checkpointer_;
  sqlite3* db_ = nullptr;
  // Serialises the calls of the threads that share an in-memory database's
  // one connection.
  std::recursive_mutex mutex_;
  std::list<Cached> cache_;
  std::unordered_map<std::string, std::list<Cached>::iterator> index_;
};

// How often, and how long apart, one backup step is tried again while another
// connection holds a lock on either database: about ten seconds in all.
constexpr int kBackupAttempts = 200;
constexpr int kBackupPauseMs = 50;

}  // namespace

void backup_sqlite(Connection& source, const std::string& path) {
  auto* from = dynamic_cast<SqliteConnection*>(&source);
  if (from == nullptr || from->db_ == nullptr) throw core::InvalidValue("Backup needs an SQLite connection");
  std::lock_guard lock(from->mutex_);
  sqlite3* to = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr);
  // The destination is closed however the copy ends.
  struct Closer {
    sqlite3*& db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{to};
  if (rc != SQLITE_OK) {
    std::string message = to ? sqlite3_errmsg(to) : sqlite3_errstr(rc);
    throw DatabaseError("unable to open database file " + path + ": " + message, {}, rc);
  }
  sqlite3_extended_result_codes(to, 1);
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from->db_, "main");
  if (backup == nullptr) fail(to, sqlite3_errcode(to));
  // All pages in one step, so the copy is one consistent snapshot; a step
  // refused while another connection writes is tried again a bounded number
  // of times.
  for (int attempt = 1;; ++attempt) {
    rc = sqlite3_backup_step(backup, -1);
    const int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || attempt == kBackupAttempts) break;
    sqlite3_sleep(kBackupPauseMs);
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) fail(to, rc);
  if (finished != SQLITE_OK) fail(to, finished);
}

std::unique_ptr<Connection> open_sqlite(const std::string& path, std::chrono::milliseconds busy_timeout,
                                        std::shared_ptr<WalCheckpointer> checkpointer) {
  // SQLite counts the memory it holds under one process-wide mutex, which
  // every allocation of every connection then takes: the writer and the
  // readers beside it would queue on it. Nothing here reads the counts. The
  // setting only applies before the library's first use; later it is
  // refused, harmlessly.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  return std::make_unique<SqliteConnection>(path, busy_timeout, std::move(checkpointer));
}

}  // namespace brindlecoast::service::sql
