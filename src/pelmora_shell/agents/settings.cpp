#include "pelmora_shell/agents/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/url.hpp"
#include "pelmora_shell/agents/edits.hpp"

namespace pelmora_shell::agents::settings {
namespace fs = std::filesystem;
namespace core = brindlecoast::core;

Lock::Lock(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  const fs::path lock_file = parent / ("." + path.filename().string() + ".lock");
  fd_ = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw fs::filesystem_error("cannot open the lock file", lock_file, std::error_code(errno, std::generic_category()));
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

Lock::~Lock() {
  if (fd_ >= 0) {
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

bool is_local(std::string_view url) {
  try {
    const std::string host = core::url::split(url).hostname;
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
  } catch (const core::InvalidValue&) {
    return false;
  }
}

std::string settings_text(const Json& value) {
  core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.key_separator = ": ";
  options.allow_nan = true;
  return core::dumps(value, options) + "\n";
}

std::optional<std::string> write_settings(const fs::path& path, const Json& value, bool secret) {
  return write_config(path, settings_text(value), secret);
}

}  // namespace pelmora_shell::agents::settings
