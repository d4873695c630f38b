#pragma once
// Every fixed text of the replacement message, in one place and in UTF-8.
// Models and clients read these words; a change of a single byte changes
// every summary and breaks the prompt cache of every compacted conversation,
// so the tests compare them byte for byte.

#include <string_view>

namespace brindlecoast::service::compaction::wording {

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";    // U+2026
inline constexpr std::string_view kEnDash = "\xE2\x80\x93";      // U+2013
inline constexpr std::string_view kArrow = "\xE2\x86\x92";       // U+2192
inline constexpr std::string_view kTimes = "\xC3\x97";           // U+00D7

inline constexpr std::string_view kMarkerOpen = "[pelmora:tool h=";
inline constexpr std::string_view kMarkerClose = "]";

// The opening paragraph, around the turns, the count and the fetch sentence.
inline constexpr std::string_view kOpeningLead =
    "] To save context, Pelmora compacted the earlier part of this conversation (turns ";
inline constexpr std::string_view kOpeningCount = " tool results). What follows was extracted from it automatically. ";
inline constexpr std::string_view kOpeningEnd =
    " Every other handle below (tool inputs, notes, notices, older messages) is exact too: fetch rather than guess "
    "or redo work.";

// Fetch sentences, by the shape of the client that reads the message.
inline constexpr std::string_view kFetchMcp =
    "Your tools are unchanged. Each result marked [pelmora:tool h=...] is stored exactly: call the "
    "pelmora_recovery MCP server's expand_code tool (listed as mcp__pelmora_recovery__expand_code) with its "
    "handle to get the full text back before relying on details that are not shown here.";
inline constexpr std::string_view kFetchTool =
    "Each result marked [pelmora:tool h=...] is stored exactly: call the expand_code tool (or "
    "pelmora_expand_code) with its handle to get the full text back before relying on details that are not shown "
    "here.";
// A Responses client served by the expansion loop has that loop's tool, not
// the recovery server.
inline constexpr std::string_view kFetchLoop =
    "Each result marked [pelmora:tool h=...] is stored exactly: call the pelmora_expand_code tool with its handle "
    "to get the full text back before relying on details that are not shown here.";

inline constexpr std::string_view kCarried = "Earlier compactions' summaries, stored exactly: ";
inline constexpr std::string_view kSaid = "The user's messages in this part, verbatim:";
inline constexpr std::string_view kSaidOlder = "older messages, stored exactly";
inline constexpr std::string_view kRules =
    "Instructions from the user's earlier messages that are clipped or archived above (exact sentences, latest "
    "last):";
inline constexpr std::string_view kReports = "What the assistant last reported to the user (latest last):";
inline constexpr std::string_view kNotes = "The assistant's progress notes (latest last):";
inline constexpr std::string_view kNotesOtherLead = "(the other ";
inline constexpr std::string_view kNotesOtherMid = " notes, or their full text: ";
inline constexpr std::string_view kChangedLedger =
    "Files changed (current contents are on disk; each handle holds every edit made to that file here, exactly, "
    "in order): ";
inline constexpr std::string_view kChanged =
    "Files changed (their current contents are on disk; read one again rather than relying on memory): ";
inline constexpr std::string_view kContentLead = "Current content of ";
inline constexpr std::string_view kContentTail =
    ", rebuilt exactly from its last full read and the edits since (read it again if it may have changed outside "
    "this conversation):";
inline constexpr std::string_view kRead = "Files read: ";
inline constexpr std::string_view kErrors = "Errors seen (failed commands and tool errors, latest last):";
inline constexpr std::string_view kNotices =
    "Notices added in the user's role by the client or tools (not typed by the user):";
inline constexpr std::string_view kNoticesOlder = "older notices";
inline constexpr std::string_view kIndex = "Tool results, oldest first:";
inline constexpr std::string_view kIndexOlder = "older results listed in";
inline constexpr std::string_view kLaterSucceeded = " (later succeeded)";
inline constexpr std::string_view kEmpty = "(empty)";
inline constexpr std::string_view kInput = " (input: ";
inline constexpr std::string_view kHumanChars = " chars: ";

}  // namespace brindlecoast::service::compaction::wording
