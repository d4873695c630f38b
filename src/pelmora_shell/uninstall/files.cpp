/*
 * Gives the removal its bounded reads, folder listings and path tests on top of plain POSIX calls.
 * An errno that is no ordinary answer becomes a filesystem_error through one helper; a missing
 * path is an ordinary answer to the listing and the existence test, but an error to the read. The
 * containment test compares path parts without touching the disk, so its callers resolve both
 * paths first.
 */
#include "pelmora_shell/uninstall/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "brindlecoast/core/descriptor.hpp"

namespace pelmora_shell::uninstall {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, int error, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

std::string read_regular(const fs::path& path, std::size_t limit, struct stat* info) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer. The type is
  // then tested on the open descriptor, so it describes the very file that is read.
  const brindlecoast::core::Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) fail("cannot read", errno, path);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail("cannot read", errno, path);
  if (!S_ISREG(status.st_mode)) fail("cannot read", S_ISDIR(status.st_mode) ? EISDIR : EINVAL, path);
  if (info != nullptr) *info = status;
  std::string bytes;
  // The spare byte leaves room for the read that reports the end: a 100-byte file gets 101 bytes
  // and never grows. The stated size is only a hint, so the loop doubles the buffer up to limit +
  // 1; filling that last byte proves the file too large.
  bytes.resize(std::min(limit, static_cast<std::size_t>(status.st_size)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > limit) fail("cannot read", EFBIG, path);
      bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", errno, path);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) fail("cannot read", EFBIG, path);
  bytes.resize(filled);
  return bytes;
}

std::vector<std::string> entry_names(const fs::path& path) {
  std::vector<std::string> names;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return names;
    fail("cannot list", errno, path);
  }
  if (!S_ISDIR(status.st_mode)) return names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) fail("cannot list", errno, path);
  for (;;) {
    // A null from readdir means the end or an error, and only errno tells them apart. It is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) fail("cannot list", error, path);
  std::sort(names.begin(), names.end());
  return names;
}

bool present(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail("cannot examine", errno, path);
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto part = inner.begin();
  for (const fs::path& piece : outer) {
    if (piece.empty()) continue;
    if (part == inner.end() || *part != piece) return false;
    ++part;
  }
  return true;
}

}  // namespace pelmora_shell::uninstall
