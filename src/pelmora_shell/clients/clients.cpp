/*
 * Composes the client string from the compiled-in version macros and the names uname reports, and
 * tests such strings against a fixed length and character set that does not vary with the locale.
 */
#include "pelmora_shell/clients.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/errors.hpp"
#include "pelmora_version.hpp"

namespace pelmora_shell::clients {

std::string describe() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    throw core::IoFailure(std::string("uname failed: ") + std::strerror(errno));
  }
  std::string out = "pelmora-desktop/" PELMORA_DESKTOP_VERSION " (";
  out += core::ascii::lower(names.sysname);
  out += ' ';
  out += core::ascii::lower(names.machine);
  out += "; core " PELMORA_CORE_VERSION ")";
  return out;
}

bool well_formed(std::string_view client) {
  if (client.empty() || client.size() > 120) return false;
  for (char c : client) {
    // Explicit ranges instead of std::isalnum, whose answer follows the C locale and which is
    // undefined for negative char values, as the bytes of non-ASCII UTF-8 can be.
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    switch (c) {
      case ' ': case '.': case '_': case ';': case ':': case '/': case '(': case ')': case '+': case '-':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace pelmora_shell::clients
