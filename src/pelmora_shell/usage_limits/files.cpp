#include "pelmora_shell/usage_limits/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brindlecoast/core/descriptor.hpp"
#include "pelmora_shell/usage_limits.hpp"

namespace pelmora_shell::usage_limits {

std::optional<FileBytes> read_regular(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  brindlecoast::core::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileBytes out;
  char block[1 << 16];
  while (true) {
    // One byte past the cap is asked for, so that a file of exactly
    // MAX_FILE_BYTES reads as whole and only a longer one as cut.
    if (out.bytes.size() > MAX_FILE_BYTES) {
      out.bytes.resize(MAX_FILE_BYTES);
      out.complete = false;
      return out;
    }
    const std::size_t want = std::min(sizeof block, MAX_FILE_BYTES + 1 - out.bytes.size());
    const ssize_t got = ::read(fd.get(), block, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out.complete = false;
      return out;
    }
    if (got == 0) return out;
    out.bytes.append(block, static_cast<std::size_t>(got));
  }
}

}  // namespace pelmora_shell::usage_limits
