// The descriptor walk below a root and the capped read.

#include "brindlecoast/core/rooted.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::core {

namespace {

constexpr std::size_t kReadChunk = 65'536;

[[noreturn]] void os_error(int error, std::string_view path) {
  throw IoFailure(std::string(std::strerror(error)) + ": '" + std::string(path) + "'");
}

// A negative `dir` selects plain open. Failures other than EINTR return with errno still set for
// the caller's message.
int open_retrying(int dir, const char* name, int flags) {
  for (;;) {
    const int fd = dir < 0 ? ::open(name, flags) : ::openat(dir, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

std::string RelativePath::normal() const {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// "/a//./b/" gives absolute and the parts a, b. A ".." sets `parent` but also stays in `parts`
// unresolved, so inside() has to be checked before the parts are walked.
RelativePath split_relative(std::string_view path) {
  RelativePath out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t pos = 0;
  // For "a/b", `pos` goes 0, 2, 4 and passes the size 3, which ends the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") out.parent = true;
    out.parts.emplace_back(part);
  }
  return out;
}

Descriptor open_below(const std::string& root, const std::vector<std::string>& parts) {
  Descriptor current(open_retrying(-1, root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (current.get() < 0) os_error(errno, root);
  std::string walked = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NOFOLLOW guards just the final component of a name, which is why each part gets its own
    // open.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    walked += '/';
    walked += parts[i];
    const int next = open_retrying(current.get(), parts[i].c_str(), flags);
    if (next < 0) os_error(errno, walked);
    // The move closes the folder only now that its child is open.
    current = Descriptor(next);
  }
  return current;
}

std::string read_capped(int fd, std::size_t cap, std::string_view what, std::size_t expected) {
  std::string bytes;
  // `expected` merely sizes the buffer; `cap` bounds it, so a large hint cannot reserve more than
  // may be read.
  bytes.reserve(std::min(expected, cap));
  char buf[kReadChunk];
  while (bytes.size() < cap) {
    // With a cap of 100,000, full reads ask for 65,536 and then 34,464 bytes. A short read just
    // loops again; zero means end of file.
    const std::size_t want = std::min(kReadChunk, cap - bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error(errno, what);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace brindlecoast::core
