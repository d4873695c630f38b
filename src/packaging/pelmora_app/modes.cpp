#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app {

const Modes& builtin_modes() {
  static const Modes kModes{
      .launch_agent = modes::launch_agent,
      .jobs_mcp = modes::jobs_mcp,
      .proxy = modes::proxy,
      .command_line = modes::command_line,
      .benchmark = modes::benchmark,
      .check_code = modes::check_code,
      .optimizer_worker = modes::optimizer_worker,
      .tray = modes::tray,
  };
  return kModes;
}

}  // namespace packaging::pelmora_app
