#pragma once
// Crash points of the payment paths, for the tests that kill the account
// service between two steps: a test build (PELMORA_CRASH_POINTS, never set
// in a release build) kills its own process with SIGKILL at the point named
// by PELMORA_TEST_CRASH. Elsewhere a crash point is nothing.

#include <string_view>

namespace pelmora_shell::issuer {

#ifdef PELMORA_CRASH_POINTS
void crash_point(std::string_view name);
#else
inline void crash_point(std::string_view) {}
#endif

}  // namespace pelmora_shell::issuer
