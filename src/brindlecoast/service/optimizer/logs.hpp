#pragma once
// Exact line templates for recognized build/test/progress logs; no
// summarization. Lines that share their fixed text and differ only in
// numbers, hexadecimal values or test names become rows of one template;
// every other character stays literal.
//
// The log transport reaches log text inside a command-result JSON object
// (an `output` string beside a few metadata members), packs it with the best
// of three inner encoders and keeps every other byte of the input verbatim.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::service::optimizer::logs {

using core::Json;
using standalone::codec::Encoded;

// ---- Log templates ------------------------------------------------------------

inline constexpr std::string_view FORMAT = "pelmora.logs.v1";
inline constexpr std::string_view KIND = "log_templates_v1";
inline constexpr std::string_view DECODE_RULE =
    "Concatenate parts in order. A string is literal. A row [i,v1,...] alternates templates[i] literal "
    "segments with its values. No lines or values omitted.";

// The patterns as written for Python's re (multiline for LOG_LINE). They are
// kept for reference and for the equivalence tests; matching is hand-written
// so that it stays linear on any line.
inline constexpr std::string_view LOG_LINE =
    R"(^(?:#\d+\s+\d+(?:\.\d+)?\s|\[download\]|(?:\d{4}-\d\d-\d\d[ T][\d:.,]+\s+)?)"
    R"((?:INFO|WARNING|WARN|ERROR|DEBUG|CRITICAL)(?::|\s)|test_\w+\s+\(|\S+::\S+\s+)"
    R"((?:PASSED|FAILED|SKIPPED|XFAIL|XPASS|ERROR)\b|\s*File "[^"\n]+", line \d+|Get:\d+\s|)"
    R"((?:npm|yarn) (?:WARN|ERR|warning|error)\b))";
inline constexpr std::string_view VALUE =
    R"(\btest_[A-Za-z0-9_]+\b|(?<![\w])(?:0x[0-9a-fA-F]+|\d+(?:[.:,/-]\d+)*(?:[eE][+-]?\d+)?)(?![\w]))";

inline constexpr std::size_t MAX_CHARS = 262144;
inline constexpr std::size_t MAX_LINES = 6000;
inline constexpr std::size_t MAX_VALUES = 32;
inline constexpr std::size_t MAX_TEMPLATES = 64;

// Packs a repetitive log into templates and rows. Returns the envelope's wire
// text with kind "log_templates_v1", or nothing when the text does not take
// this encoding; `refusal`, when given, then names why: "log size limit",
// "not a recognized repeated log", "too many lines", "no repeated log
// template", "no log token gain". (Refusals are answers, not failures: the
// router counts them alike, and most texts are refused.) Throws ProofFailure
// "log round trip mismatch" when the envelope does not decode back to the
// text.
std::optional<Encoded> candidate(std::string_view text, std::string_view* refusal = nullptr);
// The same for a caller that already has the text's lines, exactly as
// core::pychars::split_lines(text) gives them.
std::optional<Encoded> candidate(std::string_view text, const std::vector<std::string_view>& lines,
                                 std::string_view* refusal = nullptr);

// Restores the text of a log-template envelope. Throws InvalidValue "invalid
// expansion limit", "invalid log envelope", "invalid log arrays", "invalid
// template", "invalid template reference", "invalid row", "expansion limit".
Json decode(const Json& envelope, const Json& max_output_chars);
Json decode(const Json& envelope, std::int64_t max_output_chars = 2000000);

// ---- Log transport ------------------------------------------------------------

inline constexpr std::string_view TRANSPORT = "pelmora.log_transport.v1";
inline constexpr std::string_view TRANSPORT_KIND = "log_transport_v1";
inline constexpr std::string_view TRANSPORT_RULE =
    "Restore log, JSON-quote it with ensure_ascii, then concatenate prefix + quoted log + suffix. All "
    "output and transport metadata retained.";

// Packs the `output` log of a command-result object; `disabled` switches
// inner encoders off by kind. Returns the envelope's wire text with kind
// "log_transport_v1", or nothing when the text does not take this encoding;
// `refusal`, when given, then names why: "not command-result JSON" (no brace
// among the first 1,025 characters, or no strict JSON from the brace on),
// "not command-result object", "not log output", "no packed log",
// "noncanonical JSON string spelling". Throws InvalidValue "invalid
// separator", "no output string"; an inner encoder's failures other than the
// refusals that skip it pass through; ProofFailure "transport roundtrip".
std::optional<Encoded> transport_candidate(std::string_view text, const std::vector<std::string>& disabled = {},
                                           std::string_view* refusal = nullptr);

// Restores the text of a transport envelope. Throws InvalidValue "invalid
// expansion limit", "invalid transport", "invalid transport parts",
// "expansion limit", "invalid embedded log", "expected text", and whatever
// the codec's decoder throws for the embedded log.
Json decode_transport(const Json& envelope, const Json& max_output_chars);
Json decode_transport(const Json& envelope, std::int64_t max_output_chars = 2000000);

// ---- Exposed for tests -----------------------------------------------------------

// True when LOG_LINE matches at the start of `line`.
bool is_log_line(std::string_view line) noexcept;

// The VALUE matches of `line`, left to right without overlap, as byte ranges;
// stops after `max_matches` (so a caller can tell "more than N").
struct Span {
  std::size_t begin;
  std::size_t end;
};
std::vector<Span> find_values(std::string_view line, std::size_t max_matches = SIZE_MAX);

// True when `wire` is a log envelope in the plain wire form candidate()
// writes (members in its order, no white space) and decode() restores it to
// exactly `text` under any output limit of at least the text's length. The
// text is compared as the wire is read. False in every other case (the
// encoder then asks decode(), whose verdict and failures stand).
bool wire_decodes_to(std::string_view wire, std::string_view text);

}  // namespace brindlecoast::service::optimizer::logs
