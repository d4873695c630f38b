#pragma once
// The command line's side of the agent adapters: `pelmora connect`,
// `disconnect` and `status` with `--agent` naming an agent other than Claude
// Code, and `pelmora agents`. Connect checks that routing can work (a key
// for a remote gateway, https for a key, a gateway that answers its health
// probe) before the adapter touches anything, then hands the adapter the
// gateway and the headers the agent must send.
//
// Report lines go to `out`; a refusal is a connect::CommandRefusal (status
// 1) that the dispatcher prints on standard error.

#include <ostream>
#include <string_view>

#include "pelmora_shell/agents.hpp"

namespace pelmora_shell::agent_commands {

// The adapter registered under `name` (case counts); else a refusal naming
// the known agents.
const agents::Adapter& resolve_agent(std::string_view name);

void agent_connect(std::string_view name, std::string_view url, std::ostream& out);
void agent_disconnect(std::string_view name, std::ostream& out);
void agent_status(std::string_view name, std::ostream& out);
// The table of every adapter with its detection and status; no request.
void list_agents(std::ostream& out);

}  // namespace pelmora_shell::agent_commands
