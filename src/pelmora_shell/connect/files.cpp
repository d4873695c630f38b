#include "pelmora_shell/connect/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"

namespace pelmora_shell::connect {
namespace core = brindlecoast::core;
namespace fs = std::filesystem;

core::IoFailure os_error(int error, std::string_view path) {
  return core::IoFailure(std::string(std::strerror(error)) + ": " +
                         core::pyrepr::quote(core::text::decode_utf8_surrogateescape(path)));
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool exists_following(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  throw os_error(errno, path.native());
}

void make_folders(const fs::path& folder, mode_t mode) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw os_error(EEXIST, folder.native());
  }
  if (errno != ENOENT) throw os_error(errno, folder.native());
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) make_folders(parent, mode);
  if (::mkdir(folder.c_str(), mode) != 0) {
    // Another process may have made it meanwhile.
    int error = errno;
    if (error == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw os_error(error, folder.native());
  }
  // A private folder is private whatever the umask says.
  if (mode != 0777 && ::chmod(folder.c_str(), mode) != 0) throw os_error(errno, folder.native());
}

void write_new_file(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, path.native());
  core::Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                             mode ? 0600 : 0666));
  if (fd.get() < 0) throw os_error(errno, path.native());
  if (mode && ::fchmod(fd.get(), *mode) != 0) throw os_error(errno, path.native());
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path.native());
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is on disk before the rename that publishes it, so that a crash
  // cannot leave a file under the settings' name with none of its bytes.
  if (::fsync(fd.get()) != 0) throw os_error(errno, path.native());
  if (::close(fd.release()) != 0) throw os_error(errno, path.native());
}

void sync_folder(const fs::path& folder) noexcept {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace pelmora_shell::connect
