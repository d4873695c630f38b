/*
 * Turns an agent's session settings into the forms in which they reach the optimizer: header lines
 * or short key=value parts for a URL path, plus arguments that register the recovery server. plan
 * picks among them by the agent's route. The three settings builders follow the same rules:
 * compaction also switches on lossy code and the recovery server, and a disabled engine selects
 * the compaction profile.
 */
#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/agent_table.hpp"
#include "pelmora_shell/launch.hpp"

namespace pelmora_shell::launch {

namespace core = brindlecoast::core;
namespace agent_table = brindlecoast::service::agent_table;

namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

std::string without_pelmora_headers(std::string_view value) {
  std::vector<std::string> kept;
  // Lines are compared stripped and without regard to case, but kept as they came: "X-Team: a"
  // stays and " X-Pelmora-Session: b" goes. Blank lines are dropped, so a value holding only our
  // headers becomes empty.
  core::pychars::for_each_line(value, [&](std::string_view line, std::size_t) {
    const std::string_view bare = core::pychars::strip(line);
    if (bare.empty() || core::ascii::istarts_with(bare, "x-pelmora-")) return;
    kept.emplace_back(line);
  });
  return join(kept, "\n");
}

std::string pelmora_headers(std::string_view command, const std::optional<std::filesystem::path>& home,
                            const Environ& environ) {
  const agent_table::Row* row = agent_table::find(command);
  if (row == nullptr || row->route != agent_table::SessionRoute::custom_headers) return {};
  const SessionSettings settings = agent_settings(row->name, home, environ);
  const bool compaction = settings.compaction.has_value();
  std::vector<std::string> lines;
  if (settings.code || compaction) lines.emplace_back("x-pelmora-fidelity: lossy_code");
  if (settings.recovery) lines.emplace_back("x-pelmora-tool-recovery: 1");
  if (settings.recovery || compaction) lines.emplace_back("x-pelmora-recovery-mcp: 1");
  if (compaction) lines.push_back("x-pelmora-compaction: " + *settings.compaction);
  if (!settings.engine) lines.emplace_back("x-pelmora-profile: compaction");
  // Eight random bytes give 16 hex digits, new on each call. This line does not depend on the
  // settings, so an agent on the header route never gets an empty result.
  lines.push_back("x-pelmora-session: run-" + core::hex_lower(core::random_bytes(8)));
  return join(lines, "\n");
}

// With compaction "x", the engine on and the rest off, this gives "f=lossy_code;m=1;c=x". With
// only the engine on it is empty, and plan adds no settings path.
std::string codex_settings(const std::optional<std::filesystem::path>& home, const Environ& environ) {
  const SessionSettings settings = agent_settings("codex", home, environ);
  const bool compaction = settings.compaction.has_value();
  std::vector<std::string> parts;
  if (settings.code || compaction) parts.emplace_back("f=lossy_code");
  if (settings.recovery) parts.emplace_back("r=1");
  if (settings.recovery || compaction) parts.emplace_back("m=1");
  if (compaction) parts.push_back("c=" + *settings.compaction);
  if (!settings.engine) parts.emplace_back("p=compaction");
  return join(parts, ";");
}

std::string opencode_settings(const std::optional<std::filesystem::path>& home, const Environ& environ) {
  const SessionSettings settings = agent_settings("opencode", home, environ);
  const bool compaction = settings.compaction.has_value();
  std::vector<std::string> parts;
  if (settings.code || compaction) parts.emplace_back("f=lossy_code");
  if (settings.recovery) parts.emplace_back("r=1");
  if (settings.recovery || compaction) parts.emplace_back("e=1");
  if (compaction) parts.push_back("c=" + *settings.compaction);
  if (!settings.engine) parts.emplace_back("p=compaction");
  // Tested before the session part is added, so that an id alone does not make a path and plan
  // leaves the base URL plain.
  if (parts.empty()) return {};
  parts.push_back("s=run-" + core::hex_lower(core::random_bytes(8)));
  return join(parts, ";");
}

// Returns the flag and its JSON value as two arguments. Slashes at the end of url are cut first,
// so a single one precedes "mcp-recovery".
std::vector<std::string> recovery_mcp_arguments(std::string_view url) {
  const std::string endpoint = std::string(without_trailing_slashes(url)) + "/mcp-recovery/";
  const core::Json registration = core::Json::object(
      {{"mcpServers",
        core::Json::object({{"pelmora_recovery", core::Json::object({{"type", "http"}, {"url", endpoint}})}})}});
  core::DumpOptions compact;
  compact.ensure_ascii = true;
  return {"--mcp-config", core::dumps(registration, compact)};
}

}  // namespace pelmora_shell::launch
