#pragma once
// The quiet-jobs MCP server: the five job tools of one Broker over standard
// input and output, for one client. Commands run with the permissions of
// the user who started it; the root confines their working folders, not
// what they may touch. The broker lives exactly as long as the serving:
// the end of input, SIGTERM, SIGHUP or SIGINT all close it, so no job
// outlives the server.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "brindlecoast/service/mcp_core.hpp"

namespace brindlecoast::service::jobs_mcp {

// The server for `root`, not yet serving. Resolving the root may fail with
// the file system's not-found error (jobs::OsError).
std::unique_ptr<mcp_core::Server> build_server(const std::string& root);

// The program: `--root FOLDER`, required; serves until the client ends the
// connection. `args` excludes the program name. Returns the exit status
// (2 for a usage error).
int main(const std::string& prog, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace brindlecoast::service::jobs_mcp
