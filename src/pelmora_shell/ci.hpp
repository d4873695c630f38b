#pragma once
// `pelmora ci start | stop [--since <epoch seconds>] | status`: one optimizer
// for a CI job whose agent runs in a step of its own, so `pelmora run`
// cannot wrap it. `ci start` spawns a detached serving process ("ci serve")
// that holds the session's supervisor and publishes the optimizer's
// endpoints in "ci.json"; `ci stop` asks it to stop through the stop file
// "ci.stop" and prints the job's totals. Starting never gets in the job's
// way: when no optimizer comes up, `start` says so in its JSON line and
// still exits 0, and the agent runs on the direct API.
//
// The two processes share only files in one folder: the state file is
// replaced whole (temporary file, rename), and is written by the serving
// process only while it is absent or names that process.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/launch.hpp"

namespace pelmora_shell::ci {

// The command's usage line, without its line feed.
inline constexpr std::string_view USAGE = "usage: pelmora ci start | stop [--since <epoch seconds>] | status";

inline constexpr int START_TIMEOUT = 90;  // seconds `start` waits for the state file
inline constexpr int STOP_TIMEOUT = 60;   // seconds `stop` waits for the serving process
inline constexpr int KILL_TIMEOUT = 10;   // seconds `stop` waits after its SIGTERM

struct Paths {
  std::filesystem::path root;
  std::filesystem::path state;  // ci.json
  std::filesystem::path stop;   // ci.stop
  std::filesystem::path log;    // ci.log
  std::filesystem::path lock;   // ci.lock: held by `start` until its state is settled
};

// `home` when given and not empty, else the desktop state folder.
Paths paths(const std::optional<std::filesystem::path>& home = std::nullopt);

// The state file's form: one line, ", " and ": ", ASCII escapes, shortest
// floats, no final line feed.
std::string state_text(const brindlecoast::core::JsonObject& data);

// Writes `data` to `path` through "<stem>.tmp" and a rename.
void write_state(const std::filesystem::path& path, const brindlecoast::core::JsonObject& data);

// True while `pid` is a serving process of this program: signal 0 reaches it
// and its command line is this executable's "ci serve" (a recycled id of
// another program is not alive).
bool alive(std::optional<pid_t> pid);

// {"url", "codex_base_url", "codex_responses_endpoint", "mcp_url",
// "claude_headers"} for the optimizer at `url`, with the user's switches
// read through the launcher from `environ` (nothing: ours).
brindlecoast::core::JsonObject endpoints(std::string_view url, const launch::Environ* environ = nullptr);

// The serving process: starts the optimizer (`factory`, by default the
// supervisor of this build), publishes its state and keeps it up until the
// stop file appears or SIGTERM, SIGHUP or SIGINT arrives; then stops it
// (its last usage reported) and records "stopped". 0 after a stop, 1 when
// the optimizer did not start.
int serve(const std::optional<std::filesystem::path>& home = std::nullopt,
          const launch::SessionFactory& factory = launch::supervised_sessions());

// The command that starts a serving process: this executable, "ci", "serve".
using ServeCommand = std::vector<std::string>;
ServeCommand serve_command();

// `ci start`: prints one JSON line through `out` and returns 0.
int start(const std::optional<std::filesystem::path>& home = std::nullopt,
          const std::function<void(const std::string&)>& out = {}, const ServeCommand& command = serve_command());

// {"requests", "input_tokens", "cached_tokens", "saved_tokens",
// "by_provider"} of the requests of the three providers started at or
// after `since`; zeros when there is no database. A database that cannot
// be read is an error.
brindlecoast::core::JsonObject totals(double since, const std::optional<std::filesystem::path>& home = std::nullopt);

// `ci stop`: asks the serving process to stop, waits for it (STOP_TIMEOUT,
// then SIGTERM and KILL_TIMEOUT more), prints "stopped" and the totals, and
// removes the state file. Returns 0.
int stop(std::optional<double> since = std::nullopt, const std::optional<std::filesystem::path>& home = std::nullopt,
         const std::function<void(const std::string&)>& out = {});

// The words after `ci`: "start", "stop [--since S]", "status" (also for no
// word) or the internal "serve"; the exit status. An unknown word prints
// the usage line on standard error and gives 1.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace pelmora_shell::ci
