/*
 * Shows a desktop message by running notify-send with its output thrown away and waiting for it to
 * end; a missing program, a NUL in either text or a failed start gives false, never an exception.
 */
#include <fcntl.h>

#include "brindlecoast/core/descriptor.hpp"
#include "pelmora_shell/desktop.hpp"
#include "pelmora_shell/desktop/process.hpp"

namespace pelmora_shell::desktop {

bool notify(std::string_view message, std::string_view title) noexcept {
  try {
    if (message.find('\0') != std::string_view::npos || title.find('\0') != std::string_view::npos) return false;
    const std::optional<std::filesystem::path> command = find_on_path("notify-send");
    if (!command) return false;
    const brindlecoast::core::Descriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null.get() < 0) return false;
    SpawnOptions options;
    options.stdout_fd = null.get();
    options.stderr_fd = null.get();
    Child child(spawn({command->string(), std::string(title), std::string(message)}, options));
    child.wait();
    // True means the program ran and ended; its exit status is not read.
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pelmora_shell::desktop
