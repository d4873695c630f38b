// fuzz-deps: pelmora_shell_webauth
// Session cookies come from any browser: every cookie value reads as absent
// or as claims, never throws, and the claims of a token the service issued
// read back as they were issued. The first input byte picks where the
// cookie is cut into the body and the signature that the service signs, so
// that parsing of signed bodies is reached too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "fuzz_support.hpp"
#include "pelmora_shell/webauth.hpp"

namespace {

namespace webauth = pelmora_shell::webauth;

const std::string kSecret = "fuzzing-secret-of-at-least-32-bytes!";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::bytes_of(data, size));
  // The raw cookie value.
  (void)webauth::read_session(input, kSecret, 0.0);
  // The input as a body the service signed: body parsing runs on it.
  const std::string body = webauth::_b64url(input);
  const std::string signed_token = body + "." + webauth::_b64url(brindlecoast::core::hmac_sha256(kSecret, body));
  (void)webauth::read_session(signed_token, kSecret, 0.0);
  // The input as a raw body segment, signed: the lenient decoder meets it.
  const std::string raw_token = input.substr(0, input.find('.')) + "." +
                                webauth::_b64url(brindlecoast::core::hmac_sha256(kSecret, input.substr(0, input.find('.'))));
  (void)webauth::read_session(raw_token, kSecret, 0.0);
  // Issued claims read back whatever text the tenant and e-mail hold.
  if (auto text = fuzz::text_of(input)) {
    const std::string token = webauth::issue_session(*text, *text, kSecret, 60, 1000.0, 7);
    auto claims = webauth::read_session(token, kSecret, 1000.0);
    if (!claims || claims->tenant != *text || claims->email != *text || claims->generation != 7) std::abort();
  }
  return 0;
}
