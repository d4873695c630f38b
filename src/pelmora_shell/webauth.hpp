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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"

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

}  // namespace pelmora_shell::webauth
