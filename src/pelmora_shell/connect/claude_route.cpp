// Clean-up of the Claude Code routes that older versions wrote into Claude
// Code's user settings and user configuration.

#include <cstdlib>
#include <iostream>
#include <string>

#include "brindlecoast/core/url.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/desktop.hpp"
#include "pelmora_shell/home.hpp"

namespace pelmora_shell::connect {
namespace core = brindlecoast::core;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisconnected =
    "Pelmora disconnected; new Claude Code sessions use the direct Anthropic API.";
constexpr std::string_view kNothing = "Nothing to remove; Claude Code is using its direct API route.";
constexpr std::string_view kMcpEntry = "pelmora";

fs::path variable_or(const char* name, const fs::path& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? fs::path(value) : fallback;
}

// A member that holds a URL or header text: missing and empty values (null,
// false, 0, "", [], {}) are the empty text; anything else must be text.
std::string text_member(const core::JsonObject& object, std::string_view name) {
  const core::Json* value = object.find(name);
  if (value == nullptr || !core::truthy(*value)) return "";
  if (!value->is_string()) {
    throw core::WrongType(std::string(name) + " must be text, not " +
                          std::string(core::Json::kind_name(value->kind())));
  }
  return value->as_string();
}

// The host (lower case, brackets off) is one of the three loopback names.
bool loopback(const core::url::SplitUrl& parts) {
  const std::string& host = parts.hostname;
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// The port written after the host, as the URL splitter's rules find it:
// nothing when there is none or it is empty; -1 when it is no decimal number
// from 0 to 65535.
std::optional<long> port_of(const core::url::SplitUrl& parts) {
  std::string_view info = parts.netloc;
  if (std::size_t at = info.rfind('@'); at != std::string_view::npos) info.remove_prefix(at + 1);
  std::string_view port;
  if (std::size_t open = info.find('['); open != std::string_view::npos) {
    std::string_view rest = info.substr(open + 1);
    std::size_t close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) port = rest.substr(colon + 1);
  } else if (std::size_t colon = info.find(':'); colon != std::string_view::npos) {
    port = info.substr(colon + 1);
  }
  if (port.empty()) return std::nullopt;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > 65535) return -1;
  }
  return value;
}

// Removes both route members from `env`, and `env` from `settings` when that
// empties it.
void drop_route(core::JsonObject& settings, core::Json* env) {
  if (env == nullptr) return;
  for (std::string_view name : MANAGED) env->as_object().erase(name);
  if (env->as_object().empty()) settings.erase("env");
}

// The `env` member, which must be an object when present; nothing when it is
// missing (an empty one then, never added to the settings).
core::Json* env_of(core::JsonObject& settings) {
  core::Json* env = settings.find("env");
  if (env != nullptr && !env->is_object()) {
    throw core::WrongType("env must be an object, not " + std::string(core::Json::kind_name(env->kind())));
  }
  return env;
}

const core::JsonObject& object_or_empty(const core::Json* value) {
  static const core::JsonObject empty;
  return value != nullptr ? value->as_object() : empty;
}

void say(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

}  // namespace

fs::path settings_path() {
  return variable_or("PELMORA_CLAUDE_SETTINGS", home::user_home() / ".claude" / "settings.json");
}

fs::path claude_config_path() { return variable_or("PELMORA_CLAUDE_CONFIG", home::user_home() / ".claude.json"); }

bool is_local(std::string_view url) { return loopback(core::url::split(url)); }

bool _managed_route(const core::JsonObject& env) {
  const std::string url = text_member(env, MANAGED[0]);
  const std::string headers = text_member(env, MANAGED[1]);
  if (url.empty()) return false;
  if (headers.find("x-pelmora-key") != std::string::npos) return true;
  if (is_local(url)) return true;
  std::string_view bare = url;
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  return bare == DEFAULT_GATEWAY;
}

bool _legacy_local(std::string_view url) {
  const core::url::SplitUrl parts = core::url::split(url);
  if (!loopback(parts)) return false;
  std::optional<long> port = port_of(parts);
  return port && *port >= LEGACY_PORT_FIRST && *port <= LEGACY_PORT_LAST;
}

bool _loopback_mcp(const core::JsonObject& config) {
  const core::Json* servers = config.find("mcpServers");
  if (servers == nullptr || !core::truthy(*servers)) return false;
  if (!servers->is_object()) {
    throw core::WrongType("mcpServers must be an object, not " +
                          std::string(core::Json::kind_name(servers->kind())));
  }
  const core::Json* entry = servers->find(kMcpEntry);
  if (entry == nullptr || !entry->is_object()) return false;
  return _legacy_local(text_member(entry->as_object(), "url"));
}

bool _drop_pelmora_server(core::JsonObject& config) {
  core::Json* servers = config.find("mcpServers");
  if (servers == nullptr || !servers->is_object()) return false;
  core::JsonObject& entries = servers->as_object();
  const core::Json* entry = entries.find(kMcpEntry);
  if (entry == nullptr) return false;
  const bool present = !entry->is_null();
  entries.erase(kMcpEntry);
  if (!present) return false;
  if (entries.empty()) config.erase("mcpServers");
  return true;
}

void unregister_mcp() {
  const fs::path path = claude_config_path();
  const auto lock = locked(path);
  core::JsonObject config = load_settings(path);
  if (_drop_pelmora_server(config)) write_settings(path, config);
}

void alert(std::string_view message) {
  std::cerr << "WARNING: " << message << '\n' << std::flush;
  desktop::notify(message);
}

bool disconnect(const std::optional<std::string>& reason, bool notify) { return disconnect(reason, notify, std::cout); }

bool disconnect(const std::optional<std::string>& reason, bool notify, std::ostream& out) {
  const fs::path path = settings_path();
  const auto lock = locked(path);
  return _disconnect(path, reason, notify, out);
}

bool _disconnect(const fs::path& path, const std::optional<std::string>& reason, bool notify) {
  return _disconnect(path, reason, notify, std::cout);
}

bool _disconnect(const fs::path& path, const std::optional<std::string>& reason, bool notify, std::ostream& out) {
  core::JsonObject settings = load_settings(path);
  // The MCP entry goes whatever becomes of the route, under its own file's
  // lock; settings.json's stays held (never the other way round).
  unregister_mcp();
  core::Json* env = env_of(settings);
  const bool given = reason.has_value() && !reason->empty();
  if (_managed_route(object_or_empty(env))) {
    drop_route(settings, env);
    _drop_pelmora_server(settings);
    write_settings(path, settings);
    const std::string_view message = given ? std::string_view(*reason) : kDisconnected;
    if (notify) {
      alert(message);
    } else {
      say(out, message);
    }
    return true;
  }
  if (_drop_pelmora_server(settings)) write_settings(path, settings);
  if (!given) {
    say(out, kNothing);
  } else if (notify) {
    alert(*reason);
  }
  return false;
}

bool retire_local_route() {
  bool removed = false;
  {
    const fs::path path = settings_path();
    const auto lock = locked(path);
    core::JsonObject settings = load_settings(path);
    core::Json* env = env_of(settings);
    if (_legacy_local(text_member(object_or_empty(env), MANAGED[0]))) {
      drop_route(settings, env);
      _drop_pelmora_server(settings);
      write_settings(path, settings);
      removed = true;
    }
  }
  {
    const fs::path path = claude_config_path();
    const auto lock = locked(path);
    core::JsonObject config = load_settings(path);
    if (_loopback_mcp(config)) {
      _drop_pelmora_server(config);
      write_settings(path, config);
      removed = true;
    }
  }
  return removed;
}

void connect(const std::optional<std::string>&, const std::optional<std::string>&) {
  throw CommandRefusal(
      "`pelmora connect` no longer routes Claude Code. Start it with `pelmora run claude` instead: that one "
      "process goes through Pelmora, and nothing is written to Claude Code's settings.",
      1);
}

}  // namespace pelmora_shell::connect
