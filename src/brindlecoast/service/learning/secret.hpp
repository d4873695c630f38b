#pragma once
// SECRET: what the learning module treats as a credential or a personal
// address in a text it keeps. Failure proposals store their observation and
// suggestion with every match replaced by "[REDACTED]"; a failure
// environment holding any match is refused outright.
//
// The rule is one case-insensitive pattern of alternatives, tried in this
// order at each position, leftmost match first, matches never overlapping
// (Python `re` semantics: IGNORECASE, Unicode \s, \S, \w and \b from
// core/pychars.hpp):
//
//   1. bearer\s+\S+
//   2. (?:api[_-]?key|token|password|secret)\s*[=:]\s*["']?[^\s"']+
//   3. \bsk-[A-Za-z0-9_-]+
//   4. \b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b
//   5. \b(?:PREFIX[A-Za-z0-9_-]{N,}|...): a vendor token, a fixed prefix
//      of kVendorTokens followed by a long random run
//   6. \beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*: a JSON Web
//      Token (its header and claims are JSON objects, so both start "eyJ")
//   7. -----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----[\s\S]*?
//      (?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\Z):
//      a PEM private-key block, to its end line, or to the end of a text cut
//      short
//   8. \bbasic\s+B64: HTTP Basic credentials, B64 being a run of padded
//      base64 ([A-Za-z0-9+/], a length that is a multiple of 4, at most two
//      "=" at its end, not followed by another base64 character or "=")
//      that decodes to bytes holding a ":", as user:password does; a word
//      after "basic" ("basic settings") is left alone
//   9. (?<=://)[^\s/?#@:]*:[^\s/?#@]+(?=@): the user name and password of
//      a URL's user-info, leaving its scheme, "@" and host in place
//
// Under IGNORECASE the letter classes take Python's case-insensitive sets:
// [A-Z] is also a-z, U+0130, U+0131, U+017F and U+212A (the Kelvin sign),
// and the literal letters i, k and s match those as Python's do.
//
// The matcher is hand-written and linear in the length of the text: it
// reads the text once into run-length tables (for each position, where the
// run of each character class starting there ends), after which every
// alternative at a position is decided in constant time; the one unbounded
// look-ahead, the end line of a private-key block, is searched forward
// from a position that only grows. Backtracking engines run alternative 4
// in quadratic time on texts like "a.a.a.a…", which is why the pattern is
// not handed to one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::service::learning {

// What every match is replaced by.
inline constexpr std::string_view REDACTED = "[REDACTED]";

// One vendor token shape: the prefix (matched without regard to case) and
// the least length of the random run after it.
struct VendorToken {
  std::string_view prefix;
  std::size_t min_run;
};

// GitHub, GitLab, Slack, Stripe, AWS, Google, npm, PyPI, Hugging Face,
// DigitalOcean and Shopify credentials, in the order they are tried.
inline constexpr VendorToken kVendorTokens[] = {
    {"ghp_", 30},    {"gho_", 30},    {"ghu_", 30},    {"ghs_", 30},     {"ghr_", 30},     {"github_pat_", 22},
    {"glpat-", 20},  {"xoxb-", 10},   {"xoxp-", 10},   {"xoxa-", 10},    {"xoxr-", 10},    {"xoxs-", 10},
    {"xoxe-", 10},   {"sk_live_", 16}, {"rk_live_", 16}, {"sk_test_", 16}, {"rk_test_", 16}, {"whsec_", 24},
    {"AKIA", 16},    {"ASIA", 16},    {"AIza", 35},    {"npm_", 36},     {"pypi-", 50},    {"hf_", 30},
    {"dop_v1_", 64}, {"shpat_", 32},  {"shpss_", 32},  {"shpca_", 32},
};

// One match: byte offsets into the text, end exclusive.
struct SecretMatch {
  std::size_t begin;
  std::size_t end;
};

// Every match of SECRET in `text` (generalized UTF-8), left to right,
// without overlap.
std::vector<SecretMatch> secret_matches(std::string_view text);

// Whether SECRET matches anywhere in `text`.
bool has_secret(std::string_view text);

// `text` with every match replaced by REDACTED.
std::string redact(std::string_view text);

}  // namespace brindlecoast::service::learning
