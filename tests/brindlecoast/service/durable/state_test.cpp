// The tables, the tenant lock, sealing and the expiry purges.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "durable_testing.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;
using testing::kKey;
using testing::kNow;

// Every TEST_P on this fixture runs once per variant in all_variants(), so a case has to hold on
// each backend or branch on postgres(), memory() or GetParam().rls.
class DurableStateTest : public testing::DurableTest {};

TEST_P(DurableStateTest, TablesHaveEveryColumnNotNullAndTheirIndexes) {
  for (std::string_view name : {OBJECTS, SESSIONS, CACHE, ELISIONS, RECOVERED, CATALOGS, CACHE_STATS}) {
    const sql::Table& table = store().meta().table(name);
    // This reads the declared table metadata, so it holds on all backends; the PostgreSQL branch
    // below asks the live catalog the same question.
    for (const sql::Column& column : table.columns()) EXPECT_FALSE(column.nullable) << name << "." << column.name;
  }
  std::vector<std::string> indexes;
  if (postgres()) {
    for (const sql::Row& row : rows("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()")) {
      indexes.push_back(row.at(0).as_text());
    }
    // The expiry is a double on PostgreSQL too, and nothing is nullable.
    for (const sql::Row& row : rows("SELECT table_name, column_name, data_type, is_nullable FROM "
                                    "information_schema.columns WHERE table_schema = current_schema() AND "
                                    "table_name LIKE 'pelmora\\_%' AND table_name IN ('pelmora_originals', "
                                    "'pelmora_sessions', 'pelmora_compression_cache', 'pelmora_elisions', "
                                    "'pelmora_recovered_state', 'pelmora_price_catalogs', 'pelmora_cache_stats')")) {
      EXPECT_EQ(row.at(3).as_text(), "NO") << row.at(0).as_text() << "." << row.at(1).as_text();
      if (row.at(1).as_text() == "expires") {
        EXPECT_EQ(row.at(2).as_text(), "double precision");
      }
    }
    EXPECT_EQ(rows("SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = "
                   "current_schema() AND table_name = 'pelmora_elisions' AND column_name = 'handle'")
                  .at(0)
                  .at(0)
                  .as_int(),
              24);
  } else {
    for (const sql::Row& row : rows("SELECT name FROM sqlite_master WHERE type = 'index'")) {
      indexes.push_back(row.at(0).as_text());
    }
  }
  // The index name is derived from the table name, so a table T in SEALED_TABLES must have an
  // index called exactly ix_T_expires. Renaming a table without its index fails here.
  for (std::string_view table : SEALED_TABLES) {
    const std::string name = "ix_" + std::string(table) + "_expires";
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), name), indexes.end()) << name;
  }
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "ix_pelmora_originals_tenant"), indexes.end());

  // Seven tables are declared, but the price catalogs are keyed by id and carry no tenant, which
  // leaves six policies to count.
  if (GetParam().rls) {
    // One row policy on each of the six durable tables with a tenant column.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pg_policies WHERE schemaname = current_schema() AND tablename IN "
                   "('pelmora_originals', 'pelmora_sessions', 'pelmora_compression_cache', 'pelmora_elisions', "
                   "'pelmora_recovered_state', 'pelmora_cache_stats')")
                  .at(0)
                  .at(0)
                  .as_int(),
              6);
  }
}

TEST_P(DurableStateTest, LockRefusesWithoutAKeyBeforeAnyQueryAndInactiveTenants) {
  tenant("on", Json::object({{"shared_cache_enabled", true}, {"max_inflight", 3}}));
  tenant("off");
  // The null policy goes with active set to false; the lock below must then refuse "off" even
  // though its row still exists.
  admin().update_policy("off", Json(), false);

  // Without a storage key: refused whatever the tenant, even where the
  // tables do not exist (a fresh in-memory database).
  storage::Store keyless(db_->url(), "", false, "", brindlecoast::service::storage_modules());
  // "on" is an active tenant in the main store and "nobody" exists nowhere, yet both get the same
  // 503. The key check therefore has to come before the tenant lookup; a query run first would
  // surface as a different error.
  for (const char* id : {"on", "nobody"}) {
    EXPECT_DENIED(keyless.tx(id, [&](sql::Connection& c) { durable::of(keyless)._lock(c, id); }),
                  "encrypted_storage_not_configured", 503);
  }
  // A disabled tenant and an unknown one are refused with the same code and status, so a caller
  // cannot tell them apart.
  for (const char* id : {"off", "nobody"}) {
    EXPECT_DENIED(store().tx(id, [&](sql::Connection& c) { durable()._lock(c, id); }), "tenant_inactive", 403);
  }
  // A successful lock returns the tenant's whole policy, which must match what the admin side
  // reports, so callers can read limits such as max_inflight from it.
  core::JsonObject policy = store().tx("on", [&](sql::Connection& c) { return durable()._lock(c, "on"); });
  EXPECT_TRUE(Json(policy).identical(Json(admin().tenant("on").policy)));
  EXPECT_EQ(policy.at("max_inflight"), Json(3));
}

TEST_P(DurableStateTest, EveryOperationRefusesWithoutAStorageKey) {
  // The keyless store has to be a second store beside the first, which an in-memory database does
  // not allow.
  if (memory()) GTEST_SKIP() << "one store per in-memory database";
  tenant("a");
  auto keyless = open_store(false);
  DurableState& state = durable::of(*keyless);
  const std::string body = "body";
  const std::string scope = testing::scope_of("s");
  // The flag shows that the refusal comes before the callback: work done for a result that cannot
  // be sealed would be wasted.
  bool computed = false;
  EXPECT_DENIED(state.compression("a", "k", [&] { computed = true; return Json::array({"x"}); }),
                "encrypted_storage_not_configured", 503);
  EXPECT_FALSE(computed);
  EXPECT_DENIED(state.store_elisions("a", {{"h", body}}), "encrypted_storage_not_configured", 503);
  EXPECT_DENIED(state.read_elisions("a", {"h"}), "encrypted_storage_not_configured", 503);
  EXPECT_DENIED(state.recovered_handles("a", scope), "encrypted_storage_not_configured", 503);
  // The handle is computed from the body, so a mismatch between the two cannot be what causes the
  // refusal.
  EXPECT_DENIED(state.mark_recovered("a", scope, {{testing::handle_of(body), body}}),
                "encrypted_storage_not_configured", 503);
  EXPECT_DENIED(state.observe_cache("a", scope, 1, 2), "encrypted_storage_not_configured", 503);
  EXPECT_DENIED(state.cache_stats("a", scope), "encrypted_storage_not_configured", 503);
}

TEST_P(DurableStateTest, TenantPurgeAndExpiryPurge) {
  // Rows go in by plain SQL so that each expiry is set exactly. The ciphertext is a bare "x" that
  // was never sealed, so a purge has to decide on the expires column without opening the record.
  auto elision = [&](const std::string& tenant, const std::string& handle, double expires) {
    exec("INSERT INTO pelmora_elisions (tenant, handle, ciphertext, size, expires) VALUES (:t, :h, :c, 1, :e)",
         {{"t", tenant}, {"h", handle}, {"c", sql::Bytes{"x"}}, {"e", expires}});
  };
  // These three rows pin the boundary: an expiry equal to the current time already counts as
  // expired. Of before, at and after, only the one at kNow + 0.001 outlives the purge.
  elision("a", "before", kNow - 1);
  elision("a", "at", kNow);
  elision("a", "after", kNow + 0.001);
  // Expired as well, but owned by another tenant, so the purge for "a" must leave it and the later
  // global purge must take it.
  elision("b", "at", kNow);
  exec("INSERT INTO pelmora_recovered_state (tenant, scope, ciphertext, size, expires) VALUES ('a', 's', :c, 1, 0)",
       {{"c", sql::Bytes{"x"}}});
  tenant("a");

  store().tx("a", [&](sql::Connection& c) { durable()._purge(c, ELISIONS, "a"); });
  EXPECT_EQ(count("pelmora_elisions", "tenant = 'a'"), 1);
  EXPECT_EQ(count("pelmora_elisions", "tenant = 'b'"), 1);
  // This row expired at 0 and belongs to "a", yet it stays because the purge was asked for
  // ELISIONS alone.
  EXPECT_EQ(count("pelmora_recovered_state"), 1);
  // A table without expiring rows is refused with an error instead of being treated as an empty
  // purge.
  EXPECT_THROW(store().tx("a", [&](sql::Connection& c) { durable()._purge(c, CATALOGS, "a"); }),
               core::InvalidValue);

  // Zero in last_seen and observed_ttl must not be read as an expiry; this row and the catalog row
  // below have to survive the global purge.
  exec("INSERT INTO pelmora_cache_stats (tenant, scope, cached_tokens, input_tokens, observed_ttl, last_seen, "
       "samples) VALUES ('a', 's', 1, 2, 0.0, 0, 1)");
  exec("INSERT INTO pelmora_price_catalogs (id, sha256, rates, created) VALUES ('v', 's', '{}', 0)");
  // The purge without arguments crosses tenants and reports deleted rows per table. It finds the
  // "at" row of "b" and the recovered state of "a", hence 1 and 1; a table with nothing to delete
  // is still listed with 0.
  EXPECT_EQ(core::dumps(Json(durable().purge())),
            R"({"pelmora_originals":0,"pelmora_sessions":0,"pelmora_compression_cache":0,)"
            R"("pelmora_elisions":1,"pelmora_recovered_state":1})");
  // A second run at the same clock finds nothing left, so repeating the purge is harmless.
  EXPECT_EQ(core::dumps(Json(durable().purge())),
            R"({"pelmora_originals":0,"pelmora_sessions":0,"pelmora_compression_cache":0,)"
            R"("pelmora_elisions":0,"pelmora_recovered_state":0})");
  EXPECT_EQ(count("pelmora_elisions"), 1);
  EXPECT_EQ(count("pelmora_cache_stats"), 1);
  EXPECT_EQ(count("pelmora_price_catalogs"), 1);
  // Never inside a tenant's transaction.
  EXPECT_THROW(store().tx("a", [&](sql::Connection&) { durable().purge(); }), core::RuntimeFailure);
}

TEST_P(DurableStateTest, ExpiryInstantsComeBackBitForBit) {
  tenant("t");
  // Seventeen significant digits, their neighbours, and values whose
  // shortest form needs every digit.
  std::vector<double> instants = {1767225600.1234567, 1767225600.0, 0.1, 1e-7, 123456789.12345679,
                                  4503599627370497.0};
  // n is fixed before the loop because the body appends to the same vector; testing against size()
  // would never end. Six values plus two neighbours each give 18 instants.
  for (std::size_t i = 0, n = instants.size(); i < n; ++i) {
    instants.push_back(std::nextafter(instants[i], 0.0));
    instants.push_back(std::nextafter(instants[i], 1e300));
  }
  for (std::size_t i = 0; i < instants.size(); ++i) {
    const double expires = instants[i];
    const std::string handle = "h" + std::to_string(i);
    // Through the elided-body store: the clock plus the lifetime, as written.
    clock_.set_wall(expires);
    // With a lifetime of 1 the stored expiry is the clock plus one second, computed in doubles
    // just as the expected value below is. For 4503599627370497.0 that gives 4503599627370498.0.
    ASSERT_EQ(durable().store_elisions("t", {{handle, "x"}}, 1).size(), 1u);
    const double written = expires + 1.0;
    double read = rows("SELECT expires FROM pelmora_elisions WHERE handle = :h", {{"h", handle}}).at(0).at(0)
                      .as_double();
    // Comparing the bits leaves no tolerance, so a column or text form that drops the last digit
    // fails.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(written)) << handle;

    // A record sealed over its expiry opens from the row as read back.
    const std::string aad = associated_data(ORIGINAL_TAG, {"t", "p", handle, "s", expires});
    // The same double goes into the associated data and into the row, so the two can only agree
    // later if the column returns it unchanged.
    exec("INSERT INTO pelmora_originals (handle, tenant, principal, ciphertext, size, sha256, expires, reads, "
         "read_bytes) VALUES (:h, 't', 'p', :c, 1, 's', :e, 0, 0)",
         {{"h", handle}, {"c", sql::Bytes{durable()._seal("x", aad)}}, {"e", expires}});
    sql::Row row = rows("SELECT tenant, principal, handle, sha256, expires, ciphertext FROM pelmora_originals "
                        "WHERE handle = :h",
                        {{"h", handle}})
                       .at(0);
    // The field order must repeat the one used for sealing: tenant, principal, handle, sha256,
    // expires. A one-bit change in expires would alter this string and make the record impossible
    // to open.
    const std::string rebuilt = associated_data(ORIGINAL_TAG, {row.at(0).as_text(), row.at(1).as_text(),
                                                               row.at(2).as_text(), row.at(3).as_text(),
                                                               row.at(4).as_double()});
    EXPECT_EQ(rebuilt, aad);
    EXPECT_EQ(durable()._open(row.at(5).as_bytes(), rebuilt), "x");
  }
}

TEST(DurableSeal, RecordsOpenOnlyUnderTheirOwnAssociatedData) {
  storage::Store store("sqlite:///:memory:", kKey, false, "", brindlecoast::service::storage_modules());
  DurableState& state = durable::of(store);
  const std::string aad = associated_data(SESSION_TAG, {"acme", "scope", 7});

  const std::string empty = state._seal("", aad);
  // Sealing adds 28 bytes whatever the length of the text, so an empty text gives 28 and the ten
  // characters below give 38.
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(state._open(empty, aad), "");
  const std::string sealed = state._seal("plain text", aad);
  EXPECT_EQ(sealed.size(), 10u + 28u);
  // The same text under the same associated data seals to different bytes each time, so sealed
  // values cannot be compared for equality.
  EXPECT_NE(state._seal("plain text", aad), sealed);
  EXPECT_EQ(state._open(sealed, aad), "plain text");

  // Each entry departs from the sealing data in one respect: the tag, one of the fields, the
  // integer 7 given as the double 7.0, a missing last field, or no data at all.
  const std::vector<std::string> others = {
      associated_data("session.v2", {"acme", "scope", 7}), associated_data(SESSION_TAG, {"acmf", "scope", 7}),
      associated_data(SESSION_TAG, {"acme", "scopf", 7}),  associated_data(SESSION_TAG, {"acme", "scope", 8}),
      associated_data(SESSION_TAG, {"acme", "scope", 7.0}), associated_data(SESSION_TAG, {"acme", "scope"}),
      "",
  };
  for (const std::string& other : others) EXPECT_DENIED(state._open(sealed, other), "stored_content_unavailable", 503);
  const double expires = 1767225600.25;
  const std::string timed = state._seal("x", associated_data(ORIGINAL_TAG, {expires}));
  // nextafter moves the expiry up by a single representable step, about 0.00000024 seconds at this
  // size, and the record must already refuse to open.
  EXPECT_DENIED(state._open(timed, associated_data(ORIGINAL_TAG, {std::nextafter(expires, 2e9)})),
                "stored_content_unavailable", 503);

  // All of these are shorter than the 28 bytes of an empty sealed text, 27 by just one. They must
  // end in the ordinary refusal, not in a read past the end.
  for (std::size_t n : {0, 11, 12, 27}) {
    EXPECT_DENIED(state._open(sealed.substr(0, n), aad), "stored_content_unavailable", 503);
  }
  // One bit is flipped in each of the 38 bytes in turn, so no position in the sealed value may go
  // unchecked.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_DENIED(state._open(flipped, aad), "stored_content_unavailable", 503);
  }
  storage::Store other("sqlite:///:memory:", "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", false, "",
                       brindlecoast::service::storage_modules());
  EXPECT_DENIED(durable::of(other)._open(sealed, aad), "stored_content_unavailable", 503);
  storage::Store keyless("sqlite:///:memory:", "", false, "", brindlecoast::service::storage_modules());
  // Opening without a key reports stored_content_unavailable, unlike the operations above, which
  // answer encrypted_storage_not_configured.
  EXPECT_DENIED(durable::of(keyless)._open(sealed, aad), "stored_content_unavailable", 503);
}

INSTANTIATE_TEST_SUITE_P(Backends, DurableStateTest, ::testing::ValuesIn(testing::all_variants()),
                         testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
