#include "packaging/pelmora_app/modes.hpp"

namespace packaging::pelmora_app::modes {

// The quiet-jobs MCP server is not part of this build yet.
void jobs_mcp(const Arguments&) { unavailable("--jobs-mcp"); }

}  // namespace packaging::pelmora_app::modes
