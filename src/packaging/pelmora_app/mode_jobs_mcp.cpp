#include "brindlecoast/service/jobs_mcp.hpp"

#include <iostream>

#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app::modes {

// `argv` begins with the program name the server reports, "pelmora-jobs".
void jobs_mcp(const Arguments& argv) {
  const Arguments args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  throw ProcessExit{brindlecoast::service::jobs_mcp::main(argv.empty() ? "pelmora-jobs" : argv.front(), args,
                                                          std::cout, std::cerr)};
}

}  // namespace packaging::pelmora_app::modes
