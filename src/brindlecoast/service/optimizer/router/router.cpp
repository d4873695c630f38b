#include "brindlecoast/service/optimizer/router.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/logs.hpp"
#include "brindlecoast/service/optimizer/numbered_text.hpp"
#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"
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

bool is_json_kind(std::string_view kind) { return kind.starts_with("json_"); }

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

double elapsed_ms(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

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
      return value.as_bigint().negative() ? std::numeric_limits<std::int64_t>::min()
                                          : std::numeric_limits<std::int64_t>::max();
    case Json::Kind::Double:
    case Json::Kind::Number: {
      // length > x holds exactly when length > floor(x); NaN compares false,
      // so it never limits.
      const double d = value.to_double();
      if (std::isnan(d) || d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(std::floor(d));
    }
    default:
      throw WrongType("max_bytes must be a number");
  }
}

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

// ---- The candidate table ------------------------------------------------------

// One call's inputs, as the rows read them.
struct Call {
  std::string_view text;
  const Options& options;
  const JsonObject& tuning;
  const std::vector<std::string>& disabled;  // "line_runs" also switches off "text_concat_v1"
  std::size_t length;                        // in characters
  Clock::time_point started;
  std::optional<bool> json = std::nullopt;   // whether the text parses as JSON, once asked

  bool off(std::string_view kind) const { return contains(disabled, kind); }
  // Whether strict_loads accepts the text; its refusals are only looked at
  // for this verdict, so the reader that never builds them answers.
  bool parses_as_json() {
    if (!json) json = core::try_strict_loads(text).has_value();
    return *json;
  }
  bool fidelity_is(std::string_view fidelity) const { return options.fidelity == fidelity; }
  // The text's lines (core::pychars::split_lines), split once for the rows
  // that read them.
  const std::vector<std::string_view>& lines() {
    if (!split) split = core::pychars::split_lines(text);
    return *split;
  }
  std::optional<std::vector<std::string_view>> split = std::nullopt;
};

enum class Gate : std::uint8_t {
  Always,      // every text
  MinPayload,  // texts of at least the tuning gate "min_payload_bytes" characters
};

// A candidate: what it produces, when it is tried and what it costs. The
// rows run in order and the choice list keeps that order, which settles
// ties. An encoder is one row.
struct CandidateRow {
  std::string_view name;  // in the statistics; the kind it produces when it has one
  std::string_view kind;  // the kind `disabled` switches off; empty: the result's kind is checked
  Gate gate;
  bool budgeted;  // skipped once the soft budget is spent
  bool absorbs;   // its "not this one" failures rule it out; otherwise they end the call
  bool (*applies)(Call&);                              // fidelity and shape; null: always
  std::optional<codec::Encoded> (*produce)(Call&);     // nothing: no offer
  std::string_view cost;
};

std::optional<codec::Encoded> codec_choice(Call& call) {
  codec::EncodeOptions encode_options;
  encode_options.text_fallback = call.fidelity_is(kByteExact);
  encode_options.disabled = call.disabled;
  encode_options.tuning = &call.tuning;
  // optimize() returns before any row for a text the code pattern matches.
  encode_options.length = call.length;
  encode_options.not_code = true;
  encode_options.lines = &call.lines();
  std::optional<codec::Encoded> encoded = codec::encode_text_change(call.text, encode_options);
  if (!encoded || !encoded->kind || encoded->kind->empty() || call.off(*encoded->kind)) return std::nullopt;
  // Byte-exact calls take no JSON envelope (it keeps values, not bytes) and a
  // text envelope only when it gives back the very bytes.
  if (call.fidelity_is(kByteExact)) {
    if (is_json_kind(*encoded->kind)) return std::nullopt;
    const auto limit = std::max<std::int64_t>(codec::MIN_VERIFICATION_LIMIT, 4 * static_cast<std::int64_t>(call.length));
    const Json restored = codec::decode(core::strict_loads(encoded->text), limit);
    if (!restored.is_string() || restored.as_string() != call.text) return std::nullopt;
  }
  return encoded;
}

const CandidateRow kCandidates[] = {
    {numbered_text::KIND, numbered_text::KIND, Gate::MinPayload, false, true, nullptr,
     [](Call& c) -> std::optional<codec::Encoded> {
       return numbered_text::candidate(c.text, [&c]() -> const std::vector<std::string_view>& { return c.lines(); });
     },
     "one scan of the lines for a numbered gutter"},
    {logs::KIND, logs::KIND, Gate::MinPayload, false, true, nullptr,
     [](Call& c) -> std::optional<codec::Encoded> { return logs::candidate(c.text, c.lines()); },
     "one scan of the lines for repeated log templates"},
    {logs::TRANSPORT_KIND, logs::TRANSPORT_KIND, Gate::MinPayload, false, true, nullptr,
     [](Call& c) -> std::optional<codec::Encoded> { return logs::transport_candidate(c.text, c.disabled); },
     "each of its own producers, the cheapest kept"},
    {"codec", "", Gate::MinPayload, false, false, nullptr, &codec_choice,
     "the codec's JSON and text envelopes, each proven; a decode for byte-exact calls"},
    {structured::KIND, structured::KIND, Gate::MinPayload, true, true,
     [](Call& c) { return c.fidelity_is(kValuePreserving); },
     // A text the strict reader refuses is refused by the candidate's own
     // first step, which the statistics count like no offer.
     [](Call& c) -> std::optional<codec::Encoded> {
       if (!c.parses_as_json()) return std::nullopt;
       return structured::candidate(c.text, true);
     },
     "parses the JSON, factors shapes and strings"},
    {compact::TABLE_KIND, compact::TABLE_KIND, Gate::MinPayload, true, true,
     [](Call& c) { return !c.fidelity_is(kByteExact) && c.parses_as_json(); },
     [](Call& c) -> std::optional<codec::Encoded> {
       return compact::table_candidate(c.text, c.options.protected_values);
     },
     "parses the JSON (once per call), folds rows into tables"},
    {compact::TEXT_KIND, compact::TEXT_KIND, Gate::MinPayload, true, true,
     [](Call& c) { return c.fidelity_is(kByteExact) || !c.parses_as_json(); },
     // The lines the rows before have split (the codec's row always does),
     // and the length.
     [](Call& c) -> std::optional<codec::Encoded> {
       return compact::text_candidate(c.text, compact::KnownText{c.split ? &*c.split : nullptr, c.length});
     },
     "line runs and repeated pieces, bounded to about 16 times the text"},
    {phrases::KIND, phrases::KIND, Gate::Always, true, true, nullptr,
     [](Call& c) -> std::optional<codec::Encoded> { return phrases::candidate(c.text); },
     "ranks phrases (natively when configured), at most 24"},
};

constexpr std::size_t kCandidateCount = std::size(kCandidates);

struct RowStats {
  std::atomic<std::uint64_t> tried{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> proof_failures{0};
  std::atomic<std::uint64_t> chosen{0};
};

RowStats& statistics_of(const CandidateRow& row) {
  static RowStats stats[kCandidateCount];
  return stats[static_cast<std::size_t>(&row - kCandidates)];
}

// A test's own candidate while one is in place (TestCandidate), and its
// counts.
std::atomic<const TestCandidate*> test_candidate{nullptr};
RowStats test_stats;

}  // namespace

bool encodable(std::string_view text) noexcept {
  // A surrogate code point is stored as ED A0..BF xx.
  for (std::size_t i = text.find('\xED'); i != std::string_view::npos; i = text.find('\xED', i + 1)) {
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return false;
  }
  return true;
}

void validate(std::string_view text, const Options& options) {
  if (!valid_fidelity(options.fidelity)) throw InvalidValue("invalid fidelity");
  // Without a UTF-8 form the text's UTF-8 length cannot be measured.
  if (!encodable(text)) throw InvalidValue("surrogates not allowed");
}

Selection select(const std::vector<Choice>& choices, const Counter& count,
                 const std::function<double()>& gain_threshold, std::size_t gain_stop,
                 const Counter& count_wire) {
  const std::size_t before = count(choices.at(0).packed, SIZE_MAX);
  // The walk goes through the entries in order of their counts (stably, the
  // input pair first among equals) and stops at the input pair or at the
  // first entry past the gain gate. So only entries with fewer tokens than
  // the input and below gain_stop are ever walked, and each step needs only
  // the cheapest entry not yet walked: counts are taken just far enough to
  // tell it, the shorter texts first, as they mostly hold fewer tokens.
  const std::size_t bound = std::min(before, gain_stop);
  std::vector<std::size_t> visit(choices.size() - 1);
  std::iota(visit.begin(), visit.end(), std::size_t{1});
  std::stable_sort(visit.begin(), visit.end(),
                   [&](std::size_t a, std::size_t b) { return choices[a].packed.size() < choices[b].packed.size(); });
  std::vector<bool> walked(choices.size(), false);

  // tokens(a) <= tokens(b), counting the shorter text whole and the other
  // only as far as the comparison needs.
  const Counter& wire_count = count_wire ? count_wire : count;
  const auto at_most = [&wire_count](const std::string& a, const std::string& b) {
    if (a.size() <= b.size()) {
      const std::size_t first = wire_count(a, SIZE_MAX);
      return wire_count(b, first) >= first;
    }
    const std::size_t second = wire_count(b, SIZE_MAX);
    return wire_count(a, second + 1) <= second;
  };

  // The wire text of a string: what dumps writes for it as a JSON value.
  const auto wire_of = [](const std::string& text) {
    std::string wire;
    core::dumps_string_to(wire, text);
    return wire;
  };

  Selection selection;
  std::optional<std::string> input_wire;
  for (;;) {
    std::size_t best = 0;  // 0: none below the bound
    std::size_t best_count = bound;
    for (const std::size_t i : visit) {
      if (walked[i]) continue;
      // i goes first with fewer tokens than the best so far, or as many
      // when it was tried earlier.
      const std::size_t stop = best != 0 && i < best ? best_count + 1 : best_count;
      const std::size_t n = count(choices[i].packed, stop);
      if (n < stop) {
        best = i;
        best_count = n;
      }
    }
    if (best == 0 || static_cast<double>(best_count) > static_cast<double>(before) * gain_threshold()) {
      return selection;
    }
    if (!input_wire) input_wire = wire_of(choices[0].packed);
    // Only whether the entry's wire text is at most the input's matters.
    if (at_most(wire_of(choices[best].packed), *input_wire)) {
      selection.index = best;
      selection.count = best_count;
      return selection;
    }
    ++selection.wire_rejections;
    walked[best] = true;
  }
}

Result optimize(std::string_view text, const Options& options) {
  const JsonObject& tuning =
      options.tuning && !options.tuning->empty() ? *options.tuning : tuning::conservative();
  const Clock::time_point started = Clock::now();
  validate(text, options);
  const std::string& fidelity = options.fidelity;

  const bool oversized = static_cast<std::int64_t>(std::min<std::size_t>(
                             text.size(), std::numeric_limits<std::int64_t>::max())) > options.max_bytes;
  if (oversized || fidelity == kVerbatim || codec::code_pattern().contains(text)) {
    return {std::string(text), std::nullopt, early_record(fidelity, oversized ? "size_limit" : "verbatim_or_code")};
  }

  std::vector<std::string> disabled = options.disabled;
  if (contains(disabled, "line_runs")) disabled.emplace_back(compact::TEXT_KIND);

  // Every step below counts the text, and many count the same candidates.
  const codec::TokenScope counts;
  std::vector<Choice> choices;
  choices.push_back({std::string(text), std::nullopt});
  const auto score = [](const std::string& s) { return codec::tokens(s); };
  const std::size_t before = score(choices.front().packed);

  Call call{text, options, tuning, disabled, core::text::length(text), started};
  std::vector<RowStats*> origin = {nullptr};  // the counts of each choice's row
  std::optional<bool> payload_gate;
  std::size_t proof_failures = 0;
  // One candidate's turn: its offer joins the choices.
  const auto offer = [&](RowStats& stats, bool absorbs, auto&& produce) {
    stats.tried.fetch_add(1, std::memory_order_relaxed);
    std::optional<Choice> encoded;
    try {
      encoded = produce();
    } catch (const core::Rejected&) {
      if (!absorbs) throw;
      stats.rejected.fetch_add(1, std::memory_order_relaxed);
      return;
    } catch (const ProofFailure&) {
      // A fault in the encoder: counted and recorded, never taken for an
      // ordinary lack of gain.
      stats.proof_failures.fetch_add(1, std::memory_order_relaxed);
      ++proof_failures;
      return;
    }
    if (!encoded) {
      stats.rejected.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    choices.push_back(std::move(*encoded));
    origin.push_back(&stats);
  };
  for (const CandidateRow& row : kCandidates) {
    if (row.gate == Gate::MinPayload) {
      if (!payload_gate) payload_gate = static_cast<double>(call.length) >= tuning::gate(tuning, "min_payload_bytes");
      if (!*payload_gate) continue;
    }
    if (!row.kind.empty() && call.off(row.kind)) continue;
    if (row.budgeted && !(elapsed_ms(started) < options.budget_ms)) continue;
    if (row.applies != nullptr && !row.applies(call)) continue;
    offer(statistics_of(row), row.absorbs, [&]() -> std::optional<Choice> {
      std::optional<codec::Encoded> encoded = row.produce(call);
      if (!encoded) return std::nullopt;
      return Choice{std::move(encoded->text), std::move(encoded->kind)};
    });
  }
  if (const TestCandidate* extra = test_candidate.load(std::memory_order_acquire)) {
    offer(test_stats, true, [&] { return extra->produce(text); });
  }

  std::optional<double> gain;
  const auto gain_threshold = [&] {
    if (!gain) gain = tuning::gate(tuning, "gain_threshold");
    return *gain;
  };
  const Selection selection =
      // The entries and the wire texts of the gate are weighed without
      // keeping them in the token scope (most lose; the entries that
      // encoders counted are answered from it); the chosen one's count is
      // kept below.
      select(
          choices, [](const std::string& s, std::size_t stop) { return codec::tokens_below_unkept(s, stop); },
          gain_threshold, codec::gain_stop(tuning, before),
          [](const std::string& s, std::size_t stop) { return codec::tokens_below_unkept(s, stop); });

  JsonObject decision = early_record(fidelity, "no_net_token_gain");
  std::size_t chosen = selection.index;
  if (selection.wire_rejections > 0) {
    decision.set("serialization_expansion_rejections", Json(static_cast<std::int64_t>(selection.wire_rejections)));
    if (chosen == 0) decision.set("reason", Json("serialization_expansion"));
  }

  const double elapsed = elapsed_ms(started);
  std::size_t after = before;  // the count of the text returned: the input's unless a choice is taken
  if (elapsed > options.budget_ms) {
    chosen = 0;
    decision.set("reason", Json("soft_deadline_exceeded"));
  } else if (chosen != 0 && choices[chosen].kind) {
    const std::size_t count = selection.count;
    if (static_cast<double>(count) <= static_cast<double>(before) * gain_threshold()) {
      after = count;
      // Whoever counts the text returned next (the change record) finds it.
      codec::keep_tokens(choices[chosen].packed, count);
      const std::string& kind = *choices[chosen].kind;
      decision.set("selected", Json(kind));
      decision.set("reason", Json("estimated_token_reduction"));
      decision.set("contract", Json(is_json_kind(kind) ? kValuePreserving : kByteExact));
    } else {
      chosen = 0;
    }
  } else {
    chosen = 0;
  }

  if (proof_failures > 0) decision.set("proof_failures", Json(static_cast<std::int64_t>(proof_failures)));
  if (chosen != 0) origin[chosen]->chosen.fetch_add(1, std::memory_order_relaxed);
  decision.set("input_tokens_estimate", Json(static_cast<std::int64_t>(before)));
  decision.set("output_tokens_estimate", Json(static_cast<std::int64_t>(after)));
  decision.set("optimizer_ms", Json(elapsed));
  decision.set("deadline", Json("soft"));
  // The input pair's text is the input itself.
  Choice& result = choices[chosen];
  if (chosen == 0) return {std::move(result.packed), std::nullopt, std::move(decision)};
  return {std::move(result.packed), std::move(result.kind), std::move(decision)};
}

std::vector<CandidateStatistics> statistics() {
  std::vector<CandidateStatistics> out;
  out.reserve(kCandidateCount + 1);
  const auto add = [&out](std::string_view name, std::string_view cost, const RowStats& stats) {
    out.push_back({name, cost, stats.tried.load(std::memory_order_relaxed),
                   stats.rejected.load(std::memory_order_relaxed),
                   stats.proof_failures.load(std::memory_order_relaxed), stats.chosen.load(std::memory_order_relaxed)});
  };
  for (const CandidateRow& row : kCandidates) add(row.name, row.cost, statistics_of(row));
  if (const TestCandidate* extra = test_candidate.load(std::memory_order_acquire)) {
    add(extra->name(), "a test's own", test_stats);
  }
  return out;
}

TestCandidate::TestCandidate(std::string name, Producer produce)
    : name_(std::move(name)), produce_(std::move(produce)) {
  const TestCandidate* none = nullptr;
  if (!test_candidate.compare_exchange_strong(none, this, std::memory_order_acq_rel)) {
    throw core::RuntimeFailure("a test candidate is already in place");
  }
  for (std::atomic<std::uint64_t>* count :
       {&test_stats.tried, &test_stats.rejected, &test_stats.proof_failures, &test_stats.chosen}) {
    count->store(0, std::memory_order_relaxed);
  }
}

TestCandidate::~TestCandidate() { test_candidate.store(nullptr, std::memory_order_release); }

Result optimize(const Json& text, const Options& options) {
  if (!valid_fidelity(options.fidelity)) throw InvalidValue("invalid fidelity");
  if (!text.is_string()) throw InvalidValue("text required");
  return optimize(std::string_view(text.as_string()), options);
}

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
