#pragma once
// What every agent adapter shares: the sidecar record of what a connect
// changed, the atomic configuration write with its time-stamped backup, the
// restore of a configuration to its state before the first connect, and the
// managed block, a stretch of a text configuration between two marker lines
// that belongs to Pelmora.
//
// Configuration text is UTF-8; reading turns every CR LF and every lone CR
// into LF (vertical tab, form feed and U+2028 stay), writing puts LF, and
// backups copy bytes. A file that exists but is not a regular file (a folder,
// a FIFO) or is not UTF-8 is an error for the caller: nothing is written.
//
// Files that may hold a tenant key stay private: the temporary file of a
// write and every sidecar record are created 0600 with O_EXCL|O_NOFOLLOW; a
// replaced file keeps its permission bits and a backup those of the file it
// copies, except that a write of secret text takes away the group and other
// bits (a file created with a key is 0600).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::agents {

using brindlecoast::core::Json;

inline constexpr std::string_view MARK_BEGIN = "# >>> pelmora managed >>>";
inline constexpr std::string_view MARK_END = "# <<< pelmora managed <<<";

// The folder of the sidecar records: PELMORA_AGENT_STATE_DIR when set (used
// as given), else ".pelmora/agents" in the user's home folder. Creates
// nothing.
std::filesystem::path state_dir();
std::filesystem::path state_path(std::string_view name);

// The adapter's sidecar record, or nothing when the file is missing,
// unreadable, not JSON or not an object. Never fails.
std::optional<Json> load_state(std::string_view name);
// Writes `data` (an object) as the adapter's record: two-space indentation,
// ASCII, one final "\n", mode 0600, through a temporary file and a rename.
void save_state(std::string_view name, const Json& data);
// Removes the record; a missing one is no error.
void clear_state(std::string_view name);

// The file's text (line endings made LF), or nothing when no file exists at
// `path`. Throws core::IoFailure for a file that exists but cannot be read
// as a regular file, core::DecodeError for bytes that are not UTF-8.
std::optional<std::string> read_config(const std::filesystem::path& path);

// Replaces the file with `text` atomically, after copying its bytes to the
// backup "<name>.pelmora-backup-%Y%m%d-%H%M%S" beside it. Gives the backup's
// path, or nothing when there was no file. `secret`: the text holds a key.
std::optional<std::string> write_config(const std::filesystem::path& path, std::string_view text,
                                        bool secret = false);

// Puts a configuration back to its pre-connect state: `original` (a text)
// written by write_config, or, when `original` is null, the file removed
// after a backup. Gives the backup's path, or nothing when none was made.
std::optional<std::string> restore_config(const std::filesystem::path& path, const Json& original);

// The backup of the file as it is now (bytes and permission bits), without
// touching the file; nothing when there is no file.
std::optional<std::string> backup_config(const std::filesystem::path& path);

// What disconnect leaves of an edited file: `rest` written back, or the file
// removed when nothing is left of it and there was none before the first
// connect (`original` null).
void write_or_remove(const std::filesystem::path& path, const std::string& rest, const Json& original);

// True when `current`, the file's text now, is still the text connect wrote
// (the record's `written`): disconnect may then put the original back whole.
bool as_written(const Json& record, const std::string& current);

// The file that connect edited: the record's `config`, else `fallback`.
std::filesystem::path recorded_config(const std::optional<Json>& state, const std::filesystem::path& fallback);

// The file's text for a status report: empty when there is no file or it
// cannot be read (a report never fails for the file).
std::string text_for_status(const std::filesystem::path& path);

std::string strip_managed_block(std::string_view text);
std::string append_managed_block(std::string_view text, const std::vector<std::string>& body_lines);

// True when an executable file `name` is found on PATH as a shell finds a
// command: folders in order, an empty entry meaning the working folder, a
// regular file the user may execute; "/bin:/usr/bin" when PATH is unset.
bool has_binary(std::string_view name);
// The path of that executable as the search found it (links not resolved).
std::optional<std::string> find_binary(std::string_view name);
// True when an agent that keeps its configuration at `config` looks
// installed: the file or the folder meant to hold it exists, or `binary` is
// found on PATH.
bool config_or_binary(const std::filesystem::path& config, std::string_view binary);

// The original to record: the record's `original` when it has one (null
// included), else `current` (null when there is no file).
Json original_for(const std::optional<Json>& state, const std::optional<std::string>& current);

// The user's home folder.
std::filesystem::path home_folder();

// The value of an environment variable; nothing when unset.
std::optional<std::string> env(const char* name);
// The same, with an empty value counted as unset.
std::optional<std::string> env_nonempty(const char* name);

// `url` with every trailing "/" removed.
std::string trim_slashes(std::string_view url);

// True when the text holds the key of the header map (the tenant key), so
// the file it goes into must stay private.
bool holds_key(const std::optional<std::vector<std::pair<std::string, std::string>>>& headers);

}  // namespace pelmora_shell::agents
