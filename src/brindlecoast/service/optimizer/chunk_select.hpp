#pragma once
// Chunk hiding: a large tool output (a log, search results, command output)
// is cut into structural chunks, each chunk is scored for how likely the
// agent needs it later, and each run of low-scoring chunks is replaced by one
// marker line whose handle brings the exact run back (through the recovery
// tool pelmora_expand_code). Kept text stays byte for byte and in order.
//
// Texts are generalized UTF-8 (core/text.hpp); offsets and lengths count code
// points, and lines end at the line feed only. The patterns follow Python's
// `re` with Unicode classes (core/pychars.hpp) and are matched by hand, in
// time linear in the text.
//
// Everything here is pure except ModelCache, which holds the last model file
// it read; one cache serves every thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::chunk_select {

// ---- Chunking ----------------------------------------------------------------

// A half-open range of code-point offsets (units) or of unit indexes (spans).
using Range = std::pair<std::size_t, std::size_t>;

// The text cut into units: one per line, line feed included, with lines
// longer than max_chars * 3 / 2 cut into pieces of at most `max_chars`
// (at the last space of the second half of a piece where there is one).
// Contiguous, non-empty, covering the text. InvalidValue for max_chars 0.
std::vector<Range> units(std::u32string_view text, std::size_t max_chars = 800);

struct Split {
  std::vector<Range> units;  // as units() with its default
  std::vector<Range> spans;  // the chunks: contiguous unit ranges, in order
  bool header = false;       // the text opens with a tool banner (or blank lines)
};

// The chunks of a text: the banner, then search-result file groups or
// blank-line blocks, windows of at most `max_lines` units, short spans
// merged with the ones after them. InvalidValue for max_lines 0.
Split split(std::u32string_view text, std::size_t max_lines = 40, std::size_t min_chars = 240,
            std::size_t max_chars = 3000);

// ---- Vocabulary --------------------------------------------------------------

using Vocabulary = std::unordered_set<std::string>;

// Distinctive, identifier-shaped terms (paths, URLs, snake/camel/kebab names,
// numbers).
Vocabulary terms(std::u32string_view text);
Vocabulary terms(std::string_view text);

// Lower-case content words of four or more ASCII letters and digits, less
// stop words.
Vocabulary words(std::u32string_view text);
Vocabulary words(std::string_view text);

// ---- Decision contexts -------------------------------------------------------

// Every term a conversation had shown, in the order it first appeared; one
// index per request, shared by all of its contexts.
class TermIndex {
 public:
  // Adds a term not yet present; returns the number of terms afterwards.
  std::size_t add(std::string_view term);
  std::size_t size() const noexcept { return spans_.size(); }
  // The position at which `term` entered the index, or nothing.
  std::optional<std::size_t> position(std::string_view term) const;
  // The term at position `i` (below size()).
  std::string_view term(std::size_t i) const noexcept { return {chars_.data() + spans_[i].first, spans_[i].second}; }

 private:
  std::size_t slot_of(std::string_view term) const noexcept;

  // The terms back to back in one buffer, each an offset and a length into
  // it, and an open-addressed table of positions + 1 (0 free): a long
  // conversation adds tens of thousands of terms, and one node per term
  // costs more to make and free than finding them.
  std::string chars_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::vector<std::uint32_t> slots_;
};

// One entry of a conversation's recent assistant activity (a call's
// arguments, an assistant text): its term and word sets. The activity before
// an output is its last ten entries, and its sets are the unions of theirs
// (no term or word crosses from one entry into the next). An entry holds
// either its sets or the text they are found in when asked, so that a walk
// over thousands of entries finds only the sets of those an output's
// selection reads.
struct RecentEntry {
  std::shared_ptr<const Vocabulary> terms, words;
  std::string text;  // when the sets are not given
};
// Every entry of one request in order; only appended while the request is
// walked.
using RecentLog = std::deque<RecentEntry>;

// What was known when one tool output arrived: the terms seen before it (the
// first `seen_bound` terms of the request's index), the latest user request,
// the producing call's arguments, the recent assistant activity and the
// tool's name. Sets a record does not hold are empty.
struct Context {
  std::shared_ptr<const TermIndex> index;
  std::size_t seen_bound = 0;
  std::shared_ptr<const Vocabulary> q_terms, q_words, arg_terms, arg_words;
  // The producing call's arguments when its sets are not given: they are
  // found when a selection asks, not for each of a walk's thousands of calls.
  std::shared_ptr<const std::string> arguments;
  std::shared_ptr<const RecentLog> recent;
  std::size_t recent_end = 0;  // the entries before this one preceded the output
  std::optional<std::string> tool;

  bool seen(std::string_view term) const;
  // The terms seen, in the order they appeared.
  std::vector<std::string> seen_terms() const;
  Vocabulary argument_terms() const;
  Vocabulary argument_words() const;
  Vocabulary recent_terms() const;
  Vocabulary recent_words() const;
};

// The contexts of a request: the key of an output text (lower-case
// hexadecimal SHA-256 of its bytes) to the record of that output; the texts
// of one output share one record.
using Contexts = std::unordered_map<std::string, std::shared_ptr<const Context>>;

// One walk over body["input"] (else body["messages"]) in the Responses, Chat
// Completions and Messages forms. InvalidValue, WrongType or
// RecursionExhausted for the malformed values that make a walk meaningless
// (a text block whose text is not a text, a call id that is a list or an
// object, tool calls given as a number).
Contexts contexts(const core::Json& body);

// A record as JSON (sets as sorted lists; "tool" absent when none), for tools.
core::Json context_json(const Context& context);

// ---- Features ----------------------------------------------------------------

inline constexpr std::size_t FEATURE_COUNT = 43;
using Row = std::array<double, FEATURE_COUNT>;

const std::array<std::string_view, 4>& tool_names();
// The column names: 38 features, then tool_exec .. tool_wait, tool_other.
const std::array<std::string_view, FEATURE_COUNT>& feature_names();

// A token counter over texts (generalized UTF-8).
using Tokens = std::function<std::size_t(std::string_view)>;

struct Features {
  std::vector<Row> rows;
  std::vector<std::size_t> tokens;   // per chunk
  std::vector<std::u32string> texts; // per chunk: its line texts joined by line feeds
};

// One row per span of `lines` (the units' texts without their line feeds).
Features features(const std::vector<std::u32string_view>& lines, const std::vector<Range>& spans, bool header,
                  const Context& context, const Tokens& tok);

// ---- Scoring -----------------------------------------------------------------

// A chunk model read from a file: a tree ensemble ("gbdt") or a logistic
// regression over standardised columns. Built only from a document that
// validates whole, so scoring never fails.
class Model {
 public:
  // InvalidValue "chunk model feature set does not match this build" for a
  // feature list other than feature_names(); InvalidValue naming the fault
  // for any other part that a score could not use.
  explicit Model(core::Json spec);

  const core::Json& spec() const noexcept { return spec_; }

  // The keep score, 9.357622968839299e-14 to 0.9999999999999065.
  double score(const Row& x) const noexcept;

 private:
  struct Node {
    double value = 0;       // a leaf's output
    double threshold = 0;   // a split's threshold
    std::int32_t column = -1;  // -1 for a leaf
    std::uint32_t left = 0, right = 0;
    bool integer_value = false;
    std::int64_t int_value = 0;
  };
  core::Json spec_;
  bool trees_ = false;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> roots_;
  double base_ = 0;
  bool base_integral_ = false;
  std::int64_t base_int_ = 0;
  std::array<double, FEATURE_COUNT> w_{}, mu_{}, sd_{};
};

// 1.0 for a chunk that reports an error, relates to the request, the call or
// recent turns, or brings a term of its own not seen before; 0.0 for the
// banner and every other chunk.
double rule_score(const Row& x) noexcept;

// Where a model file is looked for when none is named: PELMORA_CHUNK_MODEL
// when set and not empty; else $HOME/.pelmora/chunk_model.json when it
// exists; else the packaged file.
struct ModelSources {
  std::function<std::optional<std::string>(const char*)> environment;  // getenv
  std::string packaged;  // share/pelmora/chunk_model.json under the executable's prefix
};
// The process's own environment and executable.
ModelSources system_model_sources();

// The last model file read, for every thread: the same path is not read
// again; another path replaces the entry whether or not it loads. A file
// that is not a regular file of at most 64 MiB, or does not validate, is no
// model (rule scoring). Files are read outside the lock.
class ModelCache {
 public:
  explicit ModelCache(ModelSources sources = system_model_sources());

  std::shared_ptr<const Model> load_model(std::optional<std::string> path = std::nullopt);

  // The path the next load_model() without a path would use.
  std::string choose_path() const;

 private:
  ModelSources sources_;
  mutable std::mutex mutex_;
  std::optional<std::string> path_;
  std::shared_ptr<const Model> model_;
};

// The model of the file at `path`, or null when it is not a usable model
// file; never blocks on a FIFO or a device.
std::shared_ptr<const Model> read_model_file(const std::string& path);

// ---- Selection ---------------------------------------------------------------

inline constexpr std::string_view MARK = "pelmora:tool";

// Hidden runs by handle (24 lower-case hexadecimal digits), in the order the
// runs occur; equal runs share one entry.
using Table = std::vector<std::pair<std::string, std::string>>;

struct Selected {
  std::string wire;
  Table table;
};

struct Options {
  double tau = 0.45;         // a chunk scoring at least this stays
  double min_hidden = 500;   // least saving in tokens, whole input against whole wire
  const Model* model = nullptr;  // null: the cache's model, or the rule without a cache
  ModelCache* models = nullptr;
  bool keep_errors = false;  // chunks naming an error word stay (the banner excepted)
};

// The wire text and its table, or nothing when hiding is not worthwhile
// (the text already holds markers or recovered text, fewer than two chunks,
// every chunk kept, too little saved, or a wire that does not restore).
// InvalidValue for a hidden run holding an unpaired surrogate.
std::optional<Selected> select(std::string_view text, const Context* context, const Tokens& tok,
                               const Options& options = {});

// "[pelmora:tool h=H lines A-B of T hidden (~N tokens); exact text via pelmora_expand_code]"
std::string marker(std::string_view handle, std::size_t first_line, std::size_t last_line, std::size_t total_lines,
                   std::size_t tokens_hidden);

// The pattern that finds markers again, as written.
extern const std::string_view MARKER_RE;

// The wire text with every marker replaced by its table entry. MissingKey
// (the handle) for a marker whose handle the table lacks.
std::string restore(std::string_view wire, const Table& table);

}  // namespace brindlecoast::service::optimizer::chunk_select
