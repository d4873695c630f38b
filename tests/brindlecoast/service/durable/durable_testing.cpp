/*
 * Gives each test a fresh fixture on one database variant, with helpers that seed and inspect its
 * tables. SetUp opens a store that creates the schema; under row-level security that store becomes
 * the admin one, and a second store under the tenant role runs the operations being tested. The
 * helpers go through admin(), so they work the same way in both arrangements. The stores share the
 * test's clock, which a test moves to make entries expire.
 */
#include "durable_testing.hpp"

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/durable/internal.hpp"
#include "brindlecoast/service/storage/rls_install.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace brindlecoast::service::durable::testing {

using test_support::Backend;

// The tenant role is paired with PostgreSQL alone, since SQLite has no row-level security.
std::vector<Variant> all_variants() {
  return {{Backend::SqliteMemory, false}, {Backend::SqliteFile, false}, {Backend::Postgres, false},
          {Backend::Postgres, true}};
}

// The suffix keeps the two PostgreSQL variants apart, as GoogleTest needs unique names for
// parameterized tests.
std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
  return test_support::backend_name(info.param.backend) + (info.param.rls ? "TenantRole" : "");
}

core::Json all_flags() {
  return core::Json::object({{"shared_cache_enabled", true},
                             {"code_elision_enabled", true},
                             {"read_lifecycle_enabled", true},
                             {"cold_history_enabled", true},
                             {"compaction_enabled", true},
                             {"sessions_enabled", true},
                             {"recovery_enabled", true},
                             {"response_cache_enabled", true}});
}

void DurableTest::SetUp() {
  PELMORA_OPEN_TEST_DATABASE(db_, GetParam().backend);
  store_ = std::make_unique<storage::Store>(db_->url(), kKey, true, "", brindlecoast::service::storage_modules());
  if (GetParam().rls) {
    role_ = db_->role();
    // Must come before the second store is opened, because that one already runs under this role.
    rls::install(*store_, core::Json(role_));
    admin_ = std::move(store_);
    store_ = std::make_unique<storage::Store>(db_->url(), kKey, false, role_, brindlecoast::service::storage_modules());
  }
  store_->set_clock(clock_);
  // The durable state holds a clock of its own beside the store's; setting only one would let the
  // two disagree about the time.
  durable::of(*store_).clock = clock_;
  if (admin_) admin_->set_clock(clock_);
}

void DurableTest::TearDown() {
  // The stores go first, since they hold connections to the database released last.
  store_.reset();
  admin_.reset();
  db_.reset();
}

std::unique_ptr<storage::Store> DurableTest::open_store(bool key) const {
  // Takes no role, even in the TenantRole variant, and leaves the schema as SetUp made it.
  auto other = std::make_unique<storage::Store>(db_->url(), key ? kKey : "", false, "",
                                                brindlecoast::service::storage_modules());
  other->set_clock(clock_);
  durable::of(*other).clock = clock_;
  return other;
}

void DurableTest::tenant(const std::string& id, const core::Json& settings) { admin().create_tenant(id, settings); }

std::vector<sql::Row> DurableTest::rows(const std::string& query, const sql::Params& params) {
  sql::Checkout c = admin().engine().connect();
  return c->execute(query, params).rows;
}

std::int64_t DurableTest::count(const std::string& table, const std::string& where, const sql::Params& params) {
  return rows("SELECT COUNT(*) FROM " + table + " WHERE " + where, params).at(0).at(0).as_int();
}

void DurableTest::exec(const std::string& statement, const sql::Params& params) {
  sql::Checkout c = admin().engine().connect();
  c->execute(statement, params);
}

void DurableTest::fill(std::string_view table, const std::string& key, const std::string& tenant,
                       const std::string& prefix, int n, std::int64_t size, double first_expiry) {
  // For example, n = 3, size = 30 and first_expiry = kNow + 100 give prefix0 to prefix2, expiring
  // at +100, +101 and +102. They count as 90 bytes although each ciphertext is one byte, so quotas
  // can be filled cheaply.
  admin().tx([&](sql::Connection& c) {
    std::vector<sql::Value> values;
    for (int i = 0; i < n; ++i) {
      values.insert(values.end(), {sql::Value(tenant), sql::Value(prefix + std::to_string(i)),
                                   sql::Value(sql::Bytes{"x"}), sql::Value(size), sql::Value(first_expiry + i)});
    }
    // The values are one flat list, five per row, and must follow this column order.
    detail::insert_rows(c, table, {"tenant", key, "ciphertext", "size", "expires"}, std::move(values));
  });
}

// The fixed order lets two snapshots be compared directly; a row updated in place does not show.
std::vector<std::int64_t> DurableTest::snapshot() {
  std::vector<std::int64_t> out;
  for (std::string_view table : {OBJECTS, SESSIONS, CACHE, ELISIONS, RECOVERED, CATALOGS, CACHE_STATS}) {
    out.push_back(count(std::string(table)));
  }
  out.push_back(count("audit"));
  return out;
}

std::string DurableTest::sqlite_path() const {
  if (db_->backend() != Backend::SqliteFile) return "";
  return db_->url().substr(std::string("sqlite:///").size());
}

std::string scope_of(const std::string& name) { return core::sha256_hex(name); }

std::string handle_of(const std::string& body) { return core::sha256_hex(body).substr(0, 24); }

}  // namespace brindlecoast::service::durable::testing
