#pragma once
// Validation of OpenID Connect access tokens: JSON Web Tokens signed with
// RS256 or ES256 by a key of the identity provider's published key set,
// issued by the configured issuer for the configured audience, within their
// lifetime, carrying the required scope and naming a tenant.
//
// The key set is fetched from the configured address (no discovery
// document) with the caller's client, kept for 300 seconds, and fetched
// again early for a token naming an unknown key when the last fetch is more
// than 30 seconds old. One lock covers the cache test and the fetch, so at
// most one fetch runs at a time.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/semaphore.hpp"
#include "brindlecoast/service/config.hpp"

namespace brindlecoast::service::auth {

// A verification key of the set, with the algorithm it is for.
struct VerificationKey {
  std::string algorithm;  // "RS256" or "ES256"
  std::shared_ptr<void> key;  // an EVP_PKEY
};

// Builds the key of one key-set entry for `algorithm`; throws
// core::InvalidValue when the entry is not a key of that kind.
VerificationKey parse_jwk(const core::Json& entry, std::string_view algorithm);

// True when `signature` (raw JWS form) signs `input` under `key`.
bool verify_signature(const VerificationKey& key, std::string_view input, std::string_view signature);

struct Validated {
  std::string tenant;
  std::string actor;  // set when asked for
};

class OIDC {
 public:
  // Keeps a reference to `config`, read on every call, and to `clock`: its
  // monotonic reading drives the key cache, its wall reading the token's
  // time claims. Both outlive the validator.
  explicit OIDC(const config::Settings& config, const core::Clock& clock = core::system_clock());

  // Throws core::Refusal "invalid_access_token" 401, or
  // "insufficient_scope" 403 when `scope` is given and the token's "scope"
  // claim lacks it. Cancellation passes through.
  net::Task<Validated> validate(std::string token, net::HttpClient& client, std::optional<std::string> scope,
                                bool identity = false);

  // Key ids of the cached set (for tests).
  std::size_t cached_keys() const noexcept { return keys_ ? keys_->size() : 0; }

 private:
  using KeyMap = std::map<std::string, VerificationKey, std::less<>>;
  net::Task<void> refresh(net::HttpClient& client, double now);
  net::Task<Validated> check(const std::string& token, net::HttpClient& client, const std::optional<std::string>& scope,
                             bool identity);

  const config::Settings& config_;
  const core::Clock& clock_;
  std::shared_ptr<const KeyMap> keys_;
  double expires_ = 0;
  double last_refresh_ = 0;
  net::AsyncMutex lock_;
};

}  // namespace brindlecoast::service::auth
