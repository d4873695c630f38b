#pragma once
// What the benchmark reads of an agent by its name, from the agent table.

#include <string_view>

#include "brindlecoast/service/agent_table.hpp"

namespace pelmora_shell::benchmark {

namespace agent_table = brindlecoast::service::agent_table;

// The transcripts of `agent`; none for a name the table does not know.
inline agent_table::Transcript transcript_of(std::string_view agent) {
  const agent_table::Row* row = agent_table::find(agent);
  return row != nullptr ? row->transcript : agent_table::Transcript::none;
}

// True for an agent whose transcripts are Claude Code's.
inline bool reads_claude_code(std::string_view agent) {
  return transcript_of(agent) == agent_table::Transcript::claude_code;
}

// True for an agent whose transcripts are Codex's.
inline bool reads_codex(std::string_view agent) { return transcript_of(agent) == agent_table::Transcript::codex; }

// True for an agent whose sessions send Messages requests.
inline bool speaks_messages(std::string_view agent) {
  const agent_table::Row* row = agent_table::find(agent);
  return row != nullptr && row->api == brindlecoast::service::dialect::Api::messages;
}

}  // namespace pelmora_shell::benchmark
