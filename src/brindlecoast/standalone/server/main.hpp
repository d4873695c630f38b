#pragma once
// The optimizing proxy's process entry, reached by the desktop executable's
// --proxy mode, the pelmora-proxy command and the operator command's serve.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::standalone::server {

// `args`: the program name, then the options. Returns the process status:
// 0 after a stop by signal, 1 for a refused configuration or a failed bind,
// 2 for a usage error, 3 when start-up failed.
// Usage and error lines go to `err`, help to `out`; the server's own lines
// to `err` as well.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int main(const std::vector<std::string>& args);

// What the start-up line says about the store: its kind and where it is,
// never a credential. "sqlite in memory", "sqlite <path>", or
// "postgresql <host>[:<port>]/<database>" (user, password and the query,
// which may carry a password too, left out).
std::string describe_store(std::string_view database_url);

// The line printed once the proxy listens: its address, the store, the mode
// ("passthrough" or "optimizing") and whether durable state is on.
std::string listening_line(std::string_view host, std::uint16_t port, std::string_view store, bool optimizing,
                           bool durable_state);

}  // namespace brindlecoast::standalone::server
