#pragma once
// opencode: `provider.anthropic.options.baseURL` and `.headers` in opencode's
// JSON configuration, with the two members' earlier values and the
// containers connect had to create kept in the sidecar record, so that
// disconnect puts back exactly what was there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelmora_shell/agents.hpp"

namespace pelmora_shell::agents::opencode {

class OpencodeAdapter final : public Adapter {
 public:
  std::string_view name() const override { return agent_table::name(agent_table::Agent::opencode); }
  // PELMORA_OPENCODE_CONFIG when set to a value; else opencode.json in
  // "opencode" under XDG_CONFIG_HOME when that is set to a value, which is
  // where opencode itself looks then; else ~/.config/opencode/opencode.json.
  static std::filesystem::path config_path();
  bool detect() const override;
  // The file's text (nothing when there is no file) and its object; a text
  // that is not JSON or not an object refuses.
  static std::pair<std::optional<std::string>, Json> load(const std::filesystem::path& path);
  Json connect(const ConnectArgs& args) const override;
  Json disconnect() const override;
  Json status() const override;
};

const OpencodeAdapter& adapter();

}  // namespace pelmora_shell::agents::opencode
