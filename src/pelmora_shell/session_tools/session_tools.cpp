/*
 * Decides whether one launch of a client gets the quiet-jobs MCP server and rewrites its arguments
 * accordingly. jobs_arguments is the entry point: it works through the opt-in variable, the
 * client's kind in the agent table, a probe of the client, the choice of server program and the
 * job root, in that order. A check that ends early with a note returns the caller's arguments
 * untouched, so the client still starts with its own tools. The probe runs the client's help
 * command as a child process under a deadline. Nothing is kept between calls.
 */
#include "pelmora_shell/session_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/agent_table.hpp"
#include "pelmora_shell/supervisor.hpp"

extern char** environ;

namespace pelmora_shell::session_tools {

namespace core = brindlecoast::core;
namespace agent_table = brindlecoast::service::agent_table;
namespace fs = std::filesystem;

namespace {

// How `agent` takes the optimizer's servers for one session; none for a
// name the table does not know.
agent_table::SessionServers servers_of(std::string_view agent) {
  const agent_table::Row* row = agent_table::find(agent);
  return row != nullptr ? row->servers : agent_table::SessionServers::none;
}

// One deadline covers both reading the output and waiting for the exit, so the two phases together
// share these three seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(3);
// Help texts are short; what a program prints beyond this is not read.
constexpr std::size_t kMaxProbeOutput = 1u << 20;

constexpr std::string_view kUnavailableForClient = "pelmora: quiet jobs unavailable for this client; native tools retained";
constexpr std::string_view kNotVerified =
    "pelmora: client MCP capability could not be verified; quiet jobs skipped, native tools retained";
constexpr std::string_view kNoExecutable =
    "pelmora: quiet jobs requested but pelmora-jobs executable unavailable; native tools retained";
constexpr std::string_view kEnabled =
    "pelmora: quiet-job MCP enabled for this process; commands use local user permissions. Client approval policy "
    "is unchanged; native tools remain available.";

// The defaults describe a program that never started, which is why run_probe can return the object
// as it stands on an early failure.
struct Probe {
  bool ran = false;  // started and ended within the time-out
  int status = -1;
  std::string output;
};

// Runs `argv` with standard input from /dev/null and both output streams
// into one pipe, for at most kProbeTimeout; a program still running then is
// killed and reaped.
Probe run_probe(const std::vector<std::string>& argv) {
  Probe probe;
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of other programs started meanwhile; the copies that dup2
  // makes on 1 and 2 do not carry the flag and stay open in the child.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return probe;
  const core::Descriptor read_end(pipe_fds[0]);
  core::Descriptor write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  // File actions run in the order they were added, so this must follow the dup2 calls: it closes
  // the original write end, which they still need.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A blocked signal mask and ignored signals survive exec. The child therefore gets an empty mask
  // and the default SIGPIPE, whatever this process has set for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from argv, which outlives the spawn call; the closing null is what marks
  // the end of the list.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attributes, args.data(), ::environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(write_end.release());
  if (failed != 0) return probe;

  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  bool timed_out = false;
  for (;;) {
    // Rounded down to whole milliseconds, so 0.4 ms left counts as 0 and ends the wait. The extra
    // 1 passed to poll makes up for the rounding: 2999.7 ms becomes 2999, then a wait of 3000.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd wait{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ran out goes back to the top, where the deadline check decides.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file is seen only because the parent closed its own write end right after the spawn;
    // with that copy open, each probe would run into the time-out.
    if (got <= 0) break;  // every writer has gone
    // Output past the limit is still drained but dropped, so that a talkative child does not block
    // on a full pipe. The size is tested before appending, so the text can end up to 4095 bytes
    // over the limit.
    if (probe.output.size() < kMaxProbeOutput) probe.output.append(buffer, static_cast<std::size_t>(got));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // A program that closed its output but keeps running is still bounded by
  // the deadline.
  while (!timed_out) {
    // WNOHANG keeps this loop in charge of the deadline; a blocking wait could hang on a child
    // that closed its output and went on running.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    ::usleep(2000);
  }
  if (timed_out) {
    // SIGKILL cannot be caught, so a blocking wait is fine here; it collects the child and leaves
    // no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return probe;
  }
  probe.ran = true;
  // A child ended by a signal has no exit code and gets -1, which callers testing for 0 treat as
  // failure.
  probe.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return probe;
}

// An existing regular file (links followed) that the user may execute; with
// `absolute`, only by an absolute path.
bool runnable_file(const std::string& path, bool absolute = true) {
  if (path.empty() || (absolute && path.front() != '/')) return false;
  struct stat info {};
  // The regular-file test matters because directories usually carry the execute bit too and would
  // pass access alone.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string json_text(const core::Json& value) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return core::dumps(value, options);
}

}  // namespace

// A name with a slash is tested as it is, without a search. An empty entry in the list means the
// current folder: ":/usr/bin" tries "./name", then "/usr/bin/name". Only a missing list falls back
// to the default folders; an empty one searches the current folder.
std::optional<std::string> find_command(const std::string& name, const std::optional<std::string>& path) {
  if (name.find('/') != std::string::npos) return runnable_file(name, false) ? std::optional<std::string>(name) : std::nullopt;
  const std::string folders = path ? *path : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    if (runnable_file(candidate, false)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// For a config_override client, a clean exit of its "mcp get --help" is proof enough. Any other
// client must also name --mcp-config in its help, on either output stream. This runs the
// executable and can block for the whole probe time-out.
bool supports_session_mcp(const std::string& agent, const std::string& executable) {
  std::vector<std::string> argv{executable};
  const bool overrides = servers_of(agent) == agent_table::SessionServers::config_override;
  if (overrides) {
    argv.insert(argv.end(), {"mcp", "get", "--help"});
  } else {
    argv.emplace_back("--help");
  }
  const Probe probe = run_probe(argv);
  if (!probe.ran || probe.status != 0) return false;
  return overrides || probe.output.find("--mcp-config") != std::string::npos;
}

JobsArguments jobs_arguments(const std::string& agent, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment, const std::optional<fs::path>& root,
                             const std::optional<std::string>& client_executable) {
  // Starts as a plain copy without a note, so each early return below leaves the launch as the
  // caller asked for it.
  JobsArguments out{arguments, std::nullopt};
  auto variable = [&](const std::string& name) {
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
  };
  // Only the exact text "1" opts in; unset, empty or "true" returns without a note.
  if (variable("PELMORA_JOBS") != "1") return out;
  const agent_table::SessionServers servers = servers_of(agent);
  if (servers == agent_table::SessionServers::none) {
    out.note = std::string(kUnavailableForClient);
    return out;
  }
  // Without a known executable there is nothing to probe, and the client is taken at the agent
  // table's word.
  if (client_executable && !client_executable->empty() && !supports_session_mcp(agent, *client_executable)) {
    out.note = std::string(kNotVerified);
    return out;
  }
  // A named server first; else this program itself, which serves in its
  // --jobs-mcp mode; else pelmora-jobs on the search path.
  std::string server = variable("PELMORA_JOBS_EXECUTABLE");
  bool own_mode = false;
  if (server.empty() && supervisor::bundled()) {
    server = supervisor::app_binary().string();
    own_mode = true;
  }
  if (server.empty()) {
    // PATH comes from this process, while the PELMORA_ variables are looked up in `environment`.
    const char* path = std::getenv("PATH");
    const auto found = find_command("pelmora-jobs", path != nullptr ? std::optional<std::string>(path) : std::nullopt);
    // A match in a relative folder is made absolute, since runnable_file below refuses relative
    // paths.
    if (found) server = found->front() == '/' ? *found : fs::absolute(*found).string();
  }
  // A server named by the variable is held to the same test: a relative or missing one ends here
  // with the note, and the later choices are not tried.
  if (!runnable_file(server)) {
    out.note = std::string(kNoExecutable);
    return out;
  }
  const fs::path folder = root && !root->empty() ? *root : fs::current_path();
  // canonical throws when the folder does not exist, so a bad job root reaches the caller as an
  // exception and not as a note.
  const fs::path resolved = fs::canonical(folder);
  if (!fs::is_directory(resolved)) throw std::invalid_argument("job root must be a directory");

  core::JsonArray listed;
  if (own_mode) listed.emplace_back("--jobs-mcp");
  listed.emplace_back("--root");
  listed.emplace_back(resolved.string());
  const core::Json server_arguments(std::move(listed));
  std::vector<std::string> registration;
  if (servers == agent_table::SessionServers::config_override) {
    // With server /opt/jobs and root /work the value reads
    // mcp_servers.pelmora_quiet_jobs={command="/opt/jobs",args=["--root",
    // "/work"],tool_timeout_sec=60,enabled=true}. The pair goes in front of the caller's
    // arguments, whereas --mcp-config below goes after them.
    registration = {"-c", "mcp_servers.pelmora_quiet_jobs={command=" + json_text(core::Json(server)) +
                              ",args=" + json_text(server_arguments) + ",tool_timeout_sec=60,enabled=true}"};
    out.arguments.insert(out.arguments.begin(), registration.begin(), registration.end());
  } else {
    const core::Json config = core::Json::object(
        {{"mcpServers", core::Json::object({{"pelmora_quiet_jobs", core::Json::object({{"command", server},
                                                                                         {"args", server_arguments}})}})}});
    out.arguments.emplace_back("--mcp-config");
    out.arguments.push_back(json_text(config));
  }
  out.note = std::string(kEnabled);
  return out;
}

}  // namespace pelmora_shell::session_tools
