#pragma once
// The build this desktop reports to the account service: a version string of
// the desktop and core packages and the platform's two names, never anything
// about the machine's user or their work. It travels in one request header
// with every usage-meter post, goes into the device label at sign-in and into
// the support report.

#include <string>
#include <string_view>

namespace pelmora_shell::clients {

// The request header that carries the client string.
inline constexpr std::string_view HEADER = "x-pelmora-client";

// "pelmora-desktop/<desktop version> (<sysname> <machine>; core <core version>)",
// the platform's names from uname(2) in ASCII lower case. The platform is
// asked on every call. A failing uname is an operating-system failure (core::IoFailure).
std::string describe();

// The form a client string must have to be recorded: 1 to 120 characters,
// each an ASCII letter or digit, a blank, or one of . _ ; : / ( ) + -
bool well_formed(std::string_view client);

}  // namespace pelmora_shell::clients
