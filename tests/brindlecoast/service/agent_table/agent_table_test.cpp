/*
 * Checks the agent table against a second copy written out by hand, so a change to a row has to be
 * made in both places. The first test walks AGENTS and kExpected side by side by index, which ties
 * down order and size as well as content, and reaches each row both by its Agent value and by its
 * name. The second gives find() strings close to real names and expects no row.
 */
#include "brindlecoast/service/agent_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace brindlecoast::service::agent_table;
using brindlecoast::service::dialect::Api;

// One line per agent: every entry of its row as the launcher, the connect
// commands, the hand-off and the benchmark read it.
struct Expected {
  Agent agent;
  // The views point at string literals, which live as long as the program, so the table owns no
  // text.
  std::string_view name, display, sign_in, program;
  std::vector<std::string_view> variables;
  // Only whether the row has a refusal text is compared, not its wording.
  bool refused;
  std::string_view install_hint;
  SessionRoute route;
  SessionServers servers;
  std::string_view default_compaction;
  bool compaction_alone, connect_settings, editors;
  Api api;
  Transcript transcript;
};

// The initializers are positional: a field added to Expected in the middle shifts the values after
// it. The rows must stand in the order of AGENTS.
const Expected kExpected[] = {
    {Agent::claude, "claude", "Claude Code", "Claude", "claude", {"ANTHROPIC_BASE_URL"}, false,
     "Install Claude Code: https://docs.anthropic.com/en/docs/claude-code/setup", SessionRoute::custom_headers,
     SessionServers::mcp_config, "soft=250000,hard=600000,pause=300", true, true, false, Api::messages,
     Transcript::claude_code},
    {Agent::vscode, "vscode", "", "", "", {}, false, "", SessionRoute::none, SessionServers::none, "", false, false,
     true, Api::none, Transcript::none},
    {Agent::codex, "codex", "Codex", "ChatGPT", "codex", {"OPENAI_BASE_URL"}, false,
     "Install Codex: https://developers.openai.com/codex/cli", SessionRoute::codex_override,
     SessionServers::config_override, "soft=100000,hard=200000,pause=600", false, false, false, Api::responses,
     Transcript::codex},
    {Agent::opencode, "opencode", "", "", "opencode", {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL"}, false, "",
     SessionRoute::base_url_path, SessionServers::none, "", false, false, false, Api::none, Transcript::none},
    {Agent::aider, "aider", "", "", "aider", {"ANTHROPIC_API_BASE", "OPENAI_API_BASE"}, false, "",
     SessionRoute::base_url, SessionServers::none, "", false, false, false, Api::none, Transcript::none},
    {Agent::gemini, "gemini", "", "", "", {}, true, "", SessionRoute::none, SessionServers::none, "", false, false,
     false, Api::none, Transcript::none},
};

TEST(AgentTable, EveryRowHoldsWhatItsCallersReadAndIsFoundByItsName) {
  // ASSERT, because the loop runs to the size of AGENTS and would read past the end of a shorter
  // kExpected.
  ASSERT_EQ(std::size(kExpected), AGENTS.size());
  for (std::size_t i = 0; i < AGENTS.size(); ++i) {
    const Expected& want = kExpected[i];
    SCOPED_TRACE(std::string(want.name));
    EXPECT_EQ(AGENTS[i], want.agent);
    // A reference and not a copy, since its address is compared below.
    const Row& row = of(want.agent);
    EXPECT_EQ(row.agent, want.agent);
    EXPECT_EQ(row.name, want.name);
    EXPECT_EQ(name(want.agent), want.name);
    // Pointers are compared, so find() must return the very row that of() refers to; an equal row
    // elsewhere would fail.
    EXPECT_EQ(find(want.name), &row);
    EXPECT_EQ(row.display, want.display);
    EXPECT_EQ(row.sign_in, want.sign_in);
    EXPECT_EQ(row.program, want.program);
    // Copied into a vector to compare element by element, order included: for opencode,
    // ANTHROPIC_BASE_URL has to come before OPENAI_BASE_URL.
    EXPECT_EQ(std::vector<std::string_view>(row.base_url_variables.begin(), row.base_url_variables.end()),
              want.variables);
    EXPECT_EQ(!row.run_refusal.empty(), want.refused);
    EXPECT_EQ(row.install_hint, want.install_hint);
    EXPECT_EQ(row.route, want.route);
    EXPECT_EQ(row.servers, want.servers);
    EXPECT_EQ(row.default_compaction, want.default_compaction);
    EXPECT_EQ(row.compaction_alone, want.compaction_alone);
    EXPECT_EQ(row.connect_settings, want.connect_settings);
    EXPECT_EQ(row.editors, want.editors);
    EXPECT_EQ(row.api, want.api);
    EXPECT_EQ(row.transcript, want.transcript);
  }
  EXPECT_EQ(DEFAULT_AGENT, Agent::claude);
}

TEST(AgentTable, FindsOnlyANameExactlyAsWritten) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal: "claude\0"sv has seven characters, while a
  // plain C string would end at the sixth and match "claude". The other entries rule out folding
  // case, trimming blanks and matching by prefix.
  for (const std::string_view other : {""sv, "Claude"sv, "CLAUDE"sv, " claude"sv, "claude "sv, "claude-code"sv,
                                       "claude-desktop"sv, "chatgpt"sv, "--"sv, "cursor"sv, "codex\n"sv, "claude\0"sv}) {
    SCOPED_TRACE(std::string(other));
    EXPECT_EQ(find(other), nullptr);
  }
}

}  // namespace
