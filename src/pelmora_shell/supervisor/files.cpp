/*
 * Creates the state folders and puts files into them so that readers see a complete file or none.
 * write_whole() and secret() share the first steps: a temporary file in the target's folder, all
 * bytes written, fsync, close. They differ in publishing: write_whole() renames over the old file,
 * while secret() links and so keeps whatever is already there. Most failures surface as
 * core::IoFailure through fail(); rotate_log() stays silent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::supervisor {
namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
  throw core::IoFailure(std::string(std::strerror(error)) + ": '" + path.string() + "'");
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  // write() may accept only part of the bytes, so the loop goes on with the rest, and a call
  // interrupted by a signal is repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A fresh file beside `path` under a name no reader of the folder takes for
// one of its own (a leading "." and a ".tmp" end), made with O_EXCL so that
// it is never another writer's.
std::pair<core::Descriptor, std::filesystem::path> temporary_beside(const std::filesystem::path& path, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = path.parent_path() /
                                 ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                                  core::base64url_encode(core::random_bytes(6)) + ".tmp");
    core::Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() >= 0) {
      // The umask must not decide who may read a key.
      if (::fchmod(fd.get(), mode) != 0) {
        // unlink() may overwrite errno, so the cause is saved first.
        const int error = errno;
        ::unlink(temp.c_str());
        fail(error, temp);
      }
      return {std::move(fd), std::move(temp)};
    }
    // Only a name collision is retried, with a new random part; the tenth collision in a row is
    // reported.
    if (errno != EEXIST || attempt > 8) fail(errno, temp);
  }
}

std::string read_stripped(const std::filesystem::path& path) {
  return std::string(core::pychars::strip(core::read_file(path.string(), 1 << 20)));
}

}  // namespace

bool make_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) fail(ENOTDIR, path);
    return false;
  }
  const std::filesystem::path parent = path.parent_path();
  // Parents come first, since mkdir() makes one level only. For a/b/c with only a present, b is
  // made, then c; the recursion stops at an existing folder, the root or an empty parent.
  if (!parent.empty() && parent != path) make_private_dirs(parent);
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;  // made by a session starting beside us
    fail(errno, path);
  }
  // The umask can take bits away from mkdir()'s mode, so the mode is set again explicitly.
  if (::chmod(path.c_str(), 0700) != 0) fail(errno, path);
  return true;
}

std::filesystem::path config_dir() {
  const std::filesystem::path path = home::pelmora_home();
  const bool created = make_private_dirs(path);
  if (!created && path == home::user_home() / ".pelmora") {
    if (::chmod(path.c_str(), 0700) != 0) fail(errno, path);
  }
  return path;
}

void write_whole(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto [fd, temp] = temporary_beside(path, mode);
  try {
    write_all(fd.get(), bytes, temp);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on incomplete contents.
    if (::fsync(fd.get()) != 0) fail(errno, temp);
    // Ownership is given up before close(), so its result can be checked and the descriptor is not
    // closed a second time during unwinding.
    const int descriptor = fd.release();
    if (::close(descriptor) != 0) fail(errno, temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno, path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

std::string new_secret() { return core::base64url_encode(core::random_bytes(32), true); }

std::string secret(const std::filesystem::path& path, const std::function<std::string()>& generate) {
  struct stat info {};
  // lstat() does not follow links, so even a dangling link counts as present and is not replaced.
  // generate is called only when the name is missing.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) fail(errno, path);
    auto [fd, temp] = temporary_beside(path, 0600);
    try {
      write_all(fd.get(), generate(), temp);
      if (::fsync(fd.get()) != 0) fail(errno, temp);
      const int descriptor = fd.release();
      if (::close(descriptor) != 0) fail(errno, temp);
      // link() refuses an existing name: the first session to publish its
      // secret wins, the file never appears half written, and a loser reads
      // the winner's secret below.
      if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) fail(errno, path);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    ::unlink(temp.c_str());
  }
  // Reading back from the file, instead of returning the generated text, gives every session the
  // same secret, including one whose link() lost.
  return read_stripped(path);
}

void rotate_log(const std::filesystem::path& path, std::int64_t limit) noexcept {
  struct stat info {};
  // A file of exactly `limit` bytes stays. The rename replaces an earlier ".1", so at most one
  // older log is kept.
  if (::stat(path.c_str(), &info) != 0 || info.st_size <= limit) return;
  const std::filesystem::path older = path.string() + ".1";
  ::rename(path.c_str(), older.c_str());
}

}  // namespace pelmora_shell::supervisor
