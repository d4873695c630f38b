// The tray application mode.

#include <iostream>

#include "packaging/pelmora_app/modes.hpp"
#include "pelmora_shell/tray.hpp"

namespace packaging::pelmora_app::modes {

int tray() { return pelmora_shell::tray::main(std::cerr); }

}  // namespace packaging::pelmora_app::modes
