// The choice of encoding for one text: every candidate is proven by decoding
// it before it may replace the text, and the cheapest in tokens wins only when
// it saves enough.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/text_matchers.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/standalone/codec/wire_proof.hpp"

namespace brindlecoast::standalone::codec {
namespace {


struct Candidate {
  std::string wire;
  std::string kind;
  std::optional<std::size_t> tokens;
};

void add_json_candidates(const Json& value, const Tuning& gates, std::int64_t limit,
                         std::vector<Candidate>& candidates) {
  std::optional<Json> table_envelope;
  bool table_proven = false;
  for (const bool with_dictionary : {false, true}) {
    Json envelope = encode_json(value, with_dictionary, &gates);
    const char* kind = with_dictionary ? "json_dictionary" : "json_table";
    // Without shared texts the dictionary envelope is the table envelope
    // again; its proof and wire text are the same.
    if (with_dictionary && table_envelope && envelope.identical(*table_envelope)) {
      if (table_proven) candidates.push_back({candidates.back().wire, kind, std::nullopt});
      continue;
    }
    const bool proven = decode(envelope, limit) == value;
    if (proven) candidates.push_back({dumps(envelope), kind, std::nullopt});
    if (!with_dictionary) {
      table_proven = proven;
      table_envelope = std::move(envelope);
    }
  }
  std::string compact = dumps(value);
  if (strict_loads(compact) == value) candidates.push_back({std::move(compact), "json_minify", std::nullopt});
}

// Whether `text` holds at least `count` characters (as core::text::length
// counts them: every byte but a continuation byte), reading no further than
// needed: a stretch of k bytes holds at most k characters.
bool has_chars(std::string_view text, std::size_t count) noexcept {
  std::size_t found = 0;
  for (std::size_t pos = 0; found < count && pos < text.size();) {
    const std::size_t take = std::min(count - found, text.size() - pos);
    found += core::text::length(text.substr(pos, take));
    pos += take;
  }
  return found >= count;
}

}  // namespace

std::size_t gain_stop(const Tuning& tuning, std::size_t before) noexcept {
  // The gate's own failures (a missing or non-numeric gate) are the gain
  // rule's to raise, where it reads the gate; until then every count is
  // needed.
  const Json* gate = tuning.find("gain_threshold");
  if (gate == nullptr || !gate->is_number()) return SIZE_MAX;
  const double most = static_cast<double>(before) * gate->to_double();
  if (!(most >= 0.0) || most >= 9.0e15) return most < 0.0 ? 0 : SIZE_MAX;
  return static_cast<std::size_t>(std::floor(most)) + 1;
}

std::string_view CodePattern::source() noexcept {
  return "(?m)^\\s*(?:async\\s+def |def |class |function |(?:export\\s+)?(?:const|let) \\w+\\s*=|public "
         "(?:class|static)|#include|SELECT .+ FROM )";
}

CodePattern::CodePattern() = default;
CodePattern::~CodePattern() = default;

bool CodePattern::contains(std::string_view text) const noexcept { return matchers::code_matches(text); }

const core::Regex& CodePattern::regex() const {
  static const core::Regex compiled([] {
    const std::string s = core::pychars::pcre2_space_class();
    const std::string w = core::pychars::pcre2_word_class();
    return "(?m)^" + s + "*(?:async" + s + "+def |def |class |function |(?:export" + s + "+)?(?:const|let) " + w +
           "+" + s + "*=|public (?:class|static)|#include|SELECT .+ FROM )";
  }());
  return compiled;
}

const CodePattern& code_pattern() {
  static const CodePattern pattern;
  return pattern;
}

Encoded encode_text(std::string_view text, const EncodeOptions& options) {
  std::optional<Encoded> changed = encode_text_change(text, options);
  if (!changed) return Encoded{std::string(text), std::nullopt};
  return std::move(*changed);
}

std::optional<Encoded> encode_text_change(std::string_view text, const EncodeOptions& options) {
  const Tuning& gates = options.tuning != nullptr && !options.tuning->empty() ? *options.tuning
                                                                              : service::tuning::conservative();
  // The text's length in characters is read only as far as the gates need
  // it: whether it reaches the payload gate, and its whole count only where
  // the proofs' output limit grows with it (more than a quarter of that
  // limit in bytes, so possibly in characters).
  const double min_payload = service::tuning::gate(gates, "min_payload_bytes");
  std::optional<std::size_t> length = options.length;
  const auto whole_length = [&] {
    if (!length) length = core::text::length(text);
    return *length;
  };

  // The cheap gates first: length, then the code pattern. The text's own
  // count is taken once there is a candidate to weigh against it.
  if (length || !(min_payload > 0.0) || min_payload >= 9.0e15) {
    if (static_cast<double>(whole_length()) < min_payload) return std::nullopt;
  } else if (!has_chars(text, static_cast<std::size_t>(std::ceil(min_payload)))) {
    // A whole number of characters is below the gate exactly when it is
    // below the gate rounded up.
    return std::nullopt;
  }
  if (!options.not_code && code_pattern().contains(text)) return std::nullopt;
  const TokenScope counts;
  constexpr std::size_t kLimitFromChars = static_cast<std::size_t>(MIN_VERIFICATION_LIMIT / 4);
  const std::size_t limit_chars = length || text.size() > kLimitFromChars ? whole_length() : 0;
  const std::int64_t limit =
      std::max<std::int64_t>(MIN_VERIFICATION_LIMIT, 4 * static_cast<std::int64_t>(limit_chars));

  std::vector<Candidate> candidates;
  bool is_json = false;
  // A text whose first byte cannot start a value is refused by the reader
  // (a Rejected failure, like every other refusal): not read at all.
  try {
    std::optional<Json> value;
    if (matchers::may_start_json(text)) value = core::try_strict_loads(text);
    if (value) {
      is_json = true;
      add_json_candidates(*value, gates, limit, candidates);
    }
  } catch (const core::Rejected&) {
  }

  if (options.text_fallback || !is_json) {
    TextCandidates sequence(text, &gates);
    if (options.lines != nullptr) sequence.use_lines(*options.lines);
    const auto proven = [&](const Json& envelope) {
      const Json decoded = decode(envelope, limit);
      return decoded.is_string() && decoded.as_string() == text;
    };
    while (std::optional<TextCandidates::Packed> candidate = sequence.next_packed()) {
      if (candidate->envelope) {
        if (proven(*candidate->envelope)) {
          candidates.push_back({std::move(candidate->wire), std::move(candidate->encoding), std::nullopt});
        }
        continue;
      }
      // A streamed envelope is proven from its wire text. Where that reading
      // does not say yes, the decoder judges the value as it always has, so
      // its verdict and its failures are what they would be without the
      // shortcut.
      if (wire_decodes_to(candidate->wire, text)) {
        candidates.push_back({std::move(candidate->wire), std::move(candidate->encoding), std::nullopt});
        continue;
      }
      const Json envelope(sequence.last_envelope());
      if (proven(envelope)) candidates.push_back({dumps(envelope), std::move(candidate->encoding), std::nullopt});
    }
  }

  std::erase_if(candidates, [&](const Candidate& c) {
    return std::find(options.disabled.begin(), options.disabled.end(), c.kind) != options.disabled.end();
  });
  if (candidates.empty()) return std::nullopt;
  // The text's count is kept in the open scope only when it is asked for
  // again: when an encoding is chosen (the change record and the router
  // weigh it). A scope that holds it already answers from there.
  const std::size_t before = tokens_below_unkept(text, SIZE_MAX);

  // Fewest tokens wins; the earliest built among equals. Only a count that
  // can still win matters exactly: one at or above the best so far, or above
  // what the gain rule accepts, is counted only until it gets there.
  std::size_t stop = gain_stop(gates, before);
  Candidate* best = nullptr;
  for (Candidate& c : candidates) {
    if (best != nullptr && c.wire == best->wire) continue;  // same text, same count, later: never better
    const std::size_t count = tokens_below_unkept(c.wire, stop);
    if (count >= stop) continue;
    c.tokens = count;
    best = &c;
    stop = count;
  }
  const double threshold = service::tuning::gate(gates, "gain_threshold");
  if (best != nullptr && static_cast<double>(*best->tokens) <= static_cast<double>(before) * threshold) {
    keep_tokens(best->wire, *best->tokens);  // the change record and the router count it again
    keep_tokens(text, before);
    return Encoded{std::move(best->wire), std::move(best->kind)};
  }
  return std::nullopt;
}

}  // namespace brindlecoast::standalone::codec
