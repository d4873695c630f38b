/*
 * Defines the addresses from preprocessor macros, so changing one takes a new build.
 */
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::supervisor {

const std::string_view DEFAULT_CLOUD = PELMORA_DEFAULT_CLOUD;
const std::string_view DEFAULT_GATEWAY = PELMORA_DEFAULT_GATEWAY;
const std::string_view DASHBOARD_URL = PELMORA_DASHBOARD_URL;

}  // namespace pelmora_shell::supervisor
