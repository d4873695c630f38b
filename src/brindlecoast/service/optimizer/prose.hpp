#pragma once
// Explicit extractive views. Never applied silently to ordinary
// conversations.
//
// `select` reduces a long text to the lines that matter for one task within
// a budget of code points, and says exactly what it left out: it keeps the
// first line and every constraint line (CONSTRAINT), then fills the room
// with the lines that score best against the query (BM25, service/relevance),
// and puts one fixed gap marker where a stretch was left out. The record
// carries the kept spans as code-point offsets and the SHA-256 of the whole
// source, so that what was left out can be fetched exactly from a stored
// copy; it refuses to run unless its caller declares that such a copy
// exists.
//
// Lines are cut at line feeds only ("[^\n]+(?:\n|$)|\n"): a CR stays in its
// line as an ordinary character. Pure: any number of threads may call it.

#include <cstddef>
#include <cstdint>
#include <vector>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::prose {

// Between kept runs that are not adjacent; 54 code points.
inline constexpr std::string_view GAP = "\n[\u2026 source gap; retrieve original for completeness \u2026]\n";
inline constexpr std::size_t GAP_CHARS = 54;

inline constexpr std::int64_t DEFAULT_MAX_CHARS = 4000;
inline constexpr std::int64_t MIN_MAX_CHARS = 256;
inline constexpr std::int64_t MAX_MAX_CHARS = 100000;
inline constexpr std::size_t MAX_QUERY_CHARS = 4000;

// Whether a line carries a constraint, as
// "(?i)\b(?:not|never|unless|except|must|shall|only|no|without|cannot)\b|\d|https?://|\[[0-9]+\]"
// with Python's Unicode rules finds it: one of those whole words, any
// decimal digit of any script, or the start of an http or https address (a
// bracketed reference number holds a digit).
bool is_constraint(std::string_view line);

// The line units of `text`: [begin, end) byte offsets, in order, covering it.
struct Unit {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<Unit> units(std::string_view text);

// The selection record ("selected_text", "spans", "offset_unit",
// "omitted_chars", "budget_met", "selection_abstained", "source_sha256",
// "contract", "method", "quality_guaranteed") or, when the first line and
// the constraint lines together exceed `max_chars`, the abstention record
// ("selected_text" the whole text, "spans", "omitted_chars" 0, "reason"
// "constraints_require_full_source", "budget_met", "selection_abstained",
// "offset_unit", "source_sha256").
//
// InvalidValue "durable recovery capability required" when `recoverable` is
// false (tested first); "invalid passage selection" for a blank query, one
// over 4,000 code points, or `max_chars` outside 256..100,000; "invalid
// relevance corpus" for more than 10,000 line units.
core::JsonObject select(std::string_view text, std::string_view query, std::int64_t max_chars = DEFAULT_MAX_CHARS,
                        bool recoverable = false);

}  // namespace brindlecoast::service::optimizer::prose
