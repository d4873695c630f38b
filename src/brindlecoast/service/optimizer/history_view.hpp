#pragma once
// What history thinning never touches: provider-opaque reasoning state
// (thinking blocks, their signatures, encrypted or redacted reasoning) and
// authority-bearing wording (requirements, prohibitions, constraints,
// errors, warnings, failures). The history view keeps every group of
// messages in which either fires; cold history leaves alone every message
// that is opaque and every tool output in which PROTECTED finds a match.
//
// Both are fixed and read-only: any thread may use them without locking.

#include <array>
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

}  // namespace brindlecoast::service::optimizer::history_view
