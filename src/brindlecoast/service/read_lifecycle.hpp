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
// "function_call" and "function_call_output" items. Everything else is
// passed over.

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
std::vector<Entry> plan(core::JsonArray& messages, std::size_t start = 0);
std::vector<ConstEntry> plan(const core::JsonArray& messages, std::size_t start = 0);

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

// The first non-empty string of "path", "file", "filename", "file_path" in
// parsed arguments that are an object.
std::optional<std::string> path_of(const core::Json& arguments);

// Raw arguments parsed: a text read as JSON (the last of repeated members
// wins), anything else or text that is not JSON gives an empty object.
core::Json loads(const core::Json& raw);

// The first 12 lower-case hexadecimal digits of the SHA-256 of the text's
// UTF-8 bytes. InvalidValue for a text with a lone surrogate.
std::string handle(std::string_view text);

// Per call identifier key: (action, path) of the calls whose name classifies
// and whose arguments name a path; with `details`, the parsed arguments of
// every call that has an identifier.
using Actions = std::unordered_map<std::string, std::pair<std::string, std::string>>;
Actions call_actions(const core::JsonArray& messages,
                     std::unordered_map<std::string, core::Json>* details = nullptr);

}  // namespace brindlecoast::service::read_lifecycle
