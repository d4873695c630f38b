// Locked settings files: one flock per outermost scope, whole-file reads, and
// writes that reach the file only by a rename.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <system_error>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/connect/files.hpp"

namespace pelmora_shell::connect {
namespace core = brindlecoast::core;
namespace fs = std::filesystem;

namespace {

// Far above any settings file a program keeps (Claude Code's user
// configuration grows to some megabytes), and still a bound.
constexpr std::size_t kMaxSettingsBytes = std::size_t{256} << 20;

// The settings files this thread holds through an outermost Locked scope, by
// the text of their paths. Per thread, so that re-entrance never lets
// another thread through.
std::set<std::string>& held() {
  thread_local std::set<std::string> paths;
  return paths;
}

// The key of a path: its text with repeated separators and "." components
// taken out, neither made absolute nor resolved, so that "a//b/./c" and
// "a/b/c" are one file and "../x" and "/abs/x" are two.
std::string path_key(const fs::path& path) {
  const std::string& text = path.native();
  std::string key;
  if (!text.empty() && text.front() == '/') key = "/";
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + at, end - at);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    at = end + 1;
  }
  return key.empty() ? std::string(".") : key;
}

std::string beside(const fs::path& path, std::string_view prefix, std::string_view suffix) {
  std::string name(prefix);
  name += path.filename().native();
  name += suffix;
  return (folder_of(path) / name).native();
}

// Far more backups of one file within one second than any run of commands
// makes; past it something else is making the names.
constexpr int kMaxBackupsPerSecond = 10000;

std::string local_stamp() {
  std::time_t now = static_cast<std::time_t>(brindlecoast::core::system_clock().wall());
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char out[32];
  std::size_t n = std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &parts);
  return std::string(out, n);
}

}  // namespace

bool _lock_file(int fd) noexcept {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool _unlock_file(int fd) noexcept { return ::flock(fd, LOCK_UN) == 0; }

Locked::Locked(const fs::path& path) : key_(path_key(path)) {
  std::set<std::string>& paths = held();
  if (paths.count(key_) != 0) return;
  make_folders(folder_of(path), 0777);
  // Opened without truncation: the file is never written, and a lock file
  // that someone made a link must not empty the file it points at.
  std::string lock_path = beside(path, ".", ".lock");
  fd_ = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) throw os_error(errno, lock_path);
  _lock_file(fd_);
  try {
    paths.insert(key_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

Locked::~Locked() {
  if (fd_ < 0) return;
  held().erase(key_);
  _unlock_file(fd_);
  ::close(fd_);
}

core::JsonObject load_settings(const fs::path& path) {
  if (!exists_following(path)) return core::JsonObject();
  // The readers say what is wrong, not where; their failures get the path
  // in front, so that whoever shows one names the file to mend. Those of
  // the read itself name it already.
  const std::string bytes = core::read_file(path.native(), kMaxSettingsBytes);
  std::string text;
  try {
    text = core::text::decode_utf8_strict(bytes);
  } catch (const core::DecodeError& error) {
    throw core::DecodeError(path.native() + ": " + error.what());
  }
  core::Json value;
  try {
    value = core::settings_loads(text);
  } catch (const core::RecursionExhausted& error) {
    throw core::RecursionExhausted(path.native() + ": " + error.what());
  } catch (const core::InvalidValue& error) {
    throw core::InvalidValue(path.native() + ": " + error.what());
  }
  if (!value.is_object()) throw CommandRefusal(path.native() + " must contain a JSON object", 1);
  return std::move(value.as_object());
}

std::string settings_text(const core::JsonObject& value) {
  core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.item_separator = ",";
  options.key_separator = ": ";
  // What the reader took in (NaN and infinities included) goes back out.
  options.allow_nan = true;
  std::string text = core::dumps(core::Json(value), options);
  text += '\n';
  return text;
}

fs::path write_backup(const fs::path& file, std::string_view bytes) {
  const std::string stem = beside(file, "", ".pelmora-backup-" + local_stamp());
  for (int n = 1; n <= kMaxBackupsPerSecond; ++n) {
    const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    core::Descriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      throw os_error(errno, name);
    }
    // The creation mode is filtered by the umask; 0600 is set outright.
    if (::fchmod(fd.get(), 0600) != 0) throw os_error(errno, name);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n_written = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n_written < 0) {
        if (errno == EINTR) continue;
        throw os_error(errno, name);
      }
      done += static_cast<std::size_t>(n_written);
    }
    if (::fsync(fd.get()) != 0) throw os_error(errno, name);
    if (::close(fd.release()) != 0) throw os_error(errno, name);
    return fs::path(name);
  }
  throw os_error(EEXIST, stem);
}

std::optional<fs::path> write_settings(const fs::path& path, const core::JsonObject& value) {
  const auto lock = locked(path);
  return _write_settings(path, value);
}

std::optional<fs::path> _write_settings(const fs::path& path, const core::JsonObject& value) {
  const fs::path folder = folder_of(path);
  make_folders(folder, 0777);
  std::optional<fs::path> backup;
  std::optional<mode_t> mode;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 0777;
    std::string previous = core::read_file(path.native(), kMaxSettingsBytes);
    backup = write_backup(path, previous);
  } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    throw os_error(errno, path.native());
  }
  const std::string temporary = beside(path, ".", ".pelmora-tmp");
  // Without a file to follow, the new one gets the default mode of a new
  // file, as the program that owns it would have made it.
  write_new_file(temporary, settings_text(value), mode);
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw os_error(errno, path.native());
  sync_folder(folder);
  return backup;
}

}  // namespace pelmora_shell::connect
