#pragma once
// The `pelmora` command line: the dispatcher that routes `run`, `mcp` and
// `ci` by their first word and parses every other command, and the feature
// switches (`pelmora code|recovery|compaction on|off`), which record the
// user's choice for later sessions as marker files in the state folder.
//
// Claude Code is not routed by editing its settings: `pelmora run claude`
// routes one process through an optimizer that lives as long as that
// process, so nothing here writes a loopback URL anywhere.

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora_shell::commands {

// A command that ends with a message on standard error and status 1 (a
// usage refusal of a switch, a sign-in with another agent).
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one command line (`argv`: the words after the program name) and
// gives the process exit status: 0 for a command that returned, 1 for a
// refusal, 2 for a parser error or a command this build lacks, and for
// `run` the agent's own status (256 − N after a death by signal N).
// Failures other than refusals pass to the caller.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// ---- Feature switches --------------------------------------------------------

// The path of "code.off" in the state folder.
std::string code_off_path();

// Records `choice` ("on" or "off") for `name` ("code" or "recovery"): the
// marker "<name>.force" or "<name>.off" is made (the state folder with it),
// then the other one removed.
void record_switch(const std::string& name, const std::string& choice);

// `pelmora code on|off`; "default" removes both markers. Absent: Refusal.
void set_code(const std::optional<std::string>& choice, std::ostream& out);
// `pelmora recovery on|off`. Absent: Refusal.
void set_recovery(const std::optional<std::string>& choice, std::ostream& out);
// `pelmora compaction on|off`; never touches the user's compaction.on.
void set_compaction(const std::optional<std::string>& choice, std::ostream& out);

// ---- Status ----------------------------------------------------------------

}  // namespace pelmora_shell::commands

namespace pelmora_shell::supervisor {
struct Summary;
}

namespace pelmora_shell::commands {

// `pelmora status`: the account, the running sessions, what new sessions
// get and today's savings, then a warning for a leftover Claude Code route
// (or for a settings file that cannot be read) and one line per other agent
// routed through Pelmora. Local files only; warnings go to `out` too.
void show_status(std::ostream& out);
// The optimization setting in words, with the sign-in hint when signed out.
std::string optimization_line(const supervisor::Summary& state);
// The prompt-cache prefix trace over the records since `since` (nothing: the
// last 7 days): follow-ups, history changes by the client and by Pelmora,
// and the predicted cold reasons by count.
std::string prefix_summary(const std::filesystem::path& path, std::optional<double> since = std::nullopt);

// ---- Support report -------------------------------------------------------------

// The address the support report asks the user to send it to (the CMake
// cache value PELMORA_SUPPORT_EMAIL).
extern const std::string_view SUPPORT_EMAIL;

// `pelmora report`: versions, account state, switches, local usage and error
// counts as a few lines of text, saved as "report-<local time>.txt" in the
// state folder (made, mode 0700, when missing) and then printed with where
// it was saved. Reads local files only. A report that cannot be saved is a
// connect::CommandRefusal.
void report(std::ostream& out);

}  // namespace pelmora_shell::commands
