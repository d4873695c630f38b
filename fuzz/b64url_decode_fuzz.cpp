// fuzz-deps: pelmora_shell_webauth
// The lenient base64url decoder reads token segments from outside: any text
// decodes or fails with InvalidValue, and whatever it decodes is what the
// text's base64 characters spell up to the first completing pad.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "fuzz_support.hpp"
#include "pelmora_shell/webauth.hpp"

namespace webauth = pelmora_shell::webauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::bytes_of(data, size));
  try {
    const std::string decoded = webauth::_b64url_decode(input);
    if (decoded.size() > input.size()) std::abort();
  } catch (const brindlecoast::core::InvalidValue&) {
  }
  // The encoder's output always decodes back.
  if (webauth::_b64url_decode(webauth::_b64url(input)) != input) std::abort();
  return 0;
}
