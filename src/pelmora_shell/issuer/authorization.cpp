/*
 * Establishes who is calling, from the web session's cookie, a desktop key or the operator's
 * token. resolve_tenant builds on session_of, adding the origin check and the test that the
 * account is enabled; the header checks stand alone.
 */
#include "pelmora_shell/issuer/authorization.hpp"

#include <cstdint>
#include <utility>

#include "pelmora_shell/issuer/operator_billing.hpp"

namespace pelmora_shell::issuer {

// The work handed to run_blocking captures by reference only: the coroutine
// frame holds what it reads, and g++ 12 destroys a temporary lambda that owns
// strings twice when it is an operand of co_await.
net::Task<std::optional<webauth::Claims>> SessionAuthorization::session_of(const net::Request& request) const {
  const auto cookies = cookies_of(request);
  const auto found = cookies.find(std::string(SESSION_COOKIE));
  // A missing cookie is read as an empty one, leaving a single path for refusal.
  auto claims = webauth::read_session(found == cookies.end() ? std::string() : found->second, session_secret_);
  if (!claims) co_return std::nullopt;
  const std::string tenant = claims->tenant;
  const sessions::Sessions* generations = &sessions_;
  const std::int64_t current = co_await net::run_blocking([&] { return generations->current(tenant); });
  // Raising the stored generation ends older sessions: a cookie at 3 is refused once the store
  // says 4.
  if (claims->generation != current) co_return std::nullopt;
  co_return claims;
}

net::Task<std::optional<Person>> SessionAuthorization::resolve_tenant(const net::Request& request) const {
  // Only POST is held to the origin rule, and before any store access.
  if (request.method == "POST" && !same_origin(request, origins_)) co_return std::nullopt;
  auto claims = co_await session_of(request);
  if (!claims) co_return std::nullopt;
  storage::Store* store = &store_;
  const std::string tenant = claims->tenant;
  const bool enabled = co_await net::run_blocking([&] {
    try {
      // An unknown tenant ends up the same as a disabled one.
      return store->tenant(tenant).enabled;
    } catch (const storage::Denied&) {
      return false;
    }
  });
  if (!enabled) co_return std::nullopt;
  co_return std::make_pair(claims->tenant, claims->email);
}

storage::TenantRecord SessionAuthorization::authenticate(const net::Request& request, std::string_view scope) const {
  auto key = request.headers.find("x-pelmora-key");
  // Tried only when the first header is absent, not when its key is refused.
  if (!key) key = request.headers.find("x-morrowgather-key");
  return store_.authenticate(key ? *key : std::string_view(), scope);
}

bool SessionAuthorization::operator_call(const net::Request& request) const {
  const auto supplied = request.headers.find("x-pelmora-admin");
  return operator_token_matches(admin_token_, supplied ? *supplied : std::string_view());
}

}  // namespace pelmora_shell::issuer
