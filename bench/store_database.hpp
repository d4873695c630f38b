#pragma once
// A database of its own for a store benchmark: a fresh SQLite file in a
// temporary folder, or a fresh schema on the PostgreSQL server that
// PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL names. Both go
// when the object does; the store on it must be closed first.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/sql/sqlite_settings.hpp"

namespace store_bench {

inline std::string postgres_url() {
  for (const char* name : {"PELMORA_BENCH_POSTGRES_URL", "PELMORA_TEST_POSTGRES_URL"}) {
    if (const char* url = std::getenv(name); url != nullptr && *url != '\0') return url;
  }
  return "";
}

class Database {
 public:
  // Null for PostgreSQL when no server is named. `prefix` names the SQLite
  // folder.
  static std::unique_ptr<Database> open(bool postgres, const std::string& prefix) {
    namespace core = brindlecoast::core;
    namespace sql = brindlecoast::service::sql;
    auto db = std::unique_ptr<Database>(new Database());
    if (postgres) {
      db->base_url_ = postgres_url();
      if (db->base_url_.empty()) return nullptr;
      db->schema_ = "bench_" + core::hex_lower(core::random_bytes(6));
      sql::open_postgres(db->base_url_)->execute_script("CREATE SCHEMA " + db->schema_);
      db->url_ = db->base_url_ + (db->base_url_.find('?') == std::string::npos ? "?" : "&") +
                 "options=-csearch_path%3D" + db->schema_;
    } else {
      db->folder_ = std::filesystem::temp_directory_path() / (prefix + core::hex_lower(core::random_bytes(6)));
      std::filesystem::create_directories(db->folder_);
      db->url_ = "sqlite:///" + (db->folder_ / "store.sqlite").string();
    }
    return db;
  }

  ~Database() {
    if (!schema_.empty()) {
      try {
        brindlecoast::service::sql::open_postgres(base_url_)->execute_script(
            "DROP SCHEMA " + brindlecoast::service::sql::quote_identifier(schema_) + " CASCADE");
      } catch (...) {
      }
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& url() const noexcept { return url_; }

  // An engine on this database, set up as the store sets up its own (on
  // SQLite: the connection settings and immediate transactions).
  std::unique_ptr<brindlecoast::service::sql::Engine> engine(std::size_t pool_size = 0) const {
    namespace sql = brindlecoast::service::sql;
    sql::EngineOptions options;
    if (pool_size != 0) options.pool_size = pool_size;
    if (!folder_.empty()) {
      options.on_connect = sql::sqlite_setup;
      options.on_begin = sql::sqlite_begin;
    }
    return std::make_unique<sql::Engine>(url_, options);
  }

 private:
  Database() = default;

  std::string url_;
  std::string base_url_;
  std::string schema_;
  std::filesystem::path folder_;
};

}  // namespace store_bench
