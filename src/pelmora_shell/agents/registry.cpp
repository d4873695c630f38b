#include "pelmora_shell/agents.hpp"
#include "pelmora_shell/agents/aider.hpp"
#include "pelmora_shell/agents/claude.hpp"
#include "pelmora_shell/agents/codex.hpp"
#include "pelmora_shell/agents/gemini.hpp"
#include "pelmora_shell/agents/opencode.hpp"
#include "pelmora_shell/agents/vscode.hpp"

namespace pelmora_shell::agents {

std::vector<std::pair<std::string, const Adapter*>> agents() {
  const Adapter* const ordered[] = {&claude::adapter(), &vscode::adapter(),   &codex::adapter(),
                                    &opencode::adapter(), &aider::adapter(), &gemini::adapter()};
  std::vector<std::pair<std::string, const Adapter*>> registry;
  registry.reserve(std::size(ordered));
  for (const Adapter* adapter : ordered) registry.emplace_back(std::string(adapter->name()), adapter);
  return registry;
}

}  // namespace pelmora_shell::agents
