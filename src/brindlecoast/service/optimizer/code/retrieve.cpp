// Exact retrieval and bounded repository reads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/code.hpp"

namespace brindlecoast::service::optimizer::code {

namespace {

constexpr std::size_t kReadChunk = 65'536;

[[noreturn]] void os_error(int error, std::string_view path) {
  throw core::IoFailure(std::string(std::strerror(error)) + ": '" + std::string(path) + "'");
}

int open_retrying(int dir, const char* name, int flags) {
  for (;;) {
    const int fd = dir < 0 ? ::open(name, flags) : ::openat(dir, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

std::string retrieve(std::string_view source, std::string_view revision, std::int64_t start, std::int64_t end) {
  if (core::sha256_hex(source) != revision) throw core::InvalidValue("source revision changed");
  if (start < 0 || start > end || static_cast<std::uint64_t>(end) > source.size() ||
      static_cast<std::uint64_t>(end - start) > kMaxRangeBytes) {
    throw core::InvalidValue("invalid byte range");
  }
  return std::string(source.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string retrieve(std::string_view source, const core::Json& revision, const core::Json& start,
                     const core::Json& end) {
  if (!revision.is_string()) throw core::InvalidValue("source revision changed");
  if (core::sha256_hex(source) != revision.as_string()) throw core::InvalidValue("source revision changed");
  if (!start.is_int64() || !end.is_int64()) throw core::InvalidValue("invalid byte range");
  return retrieve(source, revision.as_string(), start.as_int(), end.as_int());
}

std::string read_repository(const std::string& root, std::string_view relative) {
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) os_error(errno, root);

  std::vector<std::string> parts;
  if (!relative.empty() && relative.front() == '/') throw core::InvalidValue("path escapes root");
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view part = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") throw core::InvalidValue("path escapes root");
    parts.emplace_back(part);
  }
  if (parts.empty()) throw core::InvalidValue("path escapes root");

  core::Descriptor current(open_retrying(-1, resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (current.get() < 0) os_error(errno, resolved);
  std::string walked = resolved;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // The file itself opens without waiting, so a FIFO without a writer or a
    // device fails the regular-file test below instead of blocking.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    walked += "/" + parts[i];
    const int next = open_retrying(current.get(), parts[i].c_str(), flags);
    if (next < 0) os_error(errno, walked);
    current = core::Descriptor(next);
  }

  struct stat st;
  if (::fstat(current.get(), &st) != 0) os_error(errno, walked);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSourceBytes) {
    throw core::InvalidValue("source not a bounded regular file");
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[kReadChunk];
  for (;;) {
    const std::size_t want = std::min(kReadChunk, kMaxSourceBytes + 1 - bytes.size());
    const ssize_t n = ::read(current.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error(errno, walked);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxSourceBytes) throw core::InvalidValue("source too large");
  }
  return bytes;
}

}  // namespace brindlecoast::service::optimizer::code
