#pragma once
// The storage kernel: what every store over the service database stands on.
//
// One Kernel per database and process, shared by its threads. It owns the
// engine with its connection pool, the AES-256-GCM cipher over the storage
// key, the tenant-bound transactions (tx), the tenant fence, sealing and the
// expiry sweep, and the registry of the modules whose tables live in the
// database. The tenant store (storage::Store) is a kernel with the tenants,
// keys, admission and settlement on top; the sub-stores (durable state, the
// control plane's records, learning, commerce, identity, the OAuth vault,
// SCIM) are modules, each in its own folder, that a composition registers on
// it.
//
// Transactions. Every operation reaches the database through tx(), a scope
// that commits when the body returns and rolls back when it throws (the
// exception continues unchanged):
//
//   kernel.tx([&](sql::Connection& c) { ... });             // operator
//   auto n = kernel.tx("acme", [&](sql::Connection& c) {    // tenant "acme"
//     kernel.fence(c, "acme");
//     return c.execute("SELECT ...", {{"tenant", "acme"}}).scalar().as_int();
//   });
//
// - A tenant transaction runs, on PostgreSQL with a tenant role configured,
//   under that role with the tenant id in the transaction setting
//   pelmora.tenant, so the row policies confine it to the tenant's rows. An
//   operator transaction runs as the pool's login role. Both settings lapse
//   at commit or rollback: pooled connections always come back as the login
//   role with the setting empty.
// - A tx() on a thread that already has one open on this kernel joins it as a
//   savepoint (same connection; an error rolls back to the savepoint only):
//   the same tenant inside the same tenant, anything inside an operator
//   transaction on SQLite. On PostgreSQL a tenant transaction inside an
//   operator transaction opens a second, independent transaction.
// - A transaction for another tenant inside a tenant transaction, and an
//   operator transaction inside a tenant transaction, are refused
//   (RuntimeFailure): they would run under the wrong tenant fence or commit
//   apart from the transaction around them.
// - On SQLite one process lock is held around every outermost transaction and
//   every transaction begins with BEGIN IMMEDIATE (the database's write
//   lock); on PostgreSQL transactions run at READ COMMITTED and operations
//   serialise on row locks (the tenant row) and advisory locks.
// - On SQLite the outermost transactions that threads ask for while one runs
//   share one database transaction (group commit). The thread that finds
//   none running begins it and runs, one after another, its own body and
//   the bodies of the threads that queued meanwhile (up to kBatchBodies),
//   each in a savepoint of its own and under its own tenant, then one
//   COMMIT ends them all. Every tx() still returns only once its writes are
//   committed, and fails when that COMMIT fails; a body that throws undoes
//   its own savepoint alone and its tx() rethrows what it threw. The bodies
//   run in the order of a serial execution, each seeing what the ones
//   before it wrote; a queued body runs on the leading thread while its own
//   waits. Only a thread with no transaction open on any kernel queues;
//   others take the process lock for a transaction of their own.
// - submit() hands a whole call to the batch instead: its thread does not
//   wait for the COMMIT, and a callback tells of it. An event loop's worker
//   that hands on a request's writes so is free for other work meanwhile,
//   so the batch is not bounded by how many workers can wait.
// - read() is a transaction for a body that only reads. On an SQLite file it
//   takes neither the process lock nor the write lock and reads the last
//   committed state beside the writer; elsewhere, and inside an open
//   transaction of the thread, it is tx().
// - Operations block; callers on an event loop run each one, as a whole, on a
//   worker thread. A transaction begins and ends on one thread.
//
// Modules. A module is {name, version, declare, migrate}: declare adds its
// tables to the registry, migrate(c, from, to) brings tables made by an
// older version of the module to `to`. migrate() creates every missing table
// of the registry, then runs, in registration order, each module's step from
// the version the database records for it, and records the new version; a
// database that records a newer version than the code's is refused. The
// versions live in the kernel's own table schema_modules (module, version),
// which holds no tenant data and is no part of the registry. A module whose
// version the database does not record yet counts at version 1 when one of
// its tables was already there (a database made before the versions were
// recorded, when every module was at 1), and at its own version when
// migration creates all of its tables.
//
// Registration happens while the kernel is built, before it is shared
// between threads and before the first migration.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::storage {

// JSON text as the JSON columns hold it: separators ", " and ": ", members in
// insertion order, everything outside printable ASCII as \u escapes, NaN and
// the infinities written as NaN, Infinity and -Infinity. Read it back with
// core::loads().
std::string json_text(const core::Json& value);

}  // namespace brindlecoast::service::storage

namespace brindlecoast::service::storage::kernel {

class Kernel;

// ---- Associated data of sealed rows ------------------------------------------

// The tables whose rows hold a sealed `ciphertext`, in the order a key
// rotation re-seals them, with their primary-key columns.
struct SealedTable {
  std::string_view name;
  std::vector<std::string_view> key;
};
inline const SealedTable SEALED[] = {
    {"pelmora_originals", {"handle"}},
    {"pelmora_sessions", {"tenant", "scope"}},
    {"pelmora_compression_cache", {"tenant", "key"}},
    {"pelmora_elisions", {"tenant", "handle"}},
    {"pelmora_recovered_state", {"tenant", "scope"}},
    {"pelmora_oauth_credentials", {"tenant", "server"}},
    {"pelmora_scim_users", {"tenant", "id"}},
    {"pelmora_records", {"tenant", "kind", "id"}},
    {"memories", {"id"}},
};

// The associated data under which a row of the sealed table `table` is
// sealed, from the row's own columns, so that a row copied to another
// tenant, key or revision no longer opens. Every writer and reader of a
// sealed table builds it here, and a key rotation rebuilds it from the
// stored row byte for byte:
// - the durable tables, the OAuth vault and SCIM: the wire JSON of
//   [tag, columns...] ("original.v1": tenant, principal, handle, sha256,
//   expires; "session.v1": tenant, scope, revision; "compression.v1": tenant,
//   key; "elision.v1": tenant, handle; "recovered.v1": tenant, scope;
//   "oauth.v1": tenant, server, revision; "scim.v1": tenant, id, revision);
// - control-plane records: the canonical JSON of [tenant, kind, id,
//   revision, expires];
// - memory notes: tenant, U+0000, id.
// Text columns enter as strings, revision as an integer, expires as a
// double. InvalidValue for another table, MissingKey for a missing column.
std::string aad_for(std::string_view table, const sql::Row& row);
std::string aad_for(std::string_view table, std::initializer_list<std::pair<std::string_view, sql::Value>> row);

// The wire JSON (core::dumps: no white space, non-ASCII kept) of [tag,
// elements...]. A double element is written in its shortest round-trip form
// with ".0" when whole.
std::string tagged_aad(std::string_view tag, std::initializer_list<core::Json> elements);

// The kernel's table of module versions.
inline constexpr std::string_view MODULES = "schema_modules";

// The table of the storage key check: at most one row (`slot` 1) with the
// keyed digest of the key the store's rows are sealed under
// (Kernel::key_check) and when it was recorded. It has no tenant column: only
// operator transactions read or write it. The store module declares it with
// declare_key_check.
inline constexpr std::string_view KEY_CHECK = "storage_key_check";
void declare_key_check(sql::MetaData& meta);

// The column that names a table's tenant: `id` of the tenants table,
// `tenant` of any other table with such a column, nothing for a global
// table. Row-level security covers exactly the tables that have one.
std::optional<std::string> tenant_column(const sql::Table& table);

// One module of the service database.
struct Module {
  // 1 to 64 characters of [a-z0-9_], unique on a kernel.
  std::string name;
  // The version of the module's tables that this code reads and writes, 1 or
  // more.
  int version = 1;
  // Adds the module's tables to the registry; empty for a module without
  // tables of its own.
  std::function<void(sql::MetaData&)> declare;
  // Inside the migration's transaction, after every table the module now
  // declares and the database lacked has been created: brings the tables of
  // version `from` to version `to` (columns added to existing tables, rows
  // carried into new ones). Needed from version 2 on.
  std::function<void(sql::Connection&, int from, int to)> migrate;
};

// One registration line of a composition: registers a module on the kernel
// and, for a module with an object of its own, keeps that object there
// (Kernel::keep).
using Install = std::function<void(Kernel&)>;

class Kernel {
 public:
  // Opens nothing. Refusals, all InvalidValue: "Tenant role must be a
  // dedicated pelmora_* SQL identifier", "Tenant RLS role requires
  // PostgreSQL", "Encryption key must encode 32 random bytes", and a storage
  // key that is not URL-safe Base64.
  explicit Kernel(std::string url = "sqlite:///:memory:", std::string encryption_key = "", std::string rls_role = "");
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  const std::string& url() const noexcept { return url_; }
  const std::string& rls_role() const noexcept { return rls_role_; }
  bool sqlite() const noexcept { return sqlite_; }
  // The cipher over the storage key, the key's 32 raw bytes (also the key of
  // keyed digests) and the keyed digest over them; all absent without a
  // storage key. They belong to one key object, replaced as a whole by
  // replace_key(); what these return stays valid for the kernel's life.
  const core::Aes256Gcm* cipher() const noexcept { return keys_.load(std::memory_order_acquire)->cipher.get(); }
  const std::optional<std::string>& memory_key() const noexcept {
    return keys_.load(std::memory_order_acquire)->raw;
  }
  const core::HmacSha256* term_key() const noexcept { return keys_.load(std::memory_order_acquire)->terms.get(); }

  // Switches this kernel to the storage key of the 32 bytes `raw`: cipher,
  // raw bytes and keyed digest at once. Only for a key rotation that has
  // committed; InvalidValue for another length.
  void replace_key(std::string_view raw);

  // The first 16 lower-case hexadecimal digits of the SHA-256 of a key's
  // raw bytes: how the audit trail names a storage key.
  static std::string key_fingerprint(std::string_view raw);

  // The audit action of a completed key rotation.
  static constexpr std::string_view ROTATED = "encryption.rotated";

  // The keyed digest by which the store recognises its storage key without
  // holding it: 64 lower-case hex digits of HMAC-SHA-256 under the key's raw
  // bytes of a fixed label (which holds no NUL, so it is never the input of
  // a memory term digest).
  static std::string key_check(std::string_view raw);

  // Refuses a storage key other than the one the stored rows are sealed
  // under, before anything is sealed with it, so that a process started with
  // a wrong or retired key can neither serve empty answers nor leave rows
  // that no other process opens. In one operator transaction:
  // - when the key check table holds a check, the key must match it;
  // - otherwise (a store never opened under a key, or written by a build
  //   that recorded no check) the key must match the newest key rotation in
  //   the audit trail, if any, and must open one sealed row, if any; then
  //   the check of this key is recorded, when the table exists, unless
  //   another process recorded its own first, which must then match.
  // Refusals (InvalidValue): "Storage key does not match the last key
  // rotation" when a rotation was recorded, else "Storage key does not
  // match the key this store's rows are sealed under". Returns whether the
  // store holds a check of this key now (true without a key).
  bool verify_key();

  // Sets the key check to the key of the raw bytes `raw`, inside the
  // caller's operator transaction: a key rotation records its new key in
  // the transaction of its re-seal. Nothing on a database without the key
  // check table.
  void record_key_check(sql::Connection& c, std::string_view raw);

  sql::Engine& engine() noexcept { return *engine_; }

  // Wall-clock seconds since the epoch, by the system's clock until
  // set_clock hands another (which then outlives the kernel).
  double now() const { return clock_->wall(); }
  void set_clock(const core::Clock& clock) noexcept { clock_ = clock; }

  // ---- Transactions -------------------------------------------------------

  template <typename Body>
  auto tx(Body&& body) -> std::invoke_result_t<Body&, sql::Connection&> {
    return tx(std::optional<std::string_view>(), std::forward<Body>(body));
  }

  template <typename Body>
  auto tx(std::optional<std::string_view> tenant, Body&& body) -> std::invoke_result_t<Body&, sql::Connection&> {
    // A tenant transaction of its own under the tenant role fails at its
    // role switch, or its first table, while row-level security is not
    // installed for the role: that is told apart from other failures.
    if (tenant && !rls_role_.empty() && opens_under_role()) {
      try {
        return scoped(tenant, body);
      } catch (const sql::DatabaseError& failure) {
        refuse_without_role(failure);
        throw;
      }
    }
    return scoped(tenant, body);
  }

  template <typename Body>
  auto read(std::optional<std::string_view> tenant, Body&& body) -> std::invoke_result_t<Body&, sql::Connection&> {
    if (!concurrent_reads()) return tx(tenant, std::forward<Body>(body));
    Reader reader(*this);
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, sql::Connection&>>) {
      body(reader.connection());
      reader.end();
    } else {
      auto result = body(reader.connection());
      reader.end();
      return result;
    }
  }

  // Runs `call`, whole store operations of `tenant`, and then `finished`
  // with what `call` threw, or what lost its writes, or null once they are
  // committed. Where tx() queues for a batch (an SQLite store, and no
  // transaction open on this thread), `call` runs as a body of the batch
  // under `tenant`, its transactions joining the batch's, and this thread
  // does not wait for the COMMIT: when a batch is gathering, submit()
  // queues the call and returns at once, and the batch's leader runs it and
  // calls `finished`; otherwise this thread leads a batch with it. A call
  // keeps what its transactions wrote when it throws after them, as it
  // would outside a batch. Elsewhere `call` runs now, then `finished`.
  // `finished` runs on the leader's thread, after the process lock is
  // freed, and must not throw.
  void submit(std::string tenant, std::function<void()> call, std::function<void(std::exception_ptr)> finished);

  // The most bodies one batch of SQLite transactions runs before its COMMIT.
  static constexpr std::size_t kBatchBodies = 64;

  // The bodies queued now for the SQLite batch that is gathering, for tests.
  std::size_t queued() const;

  // Runs `body` on a connection of the pool, outside any transaction, while
  // holding the process lock that every SQLite transaction of this kernel
  // holds: no transaction of the process runs meanwhile, and one running
  // now is waited for. For the online backup. RuntimeFailure inside an open
  // transaction of the calling thread.
  void exclusive(const std::function<void(sql::Connection&)>& body);

  // The tenant of the calling thread's open transaction on this kernel:
  // nothing without one, an empty text in an operator transaction.
  std::optional<std::string> open_transaction_tenant() const;

  // Closes every pooled connection; the kernel must not be used afterwards.
  void close();

  // What an idle process gives back: on an SQLite file every connection
  // closes, with its cache and statements, and the writer opens again, empty;
  // on PostgreSQL the pool keeps one idle connection. Readers open again as
  // transactions need them.
  void release_connections();

  // ---- Primitives of the tenant stores -----------------------------------

  // The tenant fence, first thing in a tenant transaction on `conn`: takes
  // the tenant's row until the transaction ends (FOR UPDATE on PostgreSQL;
  // SQLite's transactions hold the write lock from their start) and returns
  // its policy as stored. Denied "encrypted_storage_not_configured" (503)
  // without a storage key, before any query; "tenant_inactive" (403) for a
  // missing or disabled tenant.
  core::JsonObject fence(sql::Connection& conn, std::string_view tenant) const;

  // Holds the database-wide lock `key` until the transaction on `conn`
  // ends, for operations that must not run side by side and share no row to
  // lock (a first sign-in of one account, changes to one organisation's
  // members). On PostgreSQL a transaction advisory lock on `key`; SQLite's
  // transactions hold the database's write lock from their start, so there
  // it takes nothing.
  static void lock(sql::Connection& conn, std::int64_t key);
  // The lock key of a name: the first 15 hexadecimal digits of its SHA-256
  // as a number, below 2^60. A module's names begin with its own label, so
  // that no two modules share a lock by chance.
  static std::int64_t lock_key(std::string_view name);

  // The sealed record of `raw` under the associated data `aad`: a fresh
  // 12-byte nonce, then the AES-256-GCM ciphertext with its 16-byte tag.
  // Needs the cipher (RuntimeFailure without one; callers take the fence
  // first, which refuses).
  std::string seal(std::string_view raw, std::string_view aad) const;

  // The plaintext of a sealed record. Denied "stored_content_unavailable"
  // (503) when it does not open for any reason: no cipher, shorter than a
  // nonce and tag, another key, altered bytes, other associated data.
  std::string open(std::string_view sealed, std::string_view aad) const;

  // Deletes the tenant's rows of `table` whose `expires` is at or before
  // `now`, inside the caller's transaction; sent with the caller's next
  // statement (nobody reads its result). `table` is a registered table with
  // `tenant` and `expires` columns (InvalidValue otherwise).
  void purge(sql::Connection& conn, std::string_view table, std::string_view tenant, double now) const;

  // Appends one audit row on `c`, inside the caller's transaction. A null
  // tenant marks an event of no single tenant; empty details are "{}".
  void audit(sql::Connection& c, std::optional<std::string_view> tenant, std::string_view action,
             const core::JsonObject& details = {});
  // audit(), sent with the transaction's next statement (its COMMIT when
  // none follows) instead of in a round trip of its own; its failure is that
  // statement's.
  void audit_deferred(sql::Connection& c, std::optional<std::string_view> tenant, std::string_view action,
                      const core::JsonObject& details = {});

  // ---- Modules --------------------------------------------------------------

  // Registers a module and declares its tables. InvalidValue for a name
  // that is malformed or taken, a version below 1, a version above 1
  // without a migration step, and a table another module declared.
  void add(Module module);

  // The registered modules, in registration order.
  const std::vector<Module>& modules() const noexcept { return modules_; }

  // The registry: every registered module's tables, in registration order.
  const sql::MetaData& meta() const noexcept { return meta_; }

  // Keeps a module's object for as long as the kernel lives (destroyed in
  // reverse order of keeping) and returns it. InvalidValue when an object is
  // kept under that name already.
  template <typename T>
  T& keep(std::string_view name, std::unique_ptr<T> object) {
    T& kept = *object;
    keep_object(name, std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object)));
    return kept;
  }

  // The object kept under `name`, or null when there is none;
  // RuntimeFailure when it is of another type.
  template <typename T>
  T* find(std::string_view name) const {
    return static_cast<T*>(find_object(name, std::type_index(typeid(T))));
  }

  // The object kept under `name`; RuntimeFailure "Storage module NAME is not
  // registered" when there is none.
  template <typename T>
  T& get(std::string_view name) const {
    T* found = find<T>(name);
    if (found == nullptr) missing(name);
    return *found;
  }

  // ---- Schema ------------------------------------------------------------

  // In one operator transaction (on PostgreSQL under advisory lock
  // 715429803): creates what the registry has and the database lacks, runs
  // `base` (the caller's own checks and completions of the schema), then
  // brings every module to its version and records it. A module the
  // database records at a newer version than the code's is refused with
  // "Unsupported database schema version" (InvalidValue) and the database is
  // left as it was.
  void migrate(const std::function<void(sql::Connection&)>& base = {});

  // migrate() for the registered modules named in `modules` alone, without a
  // `base`: in one operator transaction under the same advisory lock, the
  // tables they declare and the database lacks are created and these
  // modules are brought to their versions and recorded; every other table
  // and module version is left as it is. Refusals (InvalidValue) as
  // migrate()'s, and "Storage module NAME is not registered".
  void migrate_modules(const std::vector<std::string>& modules);

  // For a composition that brings its own modules to a kernel that another
  // part built (the account service's stores over the tenant store):
  // registers `module` unless a module of its name is registered already,
  // which must then be at the same version ("Storage module NAME is
  // registered at another version", InvalidValue), and then migrates it
  // alone (migrate_modules). Like add(), while the composition is built,
  // before the kernel serves other threads.
  void attach(Module module);

  // In one operator transaction: false when `base` answers false; then true
  // when the database holds every registered table, records no module at
  // another version than the code's (an unrecorded module counts as
  // migration would count it) and, for a kernel with a tenant role, has
  // row-level security installed for it (see missing_step).
  bool ready(const std::function<bool(sql::Connection&)>& base = {});

  // The operator step the database still lacks before tenant transactions
  // can run under the tenant role `role`: rls::INSTALL_STEP when the role
  // does not exist, the login role is not a member of it, or a table with a
  // tenant column lacks the role's grants, row-level security or row
  // policy. Nothing without a role, on SQLite, or when all is in place. In
  // one operator transaction.
  std::optional<std::string> missing_step(std::string_view role);

 private:
  // tx() itself: the batch on SQLite, else a scope of its own or a
  // savepoint.
  template <typename Body>
  auto scoped(std::optional<std::string_view> tenant, Body& body) -> std::invoke_result_t<Body&, sql::Connection&> {
    using Result = std::invoke_result_t<Body&, sql::Connection&>;
    if (batching()) {
      if constexpr (std::is_void_v<Result>) {
        batched(tenant, [&body](sql::Connection& c) { body(c); });
        return;
      } else {
        std::optional<Result> result;
        batched(tenant, [&body, &result](sql::Connection& c) { result.emplace(body(c)); });
        return std::move(*result);
      }
    }
    Scope scope(*this, tenant);
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, sql::Connection&>>) {
      body(scope.connection());
      scope.commit();
    } else {
      auto result = body(scope.connection());
      scope.commit();
      return result;
    }
  }

  // True when a tenant transaction opened now on this thread is one of its
  // own (not a savepoint of a tenant transaction already open).
  bool opens_under_role() const noexcept;
  // After `failure` of a tenant transaction of its own under the tenant
  // role: Denied "tenant_role_not_installed" (503) when the failure is one
  // a missing role, membership, grant or policy gives and the database
  // indeed lacks row-level security for the role; otherwise returns, and
  // the failure stands.
  void refuse_without_role(const sql::DatabaseError& failure);
  // Whether row-level security for `role` is in place on `c` (PostgreSQL).
  bool rls_in_place(sql::Connection& c, std::string_view role) const;

  // The parameters of one audit row.
  sql::Params audit_row(std::optional<std::string_view> tenant, std::string_view action,
                        const core::JsonObject& details) const;

  // The calling thread's open transaction on this kernel: its connection,
  // and its tenant (nothing for an operator transaction).
  struct TxState {
    sql::Connection* connection = nullptr;
    std::optional<std::string> tenant;
  };
  static std::vector<std::pair<std::uint64_t, TxState>>& thread_entries();
  static const TxState* thread_state(std::uint64_t kernel) noexcept;
  static void set_thread_state(std::uint64_t kernel, const std::optional<TxState>& state);

  // ---- SQLite: group commit and concurrent reads ----------------------------

  // A body queued for a batch: a tx() body on the stack of its waiting
  // thread, or a submitted call that its batch owns and finishes.
  struct Member {
    const std::function<void(sql::Connection&)>* body = nullptr;
    std::optional<std::string_view> tenant;
    std::exception_ptr failure;
    bool done = false;
    // The batch could not be opened: the member starts over.
    bool retry = false;
    // A submitted call (see submit()), with the tenant it runs under.
    std::function<void()> call;
    std::function<void(std::exception_ptr)> finished;
    std::string tenant_text;
  };
  // The batch that takes members now.
  struct Batch {
    std::vector<Member*> members;
  };

  // True when tx() queues for a batch: SQLite, and no transaction open on
  // this thread on any kernel.
  bool batching() const noexcept;
  // Queues `body` for the running batch, or leads a new one.
  void batched(std::optional<std::string_view> tenant, const std::function<void(sql::Connection&)>& body);
  // The leader's part: opens the transaction, runs the bodies (its own,
  // `leader`, first), commits and tells the members. `batch` is read under
  // batch_mutex_ only: members queue into it meanwhile.
  // Gives back the submitted members that never ran, which start over.
  [[nodiscard]] std::vector<Member*> lead(Batch& batch, Member* leader);
  // Queues each submitted member for the running batch, or leads new ones
  // until every one has run.
  void queue_or_lead(std::vector<Member*> members);
  // Runs one member's body in a savepoint on `c`; false when the
  // transaction itself broke (a savepoint that could not be undone).
  bool run_member(sql::Connection& c, Member& member);

  // True when read() may run beside the writer: an SQLite file, and no
  // transaction open on this thread.
  bool concurrent_reads() const noexcept;

  // One read() scope on an SQLite file, in a plain (deferred) transaction
  // ended by end() or rolled back: on the writer connection when no
  // transaction holds it and no batch waits for it (its page cache is the
  // one no other connection's commit has made stale), else on a pooled
  // connection beside it.
  class Reader {
   public:
    explicit Reader(Kernel& kernel);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    sql::Connection& connection() const noexcept { return *connection_; }
    void end();

   private:
    // The writer went wrong inside this read: it is closed, and the next
    // batch opens another.
    void drop_writer() noexcept;

    Kernel& kernel_;
    std::unique_lock<std::recursive_mutex> writer_lock_;
    sql::Checkout checkout_;
    sql::Connection* connection_ = nullptr;
    bool done_ = false;
  };

  // One tx() scope: joins the thread's open transaction through a savepoint,
  // or opens an outermost transaction of its own.
  class Scope {
   public:
    Scope(Kernel& kernel, std::optional<std::string_view> tenant);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    sql::Connection& connection() const noexcept { return *connection_; }
    void commit();

   private:
    void restore() noexcept;

    Kernel& kernel_;
    std::unique_lock<std::recursive_mutex> lock_;
    sql::Checkout checkout_;
    sql::Connection* connection_ = nullptr;
    std::string savepoint_;
    bool joined_ = false;
    bool done_ = false;
    bool state_set_ = false;
    std::optional<TxState> previous_;
  };

  struct Kept {
    std::string name;
    std::type_index type;
    std::shared_ptr<void> object;
  };

  void keep_object(std::string_view name, std::type_index type, std::shared_ptr<void> object);
  void* find_object(std::string_view name, std::type_index type) const;
  [[noreturn]] static void missing(std::string_view name);

  // The version the database records for each module (by registration
  // order), the tables that exist being `present`; reads schema_modules
  // when it exists. `rows_found`, when given, receives per module whether
  // the database has its row.
  std::vector<int> recorded_versions(sql::Connection& c, const std::vector<std::string>& present,
                                     std::vector<bool>* rows_found = nullptr);
  // migrate() over the modules whose `selected` entry is true (all when
  // null): the missing tables of all the registry when all are selected,
  // else of the selected modules only.
  void migrate_selected(const std::function<void(sql::Connection&)>& base, const std::vector<bool>* selected);

  std::string url_;
  std::string rls_role_;
  bool sqlite_ = true;
  // One storage key in the forms the kernel uses it.
  struct Keys {
    std::unique_ptr<core::Aes256Gcm> cipher;
    std::optional<std::string> raw;
    std::unique_ptr<core::HmacSha256> terms;
  };
  static std::unique_ptr<const Keys> make_keys(std::optional<std::string> raw);
  // Every key this kernel held, the current one last: a reader that took a
  // pointer before a rotation keeps a live object. Rotations are rare
  // operator acts, so the list stays short.
  std::vector<std::unique_ptr<const Keys>> key_history_;
  std::mutex key_mutex_;
  std::atomic<const Keys*> keys_{nullptr};
  // SQLite: held by every outermost transaction of this process, and by
  // the last pass of the engine's checkpoints, which may outlive the kernel
  // by a moment (so the engine shares it).
  std::shared_ptr<std::recursive_mutex> lock_ = std::make_shared<std::recursive_mutex>();
  // SQLite: the batch that takes members now, if any, and the members'
  // wait for their batch's end.
  mutable std::mutex batch_mutex_;
  std::condition_variable batch_done_;
  Batch* gathering_ = nullptr;
  // An SQLite file's writer: the connection every batch runs on, so that
  // its page cache and prepared statements stay warm; held under lock_,
  // opened again after it broke.
  sql::Checkout writer_;
  std::unique_ptr<sql::Engine> engine_;
  std::uint64_t id_;  // names this kernel's per-thread transaction state
  core::ClockSlot clock_;
  std::vector<Module> modules_;
  std::vector<std::vector<std::string>> module_tables_;  // per module, the names it declared
  sql::MetaData meta_;
  std::vector<Kept> kept_;
};

}  // namespace brindlecoast::service::storage::kernel
