#pragma once
// The table of the executable's modes. Each entry is one function with a file
// of its own (mode_*.cpp); when a mode's component lands, only that function
// changes. Until then a mode says plainly that it is missing and ends the
// process with status 2, so no caller mistakes a missing mode for success.
//
// Arguments are the process's bytes exactly as given (no decoding), so that
// paths and agent arguments reach the modes unchanged.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace packaging::pelmora_app {

using Arguments = std::vector<std::string>;

// Thrown by a mode that ends the process itself with a status (after writing
// any message of its own). Not a std::exception on purpose: the dispatcher's
// failure handler must never turn a chosen status into a failure report.
struct ProcessExit {
  int status;
};

// What the editor-wrapper mode hands to the session launcher.
struct LaunchRequest {
  std::string agent;
  Arguments arguments;                       // after the agent path, unchanged
  std::optional<std::string> optimizer_url;  // absent when the variable is unset
  std::string executable;                    // the absolute agent path
};

struct Modes {
  // Runs the agent; gives its exit status.
  std::function<int(const LaunchRequest&)> launch_agent;
  // The quiet-jobs MCP server; receives the rewritten argument list whose
  // first element is the program name "pelmora-jobs".
  std::function<void(const Arguments&)> jobs_mcp;
  // The session's optimizing proxy; first element "pelmora-proxy".
  std::function<void(const Arguments&)> proxy;
  // The desktop command line; receives the list from the command word on.
  // Nothing returned counts as status 0 where the status is used.
  std::function<std::optional<int>(const Arguments&)> command_line;
  // The benchmark; receives the arguments after "benchmark".
  std::function<std::optional<int>(const Arguments&)> benchmark;
  // The code-elision self-test; writes its report to `out`, gives the status.
  std::function<int(std::ostream& out)> check_code;
  // The optimizer worker process (hidden; the worker pool starts it); receives
  // the arguments after its switch, gives the status.
  std::function<int(const Arguments&)> optimizer_worker;
  // The tray application, which the program runs under the name
  // `pelmora-tray`; gives the status (0 once the tray has quit, 1 where
  // there is none).
  std::function<int()> tray;
};

// The modes this build carries.
const Modes& builtin_modes();

namespace modes {

int launch_agent(const LaunchRequest& request);
void jobs_mcp(const Arguments& argv);
void proxy(const Arguments& argv);
std::optional<int> command_line(const Arguments& argv);
std::optional<int> benchmark(const Arguments& argv);
int check_code(std::ostream& out);
int optimizer_worker(const Arguments& argv);
int tray();

}  // namespace modes
}  // namespace packaging::pelmora_app
