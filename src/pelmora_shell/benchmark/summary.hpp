#pragma once
// The savings summary: one flat record folded from the per-session counters
// of a replay, from which every benchmark report takes its numbers. Totals
// come from the arm this machine would actually run for each session (the
// headline arm), changes are fractions of the figure as the agent sent it,
// and a monthly projection picks the smallest plan that covers it.
//
// Numbers keep the kinds of their counters: a total is an integer while
// every term was one and a double from the first double on; money is
// rounded on the double's exact value, ties to even; changes are never
// rounded. Nothing here reads or writes anything.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/benchmark/cost.hpp"

namespace pelmora_shell::benchmark {

// Which user-facing words each change encoding is reported under; an
// encoding not named here counts as "other".
inline constexpr std::pair<std::string_view, std::string_view> ENCODING_LABELS[] = {
    {"code_elision_v1", "source code (function bodies, recoverable)"},
    {"search_groups", "search results"},
    {"numeric_lines", "logs and numeric tables"},
    {"text_concat_v1", "repeated text"},
    {"dictionary", "repeated strings"},
    {"json_compact_rows_v1", "JSON records"},
    {"json_minify", "JSON whitespace"},
    {"stale_read_v1", "obsolete file reads"},
    {"read_stale_v1", "obsolete file reads"},
    {"read_superseded_v1", "obsolete file reads"},
    {"json_sparse_v1", "JSON with repeated keys"},
    {"json_table", "JSON records"},
    {"json_dictionary", "JSON records"},
    {"numbered_text_v1", "numbered file listings"},
    {"log_transport_v1", "logs and repeated lines"},
    {"log_templates_v1", "logs and repeated lines"},
    {"tool_offload_v1", "large tool output, partly hidden (recoverable)"},
    {"compaction_v1", "older conversation history (recoverable)"},
};

// One replayed session: its transcript's path, the replay's counters and
// the agent it belongs to.
struct SessionCounts {
  std::string path;
  Counters counters;
  std::string agent = "claude";
};

// "full" where the agent's shipped default was replayed; else "recovery"
// for an agent of `recovery_agents` whose recovery arm weighed something;
// else "with".
std::string headline_arm(const Counters& counts, std::string_view agent,
                         const std::vector<std::string>& recovery_agents = {});

// Tokens saved per label, largest first; equal sums keep the order in which
// their labels first received tokens. Entries of `encodings` (name ->
// number, in order) that saved nothing are left out.
brindlecoast::core::JsonObject _sources(const brindlecoast::core::JsonObject& encodings);

// The first of "plus", "pro", "max" whose monthly allowance covers
// `monthly_tokens` with a tenth to spare; "max" when none does.
std::string plan_fit(double monthly_tokens);

// The summary record over `per_session`, with `encodings` the tokens saved
// per encoding over the same sessions and `span_days` the days they cover.
brindlecoast::core::JsonObject summarize(const std::vector<SessionCounts>& per_session,
                                         const brindlecoast::core::JsonObject& encodings, double span_days,
                                         const std::string& currency,
                                         std::vector<std::string> recovery_agents = {});

}  // namespace pelmora_shell::benchmark

namespace pelmora_shell::benchmark {

// The JSON text the benchmark prints and embeds: members in order, two
// spaces of indentation, every character beyond ASCII as a \u escape,
// doubles in their shortest exact form with ".0" on whole values, no line
// feed at the end.
std::string summary_json(const brindlecoast::core::Json& summary);

}  // namespace pelmora_shell::benchmark
