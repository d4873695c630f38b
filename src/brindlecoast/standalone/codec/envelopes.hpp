#pragma once
// The codec's envelopes: the JSON envelope encoder, the text envelope
// candidates, the choice of encoding for one text, and the decoder of every
// envelope format. The wire forms are described in docs/codec-formats.md.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/standalone/codec/native_runs.hpp"

namespace brindlecoast::standalone::codec {

using core::Json;
using core::JsonObject;

// A tuning map: gate name -> number. Null or empty means the shipped defaults
// (service::tuning::conservative()). A map that is given must hold every gate
// that a step reads; a missing gate raises MissingKey when the step reaches it.
using Tuning = core::JsonObject;

inline constexpr std::int64_t DEFAULT_MAX_OUTPUT_CHARS = 2000000;

// The smallest output limit an encoder gives the decoder when it proves its
// own envelope (each then allows a multiple of the input's length above it).
inline constexpr std::int64_t MIN_VERIFICATION_LIMIT = 2000000;

// An encoding result: the text to send and its kind; no kind means the text
// is handed back unchanged. An encoder that already knows the token counts
// of its input and of `text` (a decision remembered from an earlier request)
// hands them over, so the transform does not count again.
struct Encoded {
  std::string text;
  std::optional<std::string> kind;
  std::optional<std::size_t> before_tokens;
  std::optional<std::size_t> after_tokens;
};

// ---- JSON envelope ("morrowgather.json.v3") --------------------------------

// The JSON envelope of a parsed value: repeated long texts move into a
// dictionary (when `dictionary`), lists of at least four objects with one key
// set become tables. Throws InvalidValue "reserved encoding key" when any
// object of the value uses "@mg" or "$table", RecursionExhausted when the
// value is nested deeper than core::kMaxJsonDepth, MissingKey for a tuning
// map without "dict_min_chars"/"dict_min_tokens" once a text reaches that test.
Json encode_json(const Json& value, bool dictionary = true, const Tuning* tuning = nullptr);

// Visits the string leaves of `value` (member values and list elements, never
// keys) depth first, in order. Refuses reserved keys as encode_json does.
void string_leaves(const Json& value, const std::function<void(const std::string&)>& visit);

// ---- Text envelope candidates ("morrowgather.text.v3") ---------------------

// The lazy sequence of text envelopes, at most one per encoding, in the order
// "line_runs", "dictionary", "numeric_lines", "search_groups", "ansi_codes".
// Nothing is computed before the first next(); each next() runs the steps on
// from where the last one yielded. `text` must outlive the sequence. Failures
// (a missing tuning gate, a failing native accelerator) end the sequence on
// the next() that meets them; envelopes yielded before stay valid.
class TextCandidates {
 public:
  explicit TextCandidates(std::string_view text, const Tuning* tuning = nullptr);
  // Uses `native` (may be null) instead of the process-wide accelerator.
  TextCandidates(std::string_view text, const Tuning* tuning, std::shared_ptr<const LineRunIndex> native);
  // Takes the text's lines from `lines` (exactly core::pychars::split_lines
  // of the text; read in place, so they must outlive the sequence) instead
  // of splitting it.
  void use_lines(const std::vector<std::string_view>& lines);
  ~TextCandidates();
  TextCandidates(TextCandidates&&) noexcept;
  TextCandidates& operator=(TextCandidates&&) noexcept;

  // The next envelope, or nothing once the sequence is exhausted.
  std::optional<JsonObject> next();

  // The next envelope as next() would give it, in its wire form (exactly
  // dumps() of that value). "line_runs", "dictionary", "numeric_lines" and
  // "search_groups" are written straight from the text's pieces and come
  // without the value; last_envelope() builds it when it is needed after
  // all. "ansi_codes" comes with it. next() and next_packed() draw from one
  // sequence.
  struct Packed {
    std::string encoding;
    std::string wire;
    std::optional<Json> envelope;
  };
  std::optional<Packed> next_packed();
  // The value of the last envelope that next_packed() gave without one.
  JsonObject last_envelope() const;

 private:
  std::optional<Packed> advance(bool wire);
  struct State;
  std::unique_ptr<State> state_;
};

// Every envelope of the sequence, drawn at once.
std::vector<JsonObject> text_candidates(std::string_view text, const Tuning* tuning = nullptr);

// ---- Choice of encoding for one text --------------------------------------

struct EncodeOptions {
  // Also build text candidates for a text that parses as JSON.
  bool text_fallback = true;
  // Kinds that are never chosen (still built and proven).
  std::vector<std::string> disabled;
  const Tuning* tuning = nullptr;
  // What the caller has already found about the text, so that it is not
  // looked for again: its length in characters, and that the code pattern
  // does not match it (the caller's own gate).
  std::optional<std::size_t> length;
  bool not_code = false;
  // The text's lines, exactly as core::pychars::split_lines(text) gives
  // them, when the caller has them (null: split here).
  const std::vector<std::string_view>* lines = nullptr;
};
// The cheapest proven lossless encoding of `text`, or the text unchanged with
// no kind (too short, looks like code, no candidate, too little gain).
Encoded encode_text(std::string_view text, const EncodeOptions& options = {});
// The same choice without a copy of a text that stays as it is: nothing then.
std::optional<Encoded> encode_text_change(std::string_view text, const EncodeOptions& options = {});

// The count from which an encoding of a text of `before` tokens fails the
// gain rule (count <= before * "gain_threshold"): floor of the product plus
// one. SIZE_MAX, so that every count is taken whole, while `tuning` holds no
// numeric "gain_threshold" (the gain rule reports that where it reads the
// gate) or the product is not a usable number.
std::size_t gain_stop(const Tuning& tuning, std::size_t before) noexcept;

// ---- The code pattern (CODE) -----------------------------------------------

// A line that begins, after optional white space (which may span blank
// lines), with a definition keyword, a C include or an SQL query. contains()
// runs in linear time on any text; regex() is the same pattern for PCRE2 with
// the classes written out, kept as the reference it is tested against (it can
// backtrack badly on long runs of blank lines, so never run it on tool output).
class CodePattern {
 public:
  CodePattern();
  ~CodePattern();
  CodePattern(const CodePattern&) = delete;
  CodePattern& operator=(const CodePattern&) = delete;

  // True when a match exists anywhere in `text`.
  bool contains(std::string_view text) const noexcept;
  // The pattern itself, in Python syntax.
  static std::string_view source() noexcept;
  const core::Regex& regex() const;
};
const CodePattern& code_pattern();

// ---- Decoder ---------------------------------------------------------------

// Turns any envelope back into the exact text or JSON value it encodes.
// The optimizer's formats are handed to their decoders with the limit
// unchanged; the codec's own forms charge every character of output against
// `max_output_chars` before building it ("decoded evidence exceeds limit").
// `max_output_chars` is a JSON value because callers may hand over anything:
// the own forms refuse a non-integer with WrongType. Failures are InvalidValue
// with the format's message, or MissingKey / WrongType / OutOfRange for
// structural faults.
Json decode(const Json& envelope, const Json& max_output_chars);
Json decode(const Json& envelope, std::int64_t max_output_chars = DEFAULT_MAX_OUTPUT_CHARS);

}  // namespace brindlecoast::standalone::codec
