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
// write, every backup and every sidecar record are created 0600 with
// O_EXCL|O_NOFOLLOW; a replaced file keeps its permission bits, except that
// a write of secret text takes away the group and other bits (a file
// created with a key is 0600). A backup never replaces another, and none is
// made of a file that holds only what this program wrote there.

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

// What a write keeps of the file it replaces or removes: its bytes (the
// default); nothing, when the file holds exactly what this program last
// wrote there (that text may hold a key and is in the record anyway); or a
// given text, the file less what this program put into it, so that no
// backup holds a key the user's own file did not.
struct Backup {
  enum class Kind { bytes, none, text };
  Kind kind = Kind::bytes;
  std::string text;

  static Backup none() { return {Kind::none, {}}; }
  static Backup of_text(std::string text) { return {Kind::text, std::move(text)}; }
};

// Replaces the file with `text` atomically, after a backup of it beside it
// (connect::write_backup: a name no other backup has, mode 0600). Gives the
// backup's path, or nothing when there was no file or `keep` asked for none.
// `secret`: the text holds a key.
std::optional<std::string> write_config(const std::filesystem::path& path, std::string_view text,
                                        bool secret = false, const Backup& keep = {});

// Puts a configuration back to its pre-connect state: `original` (a text)
// written by write_config, or, when `original` is null, the file removed
// after a backup. Gives the backup's path, or nothing when none was made.
std::optional<std::string> restore_config(const std::filesystem::path& path, const Json& original,
                                          const Backup& keep = {});

// The backup of the file as it is now (`keep` says of what), without
// touching the file; nothing when there is no file or no backup is kept.
std::optional<std::string> backup_config(const std::filesystem::path& path, const Backup& keep = {});

// What disconnect leaves of an edited file: `rest` written back, or the file
// removed when nothing is left of it and there was none before the first
// connect (`original` null).
void write_or_remove(const std::filesystem::path& path, const std::string& rest, const Json& original,
                     const Backup& keep = {});

// True when `current`, the file's text now, is still the text connect wrote
// (the record's `written`): disconnect may then put the original back whole.
bool as_written(const Json& record, const std::string& current);

// ---- Records keyed by the file they edited ----------------------------------
//
// A record knows every configuration file that a connect edited and no
// disconnect has put back yet, each by its key, with the members that file
// needs undone (`url`, `original`, `written` and the adapter's own). The
// latest connect's file stands in the record's top-level members (`agent`,
// `config`, then that file's members, the form older builds wrote), every
// other under "files", by key. A record without "files" was written by an
// older build, which kept one `original` for whatever file it edited last:
// its file is marked "legacy", and its `original` is trusted only where it
// agrees with the file (a legacy file is never removed).

// The key of a configuration file: its absolute path, lexically normal (a
// link at the name is not followed: a write replaces it by a file).
std::string config_key(const std::filesystem::path& path);

struct RecordedFile {
  std::string config;  // the key
  Json entry;          // an object
};

// The files of a record, the latest connect's first; none for no record.
std::vector<RecordedFile> recorded_files(const std::optional<Json>& record);
// The entry of `config` among `files`, or null.
Json* find_file(std::vector<RecordedFile>& files, std::string_view config);
// Saves the record of `files` (the first is the latest connect's), or
// removes the record when `files` is empty.
void save_files(std::string_view agent, const std::vector<RecordedFile>& files);
// True for a file an older build's record knew.
bool is_legacy(const Json& entry);

// What disconnect would leave of a text configuration: the text with this
// program's edits taken out (managed blocks, the adapter's own lines).
using Leftover = std::string (*)(const Json& entry, std::string_view current);

// Where a connect of a text configuration starts from, given the record's
// entry for that file (or null) and the file's text now.
struct TextStart {
  std::optional<std::string> text;  // the text to edit
  Json original;                    // the pre-connect text to record
  bool kept = false;                // the entry stays (the file is as it last wrote it)
  Backup backup;                    // what the write keeps of the file it replaces
};
// The entry is kept only when the file is what the last connect wrote,
// outside the managed blocks at least (and a legacy original agrees with
// it); otherwise the file was changed since, and connect starts afresh from
// what disconnect would leave of it, which then counts as the original.
TextStart text_start(const Json* entry, const std::optional<std::string>& current, Leftover leftover);

// Puts one recorded text configuration back: the entry's original whole
// when the file is as connect wrote it outside the managed blocks (and a
// legacy original agrees),
// else the leftover, the file removed only when nothing is left of it and
// the entry knows connect created it. False when there is no file.
bool undo_text_file(const std::filesystem::path& path, const Json& entry, Leftover leftover);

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
