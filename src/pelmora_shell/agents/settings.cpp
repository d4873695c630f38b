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

std::optional<std::string> write_settings(const fs::path& path, const Json& value, bool secret, const Backup& keep) {
  const connect::Locked lock(path);
  return write_config(path, connect::settings_text(value.as_object()), secret, keep);
}

}  // namespace pelmora_shell::agents::settings
