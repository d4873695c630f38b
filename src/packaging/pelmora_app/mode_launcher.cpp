#include <iostream>

#include "packaging/pelmora_app/modes.hpp"
#include "pelmora_shell/launch.hpp"

namespace packaging::pelmora_app::modes {

namespace launch = pelmora_shell::launch;

// The editor's wrapper form: the agent file the editor carries, run as
// Claude Code.
int launch_agent(const LaunchRequest& request) {
  launch::RunRequest run;
  run.agent = request.agent;
  run.arguments = request.arguments;
  run.url = request.optimizer_url;
  run.executable = request.executable;
  try {
    return launch::exit_status(launch::run(run));
  } catch (const launch::Refused& refused) {
    std::cerr << refused.what() << '\n' << std::flush;
    return 1;
  }
}

}  // namespace packaging::pelmora_app::modes
