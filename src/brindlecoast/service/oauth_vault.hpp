#pragma once
// The OAuth credential vault, a storage module ("oauth_vault"): one sealed
// credential per tenant and upstream server, replaced only by compare-and-swap
// on its revision, and the refresh lease kept inside that credential.
//
// Credentials are never part of a content export and no customer interface
// returns them. Each row is sealed under aad() of its own columns, so the
// storage-key rotation can re-seal a row from the row alone and a row copied
// to another tenant, server or revision no longer opens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel

namespace brindlecoast::service::oauth_vault {

inline constexpr std::string_view OAUTH = "pelmora_oauth_credentials";

// The module's name on a kernel.
inline constexpr std::string_view NAME = "oauth_vault";

// The largest credential record, in bytes of its wire JSON.
inline constexpr std::size_t kMaxCredentialBytes = 65'536;
// How long a refresh lease lasts, and how long a stored token must still be
// valid for a claim to hand it out, in seconds.
inline constexpr double kLeaseSeconds = 30;
inline constexpr double kValidityMargin = 30;

// Adds pelmora_oauth_credentials to `meta`.
void declare_tables(sql::MetaData& meta);

// The associated data of a credential row: the compact wire JSON of
// ["oauth.v1", tenant, server, revision].
std::string aad(std::string_view tenant, std::string_view server, std::int64_t revision);

// A stored credential: the row's revision and the record it seals.
struct StoredCredential {
  std::int64_t revision = 0;
  core::Json value;
};

class SDKStorage;

class OAuthVault {
 public:
  // Keeps the kernel; touches no database.
  explicit OAuthVault(storage::kernel::Kernel& store) : store_(store) {}

  storage::kernel::Kernel& store() const noexcept { return store_; }

  // The credential of (tenant, server), or nothing when the pair has no row.
  // One tenant transaction (a savepoint inside the caller's own) under the
  // tenant fence: Denied "encrypted_storage_not_configured" (503),
  // "tenant_inactive" (403), "stored_content_unavailable" (503) when the
  // row does not open.
  std::optional<StoredCredential> read(std::string_view tenant, std::string_view server) const;

  // The revision of the credential of (tenant, server), or nothing when the
  // pair has no row: one read of the revision column that takes no tenant
  // lock and opens no seal. It keys the gateway's catalog cache on every
  // discovery, which must not queue behind the tenant's writes; whoever
  // then uses the credential claims it under the lock. Denied
  // "encrypted_storage_not_configured" (503) without a storage key.
  std::optional<std::int64_t> revision(std::string_view tenant, std::string_view server) const;

  // Replaces the whole record of (tenant, server) when its stored revision
  // (0 without a row) is `expected`, and returns expected + 1. Checked before
  // any database work, InvalidValue: "invalid credential scope" (the server
  // key is not 64 lowercase hexadecimal digits), "invalid credential
  // revision or value" (not an object, or `expected` not a non-negative
  // integer; a boolean is none), "credential size limit" (over 65,536 bytes
  // of wire JSON). Then the fence's refusals and Denied
  // "credential_revision_conflict" (409). One audit row
  // "oauth.credentials_updated" {server, revision} in the same transaction.
  std::int64_t write(std::string_view tenant, std::string_view server, const core::Json& value,
                     const core::Json& expected);

  // The token-storage adapter of (tenant, server) over this vault.
  SDKStorage sdk_storage(std::string tenant, std::string server);

 private:
  storage::kernel::Kernel& store_;
};

// The token storage of an MCP client's own OAuth flow, kept in the vault's
// credential of one tenant and server key, so that refresh tokens the flow
// rotates survive durably and sealed. A plain value: it keeps no cache (each
// operation reads the record afresh) and no state beyond its three members.
// Every write is a read-modify-write of the whole record under the
// revision's compare-and-swap: members it does not own (the refresh state
// and lease) are carried over, and a record changed in between (by a
// refresh, an enrolment or another adapter) refuses the write with Denied
// "credential_revision_conflict" (409) rather than losing that change. The
// vault's transactions run on worker threads; the loop only awaits them.
class SDKStorage {
 public:
  SDKStorage(OAuthVault& vault, std::string tenant, std::string server)
      : vault_(vault), tenant_(std::move(tenant)), server_(std::move(server)) {}

  // The stored token record with `expires_in` counted down to what remains
  // now (whole seconds, never below 0), or nothing when there is no record
  // or its tokens are absent or empty. InvalidValue when the stored tokens
  // are no token record, or carry expires_in without an issued_at.
  net::Task<std::optional<core::Json>> get_tokens() const;
  // Stores `tokens` (a token record; InvalidValue before any write when it
  // is none) issued now.
  net::Task<void> set_tokens(core::Json tokens) const;
  // The stored client information record, or nothing when absent or empty.
  net::Task<std::optional<core::Json>> get_client_info() const;
  // Stores `client_info` (a client information record); issued_at stays.
  net::Task<void> set_client_info(core::Json client_info) const;

  OAuthVault& vault() const noexcept { return vault_; }
  const std::string& tenant() const noexcept { return tenant_; }
  const std::string& server() const noexcept { return server_; }

 private:
  net::Task<std::optional<StoredCredential>> read() const;
  // Replaces member `key` of the record read afresh (with issued_at now when
  // `issued` is set) under that read's revision.
  net::Task<void> replace(std::string key, core::Json value, bool issued) const;

  OAuthVault& vault_;
  const std::string tenant_;
  const std::string server_;
};

// The OAuth token record (RFC 6749 section 5.1) in its JSON form, null
// members left out, members in the order access_token, token_type,
// expires_in, scope, refresh_token; other members are dropped. InvalidValue
// "invalid OAuth token record" unless `token` is an object with a text
// access_token, a token_type that is "bearer" in any case (written
// "Bearer"; absent or null counts as "Bearer"), an expires_in that is an
// integer (a boolean or 3600.0 is none) or null, and scope and
// refresh_token texts or null.
core::Json token_record(const core::Json& token);

// The OAuth client information record (RFC 7591 section 3.2.1: the client's
// identifier and secret with their times, beside its metadata of section 2)
// in its JSON form: null members left out, nothing filled in (an absent
// token_endpoint_auth_method stays absent and counts as "none"), members in
// the order client_id, client_secret, client_id_issued_at,
// client_secret_expires_at, redirect_uris, token_endpoint_auth_method,
// grant_types, response_types, scope, client_name, client_uri, logo_uri,
// contacts, tos_uri, policy_uri, jwks_uri, jwks, software_id,
// software_version; other members are dropped. InvalidValue "invalid OAuth
// client record" unless `client` is an object with a text client_id, the
// two times integers (an integer lexeme: 1.0 and true are none), the lists
// arrays of texts, jwks an object and every other member text, each of
// them null where it is optional.
core::Json client_record(const core::Json& client);

// Claims the right to refresh the access token of (tenant, server) at the
// caller's wall-clock `now`. Returns exactly one of {"access_token": text}
// (still valid for more than 30 s), {"busy": true} (another caller holds an
// unexpired lease), {"reauth_required": true} (the lease that was out ran
// out unfinished; the credential is now marked for re-enrolment: an expired
// lease is ambiguous, its refresh token may have been spent, so it is never
// replayed) or {"lease", "tokens", "client"} (this caller must refresh and
// then call finish_refresh). Denied, all 503:
// "upstream_oauth_enrollment_required", "upstream_oauth_reauthentication_
// required", "upstream_oauth_auth_method_unsupported",
// "upstream_oauth_client_secret_missing"; the vault's refusals pass through.
// One tenant transaction: the read-decide-write is atomic across processes.
core::Json claim_refresh(OAuthVault& vault, std::string_view tenant, std::string_view server, double now);

// Stores the outcome of the lease holder's refresh and releases the lease:
// with `token`, the new token (a missing refresh token keeps the stored one)
// issued now, state "ready"; without, state "reauth_required". Denied
// "upstream_oauth_refresh_conflict" (409) when the stored lease id is not
// `lease`; the lease id alone decides. A token that is not a token record
// raises InvalidValue and leaves the lease in place.
void finish_refresh(OAuthVault& vault, std::string_view tenant, std::string_view server, std::string_view lease,
                    const std::optional<core::Json>& token = std::nullopt);

// Releases the lease of a refresh that consumed no grant (the request was
// never sent, or the token endpoint answered 429 or 5xx, so the refresh
// token is still good): state "ready" with the stored tokens, no lease. A
// caller's cancellation or a network blip must not cost the whole tenant its
// credential. Denied "upstream_oauth_refresh_conflict" (409) as in
// finish_refresh.
void release_refresh(OAuthVault& vault, std::string_view tenant, std::string_view server, std::string_view lease);

// The module's registration: its name, version 1, its table.
storage::kernel::Module module();

// One registration line of a composition: registers the module on `kernel`
// and keeps its object there.
void install(storage::kernel::Kernel& kernel);

// The object install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
OAuthVault& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::oauth_vault
