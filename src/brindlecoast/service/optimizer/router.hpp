#pragma once
// The optimizer's single entry: bounded candidate selection, with explicit and
// inspectable fidelity decisions.
//
// One text goes in with a fidelity contract, a byte limit, a soft time budget,
// switched-off kinds, protected values and a tuning table. Every applicable
// lossless candidate is tried in a fixed order; the one with the fewest model
// tokens wins, provided it beats the input by the tuning gain threshold and
// does not cost more than the input once both are written as JSON strings.
// The result carries a decision record that says what was chosen and why.
//
// The deadline is soft: the clock is read between candidates and a late
// result is discarded, but a running candidate is never interrupted (the
// worker pool supplies the hard deadline). Keeps no state between calls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::router {

inline constexpr std::string_view VERSION = "pelmora.router.v13";

inline constexpr std::int64_t DEFAULT_MAX_BYTES = 256 * 1024;
inline constexpr double DEFAULT_BUDGET_MS = 100.0;

// The named options of optimize(), with their defaults.
struct Options {
  // "value_preserving", "byte_exact" or "verbatim"; anything else is refused.
  std::string fidelity = "value_preserving";
  // Largest text worked on, in UTF-8 bytes.
  std::int64_t max_bytes = DEFAULT_MAX_BYTES;
  // Soft budget in milliseconds from the start of the call. NaN behaves as
  // an unlimited budget that is never overrun, as the comparisons fall out.
  double budget_ms = DEFAULT_BUDGET_MS;
  // Kinds that must not be used; "line_runs" also switches off
  // "text_concat_v1".
  std::vector<std::string> disabled;
  // Values the row-table candidate keeps whole and literal.
  std::vector<std::string> protected_values;
  // The effective tuning table; absent or empty means the shipped defaults.
  std::optional<core::JsonObject> tuning;
};

// The triple every optimizer entry returns. `packed` is the input text
// itself whenever `kind` is absent.
struct Result {
  std::string packed;
  std::optional<std::string> kind;
  core::JsonObject decision;
};

// Optimizes one text. Throws InvalidValue "invalid fidelity" (tested first),
// InvalidValue "surrogates not allowed" when the text holds a surrogate code
// point (it has no UTF-8 form to measure), MissingKey when a given tuning
// table lacks a gate that a step reads, and any failure of a candidate other
// than those that merely rule the candidate out (core::Rejected) and a failed
// proof (ProofFailure, counted in statistics() and the decision). The
// candidates are the rows of one table in router.cpp: kind, producer, when it
// applies and what it costs.
Result optimize(std::string_view text, const Options& options = {});

// The same for a text that arrives as a JSON value: the fidelity is checked
// first, then InvalidValue "text required" unless `text` is a string.
Result optimize(const core::Json& text, const Options& options = {});

// Texts that convert to both of the above.
inline Result optimize(const std::string& text, const Options& options = {}) {
  return optimize(std::string_view(text), options);
}
inline Result optimize(const char* text, const Options& options = {}) {
  return optimize(std::string_view(text), options);
}

// The refusals optimize makes before any work, in its order: InvalidValue
// "invalid fidelity", then "surrogates not allowed". The worker pool makes
// them too, so a call it cannot serve never reaches a worker.
void validate(std::string_view text, const Options& options);

// True when the text has a UTF-8 form: it holds no surrogate code point
// (a text may carry lone surrogates from JSON escapes).
bool encodable(std::string_view text) noexcept;

// An optimizer entry: the router's optimize or the worker pool's.
using Optimizer = std::function<Result(std::string_view text, const Options& options)>;

// Named options as they arrive in JSON (a worker's request frame). Absent
// names keep their defaults; a null tuning is absent. Throws InvalidValue
// "invalid fidelity" for a fidelity that is not a string, WrongType for any
// other value of the wrong kind (a boolean is never a number here). Names
// outside the six are ignored; the worker refuses them before calling this.
Options options_from_json(const core::JsonObject& options);

// The options written as a JSON object (what the pool sends to a worker),
// with `disabled` sorted by code point.
core::JsonObject options_to_json(const Options& options);

// The router's statistics since the process started, one entry per row of
// its candidate table in table order (the codec's row is named "codec": its
// kind depends on the text). `rejected` counts offers ruled out ("not this
// one", or no offer); `proof_failures` counts envelopes that failed their
// own round-trip proof, a fault in an encoder (the decision of such a call
// also holds "proof_failures").
struct CandidateStatistics {
  std::string_view name;
  std::string_view cost;
  std::uint64_t tried = 0;
  std::uint64_t rejected = 0;
  std::uint64_t proof_failures = 0;
  std::uint64_t chosen = 0;
};
std::vector<CandidateStatistics> statistics();

// ---- Exposed for tests -------------------------------------------------------

// One entry of the choice list: the input pair (no kind) or a candidate's.
struct Choice {
  std::string packed;
  std::optional<std::string> kind;
};

// The selection walk over a choice list whose first entry is the input pair.
// `count(text, stop)` is the memoised token counter of the call: the count
// when it is below `stop`, else any number of at least `stop` (SIZE_MAX asks
// for the count itself). `gain_threshold` is read only once a candidate
// reaches the gain gate; `gain_stop` is the count from which a candidate
// fails that gate (codec::gain_stop), so that losing candidates are not
// counted to their end. `count_wire`, when given, counts the wire texts of
// that gate (the entries' and the input's JSON string forms) instead of
// `count`: texts of the gate alone, which need not be kept.
struct Selection {
  std::size_t index = 0;  // 0: the input pair
  std::size_t wire_rejections = 0;
  std::size_t count = 0;  // the chosen entry's count (when index is not 0)
};
using Counter = std::function<std::size_t(const std::string& text, std::size_t stop)>;
Selection select(const std::vector<Choice>& choices, const Counter& count,
                 const std::function<double()>& gain_threshold, std::size_t gain_stop = SIZE_MAX,
                 const Counter& count_wire = {});

// A candidate of a test's own, for tests of how the router treats what a
// candidate does (a failed proof above all). While the object lives, every
// call of the process tries it after the table's rows, whatever the gates,
// the budget and `disabled`, and statistics() lists it last under its name,
// with counts from zero. Its producer gets the text and offers a choice or
// nothing, or throws what a row's producer may (core::Rejected,
// ProofFailure). One at a time; a second is refused (core::RuntimeFailure).
class TestCandidate {
 public:
  using Producer = std::function<std::optional<Choice>(std::string_view text)>;
  TestCandidate(std::string name, Producer produce);
  ~TestCandidate();
  TestCandidate(const TestCandidate&) = delete;
  TestCandidate& operator=(const TestCandidate&) = delete;

  const std::string& name() const noexcept { return name_; }
  std::optional<Choice> produce(std::string_view text) const { return produce_(text); }

 private:
  std::string name_;
  Producer produce_;
};

}  // namespace brindlecoast::service::optimizer::router
