/*
 * Turns an access token into a tenant and, on request, an actor, or ends in a refusal. validate is
 * the entry point: it bounds the token's length and maps what check throws. check splits the
 * token, finds the key named by its header, verifies the signature and only then reads the claims.
 * It calls refresh under lock_ when the cached map is stale or may lack the key. refresh replaces
 * the map and both of its times together, after the whole document has parsed, so a failed fetch
 * leaves all three as they were.
 */
#include "brindlecoast/service/auth.hpp"

#include <chrono>
#include <cmath>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/auth/refusals.hpp"

namespace brindlecoast::service::auth {

namespace {

constexpr std::size_t kMaxToken = 16384;
constexpr std::size_t kMaxKeySet = 262144;
constexpr double kKeySetLifetime = 300;
constexpr double kUnknownKeyRefetch = 30;
// Seconds of clock difference tolerated on the time claims, in the token's favour on either side.
constexpr double kLeeway = 15;
constexpr auto kFetchTimeout = std::chrono::seconds(10);

// Any failure of the token or the key set.
struct Invalid {};

// Keeps empty pieces, so the count is always one more than the number of dots: "a..c" gives three
// segments, the middle one empty, and an empty token gives one.
std::vector<std::string> segments(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = token.find('.', start);
    out.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// Bad base64url and bad JSON both become Invalid, so check needs no handling of its own for a
// malformed segment.
core::Json decoded_json(const std::string& segment) {
  auto bytes = core::base64url_decode(segment);
  if (!bytes) throw Invalid{};
  try {
    return core::loads_bytes(*bytes);
  } catch (const core::Error&) {
    throw Invalid{};
  }
}

// Python's str.split(): the pieces between runs of white space.
std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = core::text::next(text, pos);
    if (core::pychars::is_space(cp)) {
      // The move leaves piece in an unspecified state; the clear that follows makes it usable for
      // the next word. Runs of white space add nothing because piece is then empty.
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(text.substr(start, pos - start));
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// Infinite and NaN readings are refused because the comparisons in check would misjudge them: NaN
// compares false with everything and would pass each test.
double number(const core::Json& claims, std::string_view name) {
  const core::Json* value = claims.find(name);
  if (!value || !value->is_number()) throw Invalid{};
  const double seconds = value->to_double();
  if (!std::isfinite(seconds)) throw Invalid{};
  return seconds;
}

}  // namespace

OIDC::OIDC(const config::Settings& config, const core::Clock& clock) : config_(config), clock_(clock) {}

net::Task<void> OIDC::refresh(net::HttpClient& client, double now) {
  net::ClientRequest request;
  request.url = config_.oidc_jwks_url.text;
  request.timeout = kFetchTimeout;
  // The same span as the request timeout, measured here across the body as well, so that a server
  // sending small chunks slowly is cut off when a chunk arrives after the deadline.
  const auto deadline = std::chrono::steady_clock::now() + kFetchTimeout;
  auto response = co_await client.send(std::move(request));
  if (response->status < 200 || response->status > 299) throw Invalid{};
  std::string body;
  while (auto chunk = co_await response->next()) {
    // The size is tested before the chunk is appended, so body never grows past kMaxKeySet.
    if (body.size() + chunk->size() > kMaxKeySet || std::chrono::steady_clock::now() > deadline) {
      response->close();
      throw Invalid{};
    }
    body += *chunk;
  }
  core::Json document;
  try {
    document = core::loads(body);
  } catch (const core::Error&) {
    throw Invalid{};
  }
  const core::Json* entries = document.is_object() ? document.find("keys") : nullptr;
  if (!entries || !entries->is_array()) throw Invalid{};
  auto keys = std::make_shared<KeyMap>();
  for (const core::Json& entry : entries->as_array()) {
    if (!entry.is_object()) continue;
    const core::Json* use = entry.find("use");
    // A key without "use" is accepted; one marked for anything but signatures is passed over.
    if (use && !(use->is_string() && use->as_string() == "sig")) continue;
    const core::Json* alg = entry.find("alg");
    // Entries for other algorithms are skipped, so a mixed set still loads. From here on the entry
    // is one this code would use, and a missing id or malformed key rejects the whole set. Two
    // entries with the same id leave the later one.
    if (!alg || !alg->is_string() || (alg->as_string() != "RS256" && alg->as_string() != "ES256")) continue;
    const core::Json* kid = entry.find("kid");
    if (!kid || !kid->is_string()) throw Invalid{};
    try {
      (*keys)[kid->as_string()] = parse_jwk(entry, alg->as_string());
    } catch (const core::InvalidValue&) {
      throw Invalid{};
    }
  }
  // The new map is swapped in whole; a caller still holding the earlier shared_ptr keeps its map
  // alive. Both times count from the reading taken before the fetch, so a slow download shortens
  // the lifetime rather than extending it.
  keys_ = std::move(keys);
  expires_ = now + kKeySetLifetime;
  last_refresh_ = now;
}

net::Task<Validated> OIDC::check(const std::string& token, net::HttpClient& client,
                                 const std::optional<std::string>& scope, bool identity) {
  const std::vector<std::string> parts = segments(token);
  if (parts.size() != 3) throw Invalid{};
  const core::Json header = decoded_json(parts[0]);
  if (!header.is_object()) throw Invalid{};
  const core::Json* alg = header.find("alg");
  const core::Json* kid = header.find("kid");
  // Only the two asymmetric algorithms pass, so a header naming "none" or an HMAC algorithm ends
  // here, before any key is looked up.
  if (!alg || !alg->is_string() || (alg->as_string() != "RS256" && alg->as_string() != "ES256")) throw Invalid{};
  if (!kid || !kid->is_string()) throw Invalid{};
  const std::string& key_id = kid->as_string();
  {
    // The guard is held across the awaited fetch. Calls that waited for it test the cache again
    // with their own clock reading and normally find the fresh map, without fetching.
    auto guard = co_await lock_.lock();
    const double now = clock_.monotonic();
    const bool known = keys_ && keys_->contains(key_id);
    // An unknown id fetched 40 seconds after the last refresh triggers another fetch, one after 20
    // seconds does not, so made-up ids cannot cause a fetch per token.
    if (now > expires_ || (!known && now - last_refresh_ > kUnknownKeyRefetch)) co_await refresh(client, now);
  }
  // A copy of the pointer keeps the map, and the iterator into it, valid even if another call
  // replaces keys_.
  const auto keys = keys_;
  if (!keys) throw Invalid{};
  auto found = keys->find(key_id);
  // The header's algorithm must be the one the key was published for; the token does not get to
  // choose how a key is used.
  if (found == keys->end() || found->second.algorithm != alg->as_string()) throw Invalid{};
  auto signature = core::base64url_decode(parts[2]);
  // The signature covers the two segments as received, still encoded and joined by the dot, not
  // their decoded content.
  if (!signature || !verify_signature(found->second, parts[0] + "." + parts[1], *signature)) throw Invalid{};

  const core::Json claims = decoded_json(parts[1]);
  if (!claims.is_object()) throw Invalid{};
  for (std::string_view required : {"exp", "iat", "iss", "aud", "sub"}) {
    if (!claims.find(required)) throw Invalid{};
  }
  const double now = clock_.wall();
  // With the clock at 1000, an "exp" of 985 is refused and 986 accepted; an "iat" or "nbf" of 1015
  // is accepted and 1016 refused.
  if (number(claims, "exp") <= now - kLeeway) throw Invalid{};
  if (number(claims, "iat") > now + kLeeway) throw Invalid{};
  if (claims.find("nbf") && number(claims, "nbf") > now + kLeeway) throw Invalid{};
  const core::Json& issuer = claims.at("iss");
  if (!issuer.is_string() || issuer.as_string() != config_.oidc_issuer.text) throw Invalid{};
  const core::Json& audience = claims.at("aud");
  bool audience_ok = audience.is_string() && audience.as_string() == config_.oidc_audience;
  if (audience.is_array()) {
    for (const core::Json& item : audience.as_array()) {
      // One non-text item rejects the token, even when another item matches the audience.
      if (!item.is_string()) throw Invalid{};
      audience_ok = audience_ok || item.as_string() == config_.oidc_audience;
    }
  }
  if (!audience_ok) throw Invalid{};
  const core::Json& subject = claims.at("sub");
  if (!subject.is_string()) throw Invalid{};

  if (scope) {
    // A claim that is not a text grants no scope.
    const core::Json* granted = claims.find("scope");
    bool has = false;
    if (granted && granted->is_string()) {
      // Whole words are compared, so a granted "read:all" does not satisfy a required "read".
      for (const auto& piece : split_whitespace(granted->as_string())) has = has || piece == *scope;
    }
    if (!has) throw core::Refusal(refusals::insufficient_scope);
  }
  const core::Json* tenant = claims.find(config_.oidc_tenant_claim);
  if (!tenant || !tenant->is_string() || tenant->as_string().empty()) throw Invalid{};
  Validated result{tenant->as_string(), {}};
  if (identity) result.actor = identity::subject_actor(issuer.as_string(), subject.as_string());
  co_return result;
}

// token and scope are taken by value so that they live in this coroutine's frame; check only
// borrows them while it is awaited. client must outlive the task.
net::Task<Validated> OIDC::validate(std::string token, net::HttpClient& client, std::optional<std::string> scope,
                                    bool identity) {
  if (config_.oidc_issuer.text.empty() || core::text::length(token) > kMaxToken) {
    throw core::Refusal(refusals::invalid_access_token);
  }
  std::exception_ptr failure;
  try {
    co_return co_await check(token, client, scope, identity);
  } catch (const core::Refusal&) {
    // Passed on unchanged, which keeps insufficient_scope a 403 instead of folding it into the 401
    // below.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (net::is_cancellation(failure)) std::rethrow_exception(failure);
  throw core::Refusal(refusals::invalid_access_token);
}

}  // namespace brindlecoast::service::auth
