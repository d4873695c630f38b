#include "brindlecoast/service/agent_table.hpp"

namespace brindlecoast::service::agent_table {

namespace {

using dialect::Api;

constexpr std::string_view kAnthropicBase[] = {"ANTHROPIC_BASE_URL"};
constexpr std::string_view kOpenaiBase[] = {"OPENAI_BASE_URL"};
constexpr std::string_view kBothBases[] = {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL"};
constexpr std::string_view kAiderBases[] = {"ANTHROPIC_API_BASE", "OPENAI_API_BASE"};

constexpr Row kTable[] = {
    // agent, name, display, sign-in, program, base-URL variables, run refusal, install hint,
    // route, servers, default compaction, compaction alone, connect settings, editors, api, transcript
    {Agent::claude, "claude", "Claude Code", "Claude", "claude", kAnthropicBase, "",
     "Install Claude Code: https://docs.anthropic.com/en/docs/claude-code/setup", SessionRoute::custom_headers,
     SessionServers::mcp_config, "soft=250000,hard=600000,pause=300", true, true, false, Api::messages,
     Transcript::claude_code},
    {Agent::vscode, "vscode", "", "", "", {}, "", "", SessionRoute::none, SessionServers::none, "", false, false, true,
     Api::none, Transcript::none},
    // Codex reads no base-URL variable of ours: its route is an override of
    // its configuration on the command line.
    {Agent::codex, "codex", "Codex", "ChatGPT", "codex", kOpenaiBase, "",
     "Install Codex: https://developers.openai.com/codex/cli", SessionRoute::codex_override,
     SessionServers::config_override, "soft=100000,hard=200000,pause=600", false, false, false, Api::responses,
     Transcript::codex},
    // opencode sends no headers of ours and is given no recovery server.
    {Agent::opencode, "opencode", "", "", "opencode", kBothBases, "", "", SessionRoute::base_url_path,
     SessionServers::none, "", false, false, false, Api::none, Transcript::none},
    {Agent::aider, "aider", "", "", "aider", kAiderBases, "", "", SessionRoute::base_url, SessionServers::none, "",
     false, false, false, Api::none, Transcript::none},
    {Agent::gemini, "gemini", "", "", "", {},
     "gemini CLI has no supported base-url override; its endpoint is fixed. Use `pelmora connect --agent gemini` to "
     "see the same refusal.",
     "", SessionRoute::none, SessionServers::none, "", false, false, false, Api::none, Transcript::none},
};

constexpr bool in_order() {
  if (std::size(kTable) != AGENTS.size()) return false;
  for (std::size_t i = 0; i < AGENTS.size(); ++i) {
    if (kTable[i].agent != AGENTS[i] || static_cast<std::size_t>(AGENTS[i]) != i) return false;
  }
  return true;
}
static_assert(in_order(), "one row per agent, in enumerator order");

// What the callers rely on between the entries of a row.
constexpr bool consistent() {
  for (const Row& row : kTable) {
    // `run` routes exactly the agents it has a program for.
    if (row.program.empty() != (row.route == SessionRoute::none)) return false;
    if (row.program.empty() != row.base_url_variables.empty()) return false;
    // A refused agent is not run.
    if (!row.run_refusal.empty() && !row.program.empty()) return false;
  }
  return true;
}
static_assert(consistent(), "a routed agent has its program and variables, a refused one neither");

}  // namespace

const Row& of(Agent agent) noexcept { return kTable[static_cast<std::size_t>(agent)]; }

std::string_view name(Agent agent) noexcept { return of(agent).name; }

const Row* find(std::string_view name) noexcept {
  for (const Row& row : kTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace brindlecoast::service::agent_table
