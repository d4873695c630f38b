#pragma once
// Giving one Claude Code or Codex process the quiet-jobs MCP server for that
// run only: the registration travels in the agent's arguments, so the
// agent's saved settings never change and nothing needs undoing when it
// exits. Opt-in (PELMORA_JOBS=1 in the agent's environment), after a
// read-only probe that the agent's command line takes per-process MCP
// configuration; where it cannot be offered the agent keeps its native
// tools and the user gets one line saying so.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmora_shell::session_tools {

// The file a shell would run for the command `name` with the search path
// `path` (nullopt: PATH unset, which searches /bin and /usr/bin): a name
// holding a "/" is that path alone; otherwise the first runnable regular
// file of that name in the folders of `path`, an empty entry standing for
// the working folder.
std::optional<std::string> find_command(const std::string& name, const std::optional<std::string>& path);

// Whether `executable` accepts per-process MCP configuration: for codex
// "<executable> mcp get --help" exits 0; for other agents "<executable>
// --help" exits 0 and prints "--mcp-config". One probe per call, 3 s at
// most (then it is killed); any failure to run it answers false.
bool supports_session_mcp(const std::string& agent, const std::string& executable);

struct JobsArguments {
  std::vector<std::string> arguments;  // a new list
  std::optional<std::string> note;     // one line for the user, or none
};

// The agent's arguments with the quiet-jobs registration when it can be
// given: Codex gets "-c" and its server entry in front (its options precede
// a prompt); Claude Code gets "--mcp-config" and its JSON after its own
// arguments, because that option takes several values and would swallow a
// prompt that followed it. `environment` is the agent's (PELMORA_JOBS,
// PELMORA_JOBS_EXECUTABLE are read there); `root` defaults to the working
// folder. Throws std::filesystem::filesystem_error for a root that does not
// exist and std::invalid_argument ("job root must be a directory") for one
// that is not a folder.
JobsArguments jobs_arguments(const std::string& agent, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment,
                             const std::optional<std::filesystem::path>& root = std::nullopt,
                             const std::optional<std::string>& client_executable = std::nullopt);

}  // namespace pelmora_shell::session_tools
