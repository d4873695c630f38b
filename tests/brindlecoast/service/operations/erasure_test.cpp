// Tenant content erasure on every backend: all of a tenant's content or
// nothing, other tenants and the tenant's ledgers untouched.
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/operations/operations_testing.hpp"

namespace brindlecoast::service::operations::testing {
namespace {

using core::Json;

// The order counts: the receipt must list the tables exactly so, and the rollback test relies on
// memories being the last of the eleven.
const std::vector<std::string> kErased = {
    "pelmora_originals",         "pelmora_sessions",   "pelmora_compression_cache", "pelmora_elisions",
    "pelmora_recovered_state",   "pelmora_cache_stats", "pelmora_oauth_credentials", "pelmora_scim_users",
    "pelmora_records",           "memory_terms",        "memories"};

class Erasure : public OperationsTest {
 protected:
  // Content in every erased table, an API key, a request and an audit row.
  void stock(const std::string& tenant) {
    content_tenant(tenant);
    seal_all(tenant);
    // This table holds counters and no ciphertext, and seal_row has no branch for it, so its row
    // is written by hand.
    exec("INSERT INTO pelmora_cache_stats (tenant, scope, cached_tokens, input_tokens, observed_ttl, last_seen, "
         "samples) VALUES (:tenant, 's', 1, 2, 3.0, 4.0, 5)",
         {{"tenant", tenant}});
    admin().create_key(tenant, Json("client"));
    exec("INSERT INTO requests (id, tenant, started, state, estimated_tokens, reserved_cost) "
         "VALUES (:id, :tenant, 1.0, 'done', 0, 0)",
         {{"id", "req-" + tenant}, {"tenant", tenant}});
  }

  // The first eleven numbers follow kErased, then come the three kept tables. Callers index the
  // erased part by position and compare whole vectors to show that nothing changed.
  std::vector<std::int64_t> counts(const std::string& tenant) {
    std::vector<std::int64_t> out;
    for (const std::string& table : kErased) out.push_back(count(table, "tenant = :t", {{"t", tenant}}));
    for (const char* kept : {"api_keys", "requests", "audit"}) out.push_back(count(kept, "tenant = :t", {{"t", tenant}}));
    return out;
  }

  bool enabled(const std::string& tenant) {
    return rows("SELECT enabled FROM tenants WHERE id = :id", {{"id", tenant}}).at(0).at(0).as_bool();
  }
};

TEST_P(Erasure, DeletesTheTenantsContentAndKeepsItsLedgers) {
  stock("t1");
  stock("t2");
  // Taken before the erasure and compared in full at the end, so a deletion that forgets to filter
  // by tenant is noticed in any of the tables.
  const std::vector<std::int64_t> other = counts("t2");
  const std::int64_t keys = count("api_keys", "tenant = 't1'");
  const std::int64_t audits = count("audit", "tenant = 't1'");

  // The last argument confirms that the tenant's traffic is stopped; without it the call is
  // refused, as RefusalsChangeNothing shows.
  const Json receipt = erase_tenant_content(store(), "t1", true);

  std::vector<std::string> members;
  for (const auto& [name, value] : receipt.as_object()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"schema", "tenant", "deleted", "remaining", "tenant_disabled",
                                               "financial_records_retained", "backup_erasure", "sha256"}));
  EXPECT_EQ(receipt.at("schema"), Json("pelmora.erasure.v1"));
  EXPECT_EQ(receipt.at("tenant"), Json("t1"));
  std::vector<std::string> tables;
  for (const auto& [table, value] : receipt.at("deleted").as_object()) {
    tables.push_back(table);
    // One row each, and the memory note's several terms.
    if (table != "memory_terms") EXPECT_EQ(value, Json(1)) << table;
    EXPECT_EQ(receipt.at("remaining").at(table), Json(0)) << table;
  }
  // Compares names and order at once, so a table missing from the receipt fails here even though
  // the loop above never saw it.
  EXPECT_EQ(tables, kErased);
  // A single note is indexed under several terms, so the exact number depends on how its text is
  // split.
  EXPECT_GT(receipt.at("deleted").at("memory_terms").as_int(), 1);
  EXPECT_EQ(receipt.at("backup_erasure"), Json("apply deployment retention policy"));
  // The digest covers the receipt without itself, in sorted form.
  core::JsonObject rest = receipt.as_object();
  // The digest cannot cover itself, so it is taken out before the rest is hashed in canonical
  // form.
  rest.erase("sha256");
  EXPECT_EQ(receipt.at("sha256"), Json(core::sha256_hex(control::canonical(Json(rest)))));

  EXPECT_FALSE(enabled("t1"));
  EXPECT_TRUE(enabled("t2"));
  const std::vector<std::int64_t> left = counts("t1");
  for (std::size_t i = 0; i < kErased.size(); ++i) EXPECT_EQ(left[i], 0) << kErased[i];
  EXPECT_EQ(count("api_keys", "tenant = 't1'"), keys);
  EXPECT_EQ(count("requests", "tenant = 't1'"), 1);
  // The erasure adds exactly one audit row and removes none of the tenant's earlier ones.
  EXPECT_EQ(count("audit", "tenant = 't1'"), audits + 1);
  const Json details = core::loads(
      rows("SELECT details FROM audit WHERE action = 'content.erased'").at(0).at(0).as_text());
  // The audit record carries the same row counts as the receipt, so the two can be checked against
  // each other later.
  EXPECT_TRUE(details.identical(
      Json::object({{"rows", receipt.at("deleted")}, {"financial_records_retained", true}})));
  EXPECT_EQ(counts("t2"), other);

  // Again: nothing left to delete, another audit record.
  const Json again = erase_tenant_content(store(), "t1", true);
  for (const auto& [table, value] : again.at("deleted").as_object()) EXPECT_EQ(value, Json(0)) << table;
  EXPECT_EQ(count("audit", "action = 'content.erased'"), 2);
}

TEST_P(Erasure, RefusalsChangeNothing) {
  stock("t1");
  const std::vector<std::int64_t> before = counts("t1");
  try {
    // Leaving the argument out must mean refusal, so that erasure cannot happen by default.
    erase_tenant_content(store(), "t1");
    ADD_FAILURE() << "erased without maintenance";
  } catch (const core::InvalidValue& failure) {
    EXPECT_STREQ(failure.what(), "Quiesce tenant traffic before erasure");
  }
  EXPECT_DENIED(erase_tenant_content(store(), "nobody", true), "unknown_tenant", 401);
  // The tenant would be disabled as part of an erasure, so the flag is checked along with the row
  // counts.
  EXPECT_TRUE(enabled("t1"));
  EXPECT_EQ(counts("t1"), before);
}

TEST_P(Erasure, AFailureMidwayRollsBackTheWhole) {
  stock("t1");
  stock("t2");
  const std::vector<std::int64_t> before = counts("t1");
  const std::vector<std::int64_t> other = counts("t2");
  // The last deletion fails inside the database, after ten tables went.
  if (postgres()) {
    // PostgreSQL triggers call a function, which has to exist first; SQLite takes the RAISE
    // directly in the trigger body.
    exec("CREATE FUNCTION refuse_erasure() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected'; END $$ "
         "LANGUAGE plpgsql");
    // The trigger fires per row, so it needs the note that stock saved; with memories empty the
    // deletion would succeed.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON memories FOR EACH ROW EXECUTE FUNCTION refuse_erasure()");
  } else {
    exec("CREATE TRIGGER refuse BEFORE DELETE ON memories BEGIN SELECT RAISE(ABORT, 'injected'); END");
  }
  EXPECT_THROW(erase_tenant_content(store(), "t1", true), sql::DatabaseError);
  // Disabling the tenant, the ten earlier deletions and the audit record must share one
  // transaction: after the failure the tenant is enabled, its rows are back and no content.erased
  // event exists.
  EXPECT_TRUE(enabled("t1"));
  EXPECT_EQ(counts("t1"), before);
  EXPECT_EQ(counts("t2"), other);
  EXPECT_EQ(count("audit", "action = 'content.erased'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Erasure, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::operations::testing
