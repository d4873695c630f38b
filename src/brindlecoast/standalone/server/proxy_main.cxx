// The service package's proxy command, build/service/pelmora-proxy.
#include <string>
#include <vector>

#include "brindlecoast/standalone/server/main.hpp"

int main(int argc, char** argv) {
  return brindlecoast::standalone::server::main(std::vector<std::string>(argv, argv + argc));
}
