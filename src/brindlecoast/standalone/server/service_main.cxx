// The service package's operator command, build/service/pelmora: the
// operator command line, with the proxy as its `serve`.
#include <string>
#include <vector>

#include "brindlecoast/service/cli.hpp"
#include "brindlecoast/service/optimizer/worker.hpp"
#include "brindlecoast/standalone/server/main.hpp"

int main(int argc, char** argv) {
  // `pelmora serve` runs the proxy in this executable, and its optimizer
  // worker pool starts this same executable as its worker. The switch is for
  // the pool alone and stays out of the usage line.
  if (argc > 1 && std::string(argv[1]) == "--optimizer-worker") {
    return brindlecoast::service::optimizer::worker::main(std::vector<std::string>(argv + 2, argv + argc));
  }
  return brindlecoast::service::cli::main(
      argc, argv, [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
        return brindlecoast::standalone::server::main(args, out, err);
      });
}
