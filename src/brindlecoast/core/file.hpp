#pragma once
// Whole-file reads for configuration, evidence and packaged data.

#include <cstddef>
#include <string>
#include <string_view>

namespace brindlecoast::core {

// The bytes of the file at `path` (the operating system's bytes of the path),
// at most `max_bytes` of them: a caller that knows how large a file it can
// use says so, and a device or FIFO that never ends (/dev/zero) must not grow
// memory without bound. Throws IoFailure in the form people know from Python's
// OSError, e.g. "No such file or directory: 'proxy.json'" or "Is a directory:
// 'conf'", and "File too large: 'x'" when the file holds more than
// `max_bytes` bytes (nothing past the bound is read).
inline constexpr std::size_t DEFAULT_MAX_FILE_BYTES = 64u << 20;
std::string read_file(std::string_view path, std::size_t max_bytes = DEFAULT_MAX_FILE_BYTES);

}  // namespace brindlecoast::core
