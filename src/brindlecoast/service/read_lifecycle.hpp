#pragma once
// Obsolete file reads in a conversation.
//
// An agent reads a file, later edits it or reads it again, and every earlier
// copy stays in the history. `plan` finds the tool results that carry such an
// obsolete read: "superseded" when a later message reads the same path again
// (covering the earlier read's range and version), "stale" when later
// messages only edit it. `marker` is the one line that replaces such a read;
// its handle recovers the exact bytes through the expansion tool. The module
// only reads: the engine stores the originals and replaces the texts.
//
// Three shapes of call and result are known: Anthropic "tool_use" and
// "tool_result" blocks, Chat "tool_calls" with "tool" messages, Responses
// "function_call" and "function_call_output" items, and "custom_tool_call"
// with "custom_tool_call_output" items. Everything else is passed over.
//
// Calls are classified by tool name, except where a client reads or edits
// through a tool whose name says nothing: a shell call whose command is one
// plain read of one file reads it (Codex has no read tool), and an
// apply_patch patch edits every file it names.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::read_lifecycle {

inline constexpr std::string_view MARK = "pelmora:stale-read";

// One read to replace: the text is the member `key` of `obj`, an object
// inside the planned list (the message, a "tool_result" block or a text part
// of one).
template <class Object>
struct BasicEntry {
  std::size_t index = 0;
  Object* obj = nullptr;
  std::string key;
  std::string handle;  // 12 lower-case hexadecimal digits of the text's SHA-256
  std::string original;
  std::string path;
  std::string reason;  // "superseded" or "stale"
};
using Entry = BasicEntry<core::JsonObject>;
using ConstEntry = BasicEntry<const core::JsonObject>;

// The reads from message `start` on that a later message reads again or
// edits, in slot order. Deterministic: a copy of the list gives the same
// entries. Throws InvalidValue for a call or result identifier that is an
// array or object, a user text part whose "text" is not a string, an
// original with a lone surrogate, a Chat tool call whose "function" is not
// an object, or arguments of another kind where a range must be compared;
// RecursionExhausted for arguments nested too deeply.
//
// The history wording is searched in the person's own words of the latest
// user turn (codec::latest_own_words), not in the blocks a client adds to it.
// With `working_directory`, a relative path names the same file as that
// directory joined with it, so a client that reads by absolute path and
// edits by relative path (or the other way round) meets itself.
std::vector<Entry> plan(core::JsonArray& messages, std::size_t start = 0,
                        const std::optional<std::string>& working_directory = std::nullopt);
std::vector<ConstEntry> plan(const core::JsonArray& messages, std::size_t start = 0,
                             const std::optional<std::string>& working_directory = std::nullopt);

// The one working directory a request body states for its conversation: a
// "Working directory: " or "Primary working directory: " line of the system
// prompt or of a system or developer message (Claude Code, opencode), or the
// "<cwd>" of a user turn's "<environment_context>" (Codex). Only absolute
// directories count; a body that states two different ones states none.
std::optional<std::string> working_directory(const core::Json& body);

// "[pelmora:stale-read h=<handle> path=<path> reason=<reason>] ..." — one
// line naming the expansion tool and the handle.
std::string marker(std::string_view handle, std::string_view path, std::string_view reason);
template <class Object>
std::string marker(const BasicEntry<Object>& entry) {
  return marker(entry.handle, entry.path, entry.reason);
}

// A tool-result text slot of a message list: member `key` of `holder` holds
// the text; `call_id` is the identifier's lookup key (absent for a missing or
// null identifier).
template <class Object>
struct BasicSlot {
  std::size_t index = 0;
  Object* holder = nullptr;
  std::string key;
  std::optional<std::string> call_id;
};
using Slot = BasicSlot<core::JsonObject>;
using ConstSlot = BasicSlot<const core::JsonObject>;

// Every successful tool-result text slot from message `start` on, in
// message, block and part order. Results marked "is_error" are left out.
// Throws InvalidValue for an identifier that is an array or object.
std::vector<Slot> read_result_slots(core::JsonArray& messages, std::size_t start);
std::vector<ConstSlot> read_result_slots(const core::JsonArray& messages, std::size_t start);

// "read", "edit" or absent for a tool name: an edit hint ("edit", "write",
// "update", "create", "str_replace", "apply_patch") wins over "read".
std::optional<std::string_view> classify(const core::Json& name);

// The first non-empty string of "path", "file", "filename", "file_path",
// "filePath" (opencode) in parsed arguments that are an object.
std::optional<std::string> path_of(const core::Json& arguments);

// A shell command that reads one file and nothing else: `cat F`, `nl -ba F`,
// `sed -n 'A,Bp' F` (also 'Ap' and 'A,$p'), `head -n N F`, `tail -n N F`,
// `tail -n +K F`. `range` holds range keys that compare like a read tool's:
// equal for the same lines, empty for the whole file. Anything else is no
// read: pipes, redirections, lists, substitutions, globs, variables,
// several files, unknown options, or over 4,096 bytes.
struct ShellRead {
  std::string path;
  core::JsonObject range;
};
std::optional<ShellRead> shell_read(std::string_view command);

// The files an apply_patch patch edits, in order and once each: those of its
// "*** Update File: ", "*** Add File: ", "*** Delete File: " and
// "*** Move to: " lines. None for a text that is not a patch.
std::vector<std::string> patch_paths(std::string_view patch);

// Raw arguments parsed: a text read as JSON (the last of repeated members
// wins), anything else or text that is not JSON gives an empty object.
core::Json loads(const core::Json& raw);

// The first 12 lower-case hexadecimal digits of the SHA-256 of the text's
// UTF-8 bytes. InvalidValue for a text with a lone surrogate.
std::string handle(std::string_view text);

// Per call identifier key: the action and paths of the calls that read or
// edit (a read names one path, a patch may name several); with `details`,
// the parsed arguments of every call that has an identifier (for a shell
// read, its range).
struct Action {
  std::string action;  // "read" or "edit"
  std::vector<std::string> paths;
};
using Actions = std::unordered_map<std::string, Action>;
Actions call_actions(const core::JsonArray& messages,
                     std::unordered_map<std::string, core::Json>* details = nullptr);

}  // namespace brindlecoast::service::read_lifecycle
