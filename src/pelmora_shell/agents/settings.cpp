#include "pelmora_shell/agents/settings.hpp"

#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/agents/edits.hpp"

namespace pelmora_shell::agents::settings {
namespace fs = std::filesystem;
namespace core = brindlecoast::core;

bool is_local(std::string_view url) {
  try {
    return connect::is_local(url);
  } catch (const core::InvalidValue&) {
    return false;
  }
}

std::optional<std::string> write_settings(const fs::path& path, const Json& value, bool secret) {
  if (secret) return write_config(path, connect::settings_text(value.as_object()), true);
  const std::optional<fs::path> backup = connect::write_settings(path, value.as_object());
  if (!backup) return std::nullopt;
  return backup->string();
}

}  // namespace pelmora_shell::agents::settings
