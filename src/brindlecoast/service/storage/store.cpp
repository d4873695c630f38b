#include "brindlecoast/service/storage/store.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/learning.hpp"
#include "brindlecoast/service/oauth_vault.hpp"
#include "brindlecoast/service/rls.hpp"
#include "brindlecoast/service/scim.hpp"
#include "brindlecoast/service/sql/sqlite_settings.hpp"

namespace brindlecoast::service::storage {

namespace {

constexpr std::int64_t kMigrationLock = 715429803;

std::atomic<std::uint64_t> next_store_id{1};

double wall_clock() {
  return core::system_clock().wall();
}

sql::EngineOptions engine_options(bool sqlite) {
  sql::EngineOptions options;
  if (sqlite) {
    options.on_connect = sql::sqlite_setup;
    options.on_begin = sql::sqlite_begin;
  }
  return options;
}

}  // namespace

core::JsonObject TenantRecord::to_json() const {
  return core::JsonObject{{"id", id}, {"policy", policy}, {"enabled", enabled}, {"subscription", subscription},
                          {"created", created}};
}

core::JsonObject IssuedKey::to_json() const {
  core::JsonArray names(scopes.begin(), scopes.end());
  return core::JsonObject{{"key", key}, {"digest", digest}, {"tenant", tenant}, {"scopes", std::move(names)}};
}

Store::Store(std::string url, std::string encryption_key, bool initialize, std::string rls_role)
    : url_(std::move(url)), rls_role_(std::move(rls_role)) {
  if (!rls_role_.empty()) {
    rls::role_name(core::Json(rls_role_));
    if (url_.starts_with("sqlite")) throw core::InvalidValue("Tenant RLS role requires PostgreSQL");
  }
  sqlite_ = url_.starts_with("sqlite");
  engine_ = std::make_unique<sql::Engine>(url_, engine_options(sqlite_));
  id_ = next_store_id.fetch_add(1);
  clock_ = wall_clock;
  reporter_ = [](std::string_view line) { std::cerr << "pelmora: " << line << std::endl; };
  if (!encryption_key.empty()) {
    std::optional<std::string> key = core::base64url_decode(encryption_key);
    if (!key) throw core::InvalidValue("Encryption key is not valid URL-safe Base64");
    if (key->size() != core::Aes256Gcm::kKeySize) throw core::InvalidValue("Encryption key must encode 32 random bytes");
    cipher_ = std::make_unique<core::Aes256Gcm>(*key);
    term_key_ = std::make_unique<core::HmacSha256>(*key);
    memory_key_ = std::move(*key);
  }
  // Each sub-store gets the store itself; learning reads the control plane,
  // so it comes after it. The registry of their tables is complete first.
  META();
  durable_ = std::make_unique<durable::DurableState>(*this);
  control_ = std::make_unique<control::ControlPlane>(*this);
  learning_ = std::make_unique<learning::Learning>(*this);
  commerce_ = std::make_unique<commerce::Commerce>(*this);
  identity_ = std::make_unique<identity::Identity>(*this);
  oauth_vault_ = std::make_unique<oauth_vault::OAuthVault>(*this);
  scim_ = std::make_unique<scim::SCIM>(*this);
  if (initialize) migrate();
}

Store::~Store() { close(); }

std::optional<std::string> Store::price_catalog_id() const {
  std::lock_guard lock(price_mutex_);
  return price_catalog_id_;
}

void Store::close() {
  if (engine_) engine_->dispose();
}

// ---- Per-thread transaction state -----------------------------------------------

std::vector<std::pair<std::uint64_t, Store::TxState>>& Store::thread_entries() {
  // The open transactions of this thread, one entry per store that has one.
  thread_local std::vector<std::pair<std::uint64_t, TxState>> entries;
  return entries;
}

const Store::TxState* Store::thread_state(std::uint64_t store) noexcept {
  for (const auto& [id, state] : thread_entries()) {
    if (id == store) return &state;
  }
  return nullptr;
}

void Store::set_thread_state(std::uint64_t store, const std::optional<TxState>& state) {
  auto& entries = thread_entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first != store) continue;
    if (state) {
      it->second = *state;
    } else {
      entries.erase(it);
    }
    return;
  }
  if (state) entries.emplace_back(store, *state);
}

std::optional<std::string> Store::open_transaction_tenant() const {
  const TxState* state = thread_state(id_);
  if (state == nullptr) return std::nullopt;
  return state->tenant.value_or("");
}

Store::Scope::Scope(Store& store, std::optional<std::string_view> tenant) : store_(store) {
  if (const TxState* current = thread_state(store.id_)) {
    if (current->tenant && !tenant) {
      throw core::RuntimeFailure("An operator transaction cannot open inside a tenant transaction");
    }
    if (current->tenant && tenant && *current->tenant != *tenant) {
      throw core::RuntimeFailure("A tenant transaction cannot open inside another tenant's transaction");
    }
    // The same tenant, or anything inside an operator transaction on SQLite,
    // joins; on PostgreSQL a tenant inside an operator transaction gets a
    // transaction (and tenant fence) of its own.
    if (store.sqlite_ || !tenant || current->tenant) {
      connection_ = current->connection;
      savepoint_ = connection_->savepoint();
      joined_ = true;
      return;
    }
    previous_ = *current;
  }
  if (store.sqlite_) lock_ = std::unique_lock(store.lock_);
  checkout_ = store.engine_->connect();
  connection_ = checkout_.get();
  connection_->begin();
  if (!store.rls_role_.empty() && tenant) {
    // Both travel with the transaction's first statement; should either
    // fail, that statement fails and the transaction rolls back.
    connection_->defer("SET LOCAL ROLE " + sql::quote_identifier(store.rls_role_));
    connection_->defer("SELECT set_config('pelmora.tenant', :tenant, true)", {{"tenant", *tenant}});
  }
  set_thread_state(store.id_, TxState{connection_, tenant ? std::optional<std::string>(*tenant) : std::nullopt});
  state_set_ = true;
}

void Store::Scope::restore() noexcept {
  if (!state_set_) return;
  state_set_ = false;
  try {
    set_thread_state(store_.id_, previous_);
  } catch (...) {
    // Only the vector of a thread with open transactions on several stores
    // can fail to grow here; the entry it would restore is still in place.
  }
}

void Store::Scope::commit() {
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
  try {
    connection_->commit();
  } catch (...) {
    if (connection_->in_transaction() || !connection_->alive()) checkout_.invalidate();
    throw;
  }
}

Store::Scope::~Scope() {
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

// ---- Schema ------------------------------------------------------------------------

void Store::migrate() {
  tx([&](sql::Connection& c) {
    if (!sqlite_) c.execute("SELECT pg_advisory_xact_lock(:lock)", {{"lock", kMigrationLock}});
    const sql::MetaData& meta = META();
    meta.create_missing(c);
    // Tables made before an index was declared gain it here.
    for (std::string_view table : {REQUESTS, ATTEMPTS, MEMORY, TERMS}) {
      for (const std::string& statement : meta.table(table).index_statements()) c.execute(statement);
    }
    sql::Result versions = c.execute("SELECT version FROM schema_version");
    if (versions.rows.empty()) {
      c.execute("INSERT INTO schema_version (version) VALUES (:version)", {{"version", SCHEMA_VERSION}});
    } else if (versions.rows.size() != 1 || versions.rows[0].at(0).is_null() ||
               versions.rows[0].at(0).as_int() != SCHEMA_VERSION) {
      throw core::InvalidValue("Unsupported database schema version");
    }
  });
}

bool Store::ready() {
  return tx([&](sql::Connection& c) {
    sql::Result versions = c.execute("SELECT version FROM schema_version");
    if (versions.rows.size() != 1) throw core::RuntimeFailure("schema_version must hold exactly one row");
    if (versions.rows[0].at(0).opt_int() != SCHEMA_VERSION) return false;
    std::vector<std::string> names = c.table_names();
    for (const sql::Table& table : META().tables()) {
      if (std::find(names.begin(), names.end(), table.name()) == names.end()) return false;
    }
    return true;
  });
}

}  // namespace brindlecoast::service::storage
