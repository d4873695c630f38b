#pragma once
// Claude Code is routed per process by `pelmora run claude`, never by its
// settings: connect refuses with that advice, while status and disconnect
// still see, and remove, a route an older version wrote into its settings.

#include <string_view>

#include "pelmora_shell/agents.hpp"

namespace pelmora_shell::agents::claude {

class ClaudeAdapter final : public Adapter {
 public:
  std::string_view name() const override { return agent_table::name(agent_table::Agent::claude); }
  bool detect() const override;
  Json connect(const ConnectArgs& args) const override;
  Json disconnect() const override;
  Json disconnect_to(std::ostream& out) const override;
  Json status() const override;
};

const ClaudeAdapter& adapter();

}  // namespace pelmora_shell::agents::claude
