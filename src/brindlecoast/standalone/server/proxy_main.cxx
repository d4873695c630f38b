// The service package's proxy command, build/service/pelmora-proxy.
#include <string>
#include <vector>

#include "brindlecoast/service/optimizer/worker.hpp"
#include "brindlecoast/standalone/server/idle_release.hpp"
#include "brindlecoast/standalone/server/main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The optimizer worker pool starts this same executable as its worker. The
  // switch is for the pool alone and stays out of the usage line.
  if (args.size() > 1 && args[1] == "--optimizer-worker") {
    return brindlecoast::service::optimizer::worker::main(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  brindlecoast::standalone::server::hold_heap_between_requests();
  return brindlecoast::standalone::server::main(args);
}
