#include "brindlecoast/core/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::core {
namespace {

[[noreturn]] void fail(int error, std::string_view path) {
  throw IoFailure(std::string(std::strerror(error)) + ": " +
                  pyrepr::quote(text::decode_utf8_surrogateescape(path)));
}

}  // namespace

std::string read_file(std::string_view path, std::size_t max_bytes) {
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
  const Descriptor owned(fd);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // One byte past the bound tells a file that is too large from one that
    // fills it exactly.
    const std::size_t room = max_bytes - std::min(max_bytes, bytes.size()) + 1;
    const ssize_t n = ::read(owned.get(), buffer, std::min(room, sizeof buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, path);  // EISDIR for a directory
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes) fail(EFBIG, path);
  }
}

}  // namespace brindlecoast::core
