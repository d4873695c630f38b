// Verification of Google ID tokens against Google's published keys.

#include <cmath>
#include <cstdlib>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/auth.hpp"
#include "pelmora_shell/webauth.hpp"

namespace pelmora_shell::webauth {

namespace core = brindlecoast::core;
namespace auth = brindlecoast::service::auth;

namespace {

// Reports trouble with the published key set, apart from TokenRejected, which blames the
// credential. Being noreturn, it lets rsa_key_of end its catch branch without a value.
[[noreturn]] void key_fault(const std::string& what) { throw core::Error(what, "google_signing_keys"); }

// Three segments at every "."; anything else is not a token.
bool split_token(std::string_view credential, std::string_view (&parts)[3]) {
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = credential.find('.', start);
    if (i < 2) {
      if (dot == std::string_view::npos) return false;
      parts[i] = credential.substr(start, dot - start);
      start = dot + 1;
    } else {
      // A dot after the second one means a fourth segment, so "a.b.c.d" is refused here and "a.b"
      // in the branch above. Empty segments pass, and the parts are views into the credential, not
      // copies.
      if (dot != std::string_view::npos) return false;
      parts[i] = credential.substr(start);
    }
  }
  return true;
}

// An InvalidValue from the base64 or the JSON step becomes malformed_token. Despite the name, an
// array or a number is returned too; the caller tests is_object before it looks up members.
core::Json decoded_object_or_reject(std::string_view segment) {
  core::Json value;
  try {
    value = core::loads_bytes(_b64url_decode(segment));
  } catch (const core::InvalidValue&) {
    throw TokenRejected("malformed_token");
  }
  return value;
}

// Booleans and numeric strings fall to the default and are refused, unlike in number_of for
// sessions, which reads booleans as 1 or 0. On false, out keeps its value.
bool is_exp_number(const core::Json& value, double& out) {
  switch (value.kind()) {
    case core::Json::Kind::Int:
      out = static_cast<double>(value.as_int());
      return true;
    case core::Json::Kind::Double:
      out = value.as_double();
      return true;
    case core::Json::Kind::BigInt:
      out = value.as_bigint().to_double();
      return true;
    default:
      return false;
  }
}

bool valid_subject(const core::Json* sub) {
  if (!sub || !sub->is_string()) return false;
  const std::string& text = sub->as_string();
  // The size is in bytes, which equals characters here because the loop refuses everything outside
  // ASCII.
  if (text.empty() || text.size() > 255) return false;
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return false;
  }
  return true;
}

// The RSA public key of a key object from its "n" and "e" alone: the other
// members (key type, algorithm, use) are not examined.
auth::VerificationKey rsa_key_of(const core::Json& object) {
  const core::Json* n = object.find("n");
  const core::Json* e = object.find("e");
  if (!n || !e || !n->is_string() || !e->is_string()) key_fault("google signing key lacks its RSA numbers");
  core::JsonObject entry;
  // The type is set here and the algorithm below, so the published entry's own "kty" and "alg"
  // have no say in how the key is used.
  entry.set("kty", core::Json("RSA"));
  try {
    // Decoding and encoding again brings padded or standard-alphabet numbers to the unpadded
    // URL-safe form before parse_jwk sees them.
    entry.set("n", core::Json(_b64url(_b64url_decode(n->as_string()))));
    entry.set("e", core::Json(_b64url(_b64url_decode(e->as_string()))));
    return auth::parse_jwk(core::Json(std::move(entry)), "RS256");
  } catch (const core::InvalidValue&) {
    key_fault("google signing key is not a usable RSA public key");
  }
}

}  // namespace

std::string google_certs_url() {
  const char* value = std::getenv("PELMORA_GOOGLE_CERTS_URL");
  if (!value || !*value) return std::string(GOOGLE_CERTS);
  const std::string url(value);
  if (url.rfind("https://", 0) != 0) throw core::InvalidValue("PELMORA_GOOGLE_CERTS_URL must be an https address");
  return url;
}

// The map starts empty rather than null, so keys() can dereference it at once, and its emptiness
// forces the first fetch.
GoogleKeys::GoogleKeys(std::string url, const core::Clock& clock)
    : url_(std::move(url)), clock_(clock), keys_(std::make_shared<const KeyMap>()) {}

double GoogleKeys::now() const { return clock_.wall(); }

// Hands out a shared snapshot: a later refresh swaps the pointer, while a caller still holding the
// old map can go on reading it.
std::shared_ptr<const GoogleKeys::KeyMap> GoogleKeys::keys(const KeyFetcher& fetcher) {
  std::shared_ptr<const KeyMap> current = keys_.load();
  // An empty map does not count as fresh, so after an answer without keys the next call fetches
  // again.
  if (!current->empty() && now() - fetched_.load() <= MAX_AGE) return current;
  const core::Json document = fetcher(url_);
  if (!document.is_object()) key_fault("google key set is not a JSON object");
  // The new map is built aside and published only once every entry has passed. A fault on the way
  // throws with the old map and its time still in place. Of two entries with the same id the later
  // one stays.
  auto fresh = std::make_shared<KeyMap>();
  if (const core::Json* list = document.find("keys")) {
    if (!list->is_array()) key_fault("google key set's keys are not a list");
    for (const core::Json& entry : list->as_array()) {
      if (!entry.is_object()) key_fault("google key set holds an entry that is not an object");
      const core::Json* kid = entry.find("kid");
      if (!kid || !kid->is_string()) key_fault("google key set holds a key without its id");
      (*fresh)[kid->as_string()] = entry;
    }
  }
  std::shared_ptr<const KeyMap> stored = std::move(fresh);
  // The map goes in before its time; the other way round, a call starting between the two stores
  // would take the old map for a fresh one.
  keys_.store(stored);
  fetched_.store(now());
  return stored;
}

// Allows one forced refresh per FORCED_REFRESH_GAP among all threads sharing this object. It only
// marks the map stale; the fetch happens in the next keys() call, and the gap stays used up even
// if that fetch throws.
bool GoogleKeys::force_stale() {
  const double at = now();
  double last = last_forced_.load();
  while (at - last >= FORCED_REFRESH_GAP) {
    // A failed exchange reloads last, so a thread that lost the race sees the winner's time and
    // leaves the loop, while a spurious failure simply tries again.
    if (last_forced_.compare_exchange_weak(last, at)) {
      fetched_.store(0);
      return true;
    }
  }
  return false;
}

// No claim is judged until the signature has verified, so reasons such as bad_audience come out
// only for tokens signed with a key from the set. Faults in the key set leave as core::Error from
// key_fault.
GoogleIdentity verify_google_identity(std::string_view credential, std::string_view client_id,
                                      const KeyFetcher& fetcher, GoogleKeys& keys, std::optional<double> now,
                                      std::optional<std::string_view> nonce) {
  const double at = now ? *now : core::system_clock().wall();
  // Without this check an empty "aud" claim would match an empty client_id.
  if (client_id.empty()) throw TokenRejected("google_login_not_configured");

  std::string_view parts[3];
  if (!split_token(credential, parts)) throw TokenRejected("malformed_token");
  const core::Json header = decoded_object_or_reject(parts[0]);
  const core::Json payload = decoded_object_or_reject(parts[1]);
  std::string signature;
  try {
    signature = _b64url_decode(parts[2]);
  } catch (const core::InvalidValue&) {
    throw TokenRejected("malformed_token");
  }
  if (!header.is_object() || !payload.is_object()) throw TokenRejected("malformed_token");

  const core::Json* alg = header.find("alg");
  if (!alg || !alg->is_string() || alg->as_string() != "RS256") throw TokenRejected("unexpected_algorithm");

  const core::Json* kid = header.find("kid");
  // The result points into the map passed in, so that map's shared pointer must be held for as
  // long as the key object is used.
  const auto lookup = [&](const GoogleKeys::KeyMap& map) -> const core::Json* {
    if (!kid || !kid->is_string()) return nullptr;
    auto found = map.find(kid->as_string());
    return found == map.end() ? nullptr : &found->second;
  };
  std::shared_ptr<const GoogleKeys::KeyMap> map = keys.keys(fetcher);
  const core::Json* key_object = lookup(*map);
  if (!key_object) {
    // An unknown id may belong to a key published since the last fetch, so one refetch is tried,
    // unless another was forced too recently.
    if (!keys.force_stale()) throw TokenRejected("unknown_signing_key");
    map = keys.keys(fetcher);
    key_object = lookup(*map);
    if (!key_object) throw TokenRejected("unknown_signing_key");
  }

  const auth::VerificationKey key = rsa_key_of(*key_object);
  std::string signed_text;
  signed_text.reserve(parts[0].size() + 1 + parts[1].size());
  // The signature covers the segments as they arrived, joined by the dot; encoding the parsed JSON
  // again could give other bytes.
  signed_text.append(parts[0]).append(".").append(parts[1]);
  bool verified = false;
  try {
    verified = auth::verify_signature(key, signed_text, signature);
  } catch (const std::exception&) {
    verified = false;
  }
  if (!verified) throw TokenRejected("bad_signature");

  const core::Json* iss = payload.find("iss");
  if (!iss || !iss->is_string() ||
      (iss->as_string() != GOOGLE_ISSUERS[0] && iss->as_string() != GOOGLE_ISSUERS[1]))
    throw TokenRejected("bad_issuer");
  const core::Json* aud = payload.find("aud");
  if (!aud || !aud->is_string() || aud->as_string() != client_id) throw TokenRejected("bad_audience");

  double exp = 0;
  if (const core::Json* claim = payload.find("exp")) {
    if (!is_exp_number(*claim, exp)) throw TokenRejected("token_expired");
  }
  // A missing claim leaves 0 and so counts as expired. The comparison is strict: 1000 is expired
  // at 1000.0 but not at 999.5. Infinity needs its own test, since it would pass the comparison at
  // every time.
  if (!std::isfinite(exp) || !(exp > at)) throw TokenRejected("token_expired");

  const core::Json* email = payload.find("email");
  const core::Json* verified_claim = payload.find("email_verified");
  const bool says_verified =
      verified_claim && ((verified_claim->is_bool() && verified_claim->as_bool()) ||
                         (verified_claim->is_string() && verified_claim->as_string() == "true"));
  if (!core::truthy(email) || !says_verified) throw TokenRejected("email_not_verified");

  if (nonce) {
    const core::Json* claim = payload.find("nonce");
    if (!claim || !claim->is_string() || claim->as_string() != *nonce) throw TokenRejected("bad_nonce");
  }

  const core::Json* sub = payload.find("sub");
  if (!valid_subject(sub)) throw TokenRejected("invalid_google_subject");
  if (!email->is_string() || core::text::length(email->as_string()) > 320) throw TokenRejected("invalid_google_email");

  return {core::unicode::lower(core::pychars::strip(email->as_string())), sub->as_string()};
}

std::string verify_google_token(std::string_view credential, std::string_view client_id, const KeyFetcher& fetcher,
                                GoogleKeys& keys, std::optional<double> now, std::optional<std::string_view> nonce) {
  return verify_google_identity(credential, client_id, fetcher, keys, now, nonce).email;
}

}  // namespace pelmora_shell::webauth
