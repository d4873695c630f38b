#pragma once
// The history view, and what history thinning never touches: provider-opaque reasoning state
// (thinking blocks, their signatures, encrypted or redacted reasoning) and
// authority-bearing wording (requirements, prohibitions, constraints,
// errors, warnings, failures). The history view keeps every group of
// messages in which either fires; cold history leaves alone every message
// that is opaque and every tool output in which PROTECTED finds a match.
//
// Both are fixed and read-only: any thread may use them without locking.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::history_view {

// The names of opaque state, compared exactly (case matters).
inline constexpr std::array<std::string_view, 5> OPAQUE = {"thinking", "signature", "encrypted_content", "reasoning",
                                                           "redacted_thinking"};

// True when `value` holds, at any depth through objects' values and arrays'
// elements, an object with a key in OPAQUE or a "type" whose text is one of
// them. Text that merely says a name counts for nothing. Never fails; walks
// nesting of any depth without recursion.
bool opaque(const core::Json& value);

// "(?i)\b(?:must|never|do not|constraint|requirement|error|failed|warning|
// traceback|permission denied)\b" with Python's Unicode rules: whole words
// in any letter case, exactly one space inside "do not" and "permission
// denied". Callers only ask whether it finds a match anywhere.
struct ProtectedPattern {
  bool search(std::string_view text) const;
};
inline constexpr ProtectedPattern PROTECTED{};

// ---- The history view ---------------------------------------------------------
//
// An explicit evidence view of a conversation, asked for by name and never a
// rewrite of a provider request: every "system", "developer" and "user"
// message; every group (a "user" message and what follows it up to the next
// one) of the last `recent_turns` turns, or holding opaque state, an unknown
// role, authority wording or an active index; then older groups whole, the
// most relevant to the query (BM25 over each group's JSON) first, while the
// whole record fits `max_tokens`. The record says what it left out.

inline constexpr std::string_view HISTORY_SCHEMA = "pelmora.history-view.v1";
inline constexpr std::string_view HISTORY_CONTRACT = "selective evidence; not a provider-ready conversation";
inline constexpr std::size_t MAX_HISTORY_MESSAGES = 2000;
inline constexpr std::size_t MAX_HISTORY_BYTES = 2000000;

struct ViewOptions {
  core::Json recent_turns = core::Json(2);
  // Absent (or null): no active evidence.
  std::optional<core::Json> active_indices;
  core::Json max_tokens = core::Json(8000);
};

// The record: schema, source_sha256 (of the UTF-8 of dumps(messages)),
// contract, recent_turns, source_messages, messages (source_index and a copy
// of the message, ascending), omitted_indices. InvalidValue, checked in this
// order: "invalid history messages", "invalid recent-turn window", "invalid
// history budget", DecodeError for a lone surrogate, "history size limit",
// "invalid active-evidence indices", "invalid relevance query", "protected
// history exceeds budget".
core::JsonObject view(const core::Json& messages, const core::Json& query, const ViewOptions& options = {});

}  // namespace brindlecoast::service::optimizer::history_view
