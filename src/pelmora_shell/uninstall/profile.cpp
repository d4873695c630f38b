// The installer's two lines in a shell profile, taken out again. The profile
// is read as bytes and everything but the block is written back byte for
// byte; the rewrite goes through a temporary file and a rename, so that a
// crash or a full disk leaves the old profile or the new one, never half.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/uninstall.hpp"
#include "pelmora_shell/uninstall/files.hpp"

namespace pelmora_shell::uninstall {

namespace {

namespace core = brindlecoast::core;

[[noreturn]] void fail(int error, const fs::path& path) {
  throw fs::filesystem_error("cannot rewrite the profile", path, std::error_code(error, std::generic_category()));
}

// The line equals `wanted` once the white space at both of its ends is gone.
bool is_line(std::string_view line, std::string_view wanted) {
  if (line.find(wanted) == std::string_view::npos) return false;
  try {
    return core::pychars::strip(line) == wanted;
  } catch (const std::exception&) {
    return false;  // bytes that are no text around it: not the installer's line
  }
}

// The lines of `text`, split at LF, CRLF and a lone CR; a text ending with a
// line break has an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> _stripped_profile(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  bool found = false;
  for (std::size_t i = 0; i < lines.size();) {
    if (i + 1 < lines.size() && is_line(lines[i], PROFILE_MARK) && is_line(lines[i + 1], PROFILE_LINE)) {
      found = true;
      if (!kept.empty() && kept.back().empty()) kept.pop_back();
      i += 2;
      continue;
    }
    kept.push_back(lines[i]);
    ++i;
  }
  if (!found) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

bool _strip_profile(const fs::path& path) {
  struct stat info {};
  std::string text;
  try {
    text = read_regular(path, PROFILE_LIMIT, &info);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  const std::optional<std::string> stripped = _stripped_profile(text);
  if (!stripped) return false;
  // A linked profile (a dotfiles checkout) keeps its link: the file it
  // points at is the one rewritten.
  const fs::path target = fs::canonical(path);
  const fs::path temporary =
      target.parent_path() / ("." + target.filename().string() + ".pelmora-tmp-" +
                              core::hex_lower(core::random_bytes(6)));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno, temporary);
  bool open_still = true;
  try {
    if (::fchown(fd, info.st_uid, info.st_gid) != 0) fail(errno, temporary);
    if (::fchmod(fd, info.st_mode & 07777) != 0) fail(errno, temporary);
    write_all(fd, *stripped, temporary);
    if (::fsync(fd) != 0) fail(errno, temporary);
    open_still = false;
    if (::close(fd) != 0) fail(errno, temporary);
  } catch (...) {
    if (open_still) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(error, target);
  }
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

}  // namespace pelmora_shell::uninstall
