#include "pelmora_shell/agents/claude.hpp"

#include <iostream>

#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/connect.hpp"

namespace pelmora_shell::agents::claude {
namespace fs = std::filesystem;

bool ClaudeAdapter::detect() const {
  std::error_code ec;
  if (fs::exists(connect::settings_path(), ec)) return true;
  if (fs::exists(connect::claude_config_path(), ec)) return true;
  return has_binary("claude");
}

Json ClaudeAdapter::connect(const ConnectArgs& args) const { connect::connect(args.url); }

Json ClaudeAdapter::disconnect() const {
  const bool changed = connect::disconnect(std::nullopt, false);
  return Json::object({{"agent", "claude"}, {"changed", changed}});
}

Json ClaudeAdapter::disconnect_to(std::ostream& out) const {
  const bool changed = connect::disconnect(std::nullopt, false, out);
  return Json::object({{"agent", "claude"}, {"changed", changed}});
}

Json ClaudeAdapter::status() const {
  const fs::path path = connect::settings_path();
  const brindlecoast::core::JsonObject settings = connect::load_settings(path);
  brindlecoast::core::JsonObject env;
  // A route lives in an `env` object; any other value holds none.
  if (const Json* found = settings.find("env"); found && found->is_object()) env = found->as_object();
  const bool connected = connect::_managed_route(env);
  Json status = Json::object({{"agent", "claude"},
                              {"connected", connected},
                              {"url", connected ? *env.find("ANTHROPIC_BASE_URL") : Json(nullptr)},
                              {"config", path.string()}});
  if (!connected) status.as_object().set("note", "use `pelmora run claude`");
  return status;
}

const ClaudeAdapter& adapter() {
  static const ClaudeAdapter instance;
  return instance;
}

}  // namespace pelmora_shell::agents::claude
