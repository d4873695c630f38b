// Which tray front end a platform uses, the loader of the tray-icon
// toolkit's plugin, and the application's files beside the executable.

#include <dlfcn.h>

#include <array>
#include <system_error>

#include "pelmora_shell/desktop.hpp"

namespace pelmora_shell::desktop {

std::string_view build_platform() noexcept {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::optional<TrayBackend> tray_backend(std::optional<std::string_view> platform) noexcept {
  const std::string_view name = platform && !platform->empty() ? *platform : build_platform();
  if (name == "darwin") return TrayBackend::menubar;
  if (name == "win32" || name.starts_with("linux")) return TrayBackend::systray;
  return std::nullopt;
}

std::optional<LoadedToolkit> load_systray(const std::filesystem::path& plugin, std::string* why) {
  const auto refuse = [&](std::string reason) -> std::optional<LoadedToolkit> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  // A relative name would be looked up from the working folder, which is no
  // place to take code from.
  if (!plugin.is_absolute()) return refuse("the tray toolkit's plugin has no absolute path: '" + plugin.string() + "'");
  // RTLD_NODELETE: a started toolkit keeps threads and signal handlers of
  // its own that must never lose their code.
  void* handle = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return refuse(error != nullptr ? error : "cannot load " + plugin.string());
  }
  ::dlerror();
  void* entry = ::dlsym(handle, tray_toolkit::ENTRY_POINT);
  if (entry == nullptr) {
    ::dlclose(handle);
    return refuse(plugin.string() + ": no entry point " + tray_toolkit::ENTRY_POINT);
  }
  const auto open = reinterpret_cast<tray_toolkit::OpenFunction>(entry);
  std::array<char, 512> reason{};
  std::unique_ptr<tray_toolkit::Toolkit> toolkit(open(tray_toolkit::INTERFACE_VERSION, reason.data(), reason.size()));
  if (!toolkit) {
    reason.back() = '\0';
    return refuse(reason[0] != '\0' ? std::string(reason.data()) : "the tray toolkit did not start");
  }
  return LoadedToolkit(std::move(toolkit));
}

std::optional<LoadedToolkit> load_systray(std::string* why) { return load_systray(systray_plugin(), why); }

bool tray_available(std::optional<std::string_view> platform) {
  const std::optional<TrayBackend> backend = tray_backend(platform);
  if (backend != TrayBackend::systray) return false;
  return load_systray().has_value();
}

std::filesystem::path app_directory() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

std::filesystem::path systray_plugin() {
  const std::filesystem::path folder = app_directory();
  return folder.empty() ? folder : folder / "pelmora_shell" / "libpelmora_systray.so";
}

std::string asset(std::string_view name) {
  return (app_directory() / "pelmora_shell" / "assets").string() + "/" + std::string(name);
}

}  // namespace pelmora_shell::desktop
