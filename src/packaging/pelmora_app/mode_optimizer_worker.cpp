#include "brindlecoast/service/optimizer/worker.hpp"
#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app::modes {

int optimizer_worker(const Arguments& argv) { return brindlecoast::service::optimizer::worker::main(argv); }

}  // namespace packaging::pelmora_app::modes
