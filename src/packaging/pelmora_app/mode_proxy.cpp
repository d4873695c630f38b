#include "brindlecoast/standalone/server/main.hpp"
#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app::modes {

void proxy(const Arguments& argv) { throw ProcessExit{brindlecoast::standalone::server::main(argv)}; }

}  // namespace packaging::pelmora_app::modes
