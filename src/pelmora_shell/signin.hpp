#pragma once
// Linking this machine to the user's account and unlinking it again:
// `pelmora login` runs the device-code flow against the account service and
// stores the key it hands over in the device key file, with the account's
// tenant beside it for the usage meters; `pelmora logout` revokes the key at
// the service and deletes it here. Everything on the desktop that acts in
// the user's name reads the key file this writes.

#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora_shell::signin {

// ---- Sign-in ----------------------------------------------------------------

// The text sent as the device's label: "<sysname> <release> <machine> · "
// followed by the build's client string; "<sysname> <machine>" when that
// cannot be built; cut to 120 code points either way.
std::string device_description();

// The message for a start of sign-in that failed with `status` (nothing: no
// answer).
std::string start_error(std::optional<int> status);

// A key that an approved poll may hand over: 1 to 512 printable ASCII
// characters without blanks. Anything else is no approval.
bool key_form(std::string_view key) noexcept;

// `text` without its control characters (C0, DEL and C1), for printing what
// the account service sent.
std::string printable(std::string_view text);

// An address the browser may be given: https, or http to the loopback host,
// and never one that a program would read as an option.
bool openable(std::string_view url);

// Starts `xdg-open url` from PATH detached from this process (a new session,
// standard streams on /dev/null); true when it started.
using Opener = std::function<bool(const std::string& url)>;
bool open_browser(const std::string& url);

// What the flow reaches outside: the browser launch.
struct LoginOptions {
  Opener opener = open_browser;
};

// `pelmora login` against `gateway` (trailing "/" removed). Prints to `out`;
// a failure ends with connect::CommandRefusal carrying its message.
void login(const std::string& gateway, std::ostream& out, const LoginOptions& options = {});

// Writes `key` to the device key file through a temporary file and a
// rename (mode 0600), the tenant file beside it when `tenant` is a valid
// identifier (removed otherwise), and clears the refused-key marker.
void store_key(const std::string& key, const std::optional<std::string>& tenant);

// ---- Sign-out ---------------------------------------------------------------

// Asks the account service to revoke `key`: true when it did, or when it
// refused the key as already unusable (401, 403); false without a request
// for an empty key, a key that is no header value, or an address that is not
// http(s) or would carry the key in the clear off the loopback host; false
// for every other answer or failure. Never throws.
bool revoke_key(const std::string& key, const std::string& gateway, double timeout = 5);

// Deletes the device key file, then the refused-key marker and the tenant
// file beside it; returns the paths deleted, in that order. A file that
// cannot be deleted is skipped.
std::vector<std::filesystem::path> forget_key();

// `pelmora logout`: revokes and deletes the key, and says which happened
// through `out`. The result of revoke_key, or false when not signed in.
bool logout(const std::string& gateway, const std::function<void(const std::string&)>& out);

}  // namespace pelmora_shell::signin
