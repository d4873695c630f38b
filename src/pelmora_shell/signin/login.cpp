// Device sign-in: the machine asks the account service for a link, the user
// approves its code in the browser, and the key the service then hands over
// becomes this machine's device key. Nothing on disk changes until an
// approval arrives, and the old key is revoked only once the new one is in
// place, so an interrupted or failed sign-in leaves the machine as it was.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "pelmora_shell/account.hpp"
#include "pelmora_shell/clients.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/signin.hpp"
#include "pelmora_shell/supervisor.hpp"

// Handed to xdg-open unchanged, so that it sees the same display variables that headless() tested.
extern char** environ;

namespace pelmora_shell::signin {
namespace core = brindlecoast::core;
using core::Json;

namespace {

// Counted in code points, not bytes.
constexpr std::size_t kDeviceLimit = 120;
constexpr double kDefaultExpiry = 600;
constexpr double kDefaultInterval = 3;
// What the service may ask for; a larger value would leave the user waiting
// on a link that the service itself expires sooner.
constexpr double kLongestWait = 600;
// The floor for the pause between polls in seconds; it also catches a zero or negative interval
// from the service.
constexpr int kShortestInterval = 2;

// Takes the error number as an argument because building the message may itself change errno.
[[noreturn]] void fail(int error, const std::filesystem::path& path) {
  throw core::IoFailure(std::string(std::strerror(error)) + ": '" + path.string() + "'");
}

double wall_now() {
  return brindlecoast::core::system_clock().wall();
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Cutting between code points keeps a multi-byte character from being split, which a cut by bytes
// could do.
std::string cut(std::string_view text, std::size_t limit) {
  const std::u32string points = core::text::to_code_points(text);
  if (points.size() <= limit) return std::string(text);
  return core::text::from_code_points(std::u32string_view(points).substr(0, limit));
}

// A number the service sent for a wait, or the default: booleans, text and
// non-finite values are no number; at most kLongestWait.
double seconds_of(const Json* value, double fallback) {
  if (value == nullptr || !value->is_number()) return fallback;
  const double seconds = value->to_double();
  // Infinity and NaN would break the deadline arithmetic in login. Negative numbers do pass: as a
  // lifetime, one puts the deadline in the past, and sign-in ends as timed out without a poll.
  if (!std::isfinite(seconds)) return fallback;
  return std::min(seconds, kLongestWait);
}

// The pointer leads into `body`, which must outlive it. A body that is no object gives null, so
// callers need no check of their own.
const Json* member(const Json& body, std::string_view name) { return body.is_object() ? body.find(name) : nullptr; }

// A missing member and one of the wrong type both become empty text, leaving callers a single case
// to test.
std::string text_member(const Json& body, std::string_view name) {
  const Json* value = member(body, name);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// A variable that is set but empty counts as no display.
bool headless() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return false;
  }
  return true;
}

void sleep_seconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// These two wrappers free the spawn structures on every way out of open_browser, which has several
// returns.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

std::string device_description() {
  std::string fallback;
  try {
    struct utsname names {};
    if (::uname(&names) != 0) throw core::IoFailure("uname failed");
    // Set before the longer text is built, so that a failure in clients::describe still leaves
    // this shorter label; if uname itself fails the label is empty.
    fallback = std::string(names.sysname) + " " + names.machine;
    const std::string full = std::string(names.sysname) + " " + names.release + " " + names.machine + " \u00b7 " +
                             clients::describe();
    // The system's names are plain bytes, so invalid UTF-8 is replaced before the text is cut by
    // code points.
    return cut(core::text::decode_utf8_replace(full), kDeviceLimit);
  } catch (const std::exception&) {
    return cut(core::text::decode_utf8_replace(fallback), kDeviceLimit);
  }
}

std::string start_error(std::optional<int> status) {
  // An empty status never equals 429, so this test may come before the check for no answer. Of the
  // rest, 503 gives the unavailable message, and 404 gives the last one with its number in it.
  if (status == 429) return "Too many sign-in attempts; wait a minute, then run `pelmora login` again.";
  if (!status) return "Could not reach Pelmora to start sign-in. Check your connection and try again.";
  if (*status >= 500) {
    return "Pelmora's account service is unavailable right now; your agent still works directly (`pelmora run "
           "claude` starts it on the direct API). Try `pelmora login` again later.";
  }
  return "Could not start sign-in (the account service answered " + std::to_string(*status) + "). Try again later.";
}

bool key_form(std::string_view key) noexcept { return account::key_form(key); }

std::string printable(std::string_view text) {
  std::string out;
  // Works on code points because the C1 values also occur as bytes inside ordinary characters: "À"
  // is C3 80 in UTF-8, and a filter on bytes would tear it apart. Line breaks and tabs are dropped
  // as well.
  for (const char32_t c : core::text::to_code_points(core::text::decode_utf8_replace(text))) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) continue;
    out += core::text::from_code_points(std::u32string_view(&c, 1));
  }
  return out;
}

bool openable(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (const char c : url) {
    // Below 0x21 takes in the space along with the control characters. The cast keeps non-ASCII
    // bytes at 0x80 and above; as signed char they would be negative and refused.
    if (static_cast<unsigned char>(c) < 0x21 || c == '\x7f') return false;
  }
  // The address has to meet the same rule as one that a key may be sent to.
  return account::key_may_travel(url);
}

bool open_browser(const std::string& url) {
  FileActions files;
  SpawnAttributes attributes;
  for (int fd = 0; fd <= 2; ++fd) {
    if (posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) != 0) {
      return false;
    }
  }
  // Runs after the three opens, so the browser inherits none of this process's other descriptors.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
  // The new session takes the opener away from this terminal, so Ctrl-C during the wait for
  // approval does not reach the browser. The mask and the two default signals undo settings that
  // would otherwise survive exec.
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string program = "xdg-open";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(), environ) != 0) {
    return false;
  }
  // The opener hands the page to the browser and ends; collect it so that
  // no zombie stays while sign-in waits.
  std::thread([pid] {
    // The status is dropped: true was returned for the launch alone, and a later failure of
    // xdg-open is not reported.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void store_key(const std::string& key, const std::optional<std::string>& tenant) {
  const std::filesystem::path path = home::key_path();
  // A bare file name has an empty parent, which is no folder that could be created, so the current
  // folder stands in.
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::filesystem::create_directories(folder);
  // The new key is whole on disk before anything of the old one goes: a
  // full disk or a read-only folder leaves the old key in place and working.
  supervisor::write_whole(path, key, 0600);
  if (::chmod(path.c_str(), 0600) != 0) fail(errno, path);
  const std::filesystem::path tenant_file = supervisor::tenant_path();
  if (tenant && supervisor::tenant_form(*tenant)) {
    supervisor::write_whole(tenant_file, *tenant, 0600);
  } else {
    // Another account's tenant must not label this key's meters.
    ::unlink(tenant_file.c_str());
  }
  ::unlink(supervisor::unlinked_path().c_str());
}

// Blocks until approval, expiry or the deadline. The gateway loses its trailing slashes first,
// because the paths appended below begin with one.
void login(const std::string& given, std::ostream& out, const LoginOptions& options) {
  const std::string gateway = without_trailing_slashes(given);
  const account::Reply start =
      account::post_json(gateway + "/device/start", Json::object({{"device", device_description()}}));
  const Json* code = member(start.body, "device_code");
  if (start.status != 200 || code == nullptr || !code->is_string()) {
    // A 200 without a usable device code is reported as no answer, since a message quoting status
    // 200 would only confuse.
    throw connect::CommandRefusal(start_error(start.status == 200 ? std::nullopt : start.status));
  }
  const std::string device_code = code->as_string();
  const std::string url = text_member(start.body, "verification_url");
  // Cleaned before the empty test, so a code made up of control characters alone is refused too.
  // The link stays raw, because openable must judge exactly what the opener would get; only the
  // printed copy is cleaned.
  const std::string user_code = printable(text_member(start.body, "user_code"));
  if (url.empty() || user_code.empty()) throw connect::CommandRefusal(start_error(std::nullopt));

  bool opened = false;
  // Opening the browser is a convenience: no display, an unsuitable address or an opener that
  // throws only changes the printed hint, and the user can still open the link by hand.
  if (!headless() && openable(url)) {
    try {
      opened = options.opener ? options.opener(url) : false;
    } catch (...) {
      opened = false;
    }
  }
  const std::string shown = printable(url);
  out << "To link this machine to your Pelmora account:\n"
      << "  1. Open " << shown << (opened ? " (opened in your browser)" : " on any device with a browser") << "\n"
      << "  2. Enter this code:  " << user_code << "\n"
      << "  Only enter a code this terminal showed you. Never enter a code someone sent you.\n";

  // An expires_in of 900 is held to 600, and a missing one gives 600 as well. Wall time is used,
  // so a change of the system clock shifts the deadline.
  const double deadline = wall_now() + seconds_of(member(start.body, "expires_in"), kDefaultExpiry);
  // Whole seconds, rounded down and then raised to the floor: 7.8 gives 7, 0.5 gives 2, and a
  // missing value gives 3.
  auto interval = static_cast<std::int64_t>(std::max<double>(
      kShortestInterval, std::trunc(seconds_of(member(start.body, "interval"), kDefaultInterval))));
  out << "Waiting for approval\u2026\n" << std::flush;

  const Json poll_body = Json::object({{"device_code", device_code}});
  while (wall_now() < deadline) {
    // The pause comes before the poll, as nobody can have approved at once. The deadline is tested
    // only before the pause, so the last poll may start a little after it.
    sleep_seconds(static_cast<double>(interval));
    const account::Reply poll = account::post_json(gateway + "/device/poll", poll_body);
    if (poll.status == 429) {
      // The longer pause stays for the rest of the flow: after two such answers a start of 3 has
      // become 7.
      interval += 2;
      continue;
    }
    const std::string state = text_member(poll.body, "status");
    if (state == "approved") {
      const std::string key(core::pychars::strip(text_member(poll.body, "key")));
      // An approval with a malformed key is not stored; polling goes on until a usable answer,
      // expiry or the deadline.
      if (!key_form(key)) continue;
      const Json* tenant_value = member(poll.body, "tenant");
      // A tenant that is no string counts as none, and store_key then removes the old tenant file.
      const std::optional<std::string> tenant =
          tenant_value != nullptr && tenant_value->is_string() ? std::optional(tenant_value->as_string()) : std::nullopt;
      std::string previous;
      try {
        const std::filesystem::path path = home::key_path();
        struct stat info {};
        // The old key must be read before store_key replaces the file, or there would be nothing
        // left to revoke. If reading it fails, sign-in ends with the old file untouched.
        if (::stat(path.c_str(), &info) == 0) previous = core::pychars::strip(core::read_file(path.string(), 1 << 20));
        store_key(key, tenant);
      } catch (const std::exception& error) {
        throw connect::CommandRefusal(error.what());
      }
      // When the service hands back the same key, revoking it would kill the one just stored. The
      // result is ignored, because the new key is already in place.
      if (!previous.empty() && previous != key) revoke_key(previous, gateway);
      out << "Signed in \u2014 account " << (tenant ? printable(*tenant) : std::string("unknown"))
          << " linked to this machine.\n"
          << "Start Claude Code with `pelmora run claude`.\n"
          << std::flush;
      return;
    }
    // Leaves the loop for the same message that the deadline gives.
    if (state == "expired") break;
  }
  throw connect::CommandRefusal("Sign-in timed out. Run `pelmora login` again.");
}

}  // namespace pelmora_shell::signin
