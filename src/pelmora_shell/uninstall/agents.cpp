// The first step of the removal: every agent and editor back on its direct
// route while the product is still whole, so that an agent started at any
// moment of the removal still works.

#include <algorithm>
#include <ostream>
#include <streambuf>
#include <system_error>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/agent_table.hpp"
#include "pelmora_shell/agents.hpp"
#include "pelmora_shell/agents/vscode.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/uninstall.hpp"
#include "pelmora_shell/uninstall/files.hpp"

namespace pelmora_shell::uninstall {

namespace {

namespace core = brindlecoast::core;
namespace agent_table = brindlecoast::service::agent_table;
using core::Json;

// A stream that takes every character and keeps none.
class Discard : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

bool changed(const Json& summary) {
  if (!summary.is_object() || summary.as_object().empty()) return false;
  const Json* value = summary.find("changed");
  return value != nullptr && value->is_bool() && value->as_bool();
}

// One editor's settings: true when a wrapper naming the product went. The
// read and the write hold the file's lock together, so an edit the editor
// makes meanwhile is not lost; a linked settings file keeps its link.
bool sweep_editor(const fs::path& place) {
  std::error_code error;
  const fs::path path = fs::is_symlink(place, error) ? fs::canonical(place) : place;
  const auto lock = connect::locked(path);
  Json settings;
  try {
    settings = agents::vscode::EditorAdapter::load(path).second;
  } catch (const core::InvalidValue&) {
    return false;  // not plain JSON: left exactly as it is
  }
  if (!settings.is_object()) return false;
  const Json* wrapper = settings.find(agents::vscode::WRAPPER);
  if (wrapper == nullptr || wrapper->is_null()) return false;
  if (!wrapper->is_string()) {
    throw core::WrongType(std::string(agents::vscode::WRAPPER) + " must be text");
  }
  if (wrapper->as_string().empty() || !agents::vscode::routed_value(*wrapper)) return false;
  settings.as_object().erase(agents::vscode::WRAPPER);
  connect::_write_settings(path, settings.as_object());
  return true;
}

}  // namespace

std::vector<std::string> disconnect_agents(const std::function<void(const std::string&)>&) {
  std::vector<std::string> names;
  Discard discard;
  std::ostream quiet(&discard);
  for (const auto& [name, adapter] : agents::agents()) {
    const agent_table::Row* row = agent_table::find(name);
    const bool settings = row != nullptr && row->connect_settings;
    if (settings && !present(connect::settings_path()) && !present(connect::claude_config_path())) continue;
    try {
      if (changed(adapter->disconnect_to(quiet))) names.push_back(name);
    } catch (const std::exception&) {
      // That agent keeps whatever it had; the others still go direct.
      continue;
    }
  }
  try {
    const std::string editors(agents::vscode::adapter().name());
    for (const auto& [label, path] : agents::vscode::adapter().editors()) {
      if (sweep_editor(path) && std::find(names.begin(), names.end(), editors) == names.end()) {
        names.push_back(editors);
      }
    }
  } catch (const std::exception&) {
    // The sweep ends quietly; what it rewrote stays rewritten.
  }
  return names;
}

}  // namespace pelmora_shell::uninstall
