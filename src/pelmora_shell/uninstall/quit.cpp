// The macOS menu-bar app is asked to quit before its bundle goes, so that a
// running copy does not hold it. A request that hangs is killed and reaped
// after the limit; nothing about it stops the removal.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "brindlecoast/core/descriptor.hpp"
#include "pelmora_shell/desktop/process.hpp"
#include "pelmora_shell/uninstall.hpp"

namespace pelmora_shell::uninstall {

void _quit_menu_bar_app(std::chrono::milliseconds limit) {
  try {
    const std::optional<fs::path> program = desktop::find_on_path("osascript");
    if (!program) return;
    pid_t pid = -1;
    {
      const brindlecoast::core::Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (null.get() < 0) return;
      desktop::SpawnOptions options;
      options.stdin_fd = null.get();
      options.stdout_fd = null.get();
      options.stderr_fd = null.get();
      pid = desktop::spawn({program->string(), "-e", "tell application \"Pelmora\" to quit"}, options);
    }
    desktop::Child child(pid);
    if (!child.wait_until(std::chrono::steady_clock::now() + limit)) {
      child.signal(SIGKILL);
      child.wait();
    }
  } catch (const std::exception&) {
    // No osascript, or it could not be started: nothing to ask.
  }
}

}  // namespace pelmora_shell::uninstall
