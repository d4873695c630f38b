#include "packaging/pelmora_app/modes.hpp"

#include <iostream>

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

namespace modes {

void unavailable(std::string_view name) {
  std::cerr << "pelmora: " << name << " is not available in this build\n" << std::flush;
  throw ProcessExit{2};
}

}  // namespace modes
}  // namespace packaging::pelmora_app
