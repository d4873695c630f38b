// The seven durable tables. Every column is NOT NULL; the expiry columns are
// 8-byte doubles on both databases, so a sealed `expires` reads back as the
// very value its record was sealed with.
#include "brindlecoast/service/durable.hpp"

namespace brindlecoast::service::durable {

namespace {

using sql::Column;
using sql::Table;
using sql::Type;

// First half of a two-column primary key wherever it is used, so equal scopes, keys or handles of
// different tenants are separate rows.
Column tenant_key() { return Column("tenant", Type::String, 100).primary_key(); }
Column sealed() { return Column("ciphertext", Type::Bytes).not_null(); }
Column size() { return Column("size", Type::Integer).not_null(); }
// Indexed because the expiry sweep selects rows by this column alone, across tenants.
Column expires() { return Column("expires", Type::Double).not_null().indexed(); }

}  // namespace

// A table listed in SEALED_TABLES needs an expires column, since the sweep names it in its DELETE;
// the last two tables declared here have none.
void declare_tables(sql::MetaData& meta) {
  // The handle alone is the primary key, so it must be unique across tenants; tenant is an
  // ordinary column here and needs its own index.
  meta.add(Table(std::string(OBJECTS),
                 {Column("handle", Type::String, 64).primary_key(),
                  Column("tenant", Type::String, 100).not_null().indexed(),
                  Column("principal", Type::String, 64).not_null(), sealed(), size(),
                  Column("sha256", Type::String, 64).not_null(), expires(),
                  Column("reads", Type::Integer).not_null(), Column("read_bytes", Type::Integer).not_null()}));
  meta.add(Table(std::string(SESSIONS),
                 {tenant_key(), Column("scope", Type::String, 64).primary_key(),
                  Column("revision", Type::Integer).not_null(), sealed(), size(), expires()}));
  meta.add(Table(std::string(CACHE),
                 {tenant_key(), Column("key", Type::String, 64).primary_key(), sealed(), size(), expires()}));
  // 24 characters fit the handles the engine accepts for recovered texts, the first 24 hexadecimal
  // digits of the text's SHA-256.
  meta.add(Table(std::string(ELISIONS),
                 {tenant_key(), Column("handle", Type::String, 24).primary_key(), sealed(), size(), expires()}));
  meta.add(Table(std::string(RECOVERED),
                 {tenant_key(), Column("scope", Type::String, 64).primary_key(), sealed(), size(), expires()}));
  // Rows carry no tenant and no expiry, and rates is plain text rather than a sealed column.
  meta.add(Table(std::string(CATALOGS),
                 {Column("id", Type::String, 128).primary_key(), Column("sha256", Type::String, 64).not_null(),
                  Column("rates", Type::Text).not_null(), Column("created", Type::Double).not_null()}));
  // One row of running figures per tenant and scope, kept in readable columns.
  meta.add(Table(std::string(CACHE_STATS),
                 {tenant_key(), Column("scope", Type::String, 64).primary_key(),
                  Column("cached_tokens", Type::Integer).not_null(), Column("input_tokens", Type::Integer).not_null(),
                  Column("observed_ttl", Type::Double).not_null(), Column("last_seen", Type::Double).not_null(),
                  Column("samples", Type::Integer).not_null()}));
}

}  // namespace brindlecoast::service::durable
