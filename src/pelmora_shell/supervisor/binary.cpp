/*
 * Works out which executable to start again, from the first argument in /proc/self/cmdline or else
 * the /proc/self/exe link. Failures become an empty argument or path instead of an exception, so a
 * caller has to expect an empty path.
 */
#include <sys/stat.h>

#include <system_error>

#include "brindlecoast/core/file.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::supervisor {
namespace {

std::filesystem::path running_executable() noexcept {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

// The first argument this process was started with.
std::string first_argument() noexcept {
  try {
    const std::string bytes = core::read_file("/proc/self/cmdline", 1 << 20);
    // Arguments in cmdline end in a NUL byte, so the cut leaves just the first.
    return bytes.substr(0, bytes.find('\0'));
  } catch (...) {
    return "";
  }
}

}  // namespace

bool bundled() noexcept { return true; }

std::filesystem::path app_binary_for(std::string_view first) noexcept {
  try {
    if (first.find('/') != std::string_view::npos) {
      std::error_code error;
      // canonical() also fails on a missing name, which leads to the fallback below.
      std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(first), error);
      struct stat info {};
      if (!error && ::stat(resolved.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return resolved;
    }
  } catch (...) {
  }
  return running_executable();
}

std::filesystem::path app_binary() noexcept { return app_binary_for(first_argument()); }

}  // namespace pelmora_shell::supervisor
