#pragma once
// The desktop integration: desktop notifications (a courtesy: failing to
// deliver one never takes down the operation it reports on), which tray
// front end a platform uses and whether its toolkit loads here, and the
// application's image assets.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelmora_shell/tray_toolkit.hpp"

namespace pelmora_shell::desktop {

inline constexpr std::string_view DEFAULT_TITLE = "Pelmora";

// Raises a desktop notification through `notify-send` found on PATH, run
// directly with the title and the message as its two arguments (no shell, so
// nothing in either text is interpreted), its output discarded, standard
// input inherited, waited for without a limit. True when the command ran,
// whatever its exit status; false when there is no such command on PATH,
// when a text holds a NUL character, or when starting or waiting failed.
// Never throws.
bool notify(std::string_view message, std::string_view title = DEFAULT_TITLE) noexcept;

// ---- Tray ---------------------------------------------------------------------

// The tray front ends: the macOS menu bar, the Linux and Windows
// notification area.
enum class TrayBackend { menubar, systray };

// The platform this program was built for, in the form the tray compares:
// "linux", "darwin" or "win32" (the system's own name elsewhere).
std::string_view build_platform() noexcept;

// The front end of `platform` (the build's when nothing or empty is given):
// "darwin" the menu bar, "win32" and every name beginning "linux" the
// notification area, any other name none. Exact and case-sensitive.
std::optional<TrayBackend> tray_backend(std::optional<std::string_view> platform = std::nullopt) noexcept;

// A loaded tray-icon toolkit. The plugin is never unloaded: a toolkit leaves
// its own threads and handlers behind once started.
class LoadedToolkit {
 public:
  explicit LoadedToolkit(std::unique_ptr<tray_toolkit::Toolkit> toolkit) : toolkit_(std::move(toolkit)) {}
  tray_toolkit::Toolkit& toolkit() const noexcept { return *toolkit_; }

 private:
  std::unique_ptr<tray_toolkit::Toolkit> toolkit_;
};

// Loads the tray-icon toolkit from `plugin` (default: systray_plugin()) and
// starts it. Nothing when the plugin or a library it needs is missing, when
// it is not ours or of another interface version, or when the toolkit
// cannot start here (no display); `why` then says which.
std::optional<LoadedToolkit> load_systray(const std::filesystem::path& plugin, std::string* why = nullptr);
std::optional<LoadedToolkit> load_systray(std::string* why = nullptr);

// Whether the front end of `platform` exists and its toolkit loads here.
// Without a front end nothing is probed. This build carries no menu-bar
// toolkit, so the menu bar is never available.
bool tray_available(std::optional<std::string_view> platform = std::nullopt);

// ---- Application files ------------------------------------------------------------

// The folder that holds the running executable (symbolic links resolved);
// empty when the system cannot say.
std::filesystem::path app_directory();

// The tray-icon toolkit's plugin: pelmora_shell/libpelmora_systray.so in
// the application directory.
std::filesystem::path systray_plugin();

// The path of the image asset `name`: pelmora_shell/assets/<name> in the
// application directory, `name` taken as it is. The file is not looked up.
std::string asset(std::string_view name);

}  // namespace pelmora_shell::desktop
