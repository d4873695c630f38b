#pragma once
// Durable encrypted state: per tenant, sealed with the store's cipher, what
// the optimizer must give back or reuse later (originals, session
// histories, the shared compression cache, elided code bodies, recovered
// evidence), beside two plain tables: price catalogues and prompt-cache
// statistics. A storage module ("durable"): install() registers its tables
// on a kernel and keeps the one state of that kernel there, of() finds it.
//
// Exclusion comes from database transactions alone: every operation is one
// tenant transaction of the kernel (Kernel::tx(tenant, ...)) that begins with
// _lock(), the kernel's tenant fence, which takes the tenant's row until the
// transaction ends. On
// PostgreSQL one tenant's operations therefore run one after another in
// every thread, process and host, different tenants in parallel; on SQLite
// the store runs one transaction at a time. The state keeps no lock of its
// own, and never calls a caller's function inside a transaction.
//
// Sealed records: a fresh 12-byte nonce, then the AES-256-GCM ciphertext with
// its 16-byte tag (28 bytes more than the plaintext). The associated data is
// the wire JSON of [record-kind tag, the row's identifying columns]
// (associated_data()); the writer seals with the very values it stores and
// every reader rebuilds the text from the row it read, so a record opens only
// in its own row.
//
// Expiry: the five sealed tables carry `expires` (seconds since the epoch, by
// `clock`); a row whose `expires` is at or before the clock is gone for every
// reader whether or not it has been deleted. Writers purge the tenant's
// expired rows (_purge) before they count a quota; purge() sweeps all
// tenants.
//
// Failures: storage::Denied for refusals a client sees (codes below),
// sql::DatabaseError from the database unchanged, core::InvalidValue for
// arguments no caller produces (a key longer than its column).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/service/config/policy_fields.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/engine/durable_store.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/sql/value.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel

namespace brindlecoast::service::durable {

// ---- Tables ---------------------------------------------------------------

inline constexpr std::string_view OBJECTS = "pelmora_originals";
inline constexpr std::string_view SESSIONS = "pelmora_sessions";
inline constexpr std::string_view CACHE = "pelmora_compression_cache";
inline constexpr std::string_view ELISIONS = "pelmora_elisions";
inline constexpr std::string_view RECOVERED = "pelmora_recovered_state";
// Global, no tenant column: written only by Store::register_prices, never
// purged.
inline constexpr std::string_view CATALOGS = "pelmora_price_catalogs";
// Plain, no expiry, never purged.
inline constexpr std::string_view CACHE_STATS = "pelmora_cache_stats";

// The five sealed tables, in purge order.
inline constexpr std::string_view SEALED_TABLES[] = {OBJECTS, SESSIONS, CACHE, ELISIONS, RECOVERED};

// Adds the seven tables to `meta`.
void declare_tables(sql::MetaData& meta);

// The module's name on a kernel.
inline constexpr std::string_view NAME = "durable";

// Record-kind tags, the first element of a record's associated data:
//   original.v1     tenant, principal, handle, sha256, expires (a double)
//   session.v1      tenant, scope, revision (an integer)
//   compression.v1  tenant, key
//   elision.v1      tenant, handle
//   recovered.v1    tenant, scope
inline constexpr std::string_view ORIGINAL_TAG = "original.v1";
inline constexpr std::string_view SESSION_TAG = "session.v1";
inline constexpr std::string_view COMPRESSION_TAG = "compression.v1";
inline constexpr std::string_view ELISION_TAG = "elision.v1";
inline constexpr std::string_view RECOVERED_TAG = "recovered.v1";

// The associated-data text of a record: the wire JSON (core::dumps: no white
// space, non-ASCII kept) of [tag, elements...] (storage::kernel::tagged_aad;
// the sealers build theirs through storage::kernel::aad_for). A double element is written
// in its shortest round-trip form with ".0" when whole, so the column that
// stores it must hold that very double (the SQL layer binds doubles exactly).
std::string associated_data(std::string_view tag, std::initializer_list<core::Json> elements);

// ---- Digests, principals, bounded integers --------------------------------

// 64 lowercase hexadecimal characters: the SHA-256 of the bytes of `value`
// (a text's generalized UTF-8, lone surrogates included, or a byte string).
std::string digest(std::string_view value);

// Request headers as the HTTP layer gives them: names, and values as raw
// octets.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The owner digest of a caller: digest of the wire JSON of
// [["x-pelmora-key", v], ["x-pelmora-access-token", v], ["authorization", v]],
// each v the first header of that name (any letter case) with every octet
// taken as one code point (U+0000..U+00FF), or "" when absent. Other headers
// do not enter it; every byte of the three does.
std::string principal(const Headers& headers);

// The owner of a caller's originals and records within its tenant: its actor
// (the identity an access token names) when it has one, else the principal
// of its credential headers.
std::string owner(std::string_view actor, const Headers& headers);

// The strict bounded-integer check: `value` itself when it is a 64-bit
// integer from `low` to `high` inclusive, else the refusal `invalid` (an
// "invalid_<name>" entry of the refusal table, 400). A JSON boolean, a
// double, a numeric lexeme (5.0, 1e3), a string, null and an integer beyond
// 64 bits all fail.
// A C++ bool or double converts to its JSON value and fails the same way.
std::int64_t integer(const core::Json& value, std::int64_t low, std::int64_t high, const core::RefusalCode& invalid);
namespace detail {
std::int64_t bounded(std::int64_t value, std::int64_t low, std::int64_t high, const core::RefusalCode& invalid);
}
template <typename T>
  requires std::is_integral_v<T> && std::is_signed_v<T>
std::int64_t integer(T value, std::int64_t low, std::int64_t high, const core::RefusalCode& invalid) {
  return detail::bounded(static_cast<std::int64_t>(value), low, high, invalid);
}

// ---- Originals and session histories: argument and result types ------------

// A recovery handle: "pmo_" and the unpadded URL-safe Base64 of 32 random
// bytes (43 characters of A-Z a-z 0-9 - _).
inline constexpr std::string_view HANDLE_PREFIX = "pmo_";
// True when `handle` is a well-formed recovery handle as a whole.
bool is_handle(std::string_view handle) noexcept;

// What one read of an original selects. The values arrive as JSON from
// bodies, query strings and tool arguments and are checked by the read:
// `mode` "bytes", "lines" or "json_pointer"; `start` and `end` integers
// (bytes or lines; a null `end` means the default window); `pointer` a JSON
// pointer text (empty: the whole document).
struct OriginalRead {
  core::Json mode = "bytes";
  core::Json start = 0;
  core::Json end;
  core::Json pointer = "";
};

// The representation version of a session history when the caller names none.
inline constexpr std::string_view SESSION_VERSION = "pelmora.lossless.v1";

// What the optimizer of a session call gives back: the rewritten body
// (absent: the body it was given, unchanged), the change records of the
// messages after the frozen prefix and its answers from memory. The session
// keeps the records with the emitted list, and every later request that
// sends the list again reports them with "carried": true after its own.
// Wrapping the compression engine (whose records carried for the frozen
// prefix are left out: the stored ones stand for it):
//
//   [&](const Json& body, std::size_t frozen) {
//     options.start_index = frozen;
//     options.insert_recovered = false;
//     engine::ApplyResult r = engine.apply(body, scope, options);
//     SessionRewrite out{std::move(r.body), {}, r.hits};
//     out.changes = engine::changes_from(std::move(r), frozen);
//     return out;
//   }
struct SessionRewrite {
  std::optional<core::Json> body;
  core::JsonArray changes;
  std::int64_t hits = 0;
};
// Called with the request body and the frozen count: the number of leading
// messages whose emitted form is fixed. It leaves those to the caller, who
// replaces them by the stored emitted list, and rewrites the rest in order.
using SessionOptimizer = std::function<SessionRewrite(const core::Json& body, std::size_t frozen)>;
// Called with a copy of the rewritten body and the frozen count; returns the
// candidate body and further change records. It may change only messages
// after the frozen prefix and may not add or remove messages.
using SessionPostprocessor =
    std::function<std::pair<core::Json, core::JsonArray>(core::Json body, std::size_t frozen)>;

struct SessionOptions {
  // A stored record of another version is not continued.
  std::string version = std::string(SESSION_VERSION);
  // null, or the revision the client last received (0 when it has none):
  // an integer from 0 to 2,147,483,647 ("invalid_session_revision").
  core::Json expected_revision;
  // Neither replay nor continue the stored history.
  bool force_reset = false;
  // Seconds the stored row lives after its last write, 1 to 86,400
  // ("invalid_session_ttl").
  core::Json ttl = 3600;
  // Empty: none.
  SessionPostprocessor postprocessor;
};

struct SessionResult {
  core::Json body;          // the body to forward
  core::JsonArray changes;  // change records, the carried ones of the replayed prefix last
  std::int64_t hits = 0;
  // {"state", ["revision",] "reused_messages", ["prefix_sha256" |
  // "storage_reason"]}
  core::JsonObject info;
};

// ---- The state -------------------------------------------------------------

// Handle -> exact body, in order (the engine's elision table).
using Elisions = engine::Elisions;

class DurableState;

// The engine's durable port over durable state: its shared cache and elision
// store, with the store's refusals raised as engine::StoreRefused (code and
// status unchanged) and the SQL layer's errors as engine::StoreFailed, so
// that the engine knows neither the store nor the SQL layer. An exception of
// the shared cache's `compute` passes through as it was thrown. Every other
// failure passes through unchanged.
class EnginePort final : public engine::DurableStore {
 public:
  explicit EnginePort(DurableState& state) noexcept : state_(state) {}

  std::pair<core::Json, bool> compression(std::string_view tenant, std::string_view key,
                                          const std::function<core::Json()>& compute,
                                          std::optional<std::int64_t> ttl = std::nullopt) override;
  std::vector<std::string> store_elisions(std::string_view tenant, const Elisions& table,
                                          std::optional<std::int64_t> ttl = std::nullopt) override;
  Elisions read_elisions(std::string_view tenant, const std::vector<std::string>& handles) override;

 private:
  DurableState& state_;
};

class DurableState {
 public:
  // Keeps the kernel; touches no database. Reads the system's clock until
  // `clock` is set.
  explicit DurableState(storage::kernel::Kernel& store);
  // Its engine port refers to it.
  DurableState(const DurableState&) = delete;
  DurableState& operator=(const DurableState&) = delete;

  storage::kernel::Kernel& store() const noexcept { return store_; }

  // Every expiry written and tested reads its wall reading.
  core::ClockSlot clock;

  // Limits; an owner may overwrite them on the instance (the proxy
  // application sets the three session limits from its configuration).
  std::int64_t object_limit = 4'000'000;           // largest original, and its read bytes in all
  std::int64_t tenant_object_limit = 32'000'000;   // a tenant's live originals; separately its elided bodies
  std::int64_t session_limit = 32'000'000;         // largest session record
  std::int64_t tenant_session_limit = 256'000'000; // a tenant's sessions; separately its recovered state
  std::int64_t session_count_limit = 1'000;        // a tenant's session rows
  std::int64_t cache_limit = 16'000'000;           // a tenant's compression-cache bytes
  std::int64_t range_limit = 65'536;               // bytes one read of an original returns at most

  // ---- The kernel's primitives as the families use them ---------------------

  // The kernel's tenant fence (Kernel::fence): the tenant's row locked, its
  // policy as stored. Denied "encrypted_storage_not_configured" (503)
  // without a storage key, before any query; "tenant_inactive" (403) for a
  // missing or disabled tenant.
  core::JsonObject _lock(sql::Connection& conn, std::string_view tenant) const;
  // The same fence, its policy typed (config::read_policy).
  config::Policy _lock_policy(sql::Connection& conn, std::string_view tenant) const;

  // Kernel::seal and Kernel::open.
  std::string _seal(std::string_view raw, std::string_view aad) const;
  std::string _open(std::string_view cipher, std::string_view aad) const;

  // Kernel::purge at this state's clock: the tenant's expired rows of
  // `table`, inside the caller's transaction.
  void _purge(sql::Connection& conn, std::string_view table, std::string_view tenant) const;

  // ---- Originals ------------------------------------------------------------
  //
  // Byte strings a caller of a tenant keeps for at most a day, read back
  // exactly, piece by piece, by handle. Only the owner that saved one (an
  // actor, or a caller principal) reaches it within its tenant; to anyone
  // else it does not exist. Nothing is stored, read or deleted unless the
  // policy's "recovery_enabled" is true ("recovery_disabled", 403).

  // Keeps `raw` sealed for `ttl` seconds (1 to 86,400) and returns {"handle",
  // "sha256", "bytes", "expires_at", "contract": "byte_exact", "retrieval"}.
  // Refusals, in order: "original_size_exceeded" (413, longer than
  // `object_limit`), "invalid_ttl" (400), the lock's, "recovery_disabled",
  // "original_storage_quota_exceeded" (429: the tenant's live bytes would
  // pass `tenant_object_limit`, or it has 1,000 live originals). An owner
  // longer than 64 characters is InvalidValue.
  core::JsonObject save_original(std::string_view tenant, std::string_view owner, std::string_view raw,
                                 const core::Json& ttl = 3600);

  // Inside the caller's tenant transaction on `conn`: the tenant lock, the
  // policy flag, then the live row of (handle, tenant, owner), locked for
  // update. "original_not_found" (404) for a handle that is not a
  // well-formed handle (nothing is looked up), and for an unknown, expired,
  // deleted, other tenant's or other owner's original alike.
  sql::Row _original(sql::Connection& conn, std::string_view tenant, std::string_view owner,
                     const core::Json& handle) const;

  // One rationed read: {"handle", "sha256", "original_bytes", "mode", the
  // mode's members, "returned_bytes", "remaining_calls"}. Every read opens
  // and checks the whole original. Refusals after the lookup's, in order:
  // "retrieval_budget_exceeded" (429: 64 reads done, or `object_limit` bytes
  // returned), "stored_content_unavailable" (503: the seal does not open or
  // the checksum differs), "invalid_retrieval_mode" (400), the mode's own
  // ("invalid_start", "invalid_end", "original_not_utf8" 422,
  // "invalid_json_pointer" 400, "json_pointer_unavailable" 422),
  // "retrieval_range_exceeded" (413: more than `range_limit` bytes, or past
  // `object_limit` in all). A refused read counts nothing.
  core::JsonObject read_original(std::string_view tenant, std::string_view owner, const core::Json& handle,
                                 const OriginalRead& read = {});

  // Deletes the live original; true. The lookup's refusals.
  bool delete_original(std::string_view tenant, std::string_view owner, const core::Json& handle);

  // ---- Session histories ----------------------------------------------------
  //
  // Keeps, per tenant and conversation scope, the conversation as it was
  // last sent upstream, so a later request of the conversation sends that
  // prefix again unchanged and the optimizer works on the new messages only.
  //
  // The optimizer and the postprocessor run with no transaction open: a
  // first tenant transaction checks the policy ("sessions_enabled", else
  // "sessions_disabled" 403), reads and opens the stored record, applies the
  // revision compare-and-swap ("session_revision_conflict", 409) and answers
  // an exact repeat from the record; a second one writes the new record (or
  // drops it: storage bypass) only when the row is still the one the first
  // classified against. Otherwise the call starts over; after three attempts
  // it is refused "session_revision_conflict" (409). Audit events are
  // written only by the transaction that writes the row.
  //
  // A body without a conversation ("input", "messages" or "contents" as an
  // array), or with a truthy "previous_response_id", only runs the optimizer
  // with frozen count 0: no checks, no storage. An error of the optimizer
  // propagates and leaves the stored row as it was; the postprocessor's
  // result is dropped when it fails with a core::Rejected kind or changes
  // the frozen prefix, and any other error of it propagates. A scope longer
  // than 64 characters is InvalidValue.
  SessionResult session_apply(std::string_view tenant, std::string_view scope, const core::Json& body,
                              const SessionOptimizer& optimizer, const SessionOptions& options = {});

  // ---- Shared compression cache ---------------------------------------------

  // A live entry for (tenant, key) gives (its stored JSON read back with the
  // ordinary reader, true). Otherwise runs `compute` with no transaction open
  // and gives (its result, false), having stored the result as compact
  // ASCII-only JSON when it is at most `cache_limit` bytes, evicting the
  // tenant's soonest-expiring entries to stay within `cache_limit` bytes and
  // 10,000 rows. A row another worker stored meanwhile stays. An exception of
  // `compute` passes through unchanged and nothing is stored. `ttl` (1 to
  // 86,400 s, default 3,600) is checked first ("invalid_cache_ttl", 400).
  // Denied "shared_cache_disabled" (403) unless the policy's
  // "shared_cache_enabled" is true; `compute` is then not called. A key
  // longer than 64 characters is InvalidValue.
  std::pair<core::Json, bool> compression(std::string_view tenant, std::string_view key,
                                          const std::function<core::Json()>& compute,
                                          std::optional<std::int64_t> ttl = std::nullopt);

  // ---- Elided code bodies -----------------------------------------------------

  // Stores each body sealed under its handle with one expiry (clock + ttl,
  // 1 to 86,400 s, default 3,600, "invalid_elision_ttl"); a handle that
  // exists is replaced and refreshed. Stops at the first new body that would
  // take the tenant's live bodies past `tenant_object_limit` bytes or 20,000
  // rows. Returns the handles stored or refreshed, in table order. An empty
  // table returns at once, after the ttl check. Denied
  // "code_elision_disabled" (403) unless one of the policy's
  // "code_elision_enabled", "read_lifecycle_enabled", "cold_history_enabled",
  // "compaction_enabled" is true. A handle longer than 24 characters is
  // InvalidValue.
  std::vector<std::string> store_elisions(std::string_view tenant, const Elisions& table,
                                          std::optional<std::int64_t> ttl = std::nullopt);

  // The live bodies of the first 512 distinct handles, in order of first
  // occurrence; unknown and expired handles are absent. Denied
  // "stored_content_unavailable" (503) when a row does not open: no partial
  // result.
  Elisions read_elisions(std::string_view tenant, const std::vector<std::string>& handles);

  // ---- Recovered evidence -------------------------------------------------------

  // The handles recorded for the scope, ascending; empty without a live row.
  std::vector<std::string> recovered_handles(std::string_view tenant, std::string_view scope);

  // Adds the handles of `bodies` whose key is the first 24 characters of
  // digest(body), keeps the 4,096 that sort last, rewrites the row with
  // expiry clock + ttl and returns the retained list (ascending); with no
  // verified handle returns an empty list without touching the database.
  // Audits "session.representation_changed" when the list changed. Refusals,
  // in order: "invalid_ttl" (1 to 86,400), "invalid_scope" (not exactly 64
  // characters), the lock's, "stored_content_unavailable",
  // "recovery_state_quota" (413: the tenant's recovered bytes would pass
  // `tenant_session_limit`).
  std::vector<std::string> mark_recovered(std::string_view tenant, std::string_view scope, const Elisions& bodies,
                                          std::int64_t ttl = 86'400);

  // ---- Prompt-cache statistics ----------------------------------------------------

  // Records one settled turn of the scope: the counts, the clock as
  // last_seen, one more sample, and the gap since the last observation as
  // observed_ttl when it reported cached tokens and the gap is longer. A
  // negative count is ignored without touching the database.
  void observe_cache(std::string_view tenant, std::string_view scope, std::int64_t cached_tokens,
                     std::int64_t input_tokens);

  // The scope's row as {"tenant", "scope", "cached_tokens", "input_tokens",
  // "observed_ttl", "last_seen", "samples"}, or nothing.
  std::optional<core::JsonObject> cache_stats(std::string_view tenant, std::string_view scope);

  // ---- Expiry -----------------------------------------------------------------------

  // In one operator transaction, deletes from the five sealed tables, in
  // order, every row whose `expires` is at or before the clock (read anew
  // per table). Returns {table name: rows deleted} in that order. Price
  // catalogues and prompt-cache statistics are never purged.
  core::JsonObject purge();

  // ---- The engine's port ------------------------------------------------------------

  // This state as the engine's durable port, for engine::DurablePair.
  engine::DurableStore& engine_port() noexcept { return port_; }

 private:
  storage::kernel::Kernel& store_;
  EnginePort port_{*this};
};

// The module's registration: its name, version 1, its tables.
storage::kernel::Module module();

// One registration line of a composition: registers the module on `kernel`
// and keeps a state over it there.
void install(storage::kernel::Kernel& kernel);

// The state install() kept on `kernel`; RuntimeFailure when the composition
// did not register the module.
DurableState& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::durable
