// The Windows removal steps over the layer of windows.hpp. Only the layer's
// portable parts are built here: the in-memory registry and the platform
// hooks' stand-ins for a build without Win32 (no registry, no process start,
// no broadcast).

#include "pelmora_shell/uninstall/windows.hpp"

#include <system_error>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"

extern char** environ;

namespace pelmora_shell::uninstall::windows {

namespace {

namespace core = brindlecoast::core;

std::string ascii_folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

[[noreturn]] void missing(std::string_view key) {
  throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), std::string(key));
}

std::string without_trailing_backslashes(std::string text) {
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

}  // namespace

// ---- The in-memory registry ----------------------------------------------------

struct MemoryRegistry::Key final : RegistryKey {
  Key(MemoryRegistry& registry, std::string key) : owner(registry), path(std::move(key)), open(registry.open_) { ++*open; }
  ~Key() override { --*open; }
  std::optional<RegistryValue> query(std::string_view name) override {
    const auto& values = owner.keys_.at(path);
    const auto found = values.find(ascii_folded(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  void set(std::string_view name, const RegistryValue& value) override {
    owner.keys_.at(path)[ascii_folded(name)] = value;
    owner.writes_.emplace_back(path, std::string(name));
  }
  MemoryRegistry& owner;
  std::string path;
  std::shared_ptr<int> open;
};

std::unique_ptr<RegistryKey> MemoryRegistry::open(std::string_view key) {
  std::string path = ascii_folded(key);
  if (keys_.find(path) == keys_.end()) missing(key);
  return std::make_unique<Key>(*this, std::move(path));
}

std::unique_ptr<RegistryKey> MemoryRegistry::create(std::string_view key) {
  std::string path = ascii_folded(key);
  keys_[path];
  return std::make_unique<Key>(*this, std::move(path));
}

void MemoryRegistry::remove(std::string_view key) {
  const std::string path = ascii_folded(key);
  const auto found = keys_.find(path);
  if (found == keys_.end()) missing(key);
  const auto next = std::next(found);
  if (next != keys_.end() && next->first.compare(0, path.size() + 1, path + "\\") == 0) {
    throw std::system_error(std::make_error_code(std::errc::directory_not_empty), std::string(key));
  }
  keys_.erase(found);
}

void MemoryRegistry::put(std::string_view key, std::string_view name, const RegistryValue& value) {
  keys_[ascii_folded(key)][ascii_folded(name)] = value;
}

bool MemoryRegistry::has_key(std::string_view key) const { return keys_.count(ascii_folded(key)) != 0; }

std::optional<RegistryValue> MemoryRegistry::value(std::string_view key, std::string_view name) const {
  const auto found = keys_.find(ascii_folded(key));
  if (found == keys_.end()) return std::nullopt;
  const auto value = found->second.find(ascii_folded(name));
  if (value == found->second.end()) return std::nullopt;
  return value->second;
}

// ---- The platform hooks ---------------------------------------------------------

Registry* platform_registry() { return nullptr; }

ProcessResult platform_start(const ProcessRequest&) {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported), "no Windows process start here");
}

bool platform_broadcast(std::uint32_t, std::uint32_t, std::uintptr_t, const std::u16string&, std::uint32_t,
                        std::uint32_t) {
  return false;
}

Environment process_environment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

// ---- The operations -----------------------------------------------------------------

std::string expand(std::string_view text, const Environment& environment) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string name = ascii_folded(text.substr(open + 1, close - open - 1));
    const std::string* value = nullptr;
    if (!name.empty()) {
      for (const auto& [key, entry] : environment) {
        if (ascii_folded(key) == name) {
          value = &entry;
          break;
        }
      }
    }
    if (value != nullptr) {
      out += *value;
      i = close + 1;
    } else {
      // Not a reference: the "%" stays, and the second one may open the next.
      out += '%';
      out.append(text.substr(open + 1, close - open - 1));
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

bool _windows_user_path(const fs::path& entry, bool remove, Registry& registry, const Environment& environment,
                        const Broadcast& broadcast) {
  std::vector<std::string> kept;
  bool matched = false;
  {
    const std::unique_ptr<RegistryKey> key = registry.open(ENVIRONMENT_KEY);
    const std::optional<RegistryValue> path = key->query("Path");
    if (!path) return false;
    const std::string target = core::unicode::lower(without_trailing_backslashes(entry.string()));
    std::size_t start = 0;
    const std::string_view data = path->data;
    while (start <= data.size()) {
      std::size_t end = data.find(';', start);
      if (end == std::string_view::npos) end = data.size();
      const std::string_view piece = data.substr(start, end - start);
      start = end + 1;
      if (piece.empty()) continue;
      if (core::unicode::lower(without_trailing_backslashes(expand(piece, environment))) == target) {
        matched = true;
      } else {
        kept.emplace_back(piece);
      }
    }
    if (!matched) return false;
    if (remove) {
      std::string joined;
      for (std::size_t i = 0; i < kept.size(); ++i) joined += (i > 0 ? ";" : "") + kept[i];
      key->set("Path", RegistryValue{joined, path->type});
    }
  }
  if (!remove) return true;
  try {
    if (broadcast) broadcast(HWND_BROADCAST, WM_SETTINGCHANGE, 0, u"Environment", SMTO_ABORTIFHUNG, BROADCAST_TIMEOUT_MS);
  } catch (const std::exception&) {
    // Terminals opened later read the registry anyway.
  }
  return true;
}

bool _windows_apps_entry(Registry* registry) {
  if (registry == nullptr) return false;
  try {
    registry->remove(APPS_KEY);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return false;
    throw;
  }
  return true;
}

std::string _runonce_name(const fs::path& folder) {
  return std::string(RUNONCE_NAME) + "-" + core::sha256_hex(core::unicode::lower(folder.string())).substr(0, 8);
}

std::string _powershell_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = core::text::next(text, i);
    const std::string_view unit = text.substr(start, i - start);
    out.append(unit);
    // PowerShell ends a single-quoted string at any of these, and reads two
    // of them in a row as one.
    if (c == U'\'' || (c >= U'\u2018' && c <= U'\u201B')) out.append(unit);
  }
  return out;
}

std::string _cleanup_script(const fs::path& folder, long pid) {
  const std::string literal = _powershell_literal(folder.string());
  return "Wait-Process -Id " + std::to_string(pid) +
         " -ErrorAction SilentlyContinue; for ($i = 0; $i -lt " + std::to_string(CLEANUP_TRIES) +
         "; $i++) { Remove-Item -LiteralPath '" + literal +
         "' -Recurse -Force -ErrorAction SilentlyContinue; if (-not (Test-Path -LiteralPath '" + literal +
         "')) { break }; Start-Sleep -Seconds " + std::to_string(CLEANUP_PAUSE_SECONDS) +
         " }; if (-not (Test-Path -LiteralPath '" + literal + "')) { Remove-ItemProperty -Path 'HKCU:\\" +
         std::string(RUNONCE) + "' -Name '" + _runonce_name(folder) + "' -ErrorAction SilentlyContinue }";
}

std::string _encoded_command(std::string_view script) {
  std::string units;
  units.reserve(script.size() * 2);
  const auto unit = [&units](char16_t u) {
    units += static_cast<char>(u & 0xFF);
    units += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < script.size();) {
    const char32_t c = core::text::next(script, i);
    if (c < 0x10000) {
      unit(static_cast<char16_t>(c));
    } else {
      const char32_t v = c - 0x10000;
      unit(static_cast<char16_t>(0xD800 + (v >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return core::base64_encode(units);
}

void _set_runonce(Registry& registry, const std::string& command, const std::string& name) {
  registry.create(RUNONCE)->set(name, RegistryValue{command, ValueType::String});
}

bool _start_via_wmi(const std::string& command_line, const ProcessStarter& run) {
  const std::string command =
      "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine = '" + command_line +
      "'}; $r.ReturnValue";
  const ProcessResult result =
      run(ProcessRequest{{"powershell", "-NoProfile", "-NonInteractive", "-Command", command},
                         CREATE_NO_WINDOW,
                         true,
                         std::chrono::duration_cast<std::chrono::milliseconds>(WMI_TIMEOUT)});
  return result.status == 0 && core::pychars::strip(result.output) == "0";
}

bool _remove_after_exit(const fs::path& folder, long pid,
                        const std::function<void(const std::string&, const std::string&)>& set_runonce,
                        const std::function<bool(const std::string&)>& wmi, const ProcessStarter& start) {
  const std::string encoded = _encoded_command(_cleanup_script(folder, pid));
  const std::string fallback = "cmd /c rd /s /q \"" + folder.string() + "\"";
  bool written = false;
  if (core::text::length(fallback) < RUNONCE_COMMAND_LIMIT) {
    try {
      set_runonce(fallback, _runonce_name(folder));
      written = true;
    } catch (const std::exception&) {
      // The clean-up process may still do it.
    }
  }
  try {
    if (wmi("powershell -NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand " + encoded)) return true;
  } catch (const std::exception&) {
    // Refused or unavailable: start it as our own child instead.
  }
  try {
    start(ProcessRequest{{"powershell", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded},
                         CREATE_NEW_PROCESS_GROUP,
                         false,
                         std::nullopt});
  } catch (const std::system_error&) {
    return written;
  }
  return true;
}

}  // namespace pelmora_shell::uninstall::windows
