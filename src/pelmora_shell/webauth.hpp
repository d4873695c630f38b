#pragma once
// Web sessions of the account service: signed session cookies, the secret
// that signs them, and the account id an e-mail address names.
//
// A token is `body.signature`: the claims {"t","e","exp"[,"g"]} as compact
// ASCII JSON in unpadded base64url, then the HMAC-SHA-256 of that body text
// under the secret's UTF-8 bytes, also unpadded base64url. Every process that
// holds the secret checks a token without a lookup; the only server-side
// state is the account's session generation (pelmora_shell/sessions.hpp),
// which the caller compares with `generation`.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/shared_value.hpp"

namespace pelmora_shell::webauth {

// 30 days: a token's default lifetime and the cookie's maximum age.
inline constexpr std::int64_t SESSION_TTL = 2592000;

// The shortest secret that may sign sessions, in bytes.
inline constexpr std::size_t MIN_SECRET_BYTES = 32;

// Base64 with the URL-safe alphabet, every trailing "=" removed.
std::string _b64url(std::string_view raw);

// Python's lenient urlsafe decoding of a segment: the padding is restored,
// "-_" and "+/" both decode, other stray ASCII characters are skipped,
// decoding stops at a "=" that completes a group, and an incomplete final
// group (one data character past a multiple of four, or missing padding after
// a pad was seen short) is an InvalidValue, as is a non-ASCII byte.
std::string _b64url_decode(std::string_view segment);

// "g-" and the first 12 hex digits of the SHA-256 of the address, trimmed of
// Unicode white space and lower-cased by the full mapping.
std::string tenant_for_email(std::string_view email);

// The claims of a valid token.
struct Claims {
  std::string tenant;
  std::optional<std::string> email;  // absent when the token carries none
  std::int64_t generation = 0;
};

// A token for `tenant` and `email`, valid until the issue time (whole
// seconds) plus `ttl`; `generation` is carried only when it is not 0.
std::string issue_session(std::string_view tenant, std::string_view email, std::string_view secret,
                          std::int64_t ttl = SESSION_TTL, std::optional<double> now = std::nullopt,
                          std::int64_t generation = 0);

// The claims of `token`, or nothing for an empty token or secret, a token
// without ".", a signature that differs (compared in constant time before
// anything of the body is decoded), a body that does not decode or parse, or
// an `exp` before `now` (a token whose `exp` equals `now` is still valid).
// Never throws for any token.
std::optional<Claims> read_session(std::string_view token, std::string_view secret,
                                   std::optional<double> now = std::nullopt);

// The secret could not be had, or is unfit to sign with; the message says
// what to do.
class SecretUnavailable : public brindlecoast::core::Error {
 public:
  explicit SecretUnavailable(const std::string& message) : Error(message, "session_secret") {}
};

// The signing secret: PELMORA_SESSION_SECRET when set and not empty, used as
// it is; else the file "session_secret" in `data_dir` (or PELMORA_DATA_DIR
// when `data_dir` is empty), made once with 64 random hex characters through
// an exclusively created 0600 temporary file hard-linked into place, so that
// processes starting together agree on the first one linked. Fails with
// SecretUnavailable when neither is set, when the file is empty, and when
// the secret is shorter than MIN_SECRET_BYTES (a short key signs forgeable
// cookies); the operating system's errors (core::Error) otherwise.
std::string session_secret(std::string_view data_dir = {});

// ---- Google ID tokens ------------------------------------------------------

// Google's published signing-key set for ID tokens, and the two issuer
// values its tokens carry.
inline constexpr std::string_view GOOGLE_CERTS = "https://www.googleapis.com/oauth2/v3/certs";
inline constexpr std::array<std::string_view, 2> GOOGLE_ISSUERS = {"https://accounts.google.com",
                                                                   "accounts.google.com"};

// The key-set address in use: PELMORA_GOOGLE_CERTS_URL when set and not
// empty, else GOOGLE_CERTS. Throws core::InvalidValue for an address that is
// not https: the keys decide who may sign in.
std::string google_certs_url();

// A token refused: the message is the code alone ("malformed_token",
// "bad_signature", ...). Faults of the key set or of the fetcher are other
// errors and carry no code.
class TokenRejected : public brindlecoast::core::InvalidValue {
 public:
  explicit TokenRejected(const char* code) : InvalidValue(code, "token_rejected") {}
};

// Fetches the key set from the address given; returns the parsed document.
using KeyFetcher = std::function<brindlecoast::core::Json(const std::string& url)>;

// The signing-key cache a process shares between its verifying threads.
// The key map is replaced whole, never edited, and held by shared pointer,
// so a verification keeps the map it obtained; no lock is held across a
// fetch, so threads that find it stale together may each fetch (the last
// store wins). A key id the cache does not know forces at most one refresh
// per FORCED_REFRESH_GAP seconds: otherwise any anonymous post naming a
// made-up key id would make the service fetch.
class GoogleKeys {
 public:
  using KeyMap = std::map<std::string, brindlecoast::core::Json, std::less<>>;
  static constexpr double MAX_AGE = 3600;
  static constexpr double FORCED_REFRESH_GAP = 30;

  // Ages the key set by `clock`'s wall reading; the clock outlives the
  // cache. `url`: the address handed to the fetcher.
  explicit GoogleKeys(std::string url = std::string(GOOGLE_CERTS),
                      const brindlecoast::core::Clock& clock = brindlecoast::core::system_clock());

  // The current key map, refreshed first when older than MAX_AGE or empty.
  // A failed refresh changes nothing and its error passes through.
  std::shared_ptr<const KeyMap> keys(const KeyFetcher& fetcher);
  // Marks the cache stale for an unknown key id; false (and nothing
  // changes) when another forced refresh happened within the gap.
  bool force_stale();

  double fetched() const noexcept { return fetched_.load(); }
  // For tests: sets the time of the last completed fetch.
  void set_fetched(double when) noexcept { fetched_.store(when); }
  const std::string& url() const noexcept { return url_; }

 private:
  double now() const;

  std::string url_;
  const brindlecoast::core::Clock& clock_;
  brindlecoast::core::SharedValue<KeyMap> keys_;
  std::atomic<double> fetched_{0};
  std::atomic<double> last_forced_{-1e18};
};

// A verified Google identity: the address trimmed and lower-cased, the
// subject exactly as received.
struct GoogleIdentity {
  std::string email;
  std::string subject;
};

// Verifies an ID token against `client_id` and the keys of `keys`; `now`
// judges expiry only (the wall clock when absent); `nonce`, when given, must
// equal the token's "nonce" claim. Throws TokenRejected with the first code
// that applies; fetcher errors and faults of the key set or a key object
// pass through as other errors.
GoogleIdentity verify_google_identity(std::string_view credential, std::string_view client_id,
                                      const KeyFetcher& fetcher, GoogleKeys& keys,
                                      std::optional<double> now = std::nullopt,
                                      std::optional<std::string_view> nonce = std::nullopt);

// The same verification, returning only the address.
std::string verify_google_token(std::string_view credential, std::string_view client_id, const KeyFetcher& fetcher,
                                GoogleKeys& keys, std::optional<double> now = std::nullopt,
                                std::optional<std::string_view> nonce = std::nullopt);

}  // namespace pelmora_shell::webauth
