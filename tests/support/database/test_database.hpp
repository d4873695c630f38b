#pragma once
// Databases for store and SQL tests: each test gets a database of its own on
// one of three backends, an in-memory SQLite database, an SQLite file in a
// scratch folder, or a schema of its own on the test PostgreSQL server
// (PELMORA_TEST_POSTGRES_URL), dropped with everything in it when the test
// ends, together with the roles the test asked for.
//
// PostgreSQL tests fail when the server is not configured and
// PELMORA_REQUIRE_POSTGRES is set (the test command sets it); run by hand
// without the server, they are skipped.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/service/sql/connection.hpp"
#include "support/scratch.hpp"

namespace test_support {

// PostgresTenantRole is a PostgreSQL database like Postgres; a store test
// runs its store under a tenant role installed for it (row-level security).
enum class Backend { SqliteMemory, SqliteFile, Postgres, PostgresTenantRole };

// "SqliteMemory", "SqliteFile", "Postgres", "PostgresTenantRole": names for
// parameterised tests.
std::string backend_name(Backend backend);

// The server's URL, or nothing.
std::optional<std::string> postgres_url();
// True when a missing server must fail the test rather than skip it.
bool postgres_required();

class TestDatabase {
 public:
  // For Postgres the server must be configured (check postgres_url() first).
  explicit TestDatabase(Backend backend);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Backend backend() const noexcept { return backend_; }
  bool postgres() const noexcept {
    return backend_ == Backend::Postgres || backend_ == Backend::PostgresTenantRole;
  }
  // The URL a store opens: for PostgreSQL with the test's schema as the
  // search path.
  const std::string& url() const noexcept { return url_; }
  // The test's own schema on PostgreSQL; empty on SQLite.
  const std::string& schema() const noexcept { return schema_; }

  // A new connection as the login role, outside any pool.
  std::unique_ptr<brindlecoast::service::sql::Connection> connect() const;

  // A tenant role name unique to this test ("pelmora_t" and hex digits),
  // dropped when the test ends.
  std::string role();

 private:
  Backend backend_;
  std::optional<ScratchDir> scratch_;
  std::string url_;
  std::string schema_;
  std::vector<std::string> roles_;
};

// Values and names for INSTANTIATE_TEST_SUITE_P: the three databases, and
// with the tenant role as a fourth.
std::vector<Backend> all_backends();
std::vector<Backend> store_backends();
inline std::string backend_test_name(const ::testing::TestParamInfo<Backend>& param) {
  return backend_name(param.param);
}

}  // namespace test_support

// Opens the test's database in a fixture's SetUp(): skips or fails the test
// when the backend is PostgreSQL and no server is configured.
#define PELMORA_OPEN_TEST_DATABASE(target, backend)                                                   \
  do {                                                                                                \
    if (((backend) == ::test_support::Backend::Postgres ||                                            \
         (backend) == ::test_support::Backend::PostgresTenantRole) &&                                 \
        !::test_support::postgres_url()) {                                                            \
      if (::test_support::postgres_required()) {                                                      \
        FAIL() << "PELMORA_TEST_POSTGRES_URL is not set; the test command starts a server and sets it"; \
      }                                                                                               \
      GTEST_SKIP() << "PELMORA_TEST_POSTGRES_URL is not set";                                          \
    }                                                                                                 \
    (target).emplace(backend);                                                                        \
  } while (0)
