// fuzz-deps: pelmora_shell_webauth
// A posted Google ID token is anonymous input: whatever the text, the
// verification refuses it with one of its codes or passes it, and never
// fetches more than the first fill plus one forced refresh.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "brindlecoast/core/clock.hpp"
#include "fuzz_support.hpp"
#include "pelmora_shell/webauth.hpp"

namespace core = brindlecoast::core;
namespace webauth = pelmora_shell::webauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> codes = {
      "malformed_token",  "unexpected_algorithm", "unknown_signing_key", "bad_signature",
      "bad_issuer",       "bad_audience",         "token_expired",       "email_not_verified",
      "bad_nonce",        "invalid_google_subject", "invalid_google_email"};
  // A 2048-bit modulus of 0xC5 bytes: a well-formed key whose signatures
  // nothing here can make.
  static const std::string modulus = webauth::_b64url(std::string(256, '\xc5'));
  int fetches = 0;
  const webauth::KeyFetcher fetcher = [&](const std::string&) {
    ++fetches;
    return core::Json::object(
        {{"keys", core::Json::array({core::Json::object({{"kid", "k1"}, {"n", modulus}, {"e", "AQAB"}})})}});
  };
  static const core::ManualClock clock(1'800'000'000.0);
  webauth::GoogleKeys keys("https://keys.invalid/certs", clock);
  const std::string input(fuzz::bytes_of(data, size));
  try {
    webauth::verify_google_identity(input, "cid", fetcher, keys, 1'800'000'000.0, "n");
    std::abort();  // nothing can carry a valid signature of that key
  } catch (const webauth::TokenRejected& refused) {
    if (!codes.contains(refused.what())) std::abort();
  } catch (const core::RecursionExhausted&) {
  }
  if (fetches > 2) std::abort();
  return 0;
}
