// The text envelope candidates: five reversible re-encodings of one text,
// each aimed at one kind of repetition in tool output. Structure only: the
// chooser decodes every candidate and weighs it in tokens.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json_string.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/text_matchers.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using core::JsonArray;

constexpr std::size_t kNativeMinChars = 16384;
constexpr std::size_t kSearchMinLines = 8;
constexpr std::size_t kMinGroupLines = 3;
constexpr std::size_t kMinTemplateLines = 3;
constexpr std::size_t kLinesPerTemplate = 4;
constexpr std::size_t kMinEscapes = 8;

constexpr std::string_view kLineRunsDecode =
    "Each [text,count] represents exactly count consecutive copies, including line endings.";
constexpr std::string_view kDictionaryDecode =
    "Concatenate parts. {ref:i,repeat:n} means dictionary[i] repeated n times exactly.";
constexpr std::string_view kNumericLinesDecode =
    "A row [t,v0,v1,...] interleaves templates[t] text segments with the literal string values, preserving "
    "every line. String rows are literal.";
constexpr std::string_view kSearchGroupsDecode =
    "Entries are literal lines, or [path,[rests...]] meaning path+':'+rest per rest; line endings are inside "
    "the rests/literals.";
constexpr std::string_view kAnsiCodesDecode =
    "Interleave: parts[0]+codes[seq[0]]+parts[1]+... reconstructs the exact stream including every escape "
    "sequence.";

JsonObject envelope(std::string_view encoding, std::string_view instruction) {
  JsonObject out;
  out.insert("format", Json(TEXT_FORMAT));
  out.insert("encoding", Json(encoding));
  out.insert("decode", Json(instruction));
  return out;
}

// Two ways to write one envelope from the same calls: WireOut appends the
// wire form (exactly what dumps() writes for the value) without building the
// value, TreeOut builds the value. The streamed envelopes are written once,
// against either.
//
// WireOut writes into a buffer of its own that is appended to the string
// whenever it fills (and by finish()), so that a short string, a
// bracket or a comma costs a few stores instead of a call each. One step
// writes less than core::json_string::kStepRoom bytes past the point where
// the buffer is flushed.
class WireOut {
 public:
  explicit WireOut(std::string& out) : out_(out) {}
  WireOut(const WireOut&) = delete;
  WireOut& operator=(const WireOut&) = delete;

  // Hands what is still buffered to the string; the last call.
  void finish() { flush(w_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    separate();
    write_string(name);
    put(':');
    comma_ = false;
  }
  void string(std::string_view text) {
    separate();
    write_string(text);
    comma_ = true;
  }
  void integer(std::size_t n) {
    separate();
    char* d = w_ >= flush_at() ? flush(w_) : w_;
    w_ = std::to_chars(d, d + 24, static_cast<unsigned long long>(n)).ptr;
    comma_ = true;
  }

 private:
  static constexpr std::size_t kFlushAt = 4096;

  char* flush_at() noexcept { return buf_ + kFlushAt; }
  // Appends the buffer up to `d` to the string; the write position is then
  // the buffer's start.
  char* flush(char* d) {
    out_.append(buf_, static_cast<std::size_t>(d - buf_));
    w_ = buf_;
    return buf_;
  }
  void put(char c) {
    char* d = w_ >= flush_at() ? flush(w_) : w_;
    *d = c;
    w_ = d + 1;
  }
  void separate() {
    if (comma_) put(',');
  }
  void open(char bracket) {
    separate();
    put(bracket);
    comma_ = false;
  }
  void close(char bracket) {
    put(bracket);
    comma_ = true;
  }

  // The string's wire form, exactly as core::dumps writes it. A string
  // whose longest form (six bytes for each of its bytes, and the quotes)
  // fits in the buffer's room is written without a room check per step.
  void write_string(std::string_view text) {
    if (text.size() <= kWholeMax) {
      // Compared as a room left (which is below zero past flush_at), so that no
      // pointer is formed beyond the buffer.
      const auto room = flush_at() - w_;
      char* d = static_cast<std::ptrdiff_t>(6 * text.size() + 2) > room ? flush(w_) : w_;
      w_ = core::json_string::put_string<false>(d, text, [](char* at) { return at; });
      return;
    }
    w_ = core::json_string::put_string<false>(w_, text, [this](char* d) { return d >= flush_at() ? flush(d) : d; });
  }
  static constexpr std::size_t kWholeMax = (kFlushAt - 2) / 6;

  std::string& out_;
  char buf_[kFlushAt + core::json_string::kStepRoom];  // room for one more step past kFlushAt
  char* w_ = buf_;  // the write position in buf_
  bool comma_ = false;
};

class TreeOut {
 public:
  void begin_object() { open_.emplace_back(JsonObject{}); }
  void end_object() { close(); }
  void begin_array() { open_.emplace_back(JsonArray{}); }
  void end_array() { close(); }
  void key(std::string_view name) { keys_.emplace_back(name); }
  void string(std::string_view text) { add(Json(text)); }
  void integer(std::size_t n) { add(Json(static_cast<unsigned long long>(n))); }
  JsonObject take() { return std::move(root_.as_object()); }

 private:
  void close() {
    Json done = std::move(open_.back());
    open_.pop_back();
    add(std::move(done));
  }
  void add(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().is_array()) {
      open_.back().as_array().push_back(std::move(value));
    } else {
      open_.back().as_object().insert(std::move(keys_.back()), std::move(value));
      keys_.pop_back();
    }
  }
  std::vector<Json> open_;
  std::vector<std::string> keys_;
  Json root_;
};

// The members every text envelope begins with (see envelope()).
template <class Out>
void open_envelope(Out& out, std::string_view encoding, std::string_view instruction) {
  out.begin_object();
  out.key("format");
  out.string(TEXT_FORMAT);
  out.key("encoding");
  out.string(encoding);
  out.key("decode");
  out.string(instruction);
}


// The tables below find pieces of text by a hash seeded once per process,
// so that no text can be prepared to collide in every run. Only a hint: the
// tables compare the bytes themselves.
std::uint64_t hash_seed() noexcept {
  static const std::uint64_t seed = [] {
    std::random_device source;
    return (std::uint64_t{source()} << 32) ^ source();
  }();
  return seed;
}

constexpr std::uint64_t kHash1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kHash2 = 0xC2B2AE3D27D4EB4Full;

// Folds the bytes of `text` and their number into `h`: two texts of
// different bytes fold differently, so a sequence of texts folds as a whole.
inline std::uint64_t fold_bytes(std::uint64_t h, std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  h ^= n * kHash1;
  // Sixteen bytes a step: the two words are mixed apart (different
  // multipliers and turns) before they meet, so their order counts.
  for (; n >= 16; n -= 16, p += 16) {
    std::uint64_t w0;
    std::uint64_t w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    h = std::rotl(h ^ (w0 * kHash2) ^ std::rotl(w1 * kHash1, 31), 29) * kHash1;
  }
  if (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = std::rotl(h ^ (w * kHash2), 29) * kHash1;
    n -= 8;
    p += 8;
  }
  // The last zero to seven bytes, every one of them read (two overlapping
  // four-byte reads from four on), without a call.
  std::uint64_t tail = 0;
  if (n >= 4) {
    std::uint32_t front;
    std::uint32_t back;
    std::memcpy(&front, p, 4);
    std::memcpy(&back, p + n - 4, 4);
    tail = (std::uint64_t{front} << 32) | back;
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    tail = (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1);
  }
  return std::rotl(h ^ (tail * kHash2), 29) * kHash1;
}

inline std::uint64_t finish_hash(std::uint64_t h) noexcept {
  h ^= h >> 32;
  h *= kHash2;
  return h ^ (h >> 29);
}

std::uint64_t piece_hash(std::string_view text) noexcept { return finish_hash(fold_bytes(hash_seed(), text)); }

// The bytes [from, to) of `text`, a range known to lie within it (a number
// span of a line and the text between spans): taken without a check.
inline std::string_view slice(std::string_view text, std::size_t from, std::size_t to) noexcept {
  return std::string_view(text.data() + from, to - from);
}

// Numbers distinct byte strings in the order they first come: a flat table
// (open addressing, probed in order, never more than half full) that finds a
// string by its hash, then by its bytes. The strings are not copied: each
// must stay valid while the table is used.
class DistinctIds {
 public:
  // Room for `most` distinct strings.
  explicit DistinctIds(std::size_t most)
      : mask_(std::bit_ceil(std::max<std::size_t>(16, 2 * most)) - 1), slots_(mask_ + 1, 0) {
    hashes_.reserve(most);
    kept_.reserve(most);
  }

  // The id of `bytes`: the one given to equal bytes before, else the next.
  std::size_t id(std::string_view bytes) {
    const std::uint64_t hash = piece_hash(bytes);
    std::size_t slot = hash & mask_;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask_) {
      const std::size_t known = slots_[slot] - 1;
      if (hashes_[known] == hash && kept_[known] == bytes) return known;
    }
    slots_[slot] = hashes_.size() + 1;
    hashes_.push_back(hash);
    kept_.push_back(bytes);
    return hashes_.size() - 1;
  }

 private:
  std::size_t mask_;
  std::vector<std::size_t> slots_;  // 1 + id; 0 for an empty slot
  std::vector<std::uint64_t> hashes_;
  std::vector<std::string_view> kept_;
};

}  // namespace

struct TextCandidates::State {
  std::string_view text;
  const Tuning* tuning_arg = nullptr;
  bool native_given = false;
  std::shared_ptr<const LineRunIndex> native;
  const std::vector<std::string_view>* given_lines = nullptr;

  int next_step = 0;  // 0: not prepared; 6: exhausted
  const Tuning* gates = nullptr;
  // The text's lines: the caller's, read in place, or split here.
  std::vector<std::string_view> own_lines;
  std::span<const std::string_view> lines;
  // The path head bounds, each read the first time a line needs it (a map
  // without one fails where the first such line meets it, as before).
  mutable std::optional<double> head_min_chars;
  mutable std::optional<double> head_max_chars;

  double gate(std::string_view name) const { return service::tuning::gate(*gates, name); }
  double cached_gate(std::optional<double>& slot, std::string_view name) const {
    if (!slot) slot = gate(name);
    return *slot;
  }

  void prepare() {
    gates = tuning_arg != nullptr && !tuning_arg->empty() ? tuning_arg : &service::tuning::conservative();
    if (!native_given) native = native_line_run_index();
    if (given_lines == nullptr) {
      own_lines = matchers::lines(text);
      lines = own_lines;
    } else {
      lines = *given_lines;
    }
  }

  // The envelope of one step: as a value (a step built as one always comes
  // with it), and in its wire form when `wire`. The streamed steps keep
  // what they planned, so kept_envelope() can build the value later.
  std::optional<TextCandidates::Packed> run(int step, bool wire) {
    switch (step) {
      case 1:
        return plan_line_runs() ? streamed(step, "line_runs", wire) : std::nullopt;
      case 2:
        return plan_dictionary() ? streamed(step, "dictionary", wire) : std::nullopt;
      case 3:
        return plan_numeric_lines() ? streamed(step, "numeric_lines", wire) : std::nullopt;
      case 4:
        return plan_search_groups() ? streamed(step, "search_groups", wire) : std::nullopt;
      default:
        return built("ansi_codes", ansi_codes(), wire);
    }
  }

  static std::optional<TextCandidates::Packed> built(std::string_view encoding, std::optional<JsonObject> value,
                                                     bool wire) {
    if (!value) return std::nullopt;
    TextCandidates::Packed packed{std::string(encoding), {}, Json(std::move(*value))};
    if (wire) packed.wire = dumps(*packed.envelope);
    return packed;
  }

  int kept_step = 0;

  std::optional<TextCandidates::Packed> streamed(int step, std::string_view encoding, bool wire) {
    kept_step = step;
    TextCandidates::Packed packed{std::string(encoding), {}, std::nullopt};
    if (wire) {
      packed.wire.reserve(text.size() + text.size() / 8 + 256);
      WireOut out(packed.wire);
      write_kept(out);
      out.finish();
    } else {
      packed.envelope = Json(kept_envelope());
    }
    return packed;
  }

  template <class Out>
  void write_kept(Out& out) const {
    switch (kept_step) {
      case 1:
        return write_line_runs(out);
      case 2:
        return write_dictionary(out);
      case 3:
        return write_numeric_lines(out);
      default:
        return write_search_groups(out);
    }
  }

  JsonObject kept_envelope() const {
    TreeOut out;
    write_kept(out);
    return out.take();
  }

  // ---- line_runs: runs of equal lines -------------------------------------

  struct LineRunPlan {
    std::vector<std::string_view> bytes;
    std::vector<std::uint64_t> count;
  };
  LineRunPlan line_run_plan;

  bool plan_line_runs() {
    LineRunPlan& plan = line_run_plan;
    plan = LineRunPlan{};
    if (native && core::text::length(text) >= kNativeMinChars) {
      if (core::text::has_surrogate(text)) throw core::InvalidValue("text has no UTF-8 encoding");
      // The accelerator ends lines only at line feeds; a faulty one is caught
      // by the chooser's decoding proof, never trusted here.
      for (const LineRun& run : native->runs(text)) {
        const std::size_t start = run.start < text.size() ? static_cast<std::size_t>(run.start) : text.size();
        const std::size_t room = text.size() - start;
        const std::size_t length = run.length < room ? static_cast<std::size_t>(run.length) : room;
        const std::string_view bytes = text.substr(start, length);
        if (!core::text::decode_utf8(bytes)) throw core::InvalidValue("native run is not valid UTF-8");
        plan.bytes.push_back(bytes);
        plan.count.push_back(run.count);
      }
    } else {
      // Without two equal lines in a row there are as many runs as lines:
      // nothing to build.
      bool repeats = false;
      for (std::size_t i = 1; i < lines.size() && !repeats; ++i) repeats = lines[i] == lines[i - 1];
      if (!repeats) return false;
      for (std::size_t i = 0; i < lines.size();) {
        std::size_t j = i + 1;
        while (j < lines.size() && lines[j] == lines[i]) ++j;
        plan.bytes.push_back(lines[i]);
        plan.count.push_back(j - i);
        i = j;
      }
    }
    return plan.bytes.size() < lines.size();
  }

  template <class Out>
  void write_line_runs(Out& out) const {
    const LineRunPlan& plan = line_run_plan;
    open_envelope(out, "line_runs", kLineRunsDecode);
    out.key("runs");
    out.begin_array();
    for (std::size_t i = 0; i < plan.bytes.size(); ++i) {
      out.begin_array();
      out.string(plan.bytes[i]);
      out.integer(plan.count[i]);
      out.end_array();
    }
    out.end_array();
    out.end_object();
  }

  // ---- dictionary: repeated sentence pieces move into a list -------------

  struct DictionaryPlan {
    std::vector<std::string_view> pieces;
    // The distinct pieces are numbered in the order they first appear;
    // piece i is distinct piece id[i]. Pieces too short ever to be shared
    // may all have one id of their own instead (never shared).
    std::vector<std::size_t> id;
    // Position in the dictionary of each distinct piece, kNotShared for one
    // that stays literal.
    std::vector<std::size_t> shared_position;
    std::vector<std::string_view> shared;
  };
  static constexpr std::size_t kNotShared = SIZE_MAX;
  DictionaryPlan dictionary_plan;

  bool plan_dictionary() {
    DictionaryPlan& plan = dictionary_plan;
    plan = DictionaryPlan{};
    plan.pieces = matchers::sentence_pieces(text);
    const std::vector<std::string_view>& pieces = plan.pieces;
    // A piece of fewer bytes than the gate's characters is never shared, so
    // it needs no id of its own: all such pieces take one id that stays
    // literal (the envelope writes literal pieces one by one, whatever their
    // ids). Only when the gate reads as a number before any piece is looked
    // at; otherwise its failure comes where a repeated piece first reads it.
    std::optional<double> short_below;
    try {
      short_below = gate("min_prefix_chars");
    } catch (...) {
    }
    if (!short_below) return plan_dictionary_ids(pieces, plan);
    std::size_t long_pieces = 0;
    for (const std::string_view piece : pieces) long_pieces += !(static_cast<double>(piece.size()) < *short_below);
    std::vector<std::string_view> distinct;
    std::vector<std::size_t> count;
    DistinctIds ids(long_pieces);
    distinct.reserve(long_pieces + 1);
    count.reserve(long_pieces + 1);
    plan.id.resize(pieces.size());
    constexpr std::size_t kShort = 0;  // the id of every short piece
    distinct.push_back({});
    count.push_back(0);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (static_cast<double>(pieces[i].size()) < *short_below) {
        plan.id[i] = kShort;
        continue;
      }
      const std::size_t d = ids.id(pieces[i]) + 1;
      if (d == distinct.size()) {
        distinct.push_back(pieces[i]);
        count.push_back(0);
      }
      ++count[d];
      plan.id[i] = d;
    }
    plan.shared_position.assign(distinct.size(), kNotShared);
    for (std::size_t d = 1; d < distinct.size(); ++d) {
      if (count[d] < 2) continue;
      if (static_cast<double>(core::text::length(distinct[d])) < *short_below) continue;
      plan.shared_position[d] = plan.shared.size();
      plan.shared.push_back(distinct[d]);
    }
    return !plan.shared.empty();
  }

  // The plan with an id for every distinct piece.
  bool plan_dictionary_ids(const std::vector<std::string_view>& pieces, DictionaryPlan& plan) {
    std::vector<std::string_view> distinct;
    std::vector<std::size_t> count;
    DistinctIds ids(pieces.size());
    distinct.reserve(pieces.size());
    count.reserve(pieces.size());
    plan.id.resize(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::size_t d = ids.id(pieces[i]);
      if (d == distinct.size()) {
        distinct.push_back(pieces[i]);
        count.push_back(0);
      }
      ++count[d];
      plan.id[i] = d;
    }
    plan.shared_position.assign(distinct.size(), kNotShared);
    std::optional<double> min_chars;  // read only once a piece repeats
    for (std::size_t d = 0; d < distinct.size(); ++d) {
      if (count[d] < 2) continue;
      if (!min_chars) min_chars = gate("min_prefix_chars");
      if (static_cast<double>(core::text::length(distinct[d])) < *min_chars) continue;
      plan.shared_position[d] = plan.shared.size();
      plan.shared.push_back(distinct[d]);
    }
    return !plan.shared.empty();
  }

  template <class Out>
  void write_dictionary(Out& out) const {
    const DictionaryPlan& plan = dictionary_plan;
    open_envelope(out, "dictionary", kDictionaryDecode);
    out.key("dictionary");
    out.begin_array();
    for (const std::string_view piece : plan.shared) out.string(piece);
    out.end_array();
    out.key("parts");
    out.begin_array();
    const std::vector<std::string_view>& pieces = plan.pieces;
    for (std::size_t i = 0; i < pieces.size();) {
      // Equal ids are equal pieces, or short pieces that are never shared
      // (each written as it is).
      std::size_t j = i + 1;
      while (j < pieces.size() && plan.id[j] == plan.id[i]) ++j;
      const std::size_t position = plan.shared_position[plan.id[i]];
      if (position != kNotShared) {
        out.begin_object();
        out.key("ref");
        out.integer(position);
        out.key("repeat");
        out.integer(j - i);
        out.end_object();
      } else {
        for (std::size_t k = i; k < j; ++k) out.string(pieces[k]);
      }
      i = j;
    }
    out.end_array();
    out.end_object();
  }

  // ---- numeric_lines: lines that differ only in their numbers -------------

  struct NumericPlan {
    // The numbers of line i are numbers[first[i] .. first[i + 1]).
    std::vector<matchers::Span> numbers;
    std::vector<std::size_t> first;
    // The template position of each line, none for a literal line.
    std::vector<std::optional<std::size_t>> template_of_line;
    // The line that first shows each template, in template order.
    std::vector<std::size_t> template_lines;
  };
  NumericPlan numeric_plan;

  bool plan_numeric_lines() {
    if (static_cast<double>(lines.size()) < gate("min_fold_lines")) return false;
    NumericPlan& plan = numeric_plan;
    plan = NumericPlan{};
    std::vector<matchers::Span>& numbers = plan.numbers;
    std::vector<std::size_t>& first = plan.first;
    first.resize(lines.size() + 1);
    // Meaningful only for lines with numbers, each set before it is read.
    const std::unique_ptr<std::size_t[]> key_of(new std::size_t[lines.size()]);
    // A line's key is its text between its numbers (its segments): two lines
    // share a key when they have as many numbers and the same segments. The
    // keys are numbered through a flat table (open addressing, probed in
    // order, never more than half full) found by a hash of the segments, then
    // compared segment by segment with the line that first showed the key.
    std::vector<std::uint64_t> key_hash;
    std::vector<std::size_t> key_line;  // the line that first showed each key
    std::vector<std::size_t> frequency;
    // Whether lines a and b (their numbers end at a_end and b_end) share a key.
    const auto same_key = [&](std::size_t a, std::size_t a_end, std::size_t b, std::size_t b_end) {
      if (a_end - first[a] != b_end - first[b]) return false;
      std::size_t a_cursor = 0;
      std::size_t b_cursor = 0;
      for (std::size_t k = 0; k < a_end - first[a]; ++k) {
        const matchers::Span& x = numbers[first[a] + k];
        const matchers::Span& y = numbers[first[b] + k];
        if (lines[a].substr(a_cursor, x.begin - a_cursor) != lines[b].substr(b_cursor, y.begin - b_cursor)) {
          return false;
        }
        a_cursor = x.end;
        b_cursor = y.end;
      }
      return lines[a].substr(a_cursor) == lines[b].substr(b_cursor);
    };
    // The numbers of every line, found in one scan of the whole text: no
    // number crosses a line end, and the end of the line before (the
    // character before a line's first one) never refuses a number after it,
    // so the scan finds in each line's bytes exactly the numbers of the line
    // alone. The lines follow each other in the text; each span is moved to
    // its line's own positions.
    numbers.reserve(lines.size() + 16);  // most lines of such texts hold a number or two
    matchers::append_numbers(text, numbers);
    std::size_t keyed_lines = 0;  // lines with numbers: at most as many keys
    {
      std::size_t k = 0;
      std::size_t offset = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        first[i] = k;
        const std::size_t line_end = offset + lines[i].size();
        for (; k < numbers.size() && numbers[k].begin < line_end; ++k) {
          numbers[k].begin -= offset;
          numbers[k].end -= offset;
        }
        keyed_lines += k != first[i];
        offset = line_end;
      }
    }
    first[lines.size()] = numbers.size();
    key_hash.reserve(keyed_lines);
    key_line.reserve(keyed_lines);
    frequency.reserve(keyed_lines);
    const std::size_t mask = std::bit_ceil(std::max<std::size_t>(16, 2 * keyed_lines)) - 1;
    std::vector<std::size_t> slots(mask + 1, 0);  // 1 + key id; 0 for an empty slot
    const std::uint64_t seed = hash_seed();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t end = first[i + 1];
      if (end == first[i]) continue;
      // The segments in order, each with its length: as many numbers and the
      // same segments give the same hash.
      std::uint64_t hash = seed;
      std::size_t cursor = 0;
      for (std::size_t k = first[i]; k < end; ++k) {
        hash = fold_bytes(hash, slice(lines[i], cursor, numbers[k].begin));
        cursor = numbers[k].end;
      }
      hash = finish_hash(fold_bytes(hash, slice(lines[i], cursor, lines[i].size())));
      std::size_t slot = hash & mask;
      for (; slots[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t known = slots[slot] - 1;
        const std::size_t other = key_line[known];
        if (key_hash[known] == hash && same_key(i, end, other, first[other + 1])) break;
      }
      if (slots[slot] == 0) {
        slots[slot] = frequency.size() + 1;
        key_hash.push_back(hash);
        key_line.push_back(i);
        frequency.push_back(0);
      }
      const std::size_t id = slots[slot] - 1;
      ++frequency[id];
      key_of[i] = id;
    }

    // Every key that serves three lines becomes one template, and there must
    // be fewer templates than a quarter of the lines (exact division). Decided
    // before anything is built: most texts stop here.
    std::size_t template_count = 0;
    for (const std::size_t lines_with_key : frequency) template_count += lines_with_key >= kMinTemplateLines;
    if (template_count == 0 || lines.size() <= kLinesPerTemplate * template_count) return false;

    // Templates are numbered in the order of the lines that first show them.
    std::vector<std::optional<std::size_t>> template_of_key(frequency.size());
    plan.template_of_line.resize(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (first[i] == first[i + 1] || frequency[key_of[i]] < kMinTemplateLines) continue;
      std::optional<std::size_t>& position = template_of_key[key_of[i]];
      if (!position) {
        position = plan.template_lines.size();
        plan.template_lines.push_back(i);
      }
      plan.template_of_line[i] = position;
    }
    return true;
  }

  template <class Out>
  void write_numeric_lines(Out& out) const {
    const NumericPlan& plan = numeric_plan;
    const auto numbers_of = [&](std::size_t i) {
      return std::pair{plan.numbers.begin() + static_cast<std::ptrdiff_t>(plan.first[i]),
                       plan.numbers.begin() + static_cast<std::ptrdiff_t>(plan.first[i + 1])};
    };
    open_envelope(out, "numeric_lines", kNumericLinesDecode);
    out.key("templates");
    out.begin_array();
    for (const std::size_t i : plan.template_lines) {
      const std::string_view line = lines[i];
      const auto [begin, end] = numbers_of(i);
      out.begin_array();
      std::size_t cursor = 0;
      for (auto it = begin; it != end; ++it) {
        out.string(slice(line, cursor, it->begin));
        cursor = it->end;
      }
      out.string(slice(line, cursor, line.size()));
      out.end_array();
    }
    out.end_array();
    out.key("lines");
    out.begin_array();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      if (!plan.template_of_line[i]) {
        out.string(line);
        continue;
      }
      const auto [begin, end] = numbers_of(i);
      out.begin_array();
      out.integer(*plan.template_of_line[i]);
      for (auto it = begin; it != end; ++it) out.string(slice(line, it->begin, it->end));
      out.end_array();
    }
    out.end_array();
    out.end_object();
  }

  // ---- search_groups: runs of lines that share a path ---------------------

  std::optional<std::string_view> path_of(std::string_view line) const {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon + 1 == line.size()) return std::nullopt;
    const std::string_view head = line.substr(0, colon);
    // Once both bounds are read (no read can fail any more), a head is
    // judged in one pass over its bytes while they are ASCII (the bytes are
    // then the characters): a space refuses it at once, whatever its length.
    // A byte of a longer character leaves it to the full rule below.
    if (head_min_chars && head_max_chars) {
      bool marked = false;
      bool wide = false;  // a byte of a longer character met: the full rule takes the head
      std::size_t i = 0;
#if defined(__SSE2__)
      // Sixteen bytes at a time, as the loop below takes them one by one.
      for (; !wide && head.size() - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(head.data() + i));
        const unsigned spaces = core::pychars::ascii_space_mask16(v);
        const auto longer = static_cast<unsigned>(_mm_movemask_epi8(v));
        // The bytes before the first byte of a longer character count.
        const unsigned counted = longer == 0 ? 0xFFFFu : (longer & (0u - longer)) - 1;
        if ((spaces & counted) != 0) return std::nullopt;
        wide = longer != 0;
        marked = marked || _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('.')))) != 0;
      }
#endif
      for (; !wide && i < head.size(); ++i) {
        const auto b = static_cast<unsigned char>(head[i]);
        if (b >= 0x80) {
          wide = true;
          break;
        }
        if ((b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20)) return std::nullopt;
        marked = marked || b == '/' || b == '.';
      }
      if (!wide) {
        const auto chars = static_cast<double>(head.size());
        if (chars < *head_min_chars || chars > *head_max_chars || !marked) return std::nullopt;
        return head;
      }
    }
    const auto head_chars = static_cast<double>(core::text::length(head));
    if (head_chars < cached_gate(head_min_chars, "kv_head_min_chars") ||
        head_chars > cached_gate(head_max_chars, "kv_head_max_chars")) {
      return std::nullopt;
    }
    bool marked = false;
    for (std::size_t pos = 0; pos < head.size();) {
      const char32_t cp = core::text::next(head, pos);
      if (core::pychars::is_space(cp)) return std::nullopt;
      marked = marked || cp == '/' || cp == '.';
    }
    if (!marked) return std::nullopt;
    return head;
  }

  std::vector<std::optional<std::string_view>> search_paths;

  bool plan_search_groups() {
    if (lines.size() < kSearchMinLines) return false;
    std::vector<std::optional<std::string_view>>& paths = search_paths;
    paths.clear();
    paths.reserve(lines.size());
    for (const std::string_view line : lines) paths.push_back(path_of(line));
    // A group needs three consecutive lines with one path; without one there
    // is nothing to build.
    bool any_group = false;
    for (std::size_t i = 0, run = 0; i < paths.size() && !any_group; ++i) {
      run = i > 0 && paths[i] && paths[i] == paths[i - 1] ? run + 1 : 1;
      any_group = paths[i] && run >= kMinGroupLines;
    }
    return any_group;
  }

  // The maximal run of lines from `i` that share line i's path (i + 1 when
  // it has none).
  std::size_t group_end(std::size_t i) const {
    const std::optional<std::string_view>& path = search_paths[i];
    if (!path) return i + 1;
    std::size_t j = i;
    while (j < lines.size() && search_paths[j] == path) ++j;
    return j;
  }

  template <class Out>
  void write_search_groups(Out& out) const {
    open_envelope(out, "search_groups", kSearchGroupsDecode);
    out.key("entries");
    out.begin_array();
    for (std::size_t i = 0; i < lines.size();) {
      const std::size_t j = group_end(i);
      if (j - i >= kMinGroupLines) {
        const std::string_view path = *search_paths[i];
        out.begin_array();
        out.string(path);
        out.begin_array();
        for (std::size_t k = i; k < j; ++k) out.string(lines[k].substr(path.size() + 1));
        out.end_array();
        out.end_array();
        i = j;
      } else {
        out.string(lines[i]);
        ++i;
      }
    }
    out.end_array();
    out.end_object();
  }

  std::optional<JsonObject> ansi_codes() const {
    const std::vector<matchers::Span> escapes = matchers::escape_sequences(text);
    if (escapes.size() < kMinEscapes) return std::nullopt;
    JsonArray codes;
    JsonArray parts;
    JsonArray seq;
    std::unordered_map<std::string_view, std::size_t> lookup;
    std::size_t cursor = 0;
    for (const matchers::Span& escape : escapes) {
      parts.emplace_back(text.substr(cursor, escape.begin - cursor));
      const std::string_view code = text.substr(escape.begin, escape.end - escape.begin);
      const auto [it, fresh] = lookup.try_emplace(code, codes.size());
      if (fresh) codes.emplace_back(code);
      seq.emplace_back(static_cast<unsigned long long>(it->second));
      cursor = escape.end;
    }
    parts.emplace_back(text.substr(cursor));
    if (codes.size() >= seq.size()) return std::nullopt;
    JsonObject out = envelope("ansi_codes", kAnsiCodesDecode);
    out.insert("codes", Json(std::move(codes)));
    out.insert("parts", Json(std::move(parts)));
    out.insert("seq", Json(std::move(seq)));
    return out;
  }
};

TextCandidates::TextCandidates(std::string_view text, const Tuning* tuning) : state_(std::make_unique<State>()) {
  state_->text = text;
  state_->tuning_arg = tuning;
}

TextCandidates::TextCandidates(std::string_view text, const Tuning* tuning,
                               std::shared_ptr<const LineRunIndex> native)
    : TextCandidates(text, tuning) {
  state_->native_given = true;
  state_->native = std::move(native);
}

void TextCandidates::use_lines(const std::vector<std::string_view>& lines) { state_->given_lines = &lines; }

TextCandidates::~TextCandidates() = default;
TextCandidates::TextCandidates(TextCandidates&&) noexcept = default;
TextCandidates& TextCandidates::operator=(TextCandidates&&) noexcept = default;

std::optional<TextCandidates::Packed> TextCandidates::advance(bool wire) {
  State& s = *state_;
  if (s.next_step == 0) {
    s.next_step = 6;  // a failure ends the sequence
    s.prepare();
    s.next_step = 1;
  }
  while (s.next_step <= 5) {
    const int step = s.next_step;
    s.next_step = 6;
    std::optional<Packed> yielded = s.run(step, wire);
    s.next_step = step + 1;
    if (yielded) return yielded;
  }
  return std::nullopt;
}

std::optional<JsonObject> TextCandidates::next() {
  std::optional<Packed> packed = advance(false);
  if (!packed) return std::nullopt;
  return std::move(packed->envelope->as_object());
}

std::optional<TextCandidates::Packed> TextCandidates::next_packed() { return advance(true); }

JsonObject TextCandidates::last_envelope() const { return state_->kept_envelope(); }

std::vector<JsonObject> text_candidates(std::string_view text, const Tuning* tuning) {
  std::vector<JsonObject> all;
  TextCandidates sequence(text, tuning);
  while (std::optional<JsonObject> candidate = sequence.next()) all.push_back(std::move(*candidate));
  return all;
}

}  // namespace brindlecoast::standalone::codec
