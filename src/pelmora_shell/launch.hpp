#pragma once
// `pelmora run <agent> [args…]`: one coding-agent session routed through an
// optimizer that lives exactly as long as the agent. The route travels only
// in the agent's own environment and argument list, never in a settings file,
// so nothing outlives the session and an optimizer that is down never leaves
// a later session pointed at a dead port: when none answers, the agent runs
// on its provider's direct API and standard error says so.
//
// The pieces, in the order a run uses them:
// - the switches and compaction limits a new session gets (agent_settings);
// - how those settings travel with each agent's requests (pelmora_headers,
//   codex_settings, recovery_mcp_arguments);
// - the agent table and the launch plan (resolve, plan);
// - the session optimizer's start and the health probe (start_optimizer,
//   healthy, start_failure_note);
// - the child process and the session watch (run_child, wait_for_agent);
// - run itself.
//
// Texts are bytes as the process received them (arguments, paths and
// environment values are never decoded, so they reach the agent unchanged);
// messages quote a user's value in Python's quoted form.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora_shell::launch {

// A complete environment: name → value.
using Environ = std::map<std::string, std::string>;

// This process's environment.
Environ process_environ();

// ---- Feature switches and compaction limits ---------------------------------

// The folder the switch markers live in: `home` when given and not empty,
// else the desktop state folder: PELMORA_HOME when set to a value (in
// `environ` when given, else in the process environment), else the device
// key's folder. Creates and checks nothing.
std::filesystem::path pelmora_home(const std::optional<std::filesystem::path>& home = std::nullopt,
                                   const Environ* environ = nullptr);

// One switch: a recognised value of `variable` in `environ` ("1"/"on",
// "0"/"off", trimmed, any case) wins; then the "<name>.off" marker, then
// "<name>.force". Nothing chosen: nullopt.
std::optional<bool> switch_choice(const std::filesystem::path& root, std::string_view name,
                                  const Environ* environ = nullptr, std::string_view variable = {});

// True when `text` is compaction limits in the form the optimizer's path
// settings accept: one to five items "key=digits" (keys soft, hard, pause,
// keep, min; one to nine ASCII digits), each optionally followed by a comma.
bool is_compaction_limits(std::string_view text);

// The per-agent default limits; nullopt for an agent without a row.
std::optional<std::string> default_compaction(std::string_view agent);

// The compaction limits of a new session of `agent` (nullopt for a generic
// command), or nullopt for no compaction. `root` goes through pelmora_home.
std::optional<std::string> compaction_limits(std::optional<std::string_view> agent,
                                             const std::optional<std::filesystem::path>& root,
                                             const Environ& environ);

struct SessionSettings {
  std::optional<std::string> compaction;  // the limits; nullopt: no compaction
  bool engine = true;                     // the engine's transforms beyond compaction
  bool code = true;                       // code elision
  bool recovery = true;                   // hidden tool output, fetched back through the recovery tool

  friend bool operator==(const SessionSettings&, const SessionSettings&) = default;
};

SessionSettings agent_settings(std::optional<std::string_view> agent,
                               const std::optional<std::filesystem::path>& home, const Environ& environ);
SessionSettings agent_settings(std::optional<std::string_view> agent,
                               const std::optional<std::filesystem::path>& home = std::nullopt);

// The "recovery" member of agent_settings with the process environment.
bool recovery_on(const std::optional<std::filesystem::path>& root = std::nullopt, std::string_view agent = "claude");

// ---- How the settings travel with an agent's requests --------------------------

// Claude Code's header lines for the user's switches, joined by line feeds,
// ending with a fresh "x-pelmora-session: run-<16 hex digits>"; empty for
// any command but exactly "claude".
std::string pelmora_headers(std::string_view command, const std::optional<std::filesystem::path>& home,
                            const Environ& environ);

// Codex's path settings ("f=lossy_code;r=1;..."), empty when none applies.
std::string codex_settings(const std::optional<std::filesystem::path>& home, const Environ& environ);

// opencode's path settings, carried in its base URLs: the same switches as
// Codex's, with the optimizer's own expansion loop ("e=1") as its way to
// fetch set-aside text (it is given no recovery server), and a fresh
// session "s=run-<16 hex digits>". Empty when no switch applies.
std::string opencode_settings(const std::optional<std::filesystem::path>& home, const Environ& environ);

// "--mcp-config" and the one-process registration of the optimizer's
// recovery server at `url`.
std::vector<std::string> recovery_mcp_arguments(std::string_view url);

// `value` without this product's own header lines and without blank lines,
// the kept lines joined by line feeds.
std::string without_pelmora_headers(std::string_view value);

// ---- Agent table and launch plan ---------------------------------------------

// A refusal of the command (an agent that cannot be routed, an unknown
// agent, a program that is not installed): the message for standard error;
// the command ends with status 1.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The agent names `run` knows, sorted.
std::vector<std::string> supported();

struct Resolution {
  std::string command;                 // the program name (the user's command in the generic form)
  std::vector<std::string> variables;  // the base-URL variables
  std::vector<std::string> arguments;  // the user's arguments (the generic form less its command)
  std::string executable;              // the file to run
};

// Checks the agent and finds its program on the launcher's PATH (taken from
// `environ`; unset: /bin:/usr/bin). A caller-given `executable` is used as
// it is. Throws Refused.
Resolution resolve(std::string_view agent, const std::vector<std::string>& arguments,
                   const std::optional<std::string>& executable, const Environ& environ);

struct LaunchPlan {
  std::string executable;
  std::vector<std::string> argv;  // the command first, then the arguments
  Environ environment;            // the child's whole environment
  std::string note;               // lines for standard error, no final line feed
};

// The health probe a plan uses when it is not told whether the optimizer
// answers; healthy() unless a test brings its own.
using HealthProbe = std::function<bool(std::string_view url)>;

// Decides what to execute, with which arguments and environment, and the
// note. `environ` is the launcher's own environment (copied, never changed).
// Throws Refused (from resolve).
LaunchPlan plan(std::string_view agent, const std::vector<std::string>& arguments, std::string_view url,
                std::optional<bool> live, const std::optional<std::string>& executable, const Environ& environ,
                const HealthProbe& probe = {});

// ---- The session optimizer ------------------------------------------------------

// What the launcher needs of a session's supervisor. The real one runs the
// optimizer process; tests bring their own.
class Session {
 public:
  virtual ~Session() = default;
  // Brings the optimizer up; its base URL (http://127.0.0.1:<port>).
  virtual std::string start() = 0;
  // Ends the optimizer and the session's record. Callable after a failed
  // start and more than once.
  virtual void stop() = 0;
  // True once the optimizer process exists and has ended.
  virtual bool optimizer_exited() = 0;
  virtual int optimizer_port() = 0;
  // Brings the optimizer up again on exactly `port`, then re-applies the
  // session's policy; throws when it cannot.
  virtual void restart_on(int port) = 0;
  // One usage meter report; may throw.
  virtual void report_meters() = 0;
  virtual std::chrono::seconds meter_interval() const = 0;
};

// Makes the supervisor of one session for a data folder (nullopt: the
// default one); creating it starts nothing.
using SessionFactory = std::function<std::shared_ptr<Session>(const std::optional<std::filesystem::path>& home)>;

// The session supervisor of this build.
SessionFactory supervised_sessions();

struct StartResult {
  std::shared_ptr<Session> session;  // the caller owns it and stops it
  std::optional<std::string> url;
  // Why no optimizer came up (the failure's message, or the name of its kind
  // when the message is empty); nullopt after a start that worked.
  std::optional<std::string> error;
};

// Brings up one optimizer for this session. Every failure (of creating the
// supervisor or of its start) leaves nothing running and gives no session,
// no URL and the reason; it is never an error of the caller.
StartResult start_optimizer(const SessionFactory& factory, const std::optional<std::filesystem::path>& home);

// Whether an optimizer of this product answers at `url` now: one GET of
// `<url without trailing slashes>/health` within `timeout` overall, no
// redirects, no proxy, a success status and a JSON object whose "product" is
// "Pelmora". Never fails.
bool healthy(std::string_view url, std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// The probe's reading of the reply bytes received so far (`at_end`: the peer
// has closed): true for a complete HTTP/1.x reply with a success status
// whose body (by Content-Length, chunked, or up to the close) is a JSON
// object with "product" "Pelmora"; false for anything that can no longer be
// that (or is longer than a health reply may be); nullopt while more bytes
// could still make it one.
std::optional<bool> judge_health_reply(std::string_view reply, bool at_end);

// The lines that explain a failed start, the direct-API line first.
std::string start_failure_note(const std::optional<std::string>& error, std::string_view command);

// ---- The child process and the session watch ------------------------------------

struct WatchOptions {
  std::chrono::milliseconds interval{1000};     // one wait slice
  int restart_limit = 2;                        // optimizer restarts in the whole session
  std::optional<std::chrono::milliseconds> meter_interval;  // nullopt: the session's own
};

// Runs the agent as a child (the resolved executable as its argv[0], the
// planned environment alone, the launcher's terminal, process group and
// standard streams), forwards SIGINT, SIGTERM and SIGHUP that a process sent
// to it, watches the session and gives the agent's return code: its exit
// status, or minus the signal that ended it. The handlers that were in place
// are back before it returns or throws. A child that cannot start throws
// std::system_error before any handler is taken over.
int run_child(const std::string& executable, const std::vector<std::string>& argv, const Environ& environment,
              const std::shared_ptr<Session>& session, const WatchOptions& options = {});

// ---- run ------------------------------------------------------------------

struct RunRequest {
  std::string agent;                         // an agent name, or "--" before a command
  std::vector<std::string> arguments;        // the words after the agent name
  std::optional<std::string> url;            // an optimizer already running; none is started then
  std::optional<bool> live;                  // whether `url` answers; nullopt: probe it
  std::optional<std::filesystem::path> home;  // the supervisor's data folder
  std::optional<std::string> executable;     // the file to run, when PATH is not the authority
};

// Removes the loopback route that older versions wrote into Claude Code's
// settings (connect::retire_local_route), waiting at most 5 s for the
// settings files' locks: a lock held by a stuck program must not keep the
// agent from starting. True when something was removed; throws what the
// removal throws.
bool retire_local_route_within_bound();

struct RunContext {
  Environ environ = process_environ();
  SessionFactory sessions = supervised_sessions();
  HealthProbe probe;                          // empty: healthy()
  // Removes a loopback route that older versions wrote into Claude Code's
  // settings; true when it removed something. Empty: nothing to retire.
  std::function<bool()> retire_local_route = retire_local_route_within_bound;
  WatchOptions watch;
};

// The whole command: gives the agent's return code (minus the signal number
// for a signal death). Throws Refused before anything starts for an agent
// that cannot be run.
int run(const RunRequest& request, const RunContext& context = {});

// The process exit status for a return code of run: the code itself, or
// 256 − N for a death by signal N.
int exit_status(int return_code) noexcept;

}  // namespace pelmora_shell::launch
