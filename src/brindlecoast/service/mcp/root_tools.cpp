/*
 * Passes the root, as a string, to the rooted tools that register on the server.
 */
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/service/rooted_tools.hpp"

namespace brindlecoast::service::mcp {

void install_root_tools(mcp_core::Server& server, const std::filesystem::path& root) {
  rooted_tools::install(server, root.string());
}

}  // namespace brindlecoast::service::mcp
