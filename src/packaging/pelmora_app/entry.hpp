#pragma once
// Entry dispatcher of the desktop executable: the first argument selects the
// mode (editor wrapper, jobs MCP server, proxy, desktop command line,
// benchmark, code-elision self-test, version, usage). The first rule that
// matches decides.

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "packaging/pelmora_app/modes.hpp"
#include "pelmora_version.hpp"

namespace packaging::pelmora_app {

inline constexpr std::string_view kUsage =
    "usage: pelmora run <agent> [args...] | login | logout | connect | disconnect | status | report | "
    "benchmark | code | recovery | agents | ci start|stop | mcp | uninstall [--yes] | --version";

inline constexpr std::string_view kVersionLine =
    "pelmora-desktop " PELMORA_DESKTOP_VERSION " (core " PELMORA_CORE_VERSION ")";

// Words handed to the desktop command line whose result is dropped.
inline constexpr std::array<std::string_view, 11> kAccountWords = {
    "login", "logout", "connect", "disconnect", "status", "report", "code", "recovery", "compaction", "agents",
    "uninstall"};

inline constexpr std::array<std::string_view, 3> kHelpWords = {"-h", "--help", "help"};

struct Invocation {
  // The process argument list, program name first, bytes as given.
  Arguments argv;
  // PELMORA_OPTIMIZER_URL; only the editor-wrapper mode reads it.
  std::optional<std::string> optimizer_url;
};

// Runs the dispatch for one invocation and gives the process exit status.
// Usage, version and unknown-command texts go to `out` and `err`; modes write
// to the process's own streams. A mode that fails with an exception it does
// not handle gives a one-line report on `err` and status 1; a mode that ends
// the process itself (ProcessExit) gives its own status.
int dispatch(const Invocation& invocation, const Modes& modes, std::ostream& out, std::ostream& err);

// The process entry: reads the arguments and the environment, dispatches
// with the built-in modes on the standard streams.
int main(int argc, char** argv);

}  // namespace packaging::pelmora_app
