#pragma once
// The command line's settings services as the adapters use them: the lock
// around one file's whole read-modify-write, the loopback test of a URL, and
// the JSON settings writer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/agents/edits.hpp"
#include "pelmora_shell/connect.hpp"

namespace pelmora_shell::agents::settings {

using brindlecoast::core::Json;

// Held by every adapter over its file's read, edit and write, so that a
// second writer never reads between them (nor writes into the temporary
// file the first one is about to rename).
using Lock = connect::Locked;

// True when the URL's host is exactly 127.0.0.1, localhost or ::1; false
// too for a URL that cannot be taken apart.
bool is_local(std::string_view url);

// Writes `value` (an object) as the settings file at `path` in the settings
// writer's form, through write_config (a value holding a key privately),
// keeping of the file it replaces what `keep` says.
std::optional<std::string> write_settings(const std::filesystem::path& path, const Json& value, bool secret,
                                          const Backup& keep = {});

}  // namespace pelmora_shell::agents::settings
