#pragma once
// The paired evaluation gate: preregistered, paired, cost-reconciled evidence
// decides whether a candidate arm is established as better than a baseline
// arm (cost per success, no loss of quality, no critical failure, no latency
// regression), and the operator's offline command around it.

#include <iosfwd>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/eval_stats.hpp"

namespace brindlecoast::service::eval_gate {

// The statistics the evaluation stands on, by their names here.
using eval_stats::canonical_text;
using eval_stats::compare_numbers;
using eval_stats::equality_key;
using eval_stats::fingerprint;
using eval_stats::json_equal;
using eval_stats::loss_upper;
using eval_stats::number;
using eval_stats::percentile;
using eval_stats::seed_words;
using eval_stats::Twister;

// The report of one evaluation (22 members, decision "PASS" or
// "NOT_ESTABLISHED"). Invalid evidence fails with InvalidValue carrying the
// check's message, MissingKey naming an absent required member, or WrongType
// for a value of a kind no check names. Reads nothing but its arguments.
core::Json evaluate(const core::Json& protocol, const core::Json& manifest, const core::Json& observations);

// The observation file's rows: split at every line end Python's
// str.splitlines() knows, blank lines skipped, each other line one JSON
// document (the lenient reader).
core::JsonArray read_rows(std::string_view text);

// The report as the command writes it: two-space indentation, ASCII only,
// numbers as in the digest's text, one final line feed.
std::string report_text(const core::Json& report);

// `eval-gate --protocol P --manifest M --observations O --output R`:
// 0 on PASS, 1 on NOT_ESTABLISHED (the report written either way), 2 on a
// bad command line, invalid evidence or a file that cannot be read or
// written (the output untouched). `args` excludes the command's own word;
// `prog` names the program in the usage line.
int main(const std::string& prog, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace brindlecoast::service::eval_gate
