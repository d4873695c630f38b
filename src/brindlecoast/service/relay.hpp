#pragma once
// The stdio relay (pelmora-relay, and `pelmora -m brindlecoast.service.relay`):
// a local MCP server "Pelmora" on standard input and output for desktop
// clients that start their MCP servers as child processes, forwarding
// tools/list, tools/call, resources/list and resources/read over one
// remote session to the service's MCP endpoint (the base URL without its
// trailing slashes, then "/mcp/"), with the tenant's API key in
// x-pelmora-key on every request.
//
// The key: PELMORA_API_KEY as it stands, replaced by the trimmed contents
// of --key-file when one is named. The key file is opened once, without
// following a link, and that descriptor is checked: a link, or a file that
// grants group or others any permission, is refused unread. Nothing goes
// over the network until the key and the URL have passed, and the relay
// serves only once the remote handshake has succeeded. It never reconnects
// or retries: a remote failure while serving fails that one request.

#include <iosfwd>
#include <string>
#include <vector>

#include "brindlecoast/service/mcp_core.hpp"

namespace brindlecoast::service::relay {

inline constexpr std::size_t kCatalogPages = 20;

// The key held by `path`, trimmed of surrounding white space (possibly
// empty). core::InvalidValue "API key file must be private to its owner"
// for a link or a mode with any of the bits 077; the file system's error
// (std::system_error) for a file that cannot be opened or read.
std::string read_key_file(const std::string& path);

// The remote endpoint of a base URL.
std::string endpoint(std::string_view base_url);

struct Options {
  // Where the local server reads and writes; requests still being
  // forwarded when the input ends are answered before the relay exits.
  mcp_core::StdioOptions stdio{.finish_calls_at_end = true};
};

// One relay session until the local input ends. Throws what refused the URL
// (core::InvalidValue) or ended the remote handshake.
void relay(const std::string& url, const std::string& key, const Options& options = {});

// The command line: parses `args` (without the program name), settles the
// key from `env_key` (PELMORA_API_KEY, null when unset) and the key file,
// and runs the relay. Returns the exit status: 0 at the end of input, 1 for
// a failure (its message on `err`), 2 for a usage error.
int main(const std::string& prog, const std::vector<std::string>& args, const char* env_key, std::ostream& out,
         std::ostream& err, const Options& options = {});

}  // namespace brindlecoast::service::relay
