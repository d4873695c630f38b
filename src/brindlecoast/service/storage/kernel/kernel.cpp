// The kernel's construction, transactions, primitives and kept objects.
#include "brindlecoast/service/storage/kernel.hpp"

#include <algorithm>
#include <atomic>
#include <vector>
#include "brindlecoast/core/clock.hpp"

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/rls.hpp"
#include "brindlecoast/service/sql/sqlite_settings.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"

namespace brindlecoast::service::storage {

std::string json_text(const core::Json& value) {
  core::DumpOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  options.ensure_ascii = true;
  options.allow_nan = true;
  return core::dumps(value, options);
}

}  // namespace brindlecoast::service::storage

namespace brindlecoast::service::storage::kernel {

namespace {

using Cipher = core::Aes256Gcm;

std::atomic<std::uint64_t> next_kernel_id{1};

sql::EngineOptions engine_options(bool sqlite, std::shared_ptr<std::recursive_mutex> writers) {
  sql::EngineOptions options;
  // Idle connections for every worker thread of an event loop (24 on
  // PostgreSQL) and its two threads of long calls: with fewer, a loop whose
  // workers all hold one closes the extra connections as they come back and
  // opens them again for the next statements, each a new server process and
  // password handshake on PostgreSQL, milliseconds that the request waiting
  // for it pays.
  options.pool_size = 26;
  if (sqlite) {
    // The writer, and a reader on each worker thread beside it, kept open
    // rather than opened (and their statements prepared) again and again.
    options.pool_size = 16;
    options.on_connect = sql::sqlite_setup;
    options.on_begin = sql::sqlite_begin;
    options.checkpoint_gate = [writers = std::move(writers)](const std::function<void()>& pass) {
      std::lock_guard lock(*writers);
      pass();
    };
  }
  return options;
}

// Commits the checkout's transaction; a connection that the failed COMMIT
// left inside a transaction, or broke, is closed instead of going back to
// the pool.
void commit_or_drop(sql::Checkout& checkout) {
  try {
    checkout->commit();
  } catch (...) {
    if (checkout->in_transaction() || !checkout->alive()) checkout.invalidate();
    throw;
  }
}

}  // namespace

Kernel::Kernel(std::string url, std::string encryption_key, std::string rls_role)
    : url_(std::move(url)), rls_role_(std::move(rls_role)) {
  if (!rls_role_.empty()) {
    rls::role_name(core::Json(rls_role_));
    if (url_.starts_with("sqlite")) throw core::InvalidValue("Tenant RLS role requires PostgreSQL");
  }
  sqlite_ = url_.starts_with("sqlite");
  engine_ = std::make_unique<sql::Engine>(url_, engine_options(sqlite_, lock_));
  id_ = next_kernel_id.fetch_add(1);
  std::optional<std::string> key;
  if (!encryption_key.empty()) {
    key = core::base64url_decode(encryption_key);
    if (!key) throw core::InvalidValue("Encryption key is not valid URL-safe Base64");
    if (key->size() != Cipher::kKeySize) throw core::InvalidValue("Encryption key must encode 32 random bytes");
  }
  key_history_.push_back(make_keys(std::move(key)));
  keys_.store(key_history_.back().get(), std::memory_order_release);
}

std::unique_ptr<const Kernel::Keys> Kernel::make_keys(std::optional<std::string> raw) {
  auto keys = std::make_unique<Keys>();
  if (raw) {
    keys->cipher = std::make_unique<Cipher>(*raw);
    keys->terms = std::make_unique<core::HmacSha256>(*raw);
    keys->raw = std::move(raw);
  }
  return keys;
}

void Kernel::replace_key(std::string_view raw) {
  if (raw.size() != Cipher::kKeySize) throw core::InvalidValue("Encryption key must encode 32 random bytes");
  std::lock_guard guard(key_mutex_);
  key_history_.push_back(make_keys(std::string(raw)));
  keys_.store(key_history_.back().get(), std::memory_order_release);
}

void Kernel::exclusive(const std::function<void(sql::Connection&)>& body) {
  if (thread_state(id_) != nullptr) throw core::RuntimeFailure("No exclusive use inside a transaction");
  std::unique_lock<std::recursive_mutex> held(*lock_);
  sql::Checkout checkout = engine_->connect();
  body(*checkout);
}

std::string Kernel::key_fingerprint(std::string_view raw) { return core::sha256_hex(raw).substr(0, 16); }

namespace {

constexpr std::string_view kRotatedKey = "Storage key does not match the last key rotation";
constexpr std::string_view kOtherKey = "Storage key does not match the key this store's rows are sealed under";

bool has_table(const std::vector<std::string>& present, std::string_view name) {
  return std::find(present.begin(), present.end(), name) != present.end();
}

// The key check recorded in the store, if any.
std::optional<std::string> recorded_check(sql::Connection& c) {
  sql::Result found = c.execute("SELECT digest FROM " + std::string(KEY_CHECK) + " WHERE slot = 1");
  if (found.empty()) return std::nullopt;
  return found.scalar().as_text();
}

}  // namespace

void declare_key_check(sql::MetaData& meta) {
  meta.add(sql::Table(std::string(KEY_CHECK), {sql::Column("slot", sql::Type::Integer).primary_key(),
                                               sql::Column("digest", sql::Type::String, 64).not_null(),
                                               sql::Column("recorded", sql::Type::Double).not_null()}));
}

std::optional<std::string> tenant_column(const sql::Table& table) {
  if (table.name() == "tenants") return "id";
  if (table.column("tenant") != nullptr) return "tenant";
  return std::nullopt;
}

std::string Kernel::key_check(std::string_view raw) {
  return core::hex_lower(core::hmac_sha256(raw, "pelmora storage key check v1"));
}

void Kernel::record_key_check(sql::Connection& c, std::string_view raw) {
  if (!has_table(c.table_names(), KEY_CHECK)) return;
  const sql::Params params{{"digest", key_check(raw)}, {"recorded", now()}};
  const sql::Result updated =
      c.execute("UPDATE " + std::string(KEY_CHECK) + " SET digest = :digest, recorded = :recorded WHERE slot = 1",
                params);
  if (updated.affected == 0) {
    c.execute("INSERT INTO " + std::string(KEY_CHECK) + " (slot, digest, recorded) VALUES (1, :digest, :recorded)",
              params);
  }
}

bool Kernel::verify_key() {
  const std::optional<std::string>& raw = memory_key();
  if (!raw) return true;
  const std::string mine = key_check(*raw);
  return tx([&](sql::Connection& c) {
    const std::vector<std::string> present = c.table_names();
    // The newest rotation, when the audit trail holds one, names its key by
    // its fingerprint.
    std::optional<std::string> rotated;
    if (has_table(present, "audit")) {
      sql::Result newest = c.execute(
          "SELECT details FROM audit WHERE action = :action AND tenant IS NULL ORDER BY created DESC, id DESC LIMIT 1",
          {{"action", ROTATED}});
      if (!newest.empty()) {
        const core::Json details = core::loads(newest.scalar().as_text());
        const core::Json* recorded = details.is_object() ? details.as_object().find("key_fingerprint") : nullptr;
        rotated = recorded != nullptr && recorded->is_string() ? recorded->as_string() : std::string();
      }
    }
    const auto refuse = [&] { throw core::InvalidValue(std::string(rotated ? kRotatedKey : kOtherKey)); };
    const bool checkable = has_table(present, KEY_CHECK);
    if (checkable) {
      if (std::optional<std::string> recorded = recorded_check(c)) {
        if (*recorded != mine) refuse();
        return true;
      }
    }
    // No check yet: the rotation's key, and one sealed row, tell.
    if (rotated && *rotated != key_fingerprint(*raw)) refuse();
    for (const SealedTable& table : SEALED) {
      if (!has_table(present, table.name)) continue;
      sql::Result sample = c.execute("SELECT * FROM " + sql::quote_identifier(table.name) + " LIMIT 1");
      const sql::Row* row = sample.first();
      if (row == nullptr) continue;
      try {
        (void)open((*row)["ciphertext"].as_bytes(), aad_for(table.name, *row));
      } catch (const Denied&) {
        refuse();
      }
      break;
    }
    if (!checkable) return false;
    // A process that starts beside this one under another key may record
    // its own first; whichever did, the check must be this key's.
    c.execute("INSERT INTO " + std::string(KEY_CHECK) +
                  " (slot, digest, recorded) VALUES (1, :digest, :recorded) ON CONFLICT (slot) DO NOTHING",
              {{"digest", mine}, {"recorded", now()}});
    if (recorded_check(c) != mine) refuse();
    return true;
  });
}

Kernel::~Kernel() {
  // The modules' objects go first, the latest kept first: a later module
  // may use an earlier one, never the other way round.
  while (!kept_.empty()) kept_.pop_back();
  close();
}

void Kernel::close() {
  {
    std::lock_guard held(*lock_);
    writer_ = sql::Checkout();
  }
  if (engine_) engine_->dispose();
}

void Kernel::release_connections() {
  if (!engine_) return;
  if (!sqlite_ || engine_->memory()) {
    engine_->close_idle(1);
    return;
  }
  // All at once: while any connection of the process holds a lock on the
  // file, SQLite keeps the descriptors of the ones closed open, to keep the
  // lock (a POSIX lock goes with any descriptor of the file that closes).
  std::lock_guard held(*lock_);
  writer_ = sql::Checkout();
  engine_->dispose();
  try {
    writer_ = engine_->connect();
  } catch (...) {
    // The next transaction opens it, and reports what keeps it from opening.
  }
}

// ---- Per-thread transaction state -----------------------------------------------

std::vector<std::pair<std::uint64_t, Kernel::TxState>>& Kernel::thread_entries() {
  // The open transactions of this thread, one entry per kernel that has one.
  thread_local std::vector<std::pair<std::uint64_t, TxState>> entries;
  return entries;
}

const Kernel::TxState* Kernel::thread_state(std::uint64_t kernel) noexcept {
  for (const auto& [id, state] : thread_entries()) {
    if (id == kernel) return &state;
  }
  return nullptr;
}

void Kernel::set_thread_state(std::uint64_t kernel, const std::optional<TxState>& state) {
  auto& entries = thread_entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first != kernel) continue;
    if (state) {
      it->second = *state;
    } else {
      entries.erase(it);
    }
    return;
  }
  if (state) entries.emplace_back(kernel, *state);
}

std::optional<std::string> Kernel::open_transaction_tenant() const {
  const TxState* state = thread_state(id_);
  if (state == nullptr) return std::nullopt;
  return state->tenant.value_or("");
}

// ---- SQLite: group commit and concurrent reads ------------------------------------

std::size_t Kernel::queued() const {
  std::lock_guard guard(batch_mutex_);
  return gathering_ == nullptr ? 0 : gathering_->members.size();
}

bool Kernel::batching() const noexcept { return sqlite_ && thread_entries().empty(); }

void Kernel::batched(std::optional<std::string_view> tenant, const std::function<void(sql::Connection&)>& body) {
  Member me;
  me.body = &body;
  me.tenant = tenant;
  std::unique_lock guard(batch_mutex_);
  while (gathering_ != nullptr) {
    gathering_->members.push_back(&me);
    batch_done_.wait(guard, [&] { return me.done; });
    if (!me.retry) {
      guard.unlock();
      if (me.failure) std::rethrow_exception(me.failure);
      return;
    }
    me.done = me.retry = false;
  }
  Batch batch;
  batch.members.push_back(&me);
  gathering_ = &batch;
  guard.unlock();
  queue_or_lead(lead(batch, &me));
  if (me.failure) std::rethrow_exception(me.failure);
}

void Kernel::submit(std::string tenant, std::function<void()> call, std::function<void(std::exception_ptr)> finished) {
  if (!batching()) {
    std::exception_ptr failure;
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    finished(failure);
    return;
  }
  auto member = std::make_unique<Member>();
  member->tenant_text = std::move(tenant);
  member->tenant = member->tenant_text;
  member->call = std::move(call);
  member->finished = std::move(finished);
  std::vector<Member*> members{member.get()};
  member.release();
  queue_or_lead(std::move(members));
}

void Kernel::queue_or_lead(std::vector<Member*> members) {
  while (!members.empty()) {
    Member* member = members.back();
    members.pop_back();
    std::unique_lock guard(batch_mutex_);
    if (gathering_ != nullptr) {
      gathering_->members.push_back(member);
      continue;
    }
    Batch batch;
    batch.members.push_back(member);
    gathering_ = &batch;
    guard.unlock();
    for (Member* again : lead(batch, member)) members.push_back(again);
  }
}

bool Kernel::run_member(sql::Connection& c, Member& member) {
  set_thread_state(id_, TxState{&c, member.tenant ? std::optional<std::string>(*member.tenant) : std::nullopt});
  bool intact = true;
  try {
    const std::string savepoint = c.savepoint();
    try {
      if (member.call) {
        // A submitted call's transactions undo their own failures; what
        // it wrote before it threw stays, as it would outside a batch.
        try {
          member.call();
        } catch (...) {
          member.failure = std::current_exception();
        }
      } else {
        (*member.body)(c);
      }
      c.release_savepoint(savepoint);
    } catch (...) {
      // A body that failed, or a deferred write that failed with the
      // release: undo the body alone.
      try {
        c.rollback_to_savepoint(savepoint);
      } catch (...) {
        intact = false;
      }
      throw;
    }
  } catch (...) {
    member.failure = std::current_exception();
  }
  set_thread_state(id_, std::nullopt);
  return intact;
}

std::vector<Kernel::Member*> Kernel::lead(Batch& batch, Member* leader) {
  std::vector<Member*> ran;    // in this transaction, in order
  std::vector<Member*> unrun;  // never ran: they start over
  std::exception_ptr broken;   // what lost the transaction's writes
  {
    std::unique_lock<std::recursive_mutex> held;
    // The in-memory database's one connection is shared with every holder
    // and checked out per batch; a file's writer stays checked out.
    sql::Checkout own;
    sql::Checkout& checkout = engine_->memory() ? own : writer_;
    bool open = false;
    try {
      held = std::unique_lock(*lock_);
      if (!checkout.get()) checkout = engine_->connect();
      checkout->begin();
      open = true;
    } catch (...) {
      leader->failure = std::current_exception();
      if (checkout.get() && !checkout->in_transaction()) checkout = sql::Checkout();
    }
    for (bool closed = false; !closed;) {
      std::vector<Member*> next;
      {
        std::lock_guard guard(batch_mutex_);
        next.swap(batch.members);
        // Nothing more queued, or enough for one COMMIT: whoever comes from
        // now on leads the next batch.
        closed = next.empty() || !open || ran.size() + next.size() >= kBatchBodies;
        if (closed) gathering_ = nullptr;
      }
      for (Member* member : next) {
        if (!open) {
          // The leader has its failure already.
          (member == leader ? ran : unrun).push_back(member);
          continue;
        }
        ran.push_back(member);
        if (run_member(*checkout, *member)) continue;
        // The savepoint could not be undone: the database ended the
        // transaction, and what the bodies before wrote is gone with it.
        broken = member->failure;
        open = false;
        try {
          checkout->rollback();
        } catch (...) {
        }
        checkout.invalidate();
      }
    }
    if (open) {
      try {
        commit_or_drop(checkout);
      } catch (...) {
        broken = std::current_exception();
      }
    }
    // A broken writer is closed now and opened again by the next batch.
    if (broken) checkout = sql::Checkout();
    // The connection goes back to the pool, then the process lock is freed.
  }
  // Submitted members are finished here, outside the lock, and deleted;
  // those that never ran go back to the caller to start over.
  std::vector<std::unique_ptr<Member>> finished;
  finished.reserve(ran.size());
  std::vector<Member*> again;
  again.reserve(unrun.size());
  {
    std::lock_guard guard(batch_mutex_);
    for (Member* member : ran) {
      if (broken && !member->failure) member->failure = broken;
      if (member->call) {
        finished.emplace_back(member);
      } else {
        member->done = true;
      }
    }
    for (Member* member : unrun) {
      if (member->call) {
        again.push_back(member);
      } else {
        member->retry = true;
        member->done = true;
      }
    }
    batch_done_.notify_all();
  }
  for (const std::unique_ptr<Member>& member : finished) {
    try {
      member->finished(member->failure);
    } catch (...) {
      // Nothing may keep the others from their finish.
    }
  }
  return again;
}

bool Kernel::concurrent_reads() const noexcept {
  return sqlite_ && !engine_->memory() && thread_state(id_) == nullptr;
}

Kernel::Reader::Reader(Kernel& kernel) : kernel_(kernel) {
  if (std::unique_lock held(*kernel.lock_, std::try_to_lock); held && kernel.writer_.get() != nullptr) {
    bool waited_for;
    {
      std::lock_guard guard(kernel.batch_mutex_);
      waited_for = kernel.gathering_ != nullptr;
    }
    if (!waited_for && !kernel.writer_->in_transaction()) {
      writer_lock_ = std::move(held);
      connection_ = kernel.writer_.get();
    }
  }
  if (connection_ == nullptr) {
    checkout_ = kernel.engine_->connect();
    connection_ = checkout_.get();
  }
  try {
    connection_->begin_read();
  } catch (...) {
    if (writer_lock_ && (connection_->in_transaction() || !connection_->alive())) drop_writer();
    throw;
  }
}

void Kernel::Reader::drop_writer() noexcept {
  kernel_.writer_.invalidate();
  kernel_.writer_ = sql::Checkout();
}

void Kernel::Reader::end() {
  done_ = true;
  if (!writer_lock_) {
    commit_or_drop(checkout_);
    return;
  }
  try {
    connection_->commit();
  } catch (...) {
    if (connection_->in_transaction() || !connection_->alive()) drop_writer();
    throw;
  }
}

Kernel::Reader::~Reader() {
  if (done_) return;
  try {
    connection_->rollback();
  } catch (...) {
    if (writer_lock_) {
      drop_writer();
    } else {
      checkout_.invalidate();
    }
  }
}

Kernel::Scope::Scope(Kernel& kernel, std::optional<std::string_view> tenant) : kernel_(kernel) {
  if (const TxState* current = thread_state(kernel.id_)) {
    if (current->tenant && !tenant) {
      throw core::RuntimeFailure("An operator transaction cannot open inside a tenant transaction");
    }
    if (current->tenant && tenant && *current->tenant != *tenant) {
      throw core::RuntimeFailure("A tenant transaction cannot open inside another tenant's transaction");
    }
    // The same tenant, or anything inside an operator transaction on SQLite,
    // joins; on PostgreSQL a tenant inside an operator transaction gets a
    // transaction (and tenant fence) of its own.
    if (kernel.sqlite_ || !tenant || current->tenant) {
      connection_ = current->connection;
      savepoint_ = connection_->savepoint();
      joined_ = true;
      return;
    }
    previous_ = *current;
  }
  if (kernel.sqlite_) lock_ = std::unique_lock(*kernel.lock_);
  checkout_ = kernel.engine_->connect();
  connection_ = checkout_.get();
  connection_->begin();
  if (!kernel.rls_role_.empty() && tenant) {
    // Both travel with the transaction's first statement; should either
    // fail, that statement fails and the transaction rolls back.
    connection_->defer("SET LOCAL ROLE " + sql::quote_identifier(kernel.rls_role_));
    connection_->defer("SELECT set_config('pelmora.tenant', :tenant, true)", {{"tenant", *tenant}});
  }
  set_thread_state(kernel.id_, TxState{connection_, tenant ? std::optional<std::string>(*tenant) : std::nullopt});
  state_set_ = true;
}

void Kernel::Scope::restore() noexcept {
  if (!state_set_) return;
  state_set_ = false;
  try {
    set_thread_state(kernel_.id_, previous_);
  } catch (...) {
    // Only the vector of a thread with open transactions on several kernels
    // can fail to grow here; the entry it would restore is still in place.
  }
}

void Kernel::Scope::commit() {
  done_ = true;
  if (joined_) {
    try {
      connection_->release_savepoint(savepoint_);
    } catch (...) {
      // A deferred write that failed with the release: undo the scope.
      try {
        connection_->rollback_to_savepoint(savepoint_);
      } catch (...) {
      }
      throw;
    }
    return;
  }
  restore();
  commit_or_drop(checkout_);
}

Kernel::Scope::~Scope() {
  if (done_) return;
  if (joined_) {
    try {
      connection_->rollback_to_savepoint(savepoint_);
    } catch (...) {
    }
    return;
  }
  restore();
  try {
    connection_->rollback();
  } catch (...) {
    checkout_.invalidate();
  }
}

// ---- Row-level security readiness ----------------------------------------------------

bool Kernel::opens_under_role() const noexcept {
  const TxState* current = thread_state(id_);
  return current == nullptr || !current->tenant;
}

bool Kernel::rls_in_place(sql::Connection& c, std::string_view role) const {
  // The role, the login role's membership (SET ROLE needs it) and the use
  // of the schema.
  sql::Result found = c.execute(
      "SELECT pg_has_role(current_user, r.oid, 'MEMBER') AND has_schema_privilege(r.oid, current_schema(), 'USAGE') "
      "FROM pg_roles r WHERE r.rolname = :role",
      {{"role", role}});
  if (found.empty() || !found.scalar().as_bool()) return false;
  // The tables of this schema that carry the role's policy under row-level
  // security and grant it every statement the tenant transactions run.
  sql::Result covered = c.execute(
      "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_roles r ON r.rolname = :role "
      "WHERE n.nspname = current_schema() AND c.relkind = 'r' AND c.relrowsecurity "
      "AND EXISTS (SELECT 1 FROM pg_policy p WHERE p.polrelid = c.oid AND p.polname = :policy) "
      "AND has_table_privilege(r.oid, c.oid, 'SELECT') AND has_table_privilege(r.oid, c.oid, 'INSERT') "
      "AND has_table_privilege(r.oid, c.oid, 'UPDATE') AND has_table_privilege(r.oid, c.oid, 'DELETE')",
      {{"role", role}, {"policy", rls::policy_name(role)}});
  std::vector<std::string> names;
  for (const sql::Row& row : covered.rows) names.push_back(row.at(0).as_text());
  // A table the database lacks yet is the migration's to make first.
  const std::vector<std::string> present = c.table_names();
  for (const sql::Table& table : meta_.tables()) {
    if (tenant_column(table) && has_table(present, table.name()) && !has_table(names, table.name())) return false;
  }
  return true;
}

std::optional<std::string> Kernel::missing_step(std::string_view role) {
  if (sqlite_ || role.empty()) return std::nullopt;
  const bool in_place = tx([&](sql::Connection& c) { return rls_in_place(c, role); });
  if (in_place) return std::nullopt;
  return std::string(rls::INSTALL_STEP);
}

void Kernel::refuse_without_role(const sql::DatabaseError& failure) {
  // What SET ROLE answers for a role that does not exist (22023) or that
  // the login role may not take (42501), and a statement on a table without
  // grants (42501).
  const std::string& state = failure.sqlstate();
  if (state != "22023" && state != "42501") return;
  bool in_place = true;
  try {
    // Outside any transaction of this thread's: the failed one has ended.
    sql::Checkout checkout = engine_->connect();
    checkout->begin();
    in_place = rls_in_place(*checkout, rls_role_);
    checkout->rollback();
  } catch (...) {
    return;  // the database's own failure tells more
  }
  if (!in_place) throw Denied(refusals::tenant_role_not_installed);
}

// ---- Primitives ---------------------------------------------------------------------

core::JsonObject Kernel::fence(sql::Connection& conn, std::string_view tenant) const {
  if (cipher() == nullptr) throw Denied(refusals::encrypted_storage_not_configured);
  sql::Result rows = conn.execute("SELECT enabled, policy FROM tenants WHERE id = :id" + std::string(conn.for_update()),
                                  {{"id", tenant}});
  const sql::Row* row = rows.first();
  if (row == nullptr || !row->at(0).as_bool()) throw Denied(refusals::tenant_inactive);
  core::Json policy = core::loads(row->at(1).as_text());
  return policy.is_object() ? std::move(policy.as_object()) : core::JsonObject();
}

void Kernel::lock(sql::Connection& conn, std::int64_t key) {
  if (conn.dialect() == sql::Dialect::PostgreSQL) conn.execute("SELECT pg_advisory_xact_lock(:key)", {{"key", key}});
}

std::int64_t Kernel::lock_key(std::string_view name) {
  return static_cast<std::int64_t>(std::stoull(core::sha256_hex(name).substr(0, 15), nullptr, 16));
}

std::string Kernel::seal(std::string_view raw, std::string_view aad) const {
  const Cipher* cipher = this->cipher();
  if (cipher == nullptr) throw core::RuntimeFailure("Sealing needs a storage key");
  // Nonce, ciphertext and tag are written into one buffer: a sealed text
  // can be megabytes, and a second copy of it costs as much as the cipher.
  const std::string nonce = core::random_bytes(Cipher::kNonceSize);
  std::string sealed;
  sealed.reserve(Cipher::kNonceSize + raw.size() + Cipher::kTagSize);
  sealed += nonce;
  cipher->encrypt_append(sealed, nonce, raw, aad);
  return sealed;
}

std::string Kernel::open(std::string_view sealed, std::string_view aad) const {
  const Cipher* cipher = this->cipher();
  if (cipher == nullptr || sealed.size() < Cipher::kNonceSize + Cipher::kTagSize) {
    throw Denied(refusals::stored_content_unavailable);
  }
  std::optional<std::string> plain =
      cipher->decrypt(sealed.substr(0, Cipher::kNonceSize), sealed.substr(Cipher::kNonceSize), aad);
  if (!plain) throw Denied(refusals::stored_content_unavailable);
  return std::move(*plain);
}

void Kernel::purge(sql::Connection& conn, std::string_view table, std::string_view tenant, double now) const {
  // The table's name comes from the registry, never from outside.
  const sql::Table* found = meta_.find(table);
  if (found == nullptr || found->column("tenant") == nullptr || found->column("expires") == nullptr) {
    throw core::InvalidValue("No expiring tenant table " + std::string(table));
  }
  conn.defer("DELETE FROM " + sql::quote_identifier(found->name()) + " WHERE tenant = :tenant AND expires <= :now",
             {{"tenant", tenant}, {"now", now}});
}

namespace {

constexpr const char* kAuditInsert =
    "INSERT INTO audit (id, tenant, action, details, created) VALUES (:id, :tenant, :action, :details, :created)";

}  // namespace

sql::Params Kernel::audit_row(std::optional<std::string_view> tenant, std::string_view action,
                              const core::JsonObject& details) const {
  return {{"id", core::uuid4()},
          {"tenant", tenant},
          {"action", action},
          {"details", details.empty() ? std::string("{}") : json_text(core::Json(details))},
          {"created", now()}};
}

void Kernel::audit(sql::Connection& c, std::optional<std::string_view> tenant, std::string_view action,
                   const core::JsonObject& details) {
  c.execute(kAuditInsert, audit_row(tenant, action, details));
}

void Kernel::audit_deferred(sql::Connection& c, std::optional<std::string_view> tenant, std::string_view action,
                            const core::JsonObject& details) {
  c.defer(kAuditInsert, audit_row(tenant, action, details));
}

// ---- Kept objects -------------------------------------------------------------------

void Kernel::keep_object(std::string_view name, std::type_index type, std::shared_ptr<void> object) {
  for (const Kept& kept : kept_) {
    if (kept.name == name) throw core::InvalidValue("Storage module " + std::string(name) + " is kept already");
  }
  kept_.push_back(Kept{std::string(name), type, std::move(object)});
}

void* Kernel::find_object(std::string_view name, std::type_index type) const {
  for (const Kept& kept : kept_) {
    if (kept.name != name) continue;
    if (kept.type != type) throw core::RuntimeFailure("Storage module " + std::string(name) + " is of another type");
    return kept.object.get();
  }
  return nullptr;
}

void Kernel::missing(std::string_view name) {
  throw core::RuntimeFailure("Storage module " + std::string(name) + " is not registered");
}

}  // namespace brindlecoast::service::storage::kernel
