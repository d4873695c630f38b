#pragma once
// Where the desktop's state lives on this machine. The rule sits in a module
// of its own, below everything that reads or writes that state: the session
// supervisor keeps its records, secret and configuration in the state folder,
// and the sign-in commands, which start sessions through the supervisor, put
// the device key there too; were the rule kept with the commands, the
// supervisor would have to reach up to them and the two would depend on each
// other.
//
// Both answers are computed from the environment alone: nothing is read,
// made or checked on disk.

#include <filesystem>
#include <string_view>

namespace pelmora_shell::home {

// The device key file: PELMORA_KEY_FILE when it is set to a value (used as
// given, without expanding "~"; a relative value is relative to the working
// folder), else ".pelmora/pilot.key" in the user's home folder. An empty
// value counts as unset, so that `PELMORA_KEY_FILE= cmd` cannot make the
// working folder the state folder.
std::filesystem::path key_path();

// The desktop state folder: PELMORA_HOME when it is set to a value, else the
// folder that holds the device key file. PELMORA_HOME moves the state folder
// only; the key file and what lies beside it stay where key_path() says.
std::filesystem::path pelmora_home();

// True when `name` is an entry the desktop itself writes in the state
// folder: its files, folders and switch markers (STATE_ENTRIES), and the
// lock, temporary and journal files made beside them ("." + name + "." +
// anything, name + "." + anything + ".tmp", name + "-wal", "-shm" or
// "-journal"). Whoever deletes a
// state folder that PELMORA_HOME points at asks this of every entry first,
// so that a folder holding anything else is never deleted.
bool is_state_entry(std::string_view name);

// The names of those entries. A module that writes a new one in the state
// folder adds it here.
inline constexpr std::string_view STATE_ENTRIES[] = {
    "pilot.key",   "tenant",         "key.unlinked",  "session.id",      "local.secret",   "proxy.json",
    "proxy.pid",   "proxy.log",      "prefix.log",    "limits.jsonl",    "local.sqlite",   "sessions",
    "agents",      "meter.state",    "meter.lock",    "ci.json",         "ci.tmp",         "ci.log",
    "ci.lock",     "ci.stop",        "mcp-tally.jsonl", "tuning.json",   "code.off",       "code.force",
    "recovery.off", "recovery.force", "compaction.on", "compaction.off",  "shaping.off",    "reads.on",
    "benchmarks",
};

// The user's home folder: HOME when set to a value, else the account's entry
// in the password database; "/" when neither gives one.
std::filesystem::path user_home();

}  // namespace pelmora_shell::home
