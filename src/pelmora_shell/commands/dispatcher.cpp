/*
 * Turns one command line into an exit status. The first word decides the path: three commands hand
 * their remaining words unparsed to their own module, so an option among them never reaches the
 * parser here. Any other line is parsed against a spec built at that moment, and its action is
 * matched in one chain of tests that calls the handler. A handler that refuses throws; two refusal
 * types are caught at the end of the chain and become a message and a status, while exceptions of
 * other types leave main().
 */
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "brindlecoast/service/agent_table.hpp"
#include "brindlecoast/service/cli_parser.hpp"
#include "pelmora_shell/agent_commands.hpp"
#include "pelmora_shell/ci.hpp"
#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/launch.hpp"
#include "pelmora_shell/review_mcp.hpp"
#include "pelmora_shell/signin.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "pelmora_shell/uninstall.hpp"

namespace pelmora_shell::commands {

namespace cli = brindlecoast::service::cli;
namespace agent_table = brindlecoast::service::agent_table;

namespace {

cli::Parser parser() {
  cli::ParserSpec spec;
  spec.prog = "pelmora";
  spec.positionals = {
      {"action",
       false,
       {"login", "logout", "connect", "disconnect", "status", "report", "agents", "code", "recovery", "compaction",
        "uninstall"},
       std::nullopt,
       ""},
      {"switch", true, {"on", "off"}, std::nullopt,
       "for `code`: compress source code in new sessions (lossy, exact-recoverable), or not; for `recovery`: hide the "
       "parts of large tool output the agent is unlikely to need (exact-recoverable), or not; for `compaction`: "
       "shorten long conversations (exact-recoverable), or not. Each overrides Pelmora's default for that agent"},
  };
  // Read on each call, as the parser is built anew for each command line. A variable that is set
  // but empty still counts as set and makes the default of --url an empty string.
  const char* gateway = std::getenv("PELMORA_GATEWAY");
  spec.options = {
      {{"-h", "--help"}, cli::OptionSpec::Action::Help, {}, std::nullopt, "show this help message and exit"},
      {{"--url"}, cli::OptionSpec::Action::Store, {}, gateway != nullptr ? std::string(gateway) : std::string(supervisor::DEFAULT_GATEWAY), ""},
      {{"--agent"},
       cli::OptionSpec::Action::Store,
       {},
       std::string(agent_table::name(agent_table::DEFAULT_AGENT)),
       "which coding agent to connect/disconnect/inspect (see `pelmora agents`); default: claude"},
      {{"-y", "--yes"}, cli::OptionSpec::Action::Flag, {}, std::nullopt, "for `uninstall`: do not ask for confirmation"},
  };
  spec.example = "pelmora connect --agent codex";
  return cli::Parser(std::move(spec));
}

std::string run_usage() {
  std::string agents;
  // The separator goes before each name but the first, which is recognized by `agents` still being
  // empty.
  for (const std::string& name : launch::supported()) agents += (agents.empty() ? "" : ", ") + name;
  return "usage: pelmora run <agent> [args\u2026]   |   pelmora run -- <command> [args\u2026]\nagents: " + agents +
         "\nRoutes that one process through Pelmora. Nothing is written to any config file, and if the optimizer "
         "does not come up the agent starts on the direct API instead.";
}

bool is_help(std::string_view word) { return word == "-h" || word == "--help"; }

// Looks at the first word only, because later words belong to the agent: `pelmora run --help`
// shows this program's help, while `pelmora run claude --help` passes --help on to the agent.
bool asks_help(const std::vector<std::string>& rest) { return !rest.empty() && is_help(rest.front()); }

// For the commands whose words are all their own (no agent's arguments
// among them): a help word anywhere asks for the help, so that `pelmora ci
// start --help` shows it instead of starting anything.
bool asks_help_anywhere(const std::vector<std::string>& rest) {
  return std::any_of(rest.begin(), rest.end(), [](const std::string& word) { return is_help(word); });
}

constexpr std::string_view kMcpUsage = "usage: pelmora mcp [-h] [REPOSITORY]";

// The help of the commands that hand their words to another module, which
// reads them as its own (an agent's arguments, a repository folder, the CI
// actions): asked for, it goes to standard output with status 0.
int help(std::ostream& out, const std::string& usage, const std::string& example) {
  out << usage << "\n\nexample:\n  " << example << '\n' << std::flush;
  return 0;
}

int run_command(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  if (asks_help(rest)) return help(out, run_usage(), "pelmora run claude");
  // A bare `pelmora run` gets the same usage text as the help, but on the error stream and with
  // status 1. The check also has to come before rest.front() and begin() + 1 below, which need at
  // least one word.
  if (rest.empty()) {
    err << run_usage() << '\n' << std::flush;
    return 1;
  }
  launch::RunRequest request;
  request.agent = rest.front();
  // Words are passed on as they came. `pelmora run claude -p hi` gives agent "claude" with
  // arguments "-p" and "hi"; `pelmora run -- make test` gives agent "--" with "make" and "test",
  // and telling the two forms apart is left to launch::run.
  request.arguments.assign(rest.begin() + 1, rest.end());
  if (const char* url = std::getenv("PELMORA_OPTIMIZER_URL")) request.url = url;
  try {
    return launch::exit_status(launch::run(request));
  } catch (const launch::Refused& refused) {
    err << refused.what() << '\n' << std::flush;
    return 1;
  }
}

}  // namespace

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> raw = argv;
  // The empty case is split off because begin() + 1 on an empty vector is undefined. An empty
  // command line then falls through to the parser.
  const std::vector<std::string> rest = raw.empty() ? raw : std::vector<std::string>(raw.begin() + 1, raw.end());
  // Tested before parsing: `run`, `mcp` and `ci` are not among the parser's actions, and it would
  // take an agent's own options for unknown ones.
  if (!raw.empty() && raw.front() == "run") return run_command(rest, out, err);
  if (!raw.empty() && raw.front() == "mcp") {
    if (asks_help_anywhere(rest)) {
      return help(out,
                  std::string(kMcpUsage) +
                      "\n\nServes the local review tools (review_context, read_code, expand) as an MCP server on "
                      "standard input and output, for the repository folder (default: the current folder).",
                  "claude mcp add pelmora-review -- pelmora mcp ~/src/project");
    }
    // The one word is a folder; an option is none it knows.
    for (const std::string& word : rest) {
      // A lone "-" is let through as a folder word; only a dash followed by something more counts
      // as an option.
      if (word.size() > 1 && word.front() == '-') {
        err << kMcpUsage << "\npelmora mcp: error: unrecognized arguments: " << word << '\n' << std::flush;
        return 2;
      }
    }
    return review_mcp::main(rest);
  }
  if (!raw.empty() && raw.front() == "ci") {
    if (asks_help_anywhere(rest)) {
      return help(out,
                  std::string(ci::USAGE) +
                      "\n\nOne optimizer for a CI job whose agent runs in a step of its own. start: start it and print its "
                      "endpoints as a JSON line (ci.json); stop: stop it and print the job's totals (of the requests "
                      "since --since); status: the running optimizer's state.",
                  "pelmora ci start");
    }
    return ci::main(rest, out, err);
  }

  const auto parsed = parser().parse(argv);
  // The parser ends a command itself for help and for errors alike. Both texts and the status are
  // its own, and no handler has run by then.
  if (const auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    out << exit->out << std::flush;
    err << exit->err << std::flush;
    return exit->status;
  }
  const cli::ParsedArgs& args = std::get<cli::ParsedArgs>(parsed);
  // Dereferenced without a check, so the spec must keep `action` a word without which parsing does
  // not succeed.
  const std::string action = *args.get("action");
  const std::optional<std::string>& choice = args.get("switch");
  // Compares names, not whether the option was given, so `--agent` with the default agent's name
  // behaves exactly as no --agent at all.
  const bool default_agent = args.get("agent").value_or(std::string(agent_table::name(agent_table::DEFAULT_AGENT))) ==
                             agent_table::name(agent_table::DEFAULT_AGENT);
  // The order of the tests matters. `login` with another agent has to be caught before the general
  // branch for other agents, whose last else would otherwise run it as a status request. Actions
  // tested earlier, such as `code` or `report`, ignore --agent.
  try {
    if (action == "code") {
      set_code(choice, out);
    } else if (action == "logout") {
      signin::logout(args.get("url").value_or(""), [&out](const std::string& line) { out << line << '\n'; });
    } else if (action == "uninstall") {
      uninstall::main(args.get("yes").has_value(), args.get("url"), out);
    } else if (action == "recovery") {
      set_recovery(choice, out);
    } else if (action == "compaction") {
      set_compaction(choice, out);
    } else if (action == "report") {
      report(out);
    } else if (action == "agents") {
      agent_commands::list_agents(out);
    } else if (action == "login" && !default_agent) {
      throw Refusal("`pelmora login` is account-wide; run it without --agent.");
    } else if (!default_agent) {
      // connect, disconnect and status of another agent go through its
      // adapter.
      const std::string agent = *args.get("agent");
      if (action == "connect") {
        agent_commands::agent_connect(agent, args.get("url").value_or(""), out);
      } else if (action == "disconnect") {
        agent_commands::agent_disconnect(agent, out);
      } else {
        agent_commands::agent_status(agent, out);
      }
    } else if (action == "connect") {
      connect::connect();
    } else if (action == "disconnect") {
      connect::disconnect(std::nullopt, false);
    } else if (action == "login") {
      signin::login(args.get("url").value_or(""), out);
    } else {
      // Only `status` for the default agent is left here, so an action added to the spec without a
      // test of its own above would end up showing the status.
      show_status(out);
    }
  } catch (const Refusal& refusal) {
    err << refusal.what() << '\n' << std::flush;
    return 1;
  } catch (const connect::CommandRefusal& refusal) {
    // What the handler printed before it refused is flushed first, so it appears ahead of the
    // error message. This refusal carries its own status, where a Refusal gives 1.
    out << std::flush;
    err << refusal.what() << '\n' << std::flush;
    return refusal.status();
  }
  out << std::flush;
  return 0;
}

}  // namespace pelmora_shell::commands
