/*
 * Compiles to nothing unless PELMORA_CRASH_POINTS is defined; SIGKILL cannot be handled, so no
 * destructor or cleanup runs after it.
 */
#include "pelmora_shell/issuer/crash_points.hpp"

#ifdef PELMORA_CRASH_POINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace pelmora_shell::issuer {

void crash_point(std::string_view name) {
  const char* wanted = std::getenv("PELMORA_TEST_CRASH");
  if (wanted != nullptr && name == wanted) ::kill(::getpid(), SIGKILL);
}

}  // namespace pelmora_shell::issuer
#endif
