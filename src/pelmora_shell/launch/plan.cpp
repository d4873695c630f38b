/*
 * Decides how an agent or any other command is launched: which file to run, with what arguments
 * and environment, and what to tell the user. resolve settles the command and its executable, and
 * throws Refused when it cannot. plan calls it, finds out whether the optimizer is live unless
 * told, and then either points the child's base-URL variables at the optimizer or removes them.
 * Rows of the agent table drive both steps. The caller's environment is not changed; plan edits a
 * copy.
 */
#include <algorithm>
#include <array>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/agent_table.hpp"
#include "pelmora_shell/launch.hpp"
#include "pelmora_shell/session_tools.hpp"

namespace pelmora_shell::launch {

namespace core = brindlecoast::core;
namespace agent_table = brindlecoast::service::agent_table;

namespace {

// The row of an agent `run` routes; null for any other name.
const agent_table::Row* routed(std::string_view name) {
  const agent_table::Row* row = agent_table::find(name);
  return row != nullptr && row->route != agent_table::SessionRoute::none ? row : nullptr;
}

std::vector<std::string> variables_of(const agent_table::Row& row) {
  return {row.base_url_variables.begin(), row.base_url_variables.end()};
}

// Agents with no supported base-URL override: refused by name rather than
// run with a setting that does nothing.
std::optional<std::string_view> refusal(std::string_view agent) {
  const agent_table::Row* row = agent_table::find(agent);
  if (row != nullptr && !row->run_refusal.empty()) return row->run_refusal;
  return std::nullopt;
}

std::string_view install_hint(std::string_view program) {
  const agent_table::Row* row = agent_table::find(program);
  if (row != nullptr && !row->install_hint.empty()) return row->install_hint;
  return "Install it, or check the spelling.";
}

constexpr std::string_view kGenericUsage = "pelmora run -- <command> [args\u2026]";

// Decoding with surrogateescape lets a name that is not valid UTF-8 still be quoted in a message
// instead of failing.
std::string python_quoted(std::string_view bytes) {
  return core::pyrepr::quote(core::text::decode_utf8_surrogateescape(bytes));
}

std::string final_component(std::string_view command) {
  const std::size_t slash = command.rfind('/');
  return std::string(slash == std::string_view::npos ? command : command.substr(slash + 1));
}

// The file a shell would run for `command` with the launcher's PATH.
std::optional<std::string> search(const std::string& command, const Environ& environ) {
  auto found = environ.find("PATH");
  return session_tools::find_command(command, found == environ.end() ? std::nullopt
                                                                      : std::optional<std::string>(found->second));
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

void erase_all(Environ& environment, const std::vector<std::string>& names) {
  for (const std::string& name : names) environment.erase(name);
}

}  // namespace

// Leaves out agents in the table that have no route, and sorts the rest so the error for an
// unknown name lists them in a fixed order.
std::vector<std::string> supported() {
  std::vector<std::string> names;
  for (const agent_table::Agent agent : agent_table::AGENTS) {
    if (routed(agent_table::name(agent))) names.emplace_back(agent_table::name(agent));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Resolution resolve(std::string_view agent, const std::vector<std::string>& arguments,
                   const std::optional<std::string>& executable, const Environ& environ) {
  Resolution out;
  out.arguments = arguments;
  // Comes first so that a refused agent gets its own reason and not the message for an unknown
  // name.
  if (auto reason = refusal(agent)) throw Refused("pelmora run: " + std::string(*reason));
  // The generic form takes the command from the first argument: {"make", "test"} becomes command
  // "make" with {"test"} left over. With no argument the command stays empty and ends in the usage
  // text below.
  if (agent == "--") {
    out.command = out.arguments.empty() ? std::string() : out.arguments.front();
    out.variables = {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL"};
    if (!out.arguments.empty()) out.arguments.erase(out.arguments.begin());
  } else if (const agent_table::Row* row = routed(agent)) {
    out.command = std::string(row->program);
    out.variables = variables_of(*row);
  } else {
    std::string known;
    for (const std::string& name : supported()) known += (known.empty() ? "" : ", ") + name;
    throw Refused("pelmora run: unknown agent " + python_quoted(agent) + ". Known: " + known +
                  ". For anything else: " + std::string(kGenericUsage));
  }
  if (out.command.empty()) throw Refused(std::string(kGenericUsage));
  // A given executable skips the PATH search. run hands the one it resolved back to plan, so the
  // second resolve does not search again.
  if (executable) {
    out.executable = *executable;
    return out;
  }
  auto found = search(out.command, environ);
  if (!found) {
    const std::string hint_key = agent == "--" ? final_component(out.command) : std::string(agent);
    throw Refused("pelmora run: " + python_quoted(out.command) + " is not on PATH. " + std::string(install_hint(hint_key)));
  }
  out.executable = *found;
  return out;
}

LaunchPlan plan(std::string_view agent, const std::vector<std::string>& arguments, std::string_view url,
                std::optional<bool> live, const std::optional<std::string>& executable, const Environ& environ,
                const HealthProbe& probe) {
  const Resolution resolution = resolve(agent, arguments, executable, environ);
  // A command run in the generic form whose program is an agent that is
  // given the optimizer's servers for its session (Claude Code, Codex) gets
  // what that agent gets: its recovery server is registered whenever the
  // optimizer is told so, and Codex, which ignores OPENAI_BASE_URL, is
  // routed at all.
  std::string planned = std::string(agent);
  std::vector<std::string> variables = resolution.variables;
  if (agent == "--") {
    const std::string program = final_component(resolution.command);
    const agent_table::Row* row = routed(program);
    if (row != nullptr && row->servers != agent_table::SessionServers::none) {
      planned = program;
      variables = variables_of(*row);
    }
  }
  const agent_table::Row* planned_row = routed(planned);
  const agent_table::SessionRoute route = planned_row ? planned_row->route : agent_table::SessionRoute::none;

  LaunchPlan out;
  out.executable = resolution.executable;
  out.environment = environ;
  std::vector<std::string> args = resolution.arguments;

  std::string inherited;
  // Our own headers are removed before the branch on liveness, so old ones reach the child on
  // neither path. The other lines are kept in inherited, to be joined with new headers later.
  if (auto found = out.environment.find("ANTHROPIC_CUSTOM_HEADERS"); found != out.environment.end()) {
    inherited = without_pelmora_headers(found->second);
    out.environment.erase(found);
  }
  if (!inherited.empty()) out.environment["ANTHROPIC_CUSTOM_HEADERS"] = inherited;

  // A liveness stated by the caller is taken as it is; run passes false after a failed start, and
  // then nothing is probed.
  if (!live) live = probe ? probe(url) : healthy(url);
  const std::string base_url = without_trailing_slashes(url);
  if (*live) {
    // opencode sends no headers of ours: its switches travel in the path of
    // both base URLs, which the optimizer reads back as headers.
    std::string agent_url = base_url;
    if (route == agent_table::SessionRoute::base_url_path) {
      if (const std::string settings = opencode_settings(std::nullopt, out.environment); !settings.empty()) {
        agent_url += "/d/" + settings;
      }
    }
    for (const std::string& name : variables) out.environment[name] = agent_url;
    // The generic form is looked up by the program's own name. pelmora_headers returns nothing for
    // a name whose row does not use custom headers, and the variable then stays as set above.
    const std::string header_name = agent == "--" ? final_component(resolution.command) : std::string(agent);
    const std::string headers = pelmora_headers(header_name, std::nullopt, out.environment);
    // The header decides the registration, so what the optimizer is told and what the agent is
    // given agree.
    if (route == agent_table::SessionRoute::custom_headers && headers.find("x-pelmora-recovery-mcp: 1") != std::string::npos) {
      // Last: "--mcp-config" takes several values and would swallow a
      // prompt that followed it.
      for (std::string& arg : recovery_mcp_arguments(base_url)) args.push_back(std::move(arg));
    }
    if (!headers.empty()) {
      out.environment["ANTHROPIC_CUSTOM_HEADERS"] = inherited.empty() ? headers : inherited + "\n" + headers;
    }
    if (route == agent_table::SessionRoute::codex_override) {
      std::string base = base_url;
      const std::string settings = codex_settings(std::nullopt, out.environment);
      if (!settings.empty()) {
        base += "/d/" + settings;
        // The added ";" lets one search find m=1 as the first part or a later one, without
        // matching the end of a longer key.
        if ((";" + settings).find(";m=1") != std::string::npos) {
          args.insert(args.begin(), {"-c", "mcp_servers.pelmora_recovery={url=" +
                                               core::dumps(core::Json(base_url + "/mcp-recovery/")) +
                                               ",enabled=true}"});
        }
      }
      // Goes in front of the pair inserted above and of the user's arguments. With settings
      // "r=1;m=1" the value is the base URL followed by "/d/r=1;m=1/v1".
      args.insert(args.begin(), {"-c", "openai_base_url=\"" + base + "/v1\""});
    }
    out.note = "pelmora: routing " + resolution.command + " through " + base_url + " (this process only)";
  } else {
    // Inherited values go too, so the child does not follow a base URL left in the environment. If
    // the generic pair was swapped for the agent's own variables, the next line removes that pair
    // as well.
    erase_all(out.environment, variables);
    if (variables != resolution.variables) erase_all(out.environment, resolution.variables);
    out.note = "pelmora: no optimizer at " + base_url + "; starting " + resolution.command + " on the direct API";
  }

  // Works on the finished arguments and environment. Its note becomes a further line, which run
  // keeps when it replaces the first one.
  session_tools::JobsArguments jobs =
      session_tools::jobs_arguments(planned, args, out.environment, std::nullopt, out.executable);
  if (jobs.note) out.note += "\n" + *jobs.note;
  out.argv.reserve(jobs.arguments.size() + 1);
  // argv[0] is the command as it was named, while out.executable holds the file to run.
  out.argv.push_back(resolution.command);
  for (std::string& arg : jobs.arguments) out.argv.push_back(std::move(arg));
  return out;
}

}  // namespace pelmora_shell::launch
