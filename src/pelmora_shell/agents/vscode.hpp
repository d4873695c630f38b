#pragma once
// The VS Code family: the Claude Code extension's process-wrapper setting in
// each installed editor's user settings, set to the `pelmora` command, which
// then runs each claude session the extension starts the way `pelmora run
// claude` does. Only a settings file that is plain JSON is rewritten; for
// any other the user gets the line to add by hand.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/agents.hpp"

namespace pelmora_shell::agents::vscode {

inline constexpr std::string_view WRAPPER = "claudeCode.claudeProcessWrapper";

struct Editor {
  std::string_view label;
  std::string_view folder;
};
inline constexpr Editor EDITORS[] = {
    {"VS Code", "Code"}, {"VS Code Insiders", "Code - Insiders"}, {"Cursor", "Cursor"},
    {"Windsurf", "Windsurf"}, {"VSCodium", "VSCodium"},
};

// A settings file that is not strict JSON, or whose value is not an object.
class NotPlainJson : public brindlecoast::core::InvalidValue {
 public:
  using brindlecoast::core::InvalidValue::InvalidValue;
};

// The folder under which each editor keeps its own: PELMORA_EDITOR_APPDATA
// when set to a value, else XDG_CONFIG_HOME when set to a value, else
// ~/.config.
std::filesystem::path app_data();
// The wrapper command: "pelmora" found on PATH, else the running program
// when it is the packaged one, else the bare name.
std::string pelmora_command();
// True when a wrapper value names the program: the last component of the
// path, lower-cased, begins with "pelmora".
bool routed_value(const Json& value);

class EditorAdapter final : public Adapter {
 public:
  std::string_view name() const override { return agent_table::name(agent_table::Agent::vscode); }
  std::vector<std::pair<std::string, std::filesystem::path>> editors() const;
  bool detect() const override;
  // (text, object); NotPlainJson (or a decoding failure, another
  // InvalidValue) for a file that cannot be rewritten as JSON.
  static std::pair<std::optional<std::string>, Json> load(const std::filesystem::path& path);
  Json connect(const ConnectArgs& args) const override;
  Json connect_with(const std::optional<std::string>& command) const;
  Json disconnect() const override;
  Json status() const override;
};

const EditorAdapter& adapter();

}  // namespace pelmora_shell::agents::vscode
