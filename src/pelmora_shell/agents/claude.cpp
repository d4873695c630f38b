#include "pelmora_shell/agents/claude.hpp"

#include "pelmora_shell/agents/edits.hpp"

namespace pelmora_shell::agents::claude {

bool ClaudeAdapter::detect() const { return has_binary("claude"); }
Json ClaudeAdapter::connect(const ConnectArgs&) const { throw Refusal("unavailable"); }
Json ClaudeAdapter::disconnect() const { return Json::object({{"agent", "claude"}, {"changed", false}}); }
Json ClaudeAdapter::status() const { return Json::object({{"agent", "claude"}, {"connected", false}}); }

const ClaudeAdapter& adapter() {
  static const ClaudeAdapter instance;
  return instance;
}

}  // namespace pelmora_shell::agents::claude
