// Desktop paths and the machine session id.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/file.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/connect/files.hpp"
#include "pelmora_shell/home.hpp"

namespace pelmora_shell::connect {
namespace core = brindlecoast::core;
namespace fs = std::filesystem;

namespace {

// The id file is tiny; anything larger is not one of ours.
constexpr std::size_t kMaxIdBytes = 1 << 16;

// Publishes the file `made` under `name` unless something is there already:
// a hard link fails rather than replace. The private name goes either way.
bool publish(const fs::path& made, const fs::path& name) {
  int result = ::link(made.c_str(), name.c_str());
  int error = errno;
  if (result != 0 && (error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK)) {
    // A file system without hard links: the rename of a file made whole is
    // still never seen half written; the name is checked just before.
    if (::access(name.c_str(), F_OK) != 0 && errno == ENOENT && ::rename(made.c_str(), name.c_str()) == 0) return true;
    error = EEXIST;
    result = -1;
  }
  ::unlink(made.c_str());
  if (result == 0) return true;
  if (error == EEXIST) return false;
  throw os_error(error, name.native());
}

}  // namespace

fs::path key_path() { return home::key_path(); }

fs::path pelmora_home() { return home::pelmora_home(); }

std::string session_id() {
  const fs::path folder = folder_of(key_path());
  const fs::path file = folder / "session.id";
  if (!exists_following(file)) {
    make_folders(folder, 0700);
    // A dangling link at the name holds no id; it would only make the
    // exclusive publication below fail forever.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(file.c_str());
    const fs::path made = folder / (".session.id." + core::hex_lower(core::random_bytes(8)) + ".new");
    write_new_file(made, "m-" + core::hex_lower(core::random_bytes(8)), mode_t{0600});
    publish(made, file);
  }
  std::string text = core::read_file(file.native(), kMaxIdBytes);
  constexpr std::string_view blank = " \t\n\r\v\f";
  std::size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

}  // namespace pelmora_shell::connect
