#include "brindlecoast/service/storage/schema.hpp"


namespace brindlecoast::service::storage {

namespace {

using sql::Column;
using sql::Index;
using sql::Table;
using sql::Type;

Column tenant_column() { return Column("tenant", Type::String, 100).not_null().indexed(); }

}  // namespace

std::vector<std::string> expression_index_statements() {
  // The usage meters page through a tenant's finished rows in the order of
  // their finish time, coalesce(finished, started), then start and id: read
  // in that order from the index, a page stops after its rows instead of
  // sorting every row past the watermark. An expression, which the
  // registry's indexes do not take; the parentheses are what PostgreSQL asks
  // of an expression in an index, and SQLite reads the same text.
  return {"CREATE INDEX IF NOT EXISTS \"requests_tenant_finish\" ON \"requests\" "
          "(\"tenant\", (coalesce(\"finished\", \"started\")), \"started\", \"id\")"};
}

std::vector<std::string> obsolete_index_statements() {
  std::vector<std::string> statements;
  for (std::string_view index : OBSOLETE_INDEXES) {
    statements.push_back("DROP INDEX IF EXISTS " + sql::quote_identifier(index));
  }
  return statements;
}

void declare_tables(sql::MetaData& meta) {
  meta.add(Table(std::string(TENANTS),
                 {Column("id", Type::String, 100).primary_key(), Column("policy", Type::Text).not_null(),
                  Column("enabled", Type::Boolean).not_null(), Column("subscription", Type::String, 50).not_null(),
                  Column("created", Type::Double).not_null()}));
  meta.add(Table(std::string(KEYS),
                 {Column("digest", Type::String, 64).primary_key(), tenant_column(), Column("label", Type::String, 100),
                  Column("scopes", Type::Text).not_null(), Column("revoked", Type::Boolean).not_null(),
                  Column("created", Type::Double).not_null()}));
  meta.add(Table(std::string(REQUESTS),
                 {Column("id", Type::String, 36).primary_key(), tenant_column(),
                  Column("started", Type::Double).not_null().indexed(), Column("finished", Type::Double),
                  Column("state", Type::String, 20).not_null(), Column("provider", Type::String, 30),
                  Column("model", Type::String, 200), Column("status", Type::Integer),
                  Column("estimated_tokens", Type::BigInt).not_null(), Column("reserved_cost", Type::BigInt).not_null(),
                  Column("input_tokens", Type::BigInt), Column("cached_tokens", Type::BigInt),
                  Column("output_tokens", Type::BigInt), Column("cost_microusd", Type::BigInt),
                  Column("usage_complete", Type::Boolean), Column("transforms", Type::Text),
                  Column("local_saved_tokens", Type::BigInt), Column("optimizer_ms", Type::Double),
                  Column("cache_hit", Type::Boolean)},
                 {Index{"requests_tenant_started", {"tenant", "started"}},
                  Index{"requests_tenant_state", {"tenant", "state"}},
                  // Today's savings count and sum a tenant's rows since a
                  // moment from the index alone, without visiting the table.
                  Index{"requests_tenant_started_saved", {"tenant", "started", "local_saved_tokens"}}}));
  meta.add(Table(std::string(ATTEMPTS),
                 {Column("id", Type::String, 36).primary_key(), Column("request", Type::String, 36).not_null(),
                  tenant_column(), Column("status", Type::Integer), Column("usage", Type::Text),
                  Column("cost_microusd", Type::BigInt), Column("complete", Type::Boolean).not_null()},
                 // A request's attempts are read by request and tenant: with
                 // two single-column indexes SQLite's planner, without
                 // statistics, took the tenant's, reading every attempt the
                 // tenant ever made at each settlement. This index also
                 // serves every read by request alone, so request has none
                 // of its own: one more index at a random place (request ids
                 // are random) for every attempt written, which no query
                 // needs (see OBSOLETE_INDEXES).
                 {Index{"attempts_request_tenant", {"request", "tenant"}}}));
  meta.add(Table(std::string(AUDIT),
                 {Column("id", Type::String, 36).primary_key(), Column("tenant", Type::String, 100).indexed(),
                  Column("action", Type::String, 80).not_null(), Column("details", Type::Text).not_null(),
                  Column("created", Type::Double).not_null().indexed()}));
  meta.add(Table(std::string(MEMORY),
                 {Column("id", Type::String, 36).primary_key(), tenant_column(),
                  Column("ciphertext", Type::Bytes).not_null(), Column("created", Type::Double).not_null(),
                  Column("expires", Type::Double).not_null().indexed()},
                 // Search reads a tenant's newest notes first and stops at its limit.
                 {Index{"memories_tenant_created", {"tenant", "created"}}}));
  meta.add(Table(std::string(TERMS),
                 {Column("tenant", Type::String, 100).primary_key(), Column("memory", Type::String, 36).primary_key(),
                  Column("term", Type::String, 64).primary_key()},
                 // Search finds a tenant's notes by term digest; the key leads with the note.
                 {Index{"memory_terms_tenant_term", {"tenant", "term", "memory"}}}));
  meta.add(Table(std::string(FEEDBACK),
                 {Column("request", Type::String, 36).primary_key(), tenant_column(),
                  Column("accepted", Type::Boolean).not_null(), Column("created", Type::Double).not_null()}));
  meta.add(Table(std::string(EVENTS),
                 {Column("id", Type::String, 200).primary_key(), Column("created", Type::Double).not_null(),
                  Column("tenant", Type::String, 100).not_null(), Column("event_time", Type::Double).not_null()}));
  meta.add(Table(std::string(VERSION), {Column("version", Type::Integer).primary_key()}));
}

}  // namespace brindlecoast::service::storage
