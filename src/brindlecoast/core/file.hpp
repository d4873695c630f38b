#pragma once
// Whole-file reads for configuration, evidence and packaged data.

#include <string>
#include <string_view>

namespace brindlecoast::core {

// The bytes of the file at `path` (the operating system's bytes of the path).
// Throws IoFailure in the form people know from Python's OSError, e.g.
// "No such file or directory: 'proxy.json'" or "Is a directory: 'conf'".
std::string read_file(std::string_view path);

}  // namespace brindlecoast::core
