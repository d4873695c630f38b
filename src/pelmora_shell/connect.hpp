#pragma once
// The command line's low pieces that the rest of the desktop leans on: where
// the device key, the state folder and the machine session id live, the
// `pelmora` command link, the one way another program's JSON settings file
// is read and rewritten (under its lock, whole, through a rename), and the
// clean-up of the Claude Code routes that older versions wrote.
//
// This library sits below the agent adapters, the launcher and the tray,
// which all call into it; the dispatcher and the commands that drive
// adapters or the launcher live above them (docs/layout.md), so nothing here
// may reach up to those.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::supervisor {
// The account service's built-in base URL, which is also the hosted gateway
// (a build setting: https, no path, no trailing slash); one value for the
// supervisor and the command line.
extern const std::string_view DEFAULT_GATEWAY;
}  // namespace pelmora_shell::supervisor

namespace pelmora_shell::connect {

// A command that ends with a message for the user and an exit status. The
// library raises it instead of ending the process: the dispatcher writes the
// message with a line feed to standard error and exits with `status()`; the
// launcher and the tray catch it and carry on or tell the user their way.
class CommandRefusal : public brindlecoast::core::Error {
 public:
  explicit CommandRefusal(const std::string& message, int status = 1)
      : Error(message, "command_refusal"), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// ---- Desktop paths, machine session id, command link ------------------------

// The device key file and the desktop state folder (pelmora_shell::home holds
// the rule; empty variables count as unset).
std::filesystem::path key_path();
std::filesystem::path pelmora_home();

// The machine session id: the text of "session.id" beside the device key
// file, surrounding white space removed, any content accepted. On first use
// the file is made with "m-" and 16 lower-case hexadecimal digits from the
// secure random source: written whole under a private name with mode 0600
// and published by a link that fails when the name exists, so two first
// uses at once agree on one id (the loser reads the winner's). Missing
// folders are made with mode 0700. Errors of the file system reach the
// caller.
std::string session_id();

// Gives a packaged application a `pelmora` command: a symbolic link at
// `home` (the user's home folder when none or empty) + ".local/bin/pelmora"
// pointing at the running executable. Nothing when this is no packaged run,
// when a `pelmora` is already on PATH, when anything (a dangling link
// included) is at the link path, or when the folder or the link cannot be
// made; never replaces anything and never fails for the file system.
std::optional<std::filesystem::path> ensure_command(const std::optional<std::filesystem::path>& home = std::nullopt);

// ---- Locked settings files ---------------------------------------------------

// An exclusive advisory lock on a settings file for a whole read-modify-write:
// `flock` on the lock file "." + name + ".lock" beside it (made with the
// default mode, never written, left in place). Every outermost scope opens
// the lock file anew, so another thread waits just as another process does;
// a scope of the same path text already held by this thread enters at once
// and releases nothing. Where the lock cannot be taken the scope runs
// unlocked. Making the folder or opening the lock file fails before the
// scope starts.
class Locked {
 public:
  explicit Locked(const std::filesystem::path& path);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  std::string key_;
  int fd_ = -1;  // -1 when the scope re-entered a lock this thread holds
};

// The scope of `path`'s lock: `const auto lock = locked(path);`.
[[nodiscard]] inline Locked locked(const std::filesystem::path& path) { return Locked(path); }

// The lock's own calls: true when the lock was taken (released); false when
// the call fails, which the caller goes on from.
bool _lock_file(int fd) noexcept;
bool _unlock_file(int fd) noexcept;

// The top-level JSON object of the file (members in file order, numbers as
// written, so that a rewrite keeps them); an empty
// object when nothing is at `path` (a dangling link included). Takes no lock.
// A file that is not UTF-8 or not JSON fails with the reader's error (its
// kind, DecodeError or InvalidValue, and "<path>: " before its message); one
// whose value is no object with CommandRefusal "<path> must contain a JSON
// object", status 1.
brindlecoast::core::JsonObject load_settings(const std::filesystem::path& path);

// Copies `bytes` to a new backup beside `file`: "<name>.pelmora-backup-" and
// the local time as %Y%m%d-%H%M%S, with "-2", "-3" and so on added when that
// name is taken, so that a backup never replaces another. Made exclusively,
// never through a link, with mode 0600 whatever the file's own (a file this
// program edits may hold a key). The backup's path.
std::filesystem::path write_backup(const std::filesystem::path& file, std::string_view bytes);

// `value` as the file's whole content, under the file's lock: the folder is
// made when missing; an existing file is first copied byte for byte to a
// backup (write_backup); the JSON (indent 2,
// ASCII, one final line feed) goes to ".<name>.pelmora-tmp", is synced and
// renamed over the file, which keeps the mode of the file it replaces (a new
// file gets the default mode). A symbolic link at `path` is replaced by the
// file; its target stays as it was. The path of the backup, or nothing when
// there was no file. Errors of the file system reach the caller; the file
// then holds its old content or the new content, whole.
std::optional<std::filesystem::path> write_settings(const std::filesystem::path& path,
                                                    const brindlecoast::core::JsonObject& value);
// The same write for a caller that already holds the file's lock.
std::optional<std::filesystem::path> _write_settings(const std::filesystem::path& path,
                                                     const brindlecoast::core::JsonObject& value);

// The settings text: indent 2, ": " after names, every character outside
// ASCII as \u escapes, one final line feed.
std::string settings_text(const brindlecoast::core::JsonObject& value);

// ---- Claude Code route retirement --------------------------------------------

// The two `env` members that make up a route, removed together.
inline constexpr std::string_view MANAGED[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_CUSTOM_HEADERS"};
// The loopback ports of the older relay, both ends included.
inline constexpr int LEGACY_PORT_FIRST = 8825;
inline constexpr int LEGACY_PORT_LAST = 8835;
// A route to it is this product's; compared with this built-in value, never
// with a gateway chosen for the moment.
using supervisor::DEFAULT_GATEWAY;

// Claude Code's user settings (PELMORA_CLAUDE_SETTINGS when set to a value,
// else ~/.claude/settings.json) and user configuration (PELMORA_CLAUDE_CONFIG,
// else ~/.claude.json). Nothing is touched.
std::filesystem::path settings_path();
std::filesystem::path claude_config_path();

// True when the URL's host is "127.0.0.1", "localhost" or "::1" (case-blind,
// brackets off); a text without "//" has no host. InvalidValue for a URL the
// splitter refuses.
bool is_local(std::string_view url);

// The route in Claude Code's `env` is this product's: a non-empty base URL
// and custom headers holding "x-pelmora-key", or a loopback base URL, or the
// base URL without trailing slashes equal to DEFAULT_GATEWAY. WrongType for
// a base URL or headers member that is neither text nor empty.
bool _managed_route(const brindlecoast::core::JsonObject& env);

// A loopback URL on one of the legacy ports. A port that is no number from 0
// to 65535 gives false.
bool _legacy_local(std::string_view url);

// The `pelmora` entry of `~/.claude.json`'s `mcpServers` is an object whose
// `url` is a legacy loopback URL. WrongType for a non-empty `mcpServers` that
// is no object, or a `url` that is neither text nor empty.
bool _loopback_mcp(const brindlecoast::core::JsonObject& config);

// Removes the `pelmora` member of `mcpServers` (and `mcpServers` when that
// leaves it empty). True when a non-null entry went; a null one goes too but
// counts as none, and leaves an emptied `mcpServers` in place.
bool _drop_pelmora_server(brindlecoast::core::JsonObject& config);

// `~/.claude.json` loses its `pelmora` MCP entry, whatever its URL, under
// that file's lock; written only when there was one.
void unregister_mcp();

// "WARNING: " + message on standard error, then a desktop notification of
// the message.
void alert(std::string_view message);

// Removes this product's route (and any `pelmora` MCP entry) from Claude
// Code's settings, holding that file's lock throughout, and `~/.claude.json`'s
// `pelmora` entry first. Tells the user: the reason, else "Pelmora
// disconnected; new Claude Code sessions use the direct Anthropic API.", as
// an alert when `notify` is true and on standard output otherwise; with no
// route, "Nothing to remove; Claude Code is using its direct API route." on
// standard output when there is no reason, an alert of the reason when there
// is one and `notify` is true, and nothing else. True when a route went.
bool disconnect(const std::optional<std::string>& reason = std::nullopt, bool notify = true);
// The same with the lines meant for standard output written to `out`.
bool disconnect(const std::optional<std::string>& reason, bool notify, std::ostream& out);
// The same on `path`, whose lock the caller holds.
bool _disconnect(const std::filesystem::path& path, const std::optional<std::string>& reason, bool notify);
bool _disconnect(const std::filesystem::path& path, const std::optional<std::string>& reason, bool notify,
                 std::ostream& out);

// Removes only the dead leftovers of the older loopback relay: a route on a
// legacy loopback port in settings.json (with any `pelmora` MCP entry there),
// then a `pelmora` MCP entry of `~/.claude.json` on a legacy loopback URL;
// each file under its own lock, one after the other. Says nothing; true when
// something went.
bool retire_local_route();

// The old `pelmora connect`: touches nothing and refuses with the advice to
// use `pelmora run claude` (status 1). Both arguments are ignored.
[[noreturn]] void connect(const std::optional<std::string>& url = std::nullopt,
                          const std::optional<std::string>& code = std::nullopt);

}  // namespace pelmora_shell::connect
