// pelmora-jobs: the quiet-jobs MCP server.
#include <iostream>
#include <string>
#include <vector>

#include "brindlecoast/service/jobs_mcp.hpp"

int main(int argc, char** argv) {
  // The root is a path: its bytes go to the file system as given.
  std::vector<std::string> args(argv + 1, argv + argc);
  return brindlecoast::service::jobs_mcp::main("pelmora-jobs", args, std::cout, std::cerr);
}
