#include "support/database/test_database.hpp"

#include <openssl/rand.h>

#include <cstdlib>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/sql/schema.hpp"

namespace test_support {

namespace sql = brindlecoast::service::sql;

namespace {

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return brindlecoast::core::hex_lower(raw);
}

std::string with_search_path(const std::string& url, const std::string& schema) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

}  // namespace

std::string backend_name(Backend backend) {
  switch (backend) {
    case Backend::SqliteMemory: return "SqliteMemory";
    case Backend::SqliteFile: return "SqliteFile";
    case Backend::Postgres: return "Postgres";
    case Backend::PostgresTenantRole: return "PostgresTenantRole";
  }
  return "Unknown";
}

std::optional<std::string> postgres_url() {
  const char* url = std::getenv("PELMORA_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

bool postgres_required() {
  const char* required = std::getenv("PELMORA_REQUIRE_POSTGRES");
  return required != nullptr && *required != '\0' && std::string(required) != "0";
}

std::vector<Backend> all_backends() { return {Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres}; }

std::vector<Backend> store_backends() {
  return {Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres, Backend::PostgresTenantRole};
}

TestDatabase::TestDatabase(Backend backend) : backend_(backend) {
  switch (backend) {
    case Backend::SqliteMemory:
      url_ = "sqlite:///:memory:";
      break;
    case Backend::SqliteFile:
      scratch_.emplace("pelmora-store-");
      url_ = "sqlite:///" + (scratch_->path() / "store.sqlite").string();
      break;
    case Backend::Postgres:
    case Backend::PostgresTenantRole: {
      std::string base = postgres_url().value();
      schema_ = "t_" + random_hex(8);
      auto admin = sql::open_postgres(base);
      admin->execute_script("CREATE SCHEMA " + sql::quote_identifier(schema_));
      url_ = with_search_path(base, schema_);
      break;
    }
  }
}

TestDatabase::~TestDatabase() {
  if (!postgres()) return;
  try {
    auto admin = sql::open_postgres(postgres_url().value());
    admin->execute_script("DROP SCHEMA IF EXISTS " + sql::quote_identifier(schema_) + " CASCADE");
    for (const std::string& role : roles_) {
      admin->execute_script("DROP ROLE IF EXISTS " + sql::quote_identifier(role));
    }
  } catch (...) {
    // A test database that cannot be dropped must not hide the test's result.
  }
}

std::unique_ptr<sql::Connection> TestDatabase::connect() const {
  if (postgres()) return sql::open_postgres(url_);
  if (backend_ == Backend::SqliteFile) return sql::open_sqlite((scratch_->path() / "store.sqlite").string(),
                                                               std::chrono::milliseconds(30000));
  return sql::open_sqlite(":memory:", std::chrono::milliseconds(30000));
}

std::string TestDatabase::role() {
  roles_.push_back("pelmora_t" + random_hex(6));
  return roles_.back();
}

}  // namespace test_support
