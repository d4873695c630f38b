#pragma once
// The removal steps that need Windows itself (the user PATH, the Settings >
// Apps entry, a folder deleted once this process has exited). They are written against a small layer of our
// own (the per-user registry, the settings broadcast, the start of a
// process), so that every text and number they produce is checked on any
// platform with an in-memory registry and a recording starter; a Windows
// build supplies the Win32 back ends of that layer. Operating-system errors
// of the layer are std::system_error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora_shell::uninstall::windows {

namespace fs = std::filesystem;

// Per-user keys, all under HKEY_CURRENT_USER.
inline constexpr std::string_view APPS_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelmora";
inline constexpr std::string_view RUNONCE = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::string_view RUNONCE_NAME = "PelmoraUninstall";
inline constexpr std::string_view ENVIRONMENT_KEY = "Environment";

// The settings broadcast and its fixed arguments.
inline constexpr std::uint32_t HWND_BROADCAST = 0xFFFF;
inline constexpr std::uint32_t WM_SETTINGCHANGE = 0x1A;
inline constexpr std::uint32_t SMTO_ABORTIFHUNG = 2;
inline constexpr std::uint32_t BROADCAST_TIMEOUT_MS = 5000;
// Process creation flags.
inline constexpr std::uint32_t CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;
// The clean-up process's tries and pause, the RunOnce command's length
// bound (shorter than this) and the WMI start's limit.
inline constexpr int CLEANUP_TRIES = 120;
inline constexpr int CLEANUP_PAUSE_SECONDS = 5;
inline constexpr std::size_t RUNONCE_COMMAND_LIMIT = 260;
inline constexpr std::chrono::seconds WMI_TIMEOUT{60};

// ---- The layer -----------------------------------------------------------------

enum class ValueType : std::uint32_t { String = 1, ExpandString = 2 };  // REG_SZ, REG_EXPAND_SZ

struct RegistryValue {
  std::string data;  // UTF-8
  ValueType type = ValueType::String;
  bool operator==(const RegistryValue&) const = default;
};

// One open key; closed when the object goes.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The value with its type; nothing when there is no such value.
  virtual std::optional<RegistryValue> query(std::string_view name) = 0;
  virtual void set(std::string_view name, const RegistryValue& value) = 0;
};

// The per-user registry (HKEY_CURRENT_USER). A missing key is
// std::errc::no_such_file_or_directory; deleting a key that has subkeys is
// std::errc::directory_not_empty.
class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key for reading and writing.
  virtual std::unique_ptr<RegistryKey> open(std::string_view key) = 0;
  // Opens the key, making it when missing.
  virtual std::unique_ptr<RegistryKey> create(std::string_view key) = 0;
  // Deletes the key itself (never its subkeys).
  virtual void remove(std::string_view key) = 0;
};

// A registry held in memory: keys by their path (compared without regard
// to ASCII case, as Windows compares them), values by name.
class MemoryRegistry final : public Registry {
 public:
  std::unique_ptr<RegistryKey> open(std::string_view key) override;
  std::unique_ptr<RegistryKey> create(std::string_view key) override;
  void remove(std::string_view key) override;

  void put(std::string_view key, std::string_view name, const RegistryValue& value);
  bool has_key(std::string_view key) const;
  std::optional<RegistryValue> value(std::string_view key, std::string_view name) const;
  // Writes done through open keys, in order: (key, value name).
  const std::vector<std::pair<std::string, std::string>>& writes() const { return writes_; }
  // Keys whose objects are still open.
  int open_keys() const { return *open_; }

 private:
  struct Key;
  std::map<std::string, std::map<std::string, RegistryValue>> keys_;  // by folded key path
  std::vector<std::pair<std::string, std::string>> writes_;
  std::shared_ptr<int> open_ = std::make_shared<int>(0);
};

// SendMessageTimeoutW(window, message, wparam, text, flags, timeout, &slot):
// false when it failed.
using Broadcast = std::function<bool(std::uint32_t window, std::uint32_t message, std::uintptr_t wparam,
                                     const std::u16string& text, std::uint32_t flags, std::uint32_t timeout_ms)>;

// A process to start: the argument list, creation flags, and for a run that
// is waited for, the time limit (the child killed when it runs out).
struct ProcessRequest {
  std::vector<std::string> argv;
  std::uint32_t flags = 0;
  bool capture_output = false;     // standard output returned as text
  std::optional<std::chrono::milliseconds> wait;  // nothing: started and not waited for
};
struct ProcessResult {
  int status = 0;
  std::string output;
};
// The limit ran out and the child was killed.
class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Starts (and, with `wait`, waits for) a process; std::system_error when it
// cannot be started, TimedOut after the limit.
using ProcessStarter = std::function<ProcessResult(const ProcessRequest&)>;

// The environment as a map; references are looked up without regard to
// ASCII case, as Windows does.
using Environment = std::map<std::string, std::string>;

// The platform's registry; nothing where there is none (every build but a
// Windows one).
Registry* platform_registry();
// The platform's process start; where it has none (every build but a
// Windows one) it fails with std::errc::function_not_supported.
ProcessResult platform_start(const ProcessRequest& request);
// The platform's settings broadcast; false where there is none.
bool platform_broadcast(std::uint32_t window, std::uint32_t message, std::uintptr_t wparam, const std::u16string& text,
                        std::uint32_t flags, std::uint32_t timeout_ms);
// This process's environment.
Environment process_environment();

// ---- The operations ---------------------------------------------------------------

// %NAME% references replaced by their values; a reference to an unset name,
// or a lone "%", stays as written.
std::string expand(std::string_view text, const Environment& environment);

// The user's PATH without `entry`: true when the entry was on it (every copy,
// written with references, trailing backslashes or another letter case
// included) and, with `remove`, the value has been rewritten with its type
// and the other entries as written, then the change broadcast (failures of
// the broadcast ignored). False, with nothing written, when the value is
// absent or holds no such entry.
bool _windows_user_path(const fs::path& entry, bool remove, Registry& registry, const Environment& environment,
                        const Broadcast& broadcast);

// Deletes the Settings > Apps key: true when it was there; false without a
// registry or without the key. Other errors reach the caller.
bool _windows_apps_entry(Registry* registry);

// "PelmoraUninstall-" and the first 8 hexadecimal digits of the SHA-256 of
// the folder's path, lower-cased: one name per folder whatever its case.
std::string _runonce_name(const fs::path& folder);

// The folder as a PowerShell single-quoted literal's content: every single
// quote, and every one of U+2018 to U+201B that PowerShell also reads as
// one, doubled.
std::string _powershell_literal(std::string_view text);

// The one-line PowerShell script that waits for process `pid` to exit, then
// tries to delete the folder and, once it is gone, its RunOnce value.
std::string _cleanup_script(const fs::path& folder, long pid);

// UTF-16LE Base64 of the script, the form of PowerShell's -EncodedCommand.
std::string _encoded_command(std::string_view script);

// Writes the RunOnce value `name` = `command` (REG_SZ).
void _set_runonce(Registry& registry, const std::string& command, const std::string& name);

// Starts `command_line` through WMI's Win32_Process Create: true when
// PowerShell exits 0 having printed "0".
bool _start_via_wmi(const std::string& command_line, const ProcessStarter& run);

// Hands the folder to a clean-up process that deletes it after process
// `pid` exits, with a RunOnce fallback for the next sign-in. `set_runonce`
// writes (command, name); `wmi` starts a command line through WMI;
// `start` starts the direct child. True when a clean-up process was started;
// after a direct start that failed with an operating-system error, whether
// the fallback was written.
bool _remove_after_exit(const fs::path& folder, long pid,
                        const std::function<void(const std::string&, const std::string&)>& set_runonce,
                        const std::function<bool(const std::string&)>& wmi, const ProcessStarter& start);

}  // namespace pelmora_shell::uninstall::windows
