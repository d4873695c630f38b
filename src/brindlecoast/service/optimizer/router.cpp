/*
 * Turns a text into a packed form that costs fewer tokens, or hands it back unchanged with a
 * record of the reason. optimize() validates first, leaves early for texts it will not work on,
 * then builds a list of choices with the input at index 0 and the candidates' offers after it.
 * select() walks that list and returns an index, where 0 means the input is kept. optimize() then
 * applies the deadline and fills in the decision record. The list order matters, because it
 * settles ties. The two converters at the end carry Options to and from JSON.
 */
#include "brindlecoast/service/optimizer/router.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/logs.hpp"
#include "brindlecoast/service/optimizer/numbered_text.hpp"
#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/service/optimizer/structured.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::optimizer::router {

namespace codec = standalone::codec;
using core::InvalidValue;
using core::Json;
using core::JsonArray;
using core::JsonObject;
using core::WrongType;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kValuePreserving = "value_preserving";
constexpr std::string_view kByteExact = "byte_exact";
constexpr std::string_view kVerbatim = "verbatim";

bool valid_fidelity(std::string_view fidelity) {
  return fidelity == kValuePreserving || fidelity == kByteExact || fidelity == kVerbatim;
}

// The prefix marks kinds that keep JSON values but not the original bytes. It decides both what a
// byte-exact call may accept and which contract the decision reports.
bool is_json_kind(std::string_view kind) { return kind.starts_with("json_"); }

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The failures that rule one candidate out; every other one ends the call.
template <typename F>
bool absorbed(F&& produce) {
  // Returns true when produce() finishes and false for the four failures caught here. Anything
  // else, such as an allocation failure, passes through to the caller of optimize().
  try {
    produce();
    return true;
  } catch (const core::InvalidValue&) {
  } catch (const core::WrongType&) {
  } catch (const core::RecursionExhausted&) {
  } catch (const core::OutOfRange&) {
  }
  return false;
}

double elapsed_ms(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// Token counts of one call, each distinct string counted once.
class Score {
 public:
  std::size_t operator()(const std::string& s) {
    auto it = counts_.find(s);
    if (it != counts_.end()) return it->second;
    const std::size_t n = codec::tokens(s);
    counts_.emplace(s, n);
    return n;
  }

 private:
  std::unordered_map<std::string, std::size_t> counts_;
};

// optimize() also uses this as the starting point of its full record and overwrites fields as it
// learns more, so "selected" stays null and "contract" stays the requested fidelity unless a
// candidate is taken.
JsonObject early_record(std::string_view fidelity, std::string_view reason) {
  JsonObject record;
  record.set("version", Json(VERSION));
  record.set("contract", Json(fidelity));
  record.set("selected", Json());
  record.set("reason", Json(reason));
  record.set("billed_savings", Json());
  return record;
}

std::int64_t max_bytes_of(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Int:
      return value.as_int();
    case Json::Kind::BigInt:
      // An integer too big for 64 bits is clamped by sign: a negative one makes every text
      // oversized, a positive one makes none oversized.
      return value.as_bigint().negative() ? std::numeric_limits<std::int64_t>::min()
                                          : std::numeric_limits<std::int64_t>::max();
    case Json::Kind::Double:
    case Json::Kind::Number: {
      // length > x holds exactly when length > floor(x); NaN compares false,
      // so it never limits.
      const double d = value.to_double();
      // 9.2e18 lies just below 2^63 (about 9.223e18), so every value that gets past these two
      // tests fits the cast below, which would be undefined out of range.
      if (std::isnan(d) || d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      // 10.7 becomes 10, so 10 bytes pass and 11 do not. -0.5 becomes -1, so even an empty text is
      // over the limit, as 0 > -1.
      return static_cast<std::int64_t>(std::floor(d));
    }
    default:
      throw WrongType("max_bytes must be a number");
  }
}

// Keeps order and duplicates. One item of the wrong kind rejects the whole array, and `name` only
// serves the message.
std::vector<std::string> strings_of(const Json& value, std::string_view name) {
  if (!value.is_array()) throw WrongType(std::string(name) + " must be an array of strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value.as_array()) {
    if (!item.is_string()) throw WrongType(std::string(name) + " must be an array of strings");
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

bool encodable(std::string_view text) noexcept {
  // A surrogate code point is stored as ED A0..BF xx.
  for (std::size_t i = text.find('\xED'); i != std::string_view::npos; i = text.find('\xED', i + 1)) {
    // ED also starts ordinary characters: ED 9F BF is U+D7FF and passes, while ED A0 80 is U+D800
    // and fails. The cast is needed because a signed char would turn A0 into a negative number and
    // the test would never hold.
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return false;
  }
  return true;
}

void validate(std::string_view text, const Options& options) {
  if (!valid_fidelity(options.fidelity)) throw InvalidValue("invalid fidelity");
  // Without a UTF-8 form the text's UTF-8 length cannot be measured.
  if (!encodable(text)) throw InvalidValue("surrogates not allowed");
}

// Sorts indices rather than choices, so the returned index fits the caller's list. With counts
// 100, 80, 80, 95 and a threshold of 0.9, the walk is 1, 2, 3, 0. If 1 and 2 both fail the wire
// test, 3 ends the walk because 95 > 90, and the result is index 0 with two wire rejections. An
// empty list makes at(0) throw.
Selection select(const std::vector<Choice>& choices, const std::function<std::size_t(const std::string&)>& count,
                 const std::function<double()>& gain_threshold) {
  std::vector<std::size_t> order(choices.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::size_t> counts(choices.size());
  for (std::size_t i = 0; i < choices.size(); ++i) counts[i] = count(choices[i].packed);
  // Stable: at equal counts the earlier trial (and the input pair, which is
  // first) wins.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });

  const double before = static_cast<double>(counts.at(0));
  Selection selection;
  std::optional<std::size_t> input_wire;
  for (std::size_t i : order) {
    // Stopping here is enough because later entries have counts at least as high. The index test
    // comes first, so the threshold is not read when the input itself sorts first.
    if (i == 0 || static_cast<double>(counts[i]) > before * gain_threshold()) return selection;
    if (!input_wire) input_wire = count(core::dumps(Json(choices[0].packed)));
    // Writing a string as JSON escapes quotes, backslashes and line breaks, so an entry with fewer
    // raw tokens can still cost more on the wire. A tie is accepted. A loser is only skipped,
    // since the next entry may escape better.
    if (count(core::dumps(Json(choices[i].packed))) <= *input_wire) {
      selection.index = i;
      return selection;
    }
    ++selection.wire_rejections;
  }
  return selection;  // unreachable: the input pair is always in the list
}

Result optimize(std::string_view text, const Options& options) {
  const JsonObject& tuning =
      options.tuning && !options.tuning->empty() ? *options.tuning : tuning::conservative();
  // Started before validation, so validation and the code pattern scan also count against the
  // budget.
  const Clock::time_point started = Clock::now();
  validate(text, options);
  const std::string& fidelity = options.fidelity;

  // The size is clamped before the cast so that it cannot turn negative. A text of exactly
  // max_bytes is still worked on.
  const bool oversized = static_cast<std::int64_t>(std::min<std::size_t>(
                             text.size(), std::numeric_limits<std::int64_t>::max())) > options.max_bytes;
  // The size test comes first, so an oversized text is not scanned for code and reports
  // "size_limit" even under "verbatim". These records hold no token estimates or timing.
  if (oversized || fidelity == kVerbatim || codec::code_pattern().contains(text)) {
    return {std::string(text), std::nullopt, early_record(fidelity, oversized ? "size_limit" : "verbatim_or_code")};
  }

  // A copy, because the options are const. The extended list is also what the transport candidate
  // and the codec receive.
  std::vector<std::string> disabled = options.disabled;
  if (contains(disabled, "line_runs")) disabled.emplace_back(compact::TEXT_KIND);
  const auto off = [&](std::string_view kind) { return contains(disabled, kind); };

  std::vector<Choice> choices;
  // Must stay the first entry: select() measures the others against index 0, and the code below
  // reads 0 as "unchanged".
  choices.push_back({std::string(text), std::nullopt});
  Score score;
  const std::size_t before = score(choices.front().packed);
  const auto append = [&](codec::Encoded encoded) { choices.push_back({std::move(encoded.text), std::move(encoded.kind)}); };
  // The producer runs before append, so a candidate that fails leaves no entry behind.
  const auto try_candidate = [&](auto&& produce) { absorbed([&] { append(produce()); }); };

  const std::size_t length = core::text::length(text);
  if (static_cast<double>(length) >= tuning::gate(tuning, "min_payload_bytes")) {
    if (!off(numbered_text::KIND)) try_candidate([&] { return numbered_text::candidate(text); });
    if (!off(logs::KIND)) try_candidate([&] { return logs::candidate(text); });
    if (!off(logs::TRANSPORT_KIND)) try_candidate([&] { return logs::transport_candidate(text, disabled); });

    codec::EncodeOptions encode_options;
    encode_options.text_fallback = fidelity == kByteExact;
    encode_options.disabled = disabled;
    encode_options.tuning = &tuning;
    // Not wrapped in try_candidate, so a failure here or in the decode below ends the whole call.
    // The kind is known only afterwards, which is why off() is asked about the result.
    codec::Encoded encoded = codec::encode_text(text, encode_options);
    if (encoded.kind && !encoded.kind->empty() && !off(*encoded.kind)) {
      // A byte-exact call takes the envelope only if it is not a JSON kind and decoding it gives
      // back the same text. The decode limit is four times the length but at least 2,000,000: a
      // length of 100,000 gets 2,000,000, and 600,000 gets 2,400,000.
      bool admitted = fidelity != kByteExact;
      if (!admitted && !is_json_kind(*encoded.kind)) {
        const auto limit = std::max<std::int64_t>(2'000'000, 4 * static_cast<std::int64_t>(length));
        const Json restored = codec::decode(core::strict_loads(encoded.text), limit);
        admitted = restored.is_string() && restored.as_string() == text;
      }
      if (admitted) append(std::move(encoded));
    }

    if (fidelity == kValuePreserving && !off(structured::KIND) && elapsed_ms(started) < options.budget_ms) {
      try_candidate([&] { return structured::candidate(text, true); });
    }

    // Only the parse verdict is kept. Byte-exact calls skip the parse and go to the text
    // candidate, as does any text that is not strict JSON.
    const bool table = fidelity != kByteExact && absorbed([&] { core::strict_loads(text); });
    const std::string_view last_kind = table ? compact::TABLE_KIND : compact::TEXT_KIND;
    if (!off(last_kind) && !(fidelity == kByteExact && is_json_kind(last_kind)) &&
        elapsed_ms(started) < options.budget_ms) {
      if (table) {
        try_candidate([&] { return compact::table_candidate(text, options.protected_values); });
      } else {
        try_candidate([&] { return compact::text_candidate(text); });
      }
    }
  }
  // Outside the minimum payload gate, so short texts can still get this candidate.
  if (!off(phrases::KIND) && elapsed_ms(started) < options.budget_ms) {
    try_candidate([&] { return phrases::candidate(text); });
  }

  std::optional<double> gain;
  // Reads the gate on first use and remembers it, so a call in which no candidate undercuts the
  // input never looks it up.
  const auto gain_threshold = [&] {
    if (!gain) gain = tuning::gate(tuning, "gain_threshold");
    return *gain;
  };
  const Selection selection = select(choices, score, gain_threshold);

  JsonObject decision = early_record(fidelity, "no_net_token_gain");
  std::size_t chosen = selection.index;
  if (selection.wire_rejections > 0) {
    decision.set("serialization_expansion_rejections", Json(static_cast<std::int64_t>(selection.wire_rejections)));
    // If a later entry won after some rejections, the count stays in the record but the reason is
    // replaced below.
    if (chosen == 0) decision.set("reason", Json("serialization_expansion"));
  }

  const double elapsed = elapsed_ms(started);
  // A late call gives up even a valid winner. This reason replaces the earlier one, while any
  // rejection count remains.
  if (elapsed > options.budget_ms) {
    chosen = 0;
    decision.set("reason", Json("soft_deadline_exceeded"));
  } else if (chosen != 0 && choices[chosen].kind &&
             static_cast<double>(score(choices[chosen].packed)) <= static_cast<double>(before) * gain_threshold()) {
    const std::string& kind = *choices[chosen].kind;
    decision.set("selected", Json(kind));
    decision.set("reason", Json("estimated_token_reduction"));
    // Reports what the chosen kind guarantees, which can be stricter than what was asked: a
    // "value_preserving" call that takes a kind without the json_ prefix records "byte_exact".
    decision.set("contract", Json(is_json_kind(kind) ? kValuePreserving : kByteExact));
  } else {
    chosen = 0;
  }

  decision.set("input_tokens_estimate", Json(static_cast<std::int64_t>(before)));
  // Counted before the packed text is moved out below. When the input is kept, both estimates are
  // equal.
  decision.set("output_tokens_estimate", Json(static_cast<std::int64_t>(score(choices[chosen].packed))));
  decision.set("optimizer_ms", Json(elapsed));
  decision.set("deadline", Json("soft"));
  Choice& result = choices[chosen];
  if (chosen == 0) return {std::string(text), std::nullopt, std::move(decision)};
  return {std::move(result.packed), std::move(result.kind), std::move(decision)};
}

Result optimize(const Json& text, const Options& options) {
  // Checked before the type, so a call with both faults reports the fidelity. The overload called
  // below checks it again through validate().
  if (!valid_fidelity(options.fidelity)) throw InvalidValue("invalid fidelity");
  if (!text.is_string()) throw InvalidValue("text required");
  return optimize(std::string_view(text.as_string()), options);
}

// Checks the kinds of values but not the fidelity's spelling: an unknown name is stored here and
// refused later by validate(). Null is accepted only for "tuning"; an empty tuning object is
// stored, and optimize() treats it like an absent one.
Options options_from_json(const JsonObject& given) {
  Options options;
  if (const Json* fidelity = given.find("fidelity")) {
    if (!fidelity->is_string()) throw InvalidValue("invalid fidelity");
    options.fidelity = fidelity->as_string();
  }
  if (const Json* max_bytes = given.find("max_bytes")) options.max_bytes = max_bytes_of(*max_bytes);
  if (const Json* budget = given.find("budget_ms")) {
    if (!budget->is_number()) throw WrongType("budget_ms must be a number");
    options.budget_ms = budget->to_double();
  }
  if (const Json* disabled = given.find("disabled")) options.disabled = strings_of(*disabled, "disabled");
  if (const Json* values = given.find("protected_values")) {
    options.protected_values = strings_of(*values, "protected_values");
  }
  if (const Json* tuning = given.find("tuning"); tuning && !tuning->is_null()) {
    if (!tuning->is_object()) throw WrongType("tuning must be an object");
    options.tuning = tuning->as_object();
  }
  return options;
}

// Writes the names options_from_json reads. Protected values keep their order, and "tuning" is
// left out when unset, which reads back as unset.
JsonObject options_to_json(const Options& options) {
  JsonObject out;
  out.set("fidelity", Json(options.fidelity));
  out.set("max_bytes", Json(options.max_bytes));
  out.set("budget_ms", Json(options.budget_ms));
  std::vector<std::string> disabled = options.disabled;
  // Byte order of UTF-8 is code point order.
  std::sort(disabled.begin(), disabled.end());
  JsonArray names;
  for (std::string& name : disabled) names.emplace_back(std::move(name));
  out.set("disabled", Json(std::move(names)));
  JsonArray values;
  for (const std::string& value : options.protected_values) values.emplace_back(value);
  out.set("protected_values", Json(std::move(values)));
  if (options.tuning) out.set("tuning", Json(*options.tuning));
  return out;
}

}  // namespace brindlecoast::service::optimizer::router
