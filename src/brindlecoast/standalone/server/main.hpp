#pragma once
// The optimizing proxy's process entry, reached by the desktop executable's
// --proxy mode, the pelmora-proxy command and the operator command's serve.

#include <iosfwd>
#include <string>
#include <vector>

namespace brindlecoast::standalone::server {

// `args`: the program name, then the options. Returns the process status:
// 0 after a stop by signal, 1 for a refused configuration or a failed bind,
// 2 for a usage error, 3 when start-up failed.
// Usage and error lines go to `err`, help to `out`; the server's own lines
// to `err` as well.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int main(const std::vector<std::string>& args);

}  // namespace brindlecoast::standalone::server
