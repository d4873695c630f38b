// Deleting a tree through folder descriptors: every entry is opened or
// unlinked relative to the descriptor of the folder that holds it, folders
// are opened with O_NOFOLLOW|O_DIRECTORY, so a link met anywhere (or swapped
// in while the walk runs) is deleted as a link and never followed, and a
// folder that is the root of a mount is not entered: whatever another file
// system holds stays untouched, and the tree's removal reports false.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pelmora_shell/uninstall.hpp"

namespace pelmora_shell::uninstall {

namespace {

// True when the folder open at `fd` is the root of a mount, or lies on
// another device than `device`.
bool other_mount(int fd, dev_t device) noexcept {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) != 0) return true;
  if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return true;
  }
  return ::makedev(info.stx_dev_major, info.stx_dev_minor) != device;
}

struct Level {
  DIR* dir = nullptr;
  std::string name;  // its name in the folder one level up
  int rescans = 0;
};

// Empties the folder open at `top` (the descriptor is taken over). False
// when anything in it stayed.
bool empty_folder(int top, dev_t device) noexcept {
  bool whole = true;
  std::vector<Level> stack;
  DIR* first = ::fdopendir(top);
  if (first == nullptr) {
    ::close(top);
    return false;
  }
  try {
    stack.push_back(Level{first, {}, 0});
  } catch (...) {
    ::closedir(first);
    return false;
  }
  while (!stack.empty()) {
    Level& level = stack.back();
    const int fd = ::dirfd(level.dir);
    errno = 0;
    const dirent* entry = ::readdir(level.dir);
    if (entry == nullptr) {
      if (errno != 0) whole = false;
      if (stack.size() == 1) {
        ::closedir(level.dir);
        stack.pop_back();
        break;
      }
      std::string name = std::move(level.name);
      ::closedir(level.dir);
      stack.pop_back();
      const int parent = ::dirfd(stack.back().dir);
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        // An entry the listing did not show yet (removing while reading may
        // hide one): one more pass over the parent picks it up.
        if (errno == ENOTEMPTY && stack.back().rescans < 2) {
          ++stack.back().rescans;
          ::rewinddir(stack.back().dir);
        } else {
          whole = false;
        }
      }
      continue;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) whole = false;
        continue;
      }
      type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) {
      if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        whole = false;
        continue;
      }
      // It became a folder since it was listed: walk it like one.
    }
    const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      // A link or a file put in the folder's place: deleted as such.
      if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(fd, name, 0) == 0) continue;
      if (errno != ENOENT) whole = false;
      continue;
    }
    if (other_mount(child, device)) {
      ::close(child);
      whole = false;
      continue;
    }
    DIR* dir = ::fdopendir(child);
    if (dir == nullptr) {
      ::close(child);
      whole = false;
      continue;
    }
    try {
      stack.push_back(Level{dir, name, 0});
    } catch (...) {
      ::closedir(dir);
      whole = false;
    }
  }
  for (Level& level : stack) ::closedir(level.dir);
  return whole;
}

}  // namespace

bool _remove_tree(const fs::path& path) noexcept {
  const char* text = path.c_str();
  struct stat info {};
  if (::lstat(text, &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return ::unlink(text) == 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Replaced by a link or a file since the test: that one entry goes.
      if (errno == ENOTDIR || errno == ELOOP) return ::unlink(text) == 0;
      return false;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || other_mount(fd, opened.st_dev)) {
      ::close(fd);
      return false;
    }
    if (!empty_folder(fd, opened.st_dev)) return false;
    // Gone, by this walk or by another removal running beside it.
    if (::rmdir(text) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    // Something was added while the walk ran: walk again.
  }
  return false;
}

}  // namespace pelmora_shell::uninstall
