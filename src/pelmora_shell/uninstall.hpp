#pragma once
// `pelmora uninstall`: takes the product off this machine in the order that
// keeps every agent working at each step (the agents' and editors' settings
// first, then the account key, the command link, the PATH line, the data
// folder, the caches, the application last) and says what went and what
// stayed.
//
// Every step is independent: a step that fails adds a "Left in place" line
// and the next one runs; nothing is asked once the removal has begun. Every
// place and every outward action (the key's revocation, the registry edits,
// the deferred removal, the menu-bar quit) is a parameter with the real one
// as default, so that a whole removal runs against a scratch folder.
//
// A failure that is an ordinary error (a std::exception) is caught by the
// step it happens in; anything else thrown (a thread's cancellation, an
// interrupt a caller raises through a callback) passes every guard and ends
// the removal where it is. The order above makes any such end harmless:
// what has not been removed yet still works.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora_shell::uninstall {

namespace fs = std::filesystem;

// The installer's comment line in a shell profile and the PATH line under it.
inline constexpr std::string_view PROFILE_MARK = "# Added by the Pelmora installer";
inline constexpr std::string_view PROFILE_LINE = "export PATH=\"$HOME/.local/bin:$PATH\"";
// The shell profiles that may hold that block, in the order they are visited.
inline constexpr std::string_view PROFILES[] = {".zprofile", ".bash_profile", ".profile"};

// ---- The places ---------------------------------------------------------------

// Where each piece of the product would be on this machine. `path_entry` is
// set on Windows only.
struct Targets {
  fs::path home;
  std::string platform;
  fs::path data;
  std::vector<fs::path> links;
  std::vector<fs::path> profiles;
  fs::path local_bin;
  std::optional<fs::path> path_entry;
  std::vector<fs::path> caches;
  std::vector<fs::path> apps;
};

// Replacements for the places `targets` would compute; an empty text counts
// as not given, an empty list as given.
struct PathOverrides {
  std::optional<fs::path> home;
  std::optional<std::string> platform;
  std::optional<std::vector<fs::path>> bin_dirs;
  std::optional<std::vector<fs::path>> applications;
  std::optional<fs::path> data_home;
  std::optional<fs::path> local_appdata;
};

// The path set, from the overrides, the platform ("linux" for this build;
// any identifier but "win32" and "darwin" gets the Linux places) and the
// environment (PELMORA_HOME, LOCALAPPDATA, XDG_CACHE_HOME, XDG_DATA_HOME, read
// at each call; an empty value counts as unset). Touches nothing on disk.
Targets targets(const PathOverrides& overrides = {});

// True when `link` is a symbolic link whose stored target text holds
// "Pelmora.app/Contents/MacOS/" or ends, backslashes read as slashes, with
// "pelmora/pelmora". Anything that is not a link (or cannot be examined) is
// not; a link that vanishes between the test and the read of its target
// fails with std::filesystem::filesystem_error.
bool _pelmora_target(const fs::path& link);

// True when one of `candidates` (by default this process's executable and
// its first argument) lies inside `folder`, both resolved (made absolute,
// links followed where they exist) and compared component by component.
// Never fails.
bool _running_from(const fs::path& folder);
bool _running_from(const fs::path& folder, const std::vector<fs::path>& candidates);

// Deletes a file, a link (never what it points at) or a folder tree. The walk
// goes through folder descriptors without following links, and never enters
// another mount: a mount point inside the tree (or the tree itself being one)
// stays, and the removal then reports false. True when `path` is gone;
// false when it was missing or the system refused something. Never throws.
bool _remove_tree(const fs::path& path) noexcept;

// ---- Agents and shell profiles ---------------------------------------------------

// Puts every connected agent back on its direct route through its adapter's
// own disconnect (in the registry's order; Claude Code's only when its
// settings or configuration file exists), each one's progress lines going to
// a sink that discards them; then removes, from every VS Code family
// editor's user settings, a Claude Code process wrapper that still names the
// product. The agents whose configuration changed, in that order, each once.
// An adapter that fails with an ordinary error is passed over; `out` is the
// report's sink and gets nothing.
std::vector<std::string> disconnect_agents(const std::function<void(const std::string&)>& out);

// Removes the installer's block (PROFILE_MARK immediately followed by
// PROFILE_LINE, each compared without the white space at its ends, with one
// completely empty line before it) from the profile; true when it was there.
// The new text goes to a temporary file beside the profile (beside a linked
// profile's target, so the link stays a link), keeps the old file's mode and
// owner, and is renamed over it, so a crash leaves the old text or the new
// one whole. A profile that cannot be read gives false; a failed write
// reaches the caller with the profile unchanged.
bool _strip_profile(const fs::path& path);
// The same rewrite on a text: nothing when the block is not there.
std::optional<std::string> _stripped_profile(std::string_view text);

// ---- The removal -----------------------------------------------------------------

using Sink = std::function<void(const std::string&)>;

// The outward actions of the removal; each one not given is the real one.
struct Actions {
  // The key's revocation: (key, base address) -> revoked. Default:
  // signin::revoke_key, which never sends a key in the clear off loopback.
  std::function<bool(const std::string&, const std::string&)> revoke;
  // Asks the macOS menu-bar app to quit. Default: _quit_menu_bar_app.
  std::function<void()> quit_app;
  // Takes the folder off the Windows user PATH: (folder, remove) -> it was
  // there. Default: _windows_user_path on the platform's registry.
  std::function<bool(const fs::path&, bool)> user_path;
  // Arranges the folder's deletion once this process exits. Default:
  // _remove_after_exit with the platform's registry and process start.
  std::function<bool(const fs::path&)> remove_later;
  // Deletes the Windows Settings > Apps entry. Default: _windows_apps_entry.
  std::function<bool()> apps_entry;
  // Whether this process was started from inside the folder. Default:
  // _running_from.
  std::function<bool(const fs::path&)> running_from;
  // Whether this user may write the folder (the parent of an application
  // place). Default: access(2) for writing.
  std::function<bool(const fs::path&)> writable;
};

struct Report {
  std::vector<std::string> removed;
  std::vector<std::string> kept;
};

// One line of the report to standard output.
void print_line(const std::string& line);

// The ordered removal and its report through `out`, one line per call; the
// base address of the revocation is `gateway` when given and not empty, else
// DEFAULT_GATEWAY. The lists as built, without the report's indentation.
Report uninstall(const Sink& out = print_line, const std::optional<std::string>& gateway = std::nullopt,
                 const Actions& actions = {}, const PathOverrides& paths = {});

// Shows the prompt and returns the line typed; nothing at the end of input.
using Ask = std::function<std::optional<std::string>(const std::string& prompt)>;

// `pelmora uninstall`: unless `yes`, says what goes and asks; without a
// terminal on standard input (and no `ask` of the caller's) it refuses with
// connect::CommandRefusal, status 1, before touching anything. "Nothing
// removed." and no result when the answer is not "y" or "yes" (trimmed, any
// case). The explanation, the prompt and the report go to `out`; the
// answer is read from standard input.
std::optional<Report> main(bool yes, const std::optional<std::string>& gateway, std::ostream& out,
                           const std::optional<Ask>& ask = std::nullopt, const PathOverrides& paths = {},
                           const Actions& actions = {});

// Asks the macOS menu-bar app to quit through `osascript` (found on PATH),
// waiting at most `limit`; a request still running then is killed and
// reaped. Never fails.
void _quit_menu_bar_app(std::chrono::milliseconds limit = std::chrono::seconds(10));

// The text of an error for a report line: the system's description of its
// error number where it has one, else its message.
std::string error_text(const std::exception& error);

}  // namespace pelmora_shell::uninstall
