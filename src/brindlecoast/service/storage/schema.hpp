#pragma once
// The service database's tables.
//
// The store's ten tables lead the registry of the service database
// (Kernel::meta(): the store's own, then the tables of the modules the
// composition registers, in its order). Migration creates the whole registry;
// on PostgreSQL the row-level security installer covers every table of it
// with a tenant column. No foreign keys are declared: the operations keep
// every reference between tables and delete children before parents.
//
// Conventions of every table: times are DOUBLE seconds since the epoch, money
// is BIGINT micro-USD, token counts are BIGINT, record ids are random UUIDs in
// their 36-character form, and JSON columns hold json_text(): the standard
// writer's form, not the wire form.

#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::storage {

// Table names (the registry handles of the store's tables).
inline constexpr std::string_view TENANTS = "tenants";
inline constexpr std::string_view KEYS = "api_keys";
// The usage ledger; the desktop shell reads tenant, started, provider,
// status, input_tokens, cached_tokens, local_saved_tokens and transforms of
// its local.sqlite directly.
inline constexpr std::string_view REQUESTS = "requests";
inline constexpr std::string_view ATTEMPTS = "attempts";
inline constexpr std::string_view AUDIT = "audit";
inline constexpr std::string_view MEMORY = "memories";
inline constexpr std::string_view TERMS = "memory_terms";
inline constexpr std::string_view FEEDBACK = "feedback";
inline constexpr std::string_view EVENTS = "billing_events";
inline constexpr std::string_view VERSION = "schema_version";

// The one schema version this code reads and writes.
inline constexpr int SCHEMA_VERSION = 1;

// Adds the store's ten tables to `meta`.
void declare_tables(sql::MetaData& meta);

// "CREATE INDEX IF NOT EXISTS ..." of the store's indexes over expressions,
// which the registry's declarations do not hold; migration runs them after
// the declared ones.
std::vector<std::string> expression_index_statements();

// Indexes that older versions declared and no query uses any more; every
// write paid for them. Migration drops them (obsolete_index_statements:
// "DROP INDEX IF EXISTS ..."), so that existing databases follow.
inline constexpr std::string_view OBSOLETE_INDEXES[] = {"ix_attempts_request"};
std::vector<std::string> obsolete_index_statements();

// json_text(): kernel.hpp.

}  // namespace brindlecoast::service::storage
