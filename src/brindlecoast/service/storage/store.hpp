#pragma once
// The tenant store: the service's one persistent ledger, on SQLite (a
// desktop's local.sqlite, or in memory) or on PostgreSQL (hosted).
//
// One Store per process, shared by its threads: a storage kernel (see
// kernel.hpp: the engine, the cipher, tx() and its tenant fence, the module
// registry) with the tenant store's own tables and operations on top:
// tenants and keys, admission, attempts and settlement, reconciliation,
// price catalogues, listings, feedback, encrypted memory, billing events and
// retention. The sub-stores of other subsystems are modules that the
// composition registers on it (the `modules` of the constructor), each
// reached through its own module's accessor (durable::of(store), ...).
//
// Failures: Denied for refusals a client must see, core::InvalidValue (exact
// message) for malformed arguments, sql::IntegrityError / sql::DatabaseError
// from the database unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/config/tenant_policy.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/storage/schema.hpp"

namespace brindlecoast::service::storage {

// A tenant's row with its policy decoded; a copy.
struct TenantRecord {
  std::string id;
  core::JsonObject policy;  // complete: every field of the default policy
  // The same policy as the store's policy cache shares it, with its tuning
  // gates and pattern tables resolved once per revision; null in a record
  // made by hand.
  std::shared_ptr<const config::TenantPolicy> typed_policy;
  // The policy's text as stored, by which admission knows whether the
  // record is still current; empty in a record made by hand.
  std::string policy_text;
  bool enabled = true;
  std::string subscription;
  double created = 0;

  // {"id", "policy", "enabled", "subscription", "created"}
  core::JsonObject to_json() const;
};

// The record's typed policy: `typed_policy`, or for a record made by hand
// one decoded from `policy` now.
std::shared_ptr<const config::TenantPolicy> policy_of(const TenantRecord& record);

// A key as create_key() issues it. `key` is the only copy of the key in the
// clear: the store keeps its digest alone.
struct IssuedKey {
  std::string key;
  std::string digest;
  std::string tenant;
  std::vector<std::string> scopes;

  // {"key", "digest", "tenant", "scopes"}
  core::JsonObject to_json() const;
};

// The six scope names an API key may hold, and the five a key gets when none
// are asked for ("manage" only when asked for).
const std::vector<std::string>& scope_names();
const std::vector<std::string>& default_scopes();

// The input tokens that a request's changes kept from the provider (see
// settlement in store.cpp): estimates as they are, except that a compaction
// change is rescaled by what the provider billed and capped at the size where
// the client would have compacted itself. May be negative. `changes` is null
// or a list of change records.
std::int64_t saved_tokens(const core::Json& changes, std::optional<std::int64_t> billed);

class Store : public kernel::Kernel {
 public:
  // Registers the store's own tables (module "store"), then runs each of
  // `modules` on the store in order (the composition's registration lines),
  // and migrates when `initialize` (the schema is then created or completed
  // before the constructor returns). Refusals, all InvalidValue: "Tenant role
  // must be a dedicated pelmora_* SQL identifier", "Tenant RLS role requires
  // PostgreSQL", "Encryption key must encode 32 random bytes", and a storage
  // key that is not URL-safe Base64.
  explicit Store(std::string url = "sqlite:///:memory:", std::string encryption_key = "", bool initialize = false,
                 std::string rls_role = "", const std::vector<kernel::Install>& modules = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The price catalogue in force, set by register_prices().
  std::optional<std::string> price_catalog_id() const;

  // The decoded tenant policies, one revision per tenant, shared by every
  // reader of a tenant's policy (the store's own, and the request path's
  // through TenantRecord::typed_policy).
  const std::shared_ptr<config::TenantPolicies>& policies() const noexcept { return policies_; }

  // ---- Schema ------------------------------------------------------------

  // Creates what the registry has and the database lacks (tables, and the
  // indexes of requests, attempts, memories and memory_terms on an older
  // database), records version 1 and brings every module to its version
  // (Kernel::migrate), in one operator transaction (on PostgreSQL under
  // advisory lock 715429803). A database at another version, or with a
  // module newer than the code's, is refused with "Unsupported database
  // schema version" and left as it was.
  void migrate();

  // True when the database holds version 1, every registered table and
  // every module at the code's version, and, for a store with a tenant
  // role, row-level security installed for it (Kernel::missing_step). A
  // database never migrated is an error (its schema_version is missing).
  bool ready();

  // ---- Tenants and keys ---------------------------------------------------

  // Creates a tenant with the complete policy that config::policy() makes of
  // `settings`, and audits "tenant.created". Returns {"id", "policy",
  // "subscription"}. "Invalid tenant id" unless the id is 1 to 100 of
  // [A-Za-z0-9_.-] starting with a letter or digit; an id that exists fails
  // with sql::IntegrityError.
  core::JsonObject create_tenant(std::string_view tenant, const core::Json& settings = core::Json(),
                                 std::string_view subscription = "active");

  // The tenant's record, creating the tenant first when it does not exist;
  // a creation that loses a race to another is read back. For callers that
  // must be idempotent (the local tenant of a desktop, the supervisor).
  TenantRecord ensure_tenant(std::string_view tenant, const core::Json& settings = core::Json(),
                             std::string_view subscription = "active");

  // The tenant's record, read on `c` (or in a transaction of its own),
  // optionally under the row lock held until the transaction ends.
  // Denied("unknown_tenant", 401) when there is no such tenant.
  TenantRecord tenant(std::string_view tenant, sql::Connection* c = nullptr, bool locked = false);

  // Replaces the policy as a whole (fields not given return to their
  // defaults) and, when given, the enabled flag; audits "policy.updated".
  core::JsonObject update_policy(std::string_view tenant, const core::Json& settings,
                                 std::optional<bool> enabled = std::nullopt);

  // Issues a key "mg_" + 43 URL-safe characters and audits "key.created".
  // `label`: a text of at most 100 characters ("Invalid label"); `scopes`:
  // null or [] for the five defaults, else a list of scope names ("Invalid
  // scopes"), stored as given.
  IssuedKey create_key(std::string_view tenant, const core::Json& label = "client",
                       const core::Json& scopes = core::Json());

  // The record of the key's tenant. Denied: "invalid_api_key" (401) for an
  // empty key or one longer than 512 characters, "invalid_api_key_or_scope"
  // (401) for an unknown or revoked key or a scope it lacks,
  // "tenant_inactive" (403) for a disabled tenant.
  TenantRecord authenticate(std::string_view key, std::string_view scope = "proxy");

  // Marks the tenant's key with this digest revoked and audits "key.revoked"
  // (also when nothing matched); true when a key matched.
  bool revoke_key(std::string_view tenant, std::string_view digest);

  // ---- Admission -----------------------------------------------------------

  // The cheap early check, before the body is read: request rate, then
  // concurrency. Locks nothing, writes nothing.
  void preflight(std::string_view tenant);
  // The same on a record the caller has just read (authorization's), which
  // spares the read: one statement.
  void preflight(const TenantRecord& record);

  // Admits one request against the tenant's record and policy and writes its
  // "pending" row: enabled, allowlists (not for provider "service"),
  // concurrency, request rate, token rate (not for the service's own "usage"
  // reads), then the hourly, daily and monthly budgets (not for "service").
  // The tenant row stays locked until the row is committed, so the limits
  // hold across threads and processes. Refusals are Denied (see the table in
  // denied.hpp's users); a negative estimate or reserved cost is
  // InvalidValue; a repeated request id is sql::IntegrityError.
  //
  // `known`, the tenant's record as the caller read it for this request,
  // takes the place of admission's own first read: the counts are then
  // made only while the stored record is still that one, and a refusal of
  // the record itself (inactive, not allowed) only on a record read here.
  void admit(std::string_view tenant, std::string_view request, std::string_view provider, std::string_view model,
             std::int64_t estimated_tokens, std::optional<std::int64_t> reserved_cost,
             const TenantRecord* known = nullptr);

  // Releases every reservation still pending after `older_than` seconds, of
  // every tenant: "unknown", finished now, usage incomplete. Returns the
  // number of rows released.
  std::int64_t stale_requests(double older_than);

  // This store's instance id, which every request it admits records while
  // the request is pending: a random UUID drawn when the store is made.
  const std::string& instance() const noexcept { return instance_; }

  // Takes or renews this instance's lease until now + `ttl` seconds, then
  // releases, as stale_requests() does, the pending requests of every
  // instance that is gone: one whose lease lapsed, and one of this host
  // whose process no longer runs (so a restart after a crash frees the
  // crashed process's slots at once). A live instance's rows are never
  // touched while it renews its lease in time. Returns the number of rows
  // released.
  std::int64_t hold_lease(double ttl);

  // ---- Attempts and settlement ------------------------------------------------

  // Records one upstream attempt of a pending request. `usage` is null or a
  // map holding the integer counts "input", "cached_input" and "output"
  // ("Invalid usage" otherwise); `price` null or a non-negative integer
  // ("Invalid price"). With a price catalogue registered the usage carries
  // its id and an audit row "usage.pricing" is written. An attempt for a
  // request that is not this tenant's is Denied("request_not_found", 404);
  // for one already settled, Denied("request_not_pending", 409): it would
  // never be counted.
  void attempt(std::string_view request, std::string_view tenant, std::int64_t status, const core::Json& usage,
               std::optional<std::int64_t> price, bool complete);

  // Settles a pending request once: token sums, completeness, cost, the
  // sorted distinct transforms and the saved tokens of `changes` (null or a
  // list of change records with "encoding", "before_tokens" and
  // "after_tokens", else "Invalid change record"). A request that is not
  // pending (settled, released, unknown) is left as it is.
  void finish(std::string_view request, std::string_view tenant, std::int64_t status,
              const core::Json& changes = core::Json(), double optimizer_ms = 0, bool cache_hit = false);

  // The last upstream attempt of a request, as settle() records it.
  struct FinalAttempt {
    std::int64_t status = 0;
    core::Json usage;
    std::optional<std::int64_t> price;
    bool complete = false;
  };

  // attempt() and then finish() in one transaction, with their checks and
  // refusals: nothing is written when the attempt is refused; a change
  // list finish() would refuse leaves the attempt stored, as the two calls
  // would.
  void settle(std::string_view request, std::string_view tenant, const FinalAttempt& last, std::int64_t status,
              const core::Json& changes = core::Json(), double optimizer_ms = 0, bool cache_hit = false);

  // ---- Reconciliation ----------------------------------------------------------

  // Records the usage and cost an outside source (a provider statement)
  // established for a request whose usage was not settled in full, and
  // audits "usage.reconciled". Reconcilable: a request in the state
  // "unknown", and one settled "complete" without a cost (an unpriced model),
  // which would otherwise count as unknown spend under a budget. It becomes
  // "reconciled", finally. `amount`: a non-negative int64 of micro-USD and
  // `reference`: a text of 1 to 200 characters, else "Reconciliation needs
  // nonnegative micro USD and an evidence reference"; `usage`: exactly the
  // non-negative integers "input", "cached_input" (not above "input") and
  // "output", else "Invalid reconciled usage" (both InvalidValue, checked in
  // that order before anything is read). Denied("request_not_reconcilable",
  // 409) for any other request, and when the row went away before the update.
  void reconcile(std::string_view tenant, std::string_view request, const core::Json& usage,
                 const core::Json& amount, const core::Json& reference);

  // ---- Price catalogues ------------------------------------------------------

  // Registers the model prices in force as one checksummed, immutable
  // catalogue row and makes it the store's price_catalog_id. Empty rates
  // return nothing at once. Refusals (InvalidValue): "Invalid price catalog
  // version", "Invalid price catalog", "Invalid price catalog rate", "Invalid
  // decimal number", "Price catalog version already has different rates".
  std::optional<std::string> register_prices(const core::JsonObject& rates, const core::Json& version = "");

  // The canonical text of a rates map (sorted keys, compact, ASCII), which
  // the catalogue stores and its checksum covers. Validates nothing.
  static std::string price_catalog_text(const core::JsonObject& rates);

  // ---- Listings ------------------------------------------------------------------

  // The tenant's most recent request rows, newest first: every column of
  // requests under its name, in the table's order, values as stored (JSON
  // text stays text; booleans are booleans). `limit`: an integer, or a text
  // of a decimal integer as Python's int() reads it, clamped to 1..1000
  // ("Invalid limit" otherwise). An unknown tenant has no rows.
  std::vector<core::JsonObject> requests(std::string_view tenant, const core::Json& limit = 100);

  // The tenant's finished request rows (state not "pending") that started
  // at or after `floor` and whose finish time, coalesce(finished, started),
  // lies in (after, until]; ordered by that time, then started, then id;
  // at most `limit` rows (0: every one). Columns as requests() gives them.
  // One transaction, reads only: the usage meters read their backlog
  // through it a page at a time.
  std::vector<core::JsonObject> finished_requests(std::string_view tenant, double after, double floor, double until,
                                                  std::int64_t limit);

  // Every tenant as {"id", "enabled", "subscription", "policy"} (the policy a
  // JSON object), in the database's order; an operator read.
  std::vector<core::JsonObject> tenants();

  // ---- Feedback --------------------------------------------------------------------

  // Records the one verdict on a settled request and audits
  // "feedback.recorded". "accepted must be boolean" (InvalidValue) unless
  // `accepted` is a boolean; Denied("request_not_found", 404) for a request
  // that is not this tenant's or still pending;
  // Denied("feedback_already_recorded", 409) for a second verdict.
  void feedback(std::string_view tenant, std::string_view request, const core::Json& accepted);

  // The encodings the tenant's clients rejected too often: among the
  // verdicts recorded in the last 30 days, those of encodings with at least
  // 10 verdicts of which at least 30 % are rejections. Empty while the
  // policy's learning_enabled is false. Distinct names, sorted.
  std::vector<std::string> blocked_encodings(std::string_view tenant);

  // ---- Encrypted memory ---------------------------------------------------------

  // The keyed digests (64 hex digits) of the distinct words of `text` for
  // the tenant: runs of two or more word characters after full case folding.
  // Denied("encrypted_memory_not_configured", 503) without a storage key.
  std::set<std::string> terms(std::string_view tenant, std::string_view text) const;
  // The same digests under the keyed digest `key` (a key rotation indexes
  // the notes under its new key before the store switches to it).
  static std::set<std::string> terms(const core::HmacSha256& key, std::string_view tenant, std::string_view text);
  // Inserts the term rows of one note, all in one statement, on `c`;
  // nothing for no digests.
  static void write_terms(sql::Connection& c, std::string_view tenant, std::string_view memory,
                          const std::set<std::string>& digests);

  // Seals and stores one note with its term digests; audits "memory.saved".
  // Returns {"id", "expires_in"}. "Invalid memory text/TTL" (InvalidValue)
  // unless `text` is a non-empty text of at most 65,536 UTF-8 bytes and `ttl`
  // an integer of 60 to 31,536,000 seconds. Denied:
  // "encrypted_memory_not_configured" (503), "memory_disabled" (403),
  // "memory_item_limit" (413).
  core::JsonObject memory_save(std::string_view tenant, const core::Json& text, const core::Json& ttl = 2592000);

  // The tenant's unexpired notes that share a word with `query` (all of them
  // for an empty query), newest first, at most min(max(limit, 1), 50), as
  // {"id", "text", "created", "expires", "trust": "user_stored_data"}. A note
  // that does not open (altered, or sealed under another key) is skipped and
  // reported. Denied as memory_save (but the item limit).
  std::vector<core::JsonObject> memory_search(std::string_view tenant, std::string_view query = "",
                                              const core::Json& limit = 10);

  // Deletes one note and its terms and audits "memory.deleted" (also when
  // none matched); true when a note was deleted. Needs neither the storage
  // key nor memory_enabled.
  bool memory_delete(std::string_view tenant, std::string_view identifier);

  // ---- Billing events ----------------------------------------------------------------

  // Records one subscription event of the payment provider, once per event
  // id, and applies it when it is the tenant's newest (on equal times a
  // state other than "active" or "trialing" wins): the subscription state,
  // and the complete policy of `new_policy` unless it is null; audits
  // "subscription.updated". False for an event id already recorded, for any
  // tenant; true otherwise, applied or not.
  bool billing_event(std::string_view event_id, double event_time, std::string_view tenant, std::string_view state,
                     const core::Json& new_policy = core::Json());

  // ---- Reports -------------------------------------------------------------------------

  // Where the store reports what it skipped without failing the operation
  // (a memory note that does not open). One line per event, never a secret
  // or a note's text. Standard error unless replaced; set it before the
  // store is shared between threads.
  void set_reporter(std::function<void(std::string_view)> reporter) { reporter_ = std::move(reporter); }

  // ---- Retention ----------------------------------------------------------------

  // Purges the durable state's expired rows, then in one operator transaction
  // the settled requests started before now - retention_days days with
  // their feedback and attempts, and expired memory entries with their
  // terms; audits "retention.purged". Returns the number of requests deleted.
  std::int64_t purge(double retention_days);

 private:
  mutable std::mutex price_mutex_;
  std::optional<std::string> price_catalog_id_;
  std::shared_ptr<config::TenantPolicies> policies_ = std::make_shared<config::TenantPolicies>();
  std::function<void(std::string_view)> reporter_;
  std::string instance_;
};

}  // namespace brindlecoast::service::storage
