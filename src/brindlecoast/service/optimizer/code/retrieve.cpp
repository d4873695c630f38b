// Exact retrieval and bounded repository reads.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/rooted.hpp"
#include "brindlecoast/service/optimizer/code.hpp"

namespace brindlecoast::service::optimizer::code {

namespace {

// Returns an exact byte range of a source, and reads a size-limited file from below a root
// directory. retrieve() ties each range to the digest of the whole source, so offsets taken from
// one text are not applied to another; its Json overload checks the argument types and then calls
// the plain one. Failed realpath and fstat calls are thrown as core::IoFailure through os_error().
[[noreturn]] void os_error(int error, std::string_view path) {
  throw core::IoFailure(std::string(std::strerror(error)) + ": '" + std::string(path) + "'");
}

}  // namespace

std::string retrieve(std::string_view source, std::string_view revision, std::int64_t start, std::int64_t end) {
  if (core::sha256_hex(source) != revision) throw core::InvalidValue("source revision changed");
  // The sign and order tests run before the casts to unsigned, which would turn a negative value
  // into a huge one. An empty range is allowed, and 5 to 9 returns the four bytes 5 through 8.
  if (start < 0 || start > end || static_cast<std::uint64_t>(end) > source.size() ||
      static_cast<std::uint64_t>(end - start) > kMaxRangeBytes) {
    throw core::InvalidValue("invalid byte range");
  }
  return std::string(source.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string retrieve(std::string_view source, const core::Json& revision, const core::Json& start,
                     const core::Json& end) {
  if (!revision.is_string()) throw core::InvalidValue("source revision changed");
  // Compared before the offsets are looked at, so a stale revision is reported as such even when
  // the range is malformed too.
  if (core::sha256_hex(source) != revision.as_string()) throw core::InvalidValue("source revision changed");
  if (!start.is_int64() || !end.is_int64()) throw core::InvalidValue("invalid byte range");
  return retrieve(source, revision.as_string(), start.as_int(), end.as_int());
}

std::string read_repository(const std::string& root, std::string_view relative) {
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) os_error(errno, root);
  const core::RelativePath path = core::split_relative(relative);
  if (!path.inside()) throw core::InvalidValue("path escapes root");

  const core::Descriptor file = core::open_below(resolved, path.parts);
  struct stat st;
  // Asking the open descriptor rather than the path ensures that the type and size belong to the
  // very file read below.
  if (::fstat(file.get(), &st) != 0) os_error(errno, relative);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSourceBytes) {
    throw core::InvalidValue("source not a bounded regular file");
  }
  // The limit is one byte above the maximum, so a file that grew after fstat shows up as too large
  // instead of being silently cut.
  std::string bytes = core::read_capped(file.get(), kMaxSourceBytes + 1, relative, static_cast<std::size_t>(st.st_size));
  if (bytes.size() > kMaxSourceBytes) throw core::InvalidValue("source too large");
  return bytes;
}

}  // namespace brindlecoast::service::optimizer::code
