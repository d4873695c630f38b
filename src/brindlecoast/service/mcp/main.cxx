// pelmora-mcp: the stdio evidence server.
#include <iostream>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name, which is passed separately below; with no arguments the
  // list stays empty and no root is set.
  for (int i = 1; i < argc; ++i) args.push_back(brindlecoast::core::text::decode_utf8_surrogateescape(argv[i]));
  brindlecoast::service::optimizer::runtime::Runtime::start();
  return brindlecoast::service::mcp::main("pelmora-mcp", args, std::cout, std::cerr);
}
