// The log transport: log text inside command-result JSON, every other byte of
// the input kept verbatim.

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/decode_limits.hpp"
#include "brindlecoast/service/optimizer/logs.hpp"
#include "brindlecoast/service/optimizer/logs/text.hpp"
#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/standalone/codec/formats.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"

namespace brindlecoast::service::optimizer::logs {
namespace {

using core::InvalidValue;
using core::JsonObject;
namespace codec = standalone::codec;

[[noreturn]] void fail(const char* message) { throw InvalidValue(message); }

constexpr std::size_t kMaxBracePosition = 1024;
// Any other member name makes transport_candidate decline; of these, only "output" and
// "wall_time_seconds" are required.
constexpr std::array<std::string_view, 6> kAllowedMembers = {
    "session_id", "output", "chunk_id", "wall_time_seconds", "exit_code", "original_token_count"};

bool allowed(std::string_view name) {
  return std::find(kAllowedMembers.begin(), kAllowedMembers.end(), name) != kAllowedMembers.end();
}

bool is_disabled(const std::vector<std::string>& disabled, std::string_view kind) {
  return std::find(disabled.begin(), disabled.end(), kind) != disabled.end();
}

// ---- Member scan ------------------------------------------------------------
//
// Walks the top-level members of an object text that the strict reader has
// accepted, so every value is well-formed JSON; the scanner only has to find
// where each one ends, and never looks past the end of the text.

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string literal that starts at `pos` (just past its closing quote).
std::size_t string_end(std::string_view s, std::size_t pos) {
  std::size_t p = pos + 1;
  while (p < s.size()) {
    if (s[p] == '\\') {
      p += 2;
    } else if (s[p] == '"') {
      return p + 1;
    } else {
      ++p;
    }
  }
  fail("no output string");
}

// Returns the offset just past the value at `pos`, which must already point at its first character
// and not at whitespace.
std::size_t value_end(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) fail("no output string");
  if (s[pos] == '"') return string_end(s, pos);
  if (s[pos] == '{' || s[pos] == '[') {
    // One counter serves both bracket kinds, which is enough because the text is known to be
    // well-formed. For {"a":[1]} it runs 1, 2, 1, 0 and the scan stops at the last brace.
    std::size_t depth = 0;
    std::size_t p = pos;
    while (p < s.size()) {
      const char c = s[p];
      if (c == '"') {
        // Strings are jumped over whole, so brackets inside them do not change the depth.
        p = string_end(s, p);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    fail("no output string");
  }
  // Numbers, true, false and null have no closing mark; they run until a comma, a closing bracket,
  // whitespace or the end of the text.
  std::size_t p = pos;
  while (p < s.size() && s[p] != ',' && s[p] != '}' && s[p] != ']' && !json_space(s[p])) ++p;
  return p;
}

// Half-open byte range within the object text, covering the literal with both of its quotes.
struct OutputSpan {
  std::size_t begin;
  std::size_t end;
};

OutputSpan find_output(std::string_view object) {
  // Starts just past the opening brace, so `object` must begin with it.
  std::size_t p = 1;
  while (p < object.size()) {
    while (p < object.size() && (json_space(object[p]) || object[p] == ',')) ++p;
    if (p >= object.size() || object[p] == '}') break;
    if (object[p] != '"') fail("no output string");
    const std::size_t key_end = string_end(object, p);
    const Json key = codec::strict_loads(object.substr(p, key_end - p));
    p = key_end;
    while (p < object.size() && json_space(object[p])) ++p;
    if (p >= object.size() || object[p] != ':') fail("invalid separator");
    ++p;
    while (p < object.size() && json_space(object[p])) ++p;
    const std::size_t begin = p;
    // Moving past the whole value keeps an "output" key nested inside another member from being
    // taken for the top-level one.
    p = value_end(object, p);
    if (key.is_string() && key.as_string() == "output") return {begin, p};
  }
  fail("no output string");
}

// Restricts what an envelope may carry as its log: an object whose sole member is the concat key,
// or one whose "format" is one of the two names tested here.
bool embedded_form(const Json& log) {
  if (!log.is_object()) return false;
  const JsonObject& object = log.as_object();
  if (object.size() == 1 && object.contains(compact::CONCAT)) return true;
  const Json* format = object.find("format");
  return format != nullptr && format->is_string() &&
         (format->as_string() == FORMAT || format->as_string() == codec::TEXT_FORMAT);
}

// An inner encoder: its envelope, or nothing (or a Rejected failure) when it
// makes no offer.
using Producer = std::optional<Encoded> (*)(std::string_view);

std::optional<Encoded> run_log_templates(std::string_view log) { return candidate(log); }
std::optional<Encoded> run_concat(std::string_view log) { return compact::text_candidate(log); }
std::optional<Encoded> run_phrases(std::string_view log) { return phrases::candidate(log); }

}  // namespace

// Checks that the text is command-result JSON holding a log, packs the log with the cheapest
// producer, and wraps it with the untouched bytes on either side. The result is decoded again
// before it is offered. Ordinary mismatches return no offer with a reason; a failed round trip
// throws.
std::optional<Encoded> transport_candidate(std::string_view text, const std::vector<std::string>& disabled,
                                           std::string_view* refusal) {
  // The brace must be among the first 1,025 characters.
  const std::size_t brace = text.find('{');
  if (brace == std::string_view::npos || core::text::length(text.substr(0, brace)) > kMaxBracePosition) {
    return text_support::refused(refusal, "not command-result JSON");
  }
  const std::string_view object_text = text.substr(brace);
  // Text from the brace on that the strict reader refuses is no
  // command-result JSON either (asked without building its message).
  const std::optional<Json> read = core::try_strict_loads(object_text);
  if (!read) return text_support::refused(refusal, "not command-result JSON");
  const Json& parsed = *read;
  if (!parsed.is_object()) return text_support::refused(refusal, "not command-result object");
  const JsonObject& object = parsed.as_object();
  for (const auto& [name, member] : object) {
    if (!allowed(name)) return text_support::refused(refusal, "not command-result object");
  }
  const Json* output = object.find("output");
  // The wall time only has to be present, with any type, while "output" must be a string.
  if (!object.contains("wall_time_seconds") || output == nullptr || !output->is_string()) {
    return text_support::refused(refusal, "not command-result object");
  }
  const std::string& log = output->as_string();

  std::size_t recognised = 0;
  for (const std::string_view line : text_support::bare_lines(log)) {
    // Three recognised lines are enough, so a long log is not read further once the third is
    // found.
    if (is_log_line(line) && ++recognised >= 3) break;
  }
  if (recognised < 3) return text_support::refused(refusal, "not log output");

  // Each producer with the kinds that switch it off.
  struct Slot {
    std::string_view kind;
    std::string_view alias;
    Producer produce;
  };
  // Order matters on equal cost, because a later producer must be strictly cheaper to win. With
  // costs 120, 90 and 90 the second one is kept.
  static constexpr std::array<Slot, 3> kProducers = {{
      {KIND, KIND, &run_log_templates},
      {compact::TEXT_KIND, "line_runs", &run_concat},
      {phrases::KIND, phrases::KIND, &run_phrases},
  }};
  std::optional<std::string> best;
  std::size_t best_tokens = 0;
  for (const Slot& slot : kProducers) {
    if (is_disabled(disabled, slot.kind) || is_disabled(disabled, slot.alias)) continue;
    std::string packed;
    try {
      std::optional<Encoded> offered = slot.produce(log);
      if (!offered) continue;
      packed = std::move(offered->text);
    } catch (const core::Rejected&) {
      continue;
    }
    // The best cost so far is passed as the bound, and SIZE_MAX for the first offer, which is
    // accepted whatever it costs.
    const std::size_t cost = codec::tokens_below(packed, best ? best_tokens : SIZE_MAX);
    if (!best || cost < best_tokens) {
      best = std::move(packed);
      best_tokens = cost;
    }
  }
  if (!best) return text_support::refused(refusal, "no packed log");

  const OutputSpan span = find_output(object_text);
  const std::string_view spelling = object_text.substr(span.begin, span.end - span.begin);
  bool ensure_ascii = false;
  // The decoder can only rebuild the two spellings of append_quoted. A literal written otherwise,
  // for instance with \/ or uppercase hex digits, could not be restored exactly, so it is
  // declined. When both styles give the same text, the raw one is recorded.
  if (text_support::quoted(log, false) != spelling) {
    if (text_support::quoted(log, true) != spelling) {
      return text_support::refused(refusal, "noncanonical JSON string spelling");
    }
    ensure_ascii = true;
  }

  JsonObject envelope;
  envelope.set("format", Json(TRANSPORT));
  envelope.set("decode", Json(TRANSPORT_RULE));
  // span.begin counts from the brace, so the brace offset is added to index `text`. For ok
  // {"output":"x","wall_time_seconds":1} the brace is at 3 and the span is 10 to 13: the prefix is
  // the first 13 bytes and the suffix starts at the comma after "x".
  envelope.set("prefix", Json(text.substr(0, brace + span.begin)));
  envelope.set("suffix", Json(object_text.substr(span.end)));
  envelope.set("ensure_ascii", Json(ensure_ascii));
  // Parsed back into a value so that the packed log nests as JSON and is not escaped a second time
  // as a string.
  envelope.set("log", codec::strict_loads(*best));
  const Json value(std::move(envelope));
  std::string packed = codec::dumps(value);

  // The decode limit is five times the input length in characters, but never below the codec's
  // minimum.
  const std::int64_t limit =
      std::max<std::int64_t>(codec::MIN_VERIFICATION_LIMIT, 5 * static_cast<std::int64_t>(core::text::length(text)));
  const Json restored = codec::decode(value, limit);
  // The decoded envelope must equal the whole input, text before the brace included.
  if (!restored.is_string() || restored.as_string() != text) throw ProofFailure("transport roundtrip");
  return Encoded{std::move(packed), std::string(TRANSPORT_KIND)};
}

Json decode_transport(const Json& envelope, std::int64_t max_output_chars) {
  // Wraps the number as Json so that both overloads validate the limit in the same place.
  return decode_transport(envelope, Json(max_output_chars));
}

// Rebuilds the original text as prefix, requoted log and suffix, throwing InvalidValue when a part
// is absent or has the wrong type, or when the limit is exceeded.
Json decode_transport(const Json& envelope, const Json& max_output_chars) {
  const std::optional<std::uint64_t> limit = detail::read_limit(max_output_chars);
  if (!limit) fail("invalid expansion limit");
  if (!envelope.is_object()) fail("invalid transport");
  const JsonObject& object = envelope.as_object();
  const Json* format = object.find("format");
  if (format == nullptr || !format->is_string() || format->as_string() != TRANSPORT) fail("invalid transport");
  const Json* prefix = object.find("prefix");
  const Json* suffix = object.find("suffix");
  const Json* ensure_ascii = object.find("ensure_ascii");
  if (prefix == nullptr || !prefix->is_string() || suffix == nullptr || !suffix->is_string() ||
      ensure_ascii == nullptr || !ensure_ascii->is_bool()) {
    fail("invalid transport parts");
  }
  const std::uint64_t fixed = core::text::length(prefix->as_string()) + core::text::length(suffix->as_string());
  // Must come before the subtraction below, which is unsigned and would wrap to a huge limit if
  // the fixed parts were longer than the limit.
  if (fixed > *limit) fail("expansion limit");
  const Json* log = object.find("log");
  if (log == nullptr || !embedded_form(*log)) fail("invalid embedded log");

  // The nested decoder gets only what the fixed parts leave over: a limit of 100 with 30 fixed
  // characters passes on 70.
  const Json restored = codec::decode(*log, detail::nested_limit(*limit - fixed));
  if (!restored.is_string()) fail("expected text");

  std::string out = prefix->as_string();
  text_support::append_quoted(out, restored.as_string(), ensure_ascii->as_bool());
  out += suffix->as_string();
  // Checked again because quoting adds two quotes and possibly escapes. With a limit of 100 and 30
  // fixed characters, a restored log of 70 gives at least 102 and fails here.
  if (core::text::length(out) > *limit) fail("expansion limit");
  return Json(std::move(out));
}

// codec::decode hands these envelopes to this module.
namespace {
using standalone::codec::FormatRegistration;
using standalone::codec::FormatSelector;
// Constructing this object is what connects the format name to the decoder, including for the
// round trip in transport_candidate. decode_transport is overloaded, so the constructor's
// parameter type selects which one is registered.
const FormatRegistration kTransportRegistration(FormatSelector::Member, TRANSPORT, &decode_transport, 20);
}  // namespace

}  // namespace brindlecoast::service::optimizer::logs
