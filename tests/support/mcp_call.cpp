/*
 * Runs the node MCP client script as a child process through run_process and parses each line it
 * prints to standard output as one JSON value.
 */
#include "support/mcp_call.hpp"

#include <cstdlib>
#include <sstream>

namespace test_support {

ProcessResult mcp_call(const std::vector<std::string>& args, const std::string& input) {
  const char* source = std::getenv("PELMORA_SOURCE_DIR");
  // env looks node up on PATH, because run_process takes argv[0] as a path.
  std::vector<std::string> argv{"/usr/bin/env", "node",
                                std::string(source ? source : ".") + "/tests/support/mcp_call/mcp-call.cjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

std::vector<brindlecoast::core::Json> answers(const ProcessResult& run) {
  std::vector<brindlecoast::core::Json> out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) out.push_back(brindlecoast::core::loads(line));
  return out;
}

}  // namespace test_support
