#pragma once
// The person's own words in a conversation.
//
// Coding-agent clients put blocks of their own into user turns: Claude Code a
// "<system-reminder>" before the prompt and after later turns and tool
// results, Codex an "<environment_context>" message on every turn. Those
// blocks are the client's, not the person's, and their wording (Claude Code's
// reminder speaks of an "earlier" and a "previous" copy) must not stand for
// what the person asked.

#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::standalone::codec {

// `text` without the clients' own blocks: each span from an opening tag at
// the start of the text or of a line to its closing tag, with the line feed
// right after it. An opening tag that is never closed stays, words and all.
std::string own_words(std::string_view text);

// The person's own words of the newest user message that has any: a string
// content, or the "text" of its "text", "input_text" and untyped parts
// ("parts" where there is no "content") joined by one space, each taken
// through own_words. A message of tool results or of client blocks only
// carries none, so the message before it counts. Empty when no user message
// has words. Throws InvalidValue for an examined text part whose "text" is
// present but not a string.
std::string latest_own_words(const core::JsonArray& messages);

}  // namespace brindlecoast::standalone::codec
