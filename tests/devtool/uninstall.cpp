// `devtool uninstall script FOLDER PID`: the clean-up script that deletes
// FOLDER once process PID has exited, as the Windows deferred removal hands
// it to PowerShell. `devtool uninstall runonce FOLDER`: the folder's RunOnce
// value name. Each printed with a line feed.

#include <string>

#include "devtool/devtool.hpp"
#include "pelmora_shell/uninstall/windows.hpp"

namespace devtool {
namespace {

namespace windows = pelmora_shell::uninstall::windows;

brindlecoast::core::Json run_script(const Args& args, std::string_view) {
  if (args.size() != 2) throw UsageError("uninstall script takes a folder and a process id");
  std::size_t used = 0;
  long pid = 0;
  try {
    pid = std::stol(args[1], &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != args[1].size()) throw UsageError("the process id must be a number");
  return windows::_cleanup_script(args[0], pid) + "\n";
}

brindlecoast::core::Json run_runonce(const Args& args, std::string_view) {
  if (args.size() != 1) throw UsageError("uninstall runonce takes a folder");
  return windows::_runonce_name(args[0]) + "\n";
}

}  // namespace

DEVTOOL_RAW_COMMAND("uninstall script", "uninstall script FOLDER PID", run_script);
DEVTOOL_RAW_COMMAND("uninstall runonce", "uninstall runonce FOLDER", run_runonce);

}  // namespace devtool
