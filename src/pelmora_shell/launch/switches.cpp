/*
 * Settles which parts of a session are on, from environment variables, marker files in the home
 * folder and the agent table. Where a variable is consulted, a value it recognises wins over the
 * files. agent_settings joins the answers and needs the compaction limits first, since for some
 * agents they turn the rest off. Nothing is cached, so a changed file or variable shows at the
 * next call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/agent_table.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/launch.hpp"

extern char** environ;

namespace pelmora_shell::launch {

namespace core = brindlecoast::core;
namespace agent_table = brindlecoast::service::agent_table;
namespace fs = std::filesystem;

namespace {

// The user writes limits by hand; anything longer is not limits.
constexpr std::size_t kMaxMarkerBytes = 4096;

// lstat does not follow links, so even a dangling symbolic link counts as a marker. A failed call
// reads as "absent".
bool marker_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string variable(const Environ& environ, std::string_view name) {
  auto found = environ.find(std::string(name));
  return found == environ.end() ? std::string() : found->second;
}

// The value of a switch variable as the switches compare it.
std::string normalised(std::string_view value) { return core::ascii::lower(core::pychars::strip(value)); }

// The text of the user's own limits file, or nothing when it is not a
// readable regular file holding text. It is opened without blocking, so a
// FIFO in its place cannot hold the launch up.
std::optional<std::string> marker_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat info {};
  // The type is checked on the open descriptor, not on the path, so the file that is checked is
  // the file that is read.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  while (ok) {
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The size is tested before the append: 4096 bytes pass, and one more rejects the whole file
    // instead of cutting it short.
    if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > kMaxMarkerBytes) ok = false;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // The decoding is only a check; the caller gets the bytes as they were read.
  if (!ok || !core::text::decode_utf8(bytes).has_value()) return std::nullopt;
  return bytes;
}

}  // namespace

Environ process_environ() {
  Environ out;
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const std::size_t equals = item.find('=');
    // Entries without "=" or with an empty name are skipped. Only the first "=" splits, so "A=b=c"
    // gives A the value "b=c".
    if (equals == std::string_view::npos || equals == 0) continue;
    out.emplace(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
  }
  return out;
}

// The explicit home comes first, then PELMORA_HOME from the given environment, then the general
// lookup. An empty path or empty variable counts as not given.
fs::path pelmora_home(const std::optional<fs::path>& home, const Environ* environ) {
  if (home && !home->empty()) return *home;
  if (environ != nullptr) {
    const std::string named = variable(*environ, "PELMORA_HOME");
    if (!named.empty()) return named;
  }
  return pelmora_shell::home::pelmora_home();
}

// The variable decides first, then the ".off" file, then the ".force" file, so off wins when both
// files exist. A value such as "yes" is not recognised and falls through to the files. No value in
// the result means that nobody chose, which leaves the default to the caller.
std::optional<bool> switch_choice(const fs::path& root, std::string_view name, const Environ* environ,
                                  std::string_view variable_name) {
  const std::string value = environ != nullptr && !variable_name.empty() ? normalised(variable(*environ, variable_name))
                                                                         : std::string();
  if (value == "1" || value == "on") return true;
  if (value == "0" || value == "off") return false;
  if (marker_exists(root / (std::string(name) + ".off"))) return false;
  if (marker_exists(root / (std::string(name) + ".force"))) return true;
  return std::nullopt;
}

// Takes one to five items of a known key, "=" and digits. In "soft=50,hard=80" the first item ends
// after its comma at position 8, where the second begins. Empty text has no item and is refused.
bool is_compaction_limits(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kKeys = {"soft", "hard", "pause", "keep", "min"};
  std::size_t pos = 0;
  int items = 0;
  while (pos < text.size()) {
    if (++items > 5) return false;
    bool keyed = false;
    for (std::string_view key : kKeys) {
      if (text.substr(pos, key.size() + 1) == std::string(key) + "=") {
        pos += key.size() + 1;
        keyed = true;
        break;
      }
    }
    if (!keyed) return false;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      ++pos;
      ++digits;
    }
    // At most nine digits keep a number below 1000000000, which fits a 32-bit integer.
    if (digits == 0 || digits > 9) return false;
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  return items > 0;
}

// An unknown agent and a row without a default give the same empty answer.
std::optional<std::string> default_compaction(std::string_view agent) {
  const agent_table::Row* row = agent_table::find(agent);
  if (row == nullptr || row->default_compaction.empty()) return std::nullopt;
  return std::string(row->default_compaction);
}

std::optional<std::string> compaction_limits(std::optional<std::string_view> agent, const std::optional<fs::path>& root,
                                             const Environ& environ) {
  const fs::path folder = pelmora_home(root, &environ);
  // A variable that is set hides both marker files. The variable is lowercased here, while the
  // text of compaction.on is only stripped, so "SOFT=50" counts as limits in the variable but not
  // in the file.
  std::string value = normalised(variable(environ, "PELMORA_COMPACTION"));
  if (value.empty()) {
    if (marker_exists(folder / "compaction.off")) return std::nullopt;
    // A marker that cannot be read as text counts as absent: the defaults.
    if (auto text = marker_text(folder / "compaction.on")) value = std::string(core::pychars::strip(*text));
    // "1" is not in the limits form, so it fails the check below and ends at the agent's default,
    // as does any other unrecognised text.
    if (value.empty()) value = "1";
  }
  if (value == "0" || value == "off") return std::nullopt;
  // Only the form the optimizer accepts: a session whose limits it refuses
  // would have every request answered with an error.
  if (is_compaction_limits(value)) return value;
  return agent ? default_compaction(*agent) : std::nullopt;
}

SessionSettings agent_settings(std::optional<std::string_view> agent, const std::optional<fs::path>& home,
                               const Environ& environ) {
  const fs::path folder = pelmora_home(home, &environ);
  SessionSettings settings;
  settings.compaction = compaction_limits(agent, folder, environ);
  const std::optional<bool> code = switch_choice(folder, "code");
  const std::optional<bool> recovery = switch_choice(folder, "recovery", &environ, "PELMORA_TOOL_RECOVERY");
  const agent_table::Row* row = agent ? agent_table::find(*agent) : nullptr;
  // For an agent marked compaction_alone, having limits switches engine, code and recovery off,
  // unless code or recovery was forced on. An undecided switch is not a forced one.
  if (row != nullptr && row->compaction_alone && settings.compaction && code != true && recovery != true) {
    settings.engine = settings.code = settings.recovery = false;
    return settings;
  }
  settings.engine = true;
  // An undecided switch differs from false, so code is on unless it was turned off.
  settings.code = code != false;
  // Recovery needs code: even a forced recovery stays off when code is off.
  settings.recovery = recovery != false && settings.code;
  return settings;
}

SessionSettings agent_settings(std::optional<std::string_view> agent, const std::optional<fs::path>& home) {
  return agent_settings(agent, home, process_environ());
}

// Goes through the full settings, so the compaction_alone case and the dependence on code are part
// of the answer.
bool recovery_on(const std::optional<fs::path>& root, std::string_view agent) {
  return agent_settings(agent, root).recovery;
}

}  // namespace pelmora_shell::launch
