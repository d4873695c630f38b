#include "brindlecoast/service/mcp.hpp"

namespace brindlecoast::service::mcp {

// The rooted file and repository tools come with the repository evidence
// module; until it registers them here, a root adds no tool.
void install_root_tools(mcp_core::Server& server, const std::filesystem::path& root) {
  (void)server;
  (void)root;
}

}  // namespace brindlecoast::service::mcp
