#pragma once
// Explicit search/log/diff views. Selection is not a semantic quality
// guarantee.
//
// Each view runs only when a caller asks for it by name, bounds its input
// before any ranking work, and either keeps whole units (items, log windows,
// hunks) within its token budget or refuses; nothing is trimmed. Every
// record names its source by SHA-256 and says what it left out. The budget
// covers the whole record, envelope members included (tokens of its dumps
// text).
//
// Pure: no state, no locks; any number of threads may call them at once, and
// share one ranker.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::evidence_views {

inline constexpr std::string_view EVIDENCE_SCHEMA = "pelmora.evidence-view.v1";
inline constexpr std::string_view DIFF_SCHEMA = "pelmora.diff-view.v1";
inline constexpr std::size_t MAX_ITEMS = 10000;
inline constexpr std::size_t MAX_SOURCE_BYTES = 2000000;
inline constexpr std::size_t RANKING_CANDIDATE_LIMIT = 256;

// "(?i)\b(?:[A-Za-z]*Error|failed|failure|warning|warn|fatal|panic|exception|
// no matches|not found|permission denied|traceback|exit code|process exited|
// still running|script running)\b" as Python's `re` finds it in a str:
// whole words by Python's word characters, case-blind under Python's simple
// case rules (so "TypeError" and "ERROR" match, "errors" does not). Linear.
struct NegativePattern {
  bool search(std::string_view text) const;
};
inline constexpr NegativePattern NEGATIVE{};

// "^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@(.*)" matched at the start of
// `line` with Python's `re` (\d any decimal digit of any script, `.`
// anything but a line feed): the byte range of the context after the closing
// at signs, and the digits of the ranges (a count empty when absent), or
// nothing.
struct HunkHeaderMatch {
  std::size_t begin;
  std::size_t end;
  std::string_view old_start;
  std::string_view old_count;
  std::string_view new_start;
  std::string_view new_count;
};
std::optional<HunkHeaderMatch> match_hunk_header(std::string_view line);

// A learned passage ranker as the search view uses it.
class Ranker {
 public:
  virtual ~Ranker() = default;
  // One score per document, in order. Anything it throws is absorbed by the
  // view, which then ranks with BM25.
  virtual std::vector<double> scores(std::string_view query, const std::vector<std::string>& documents) const = 0;
  // The model's version, copied into the record; nothing gives "unknown".
  virtual std::optional<core::Json> version() const = 0;
};

struct SearchOptions {
  core::Json max_tokens = core::Json(4000);
  const Ranker* ranker = nullptr;
  // Tokens a caller adds to the record afterwards, kept free when the view
  // has to leave mandatory items out (the log view's own member).
  std::size_t reserve_tokens = 0;
};

// "pelmora.evidence-view.v1": the items that are protected (`protected` the
// boolean true) or report a failure (NEGATIVE in `text`), then the best
// ranked of the others (at most 256 candidates, BM25 of "path text" or the
// ranker's scores, damped by 1 + 0.1 × dependency_distance) while the record
// fits. When the mandatory items alone are over the budget, the record
// holds those of them that fit, tried in rank order, and nothing else, and
// ends with "protected_omitted", the count of the others. InvalidValue, in
// this order: "bounded text evidence items required", "invalid view
// budget", "evidence source limit" (DecodeError first for a lone
// surrogate), "invalid relevance query", "invalid dependency distance",
// "protected evidence exceeds budget" (not even the record without items
// fits).
core::JsonObject search_view(const core::Json& items, const core::Json& query, const SearchOptions& options = {});

// The search view over the windows of a log (a traceback through its
// exception line is one window, every other line one of its own), with
// `source_text_sha256` of the text appended. "log source limit" for a text
// that is not one or exceeds 2,000,000 UTF-8 bytes, the search view's
// refusals, then "log view exceeds budget".
core::JsonObject log_view(const core::Json& text, const core::Json& query,
                          const core::Json& max_tokens = core::Json(4000));

struct DiffOptions {
  core::Json hunks;  // null: every hunk
  core::Json max_tokens = core::Json(8000);
  core::Json sources;  // null: no revisions to verify against
};

// "pelmora.diff-view.v1": the patch's file headers and its selected hunks
// with their code-point ranges; with sources, every hunk verified by
// diff_symbols::group_hunks and the selection widened to whole symbol
// groups. InvalidValue, in this order: "patch source limit", "invalid patch
// budget", "invalid hunk selection", "unsupported hunk header" or "git patch
// header required" (at the first offending line), "unknown hunk", the
// grouping's own refusals, "patch view exceeds budget; select explicit
// hunks".
core::JsonObject diff_view(const core::Json& text, const DiffOptions& options = {});

}  // namespace brindlecoast::service::optimizer::evidence_views
