#pragma once
// The codec's envelopes: the JSON envelope encoder, the text envelope
// candidates, the choice of encoding for one text, and the decoder of every
// envelope format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/regex.hpp"

namespace brindlecoast::standalone::codec {

using core::Json;
using core::JsonObject;

// A tuning map: gate name -> number. Null or empty means the shipped defaults.
using Tuning = core::JsonObject;

inline constexpr std::int64_t DEFAULT_MAX_OUTPUT_CHARS = 2000000;

// An encoding result: the text to send and its kind; no kind means the text
// is handed back unchanged.
struct Encoded {
  std::string text;
  std::optional<std::string> kind;
};

// JSON envelope of a parsed value.
Json encode_json(const Json& value, bool dictionary = true, const Tuning* tuning = nullptr);

// Text envelopes, at most one per encoding, in the order "line_runs",
// "dictionary", "numeric_lines", "search_groups", "ansi_codes".
std::vector<JsonObject> text_candidates(std::string_view text, const Tuning* tuning = nullptr);

struct EncodeOptions {
  bool text_fallback = true;
  std::vector<std::string> disabled;
  const Tuning* tuning = nullptr;
};
// The cheapest proven lossless encoding of `text`, or the text unchanged.
Encoded encode_text(std::string_view text, const EncodeOptions& options = {});

// The code pattern: a line that begins with a definition keyword, a C
// include or an SQL query.
const core::Regex& code_pattern();

// Turns any envelope back into the exact text or JSON value it encodes.
// `max_output_chars` is checked by the decoder (it is a JSON value because
// callers may hand over anything).
Json decode(const Json& envelope, const Json& max_output_chars);
Json decode(const Json& envelope, std::int64_t max_output_chars = DEFAULT_MAX_OUTPUT_CHARS);

}  // namespace brindlecoast::standalone::codec
