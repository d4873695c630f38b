// The service package's proxy command, build/service/pelmora-proxy.
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "brindlecoast/service/optimizer/worker.hpp"
#include "brindlecoast/standalone/server/main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The optimizer worker pool starts this same executable as its worker. The
  // switch is for the pool alone and stays out of the usage line.
  if (args.size() > 1 && args[1] == "--optimizer-worker") {
    return brindlecoast::service::optimizer::worker::main(std::vector<std::string>(args.begin() + 2, args.end()));
  }
#ifdef __GLIBC__
  // The allocator's own tuning gives the top of the heap back to the system
  // whenever a request's buffers free it and takes it again for the next
  // request: two brk calls per request on the event loop. The heap is kept
  // instead and handed back when the server falls idle (its on_idle trim);
  // buffers of up to 4 MB come from the heap rather than from a mapping of
  // their own each time.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
  return brindlecoast::standalone::server::main(args);
}
