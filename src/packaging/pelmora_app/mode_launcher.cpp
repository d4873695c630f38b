#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app::modes {

// The session launcher is not part of this build yet.
int launch_agent(const LaunchRequest&) { unavailable("the agent launcher"); }

}  // namespace packaging::pelmora_app::modes
