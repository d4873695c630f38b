#pragma once
// The coding agents this product knows and what each one differs in: one
// table, read by every module that treats an agent according to its kind
// (the launcher, the connect commands and their status and uninstall, the
// quiet-jobs registration, the agent hand-off and the savings benchmark). An
// agent travels as its name (a command's argument, the kind of a recorded
// transcript); a module that acts on it looks its row up (find) and reads
// the row's entries.
//
// Adding an agent:
//   1. an enumerator in Agent, and the agent in AGENTS;
//   2. its row in the table (agent_table.cpp: kTable, in enumerator order; a
//      static_assert there fails the build while a row is missing or out of
//      place): its name and an answer to every question below;
//   3. its line in the table test (tests/brindlecoast/service/agent_table/),
//      which walks every agent through every entry;
//   4. where it is connected by editing its own configuration, its adapter
//      in the desktop's agents (pelmora_shell/agents/) and the registry's
//      order there.
// Code that treats an agent by its kind asks the table, not the name.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::service::agent_table {

// In the order the connect commands list them.
enum class Agent : std::uint8_t {
  claude,    // Claude Code
  vscode,    // the editors: VS Code, Cursor, Windsurf
  codex,     // Codex CLI
  opencode,  // opencode
  aider,     // Aider
  gemini,    // Gemini CLI
};

inline constexpr std::array<Agent, 6> AGENTS = {Agent::claude,   Agent::vscode, Agent::codex,
                                                Agent::opencode, Agent::aider,  Agent::gemini};

// The agent the connect commands act on when none is named.
inline constexpr Agent DEFAULT_AGENT = Agent::claude;

// How a `pelmora run` session's switches reach the optimizer with the
// agent's requests.
enum class SessionRoute : std::uint8_t {
  none,            // `run` does not route it
  base_url,        // only its base-URL variables point at the optimizer: no switch travels
  custom_headers,  // header lines in ANTHROPIC_CUSTOM_HEADERS
  codex_override,  // path settings ("/d/<settings>") in a "-c openai_base_url" override of the command line
  base_url_path,   // path settings in every base URL, with the optimizer's own expansion loop ("e=1")
};

// How a session registers the optimizer's MCP servers (tool recovery, quiet
// jobs) with the agent for that session alone.
enum class SessionServers : std::uint8_t {
  none,             // it is given none
  mcp_config,       // "--mcp-config" and a JSON registration, last on the command line
  config_override,  // "-c mcp_servers.<name>={...}" first on the command line
};

// The session transcripts the savings benchmark reads of it.
enum class Transcript : std::uint8_t {
  none,
  claude_code,  // Claude Code's projects folder: JSON lines of Messages turns
  codex,        // Codex's sessions folder: JSON lines of Responses items
};

struct Row {
  Agent agent;
  // The name on the command line (`--agent`, `pelmora run <name>`), in
  // records and reports.
  std::string_view name;
  // How a report names it; empty: by its name.
  std::string_view display;
  // The account it signs in with, as a report names it; empty: its name.
  std::string_view sign_in;
  // The program `pelmora run` starts; empty when `run` does not run it.
  std::string_view program;
  // The base-URL variables a run session points at the optimizer.
  std::span<const std::string_view> base_url_variables;
  // Why `pelmora run` refuses it (rather than run it with a setting that
  // does nothing); empty when it does not.
  std::string_view run_refusal;
  // The hint when its program is not on the search path; empty: the
  // general one.
  std::string_view install_hint;
  SessionRoute route;
  SessionServers servers;
  // A new session's compaction limits when the user's value is not limits;
  // empty: no compaction then.
  std::string_view default_compaction;
  // With compaction on and neither code elision nor tool recovery chosen, a
  // session is compaction alone (no other transform of the engine).
  bool compaction_alone;
  // Its route lives in the settings files of the connect module (Claude
  // Code's settings and configuration), which the status reads on its own
  // and older versions wrote a loopback route into.
  bool connect_settings;
  // Connected in each editor's settings rather than in one file of its own.
  bool editors;
  // The request format of its sessions, which a hand-off to it opens with;
  // none where it has no single one.
  dialect::Api api;
  Transcript transcript;
};

// The row of `agent`.
const Row& of(Agent agent) noexcept;
// The name.
std::string_view name(Agent agent) noexcept;
// The row of a name, exactly as written; null for any other text (each
// caller refuses that in its own words).
const Row* find(std::string_view name) noexcept;

}  // namespace brindlecoast::service::agent_table
