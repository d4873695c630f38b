// The SQLite online backup: the store's file copied, while it serves, into a
// new file only its owner reads.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::operations {

namespace {

// The path with repeated separators and "." components dropped; ".." kept,
// nothing made absolute.
std::string normalised(const std::string& path) {
  std::string out = path.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Creates the destination empty with the mode 0600 whatever the creation
// mask, or fails when anything got there first.
void create_exclusively(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("cannot create", path);
  if (::fchmod(fd, 0600) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail("cannot set the mode of", path);
  }
  if (::close(fd) != 0) fail("cannot close", path);
}

struct Digest {
  std::string sha256;
  std::int64_t bytes = 0;
};

// The SHA-256 and size of a file of any size, read a piece at a time.
Digest digest_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read", path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    throw core::RuntimeFailure("SHA-256 is not available");
  }
  Digest out;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail("cannot read", path);
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    out.bytes += got;
  }
  ::close(fd);
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), hash, &length);
  out.sha256 = core::hex_lower(std::string_view(reinterpret_cast<const char*>(hash), length));
  return out;
}

}  // namespace

core::Json backup_sqlite(storage::Store& store, const std::string& path) {
  if (!store.sqlite() || store.url().find(":memory:") != std::string::npos) {
    throw core::InvalidValue("File SQLite only; use pg_dump/PITR for PostgreSQL");
  }
  struct stat seen {};
  // A link counts by what it leads to; a dangling one fails the exclusive
  // creation below instead.
  if (::stat(path.c_str(), &seen) == 0) throw core::InvalidValue("Backup destination exists");
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  create_exclusively(path);
  store.exclusive([&](sql::Connection& source) { sql::backup_sqlite(source, path); });
  const Digest written = digest_file(path);
  return core::JsonObject{{"path", normalised(path)}, {"sha256", written.sha256}, {"bytes", written.bytes}};
}

}  // namespace brindlecoast::service::operations
