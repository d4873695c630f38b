// The text envelope candidates: five reversible re-encodings of one text,
// each aimed at one kind of repetition in tool output. Structure only: the
// chooser decodes every candidate and weighs it in tokens.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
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

// A template key: the text segments of a line between its numbers, each
// length-prefixed so that no two segment lists share a key.
void append_key_segment(std::string& key, std::string_view segment) {
  std::size_t n = segment.size();
  do {
    key.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n > 0);
  key.append(segment);
}

}  // namespace

struct TextCandidates::State {
  std::string_view text;
  const Tuning* tuning_arg = nullptr;
  bool native_given = false;
  std::shared_ptr<const LineRunIndex> native;

  int next_step = 0;  // 0: not prepared; 6: exhausted
  const Tuning* gates = nullptr;
  std::vector<std::string_view> lines;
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
    lines = core::pychars::split_lines(text);
  }

  std::optional<JsonObject> run(int step) {
    switch (step) {
      case 1:
        return line_runs();
      case 2:
        return dictionary();
      case 3:
        return numeric_lines();
      case 4:
        return search_groups();
      default:
        return ansi_codes();
    }
  }

  std::optional<JsonObject> line_runs() {
    JsonArray runs;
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
        runs.emplace_back(JsonArray{Json(bytes), Json(static_cast<unsigned long long>(run.count))});
      }
    } else {
      // Without two equal lines in a row there are as many runs as lines:
      // nothing to build.
      bool repeats = false;
      for (std::size_t i = 1; i < lines.size() && !repeats; ++i) repeats = lines[i] == lines[i - 1];
      if (!repeats) return std::nullopt;
      for (std::size_t i = 0; i < lines.size();) {
        std::size_t j = i + 1;
        while (j < lines.size() && lines[j] == lines[i]) ++j;
        runs.emplace_back(JsonArray{Json(lines[i]), Json(static_cast<unsigned long long>(j - i))});
        i = j;
      }
    }
    if (runs.size() >= lines.size()) return std::nullopt;
    JsonObject out = envelope("line_runs", kLineRunsDecode);
    out.insert("runs", Json(std::move(runs)));
    return out;
  }

  std::optional<JsonObject> dictionary() {
    const std::vector<std::string_view> pieces = matchers::sentence_pieces(text);
    std::vector<std::pair<std::string_view, std::size_t>> distinct;
    std::unordered_map<std::string_view, std::size_t> seen;
    for (const std::string_view piece : pieces) {
      const auto [it, fresh] = seen.try_emplace(piece, distinct.size());
      if (fresh) {
        distinct.emplace_back(piece, 1);
      } else {
        ++distinct[it->second].second;
      }
    }
    std::unordered_map<std::string_view, std::size_t> lookup;
    JsonArray shared;
    std::optional<double> min_chars;  // read only once a piece repeats
    for (const auto& [piece, count] : distinct) {
      if (count < 2) continue;
      if (!min_chars) min_chars = gate("min_prefix_chars");
      if (static_cast<double>(core::text::length(piece)) < *min_chars) continue;
      lookup.emplace(piece, shared.size());
      shared.emplace_back(piece);
    }
    if (shared.empty()) return std::nullopt;
    JsonArray parts;
    for (std::size_t i = 0; i < pieces.size();) {
      std::size_t j = i + 1;
      while (j < pieces.size() && pieces[j] == pieces[i]) ++j;
      const auto it = lookup.find(pieces[i]);
      if (it != lookup.end()) {
        JsonObject ref;
        ref.insert("ref", Json(static_cast<unsigned long long>(it->second)));
        ref.insert("repeat", Json(static_cast<unsigned long long>(j - i)));
        parts.emplace_back(std::move(ref));
      } else {
        for (std::size_t k = i; k < j; ++k) parts.emplace_back(pieces[k]);
      }
      i = j;
    }
    JsonObject out = envelope("dictionary", kDictionaryDecode);
    out.insert("dictionary", Json(std::move(shared)));
    out.insert("parts", Json(std::move(parts)));
    return out;
  }

  std::optional<JsonObject> numeric_lines() {
    if (static_cast<double>(lines.size()) < gate("min_fold_lines")) return std::nullopt;
    // The numbers of line i are numbers[first[i] .. first[i + 1]).
    std::vector<matchers::Span> numbers;
    std::vector<std::size_t> first(lines.size() + 1);
    std::vector<std::size_t> key_of(lines.size());  // meaningful only for lines with numbers
    std::unordered_map<std::string, std::size_t> keys;
    std::vector<std::size_t> frequency;
    std::string key;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      first[i] = numbers.size();
      matchers::append_numbers(lines[i], numbers);
      if (numbers.size() == first[i]) continue;
      key.clear();
      std::size_t cursor = 0;
      for (auto number = numbers.begin() + static_cast<std::ptrdiff_t>(first[i]); number != numbers.end(); ++number) {
        append_key_segment(key, lines[i].substr(cursor, number->begin - cursor));
        cursor = number->end;
      }
      append_key_segment(key, lines[i].substr(cursor));
      const auto [it, fresh] = keys.try_emplace(key, frequency.size());
      if (fresh) frequency.push_back(0);
      ++frequency[it->second];
      key_of[i] = it->second;
    }
    first[lines.size()] = numbers.size();

    // Every key that serves three lines becomes one template, and there must
    // be fewer templates than a quarter of the lines (exact division). Decided
    // before anything is built: most texts stop here.
    std::size_t template_count = 0;
    for (const std::size_t lines_with_key : frequency) template_count += lines_with_key >= kMinTemplateLines;
    if (template_count == 0 || lines.size() <= kLinesPerTemplate * template_count) return std::nullopt;

    std::vector<std::optional<std::size_t>> template_of(frequency.size());
    JsonArray templates;
    JsonArray encoded;
    encoded.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      const auto begin = numbers.begin() + static_cast<std::ptrdiff_t>(first[i]);
      const auto end = numbers.begin() + static_cast<std::ptrdiff_t>(first[i + 1]);
      if (begin == end || frequency[key_of[i]] < kMinTemplateLines) {
        encoded.emplace_back(line);
        continue;
      }
      std::optional<std::size_t>& position = template_of[key_of[i]];
      if (!position) {
        position = templates.size();
        JsonArray segments;
        std::size_t cursor = 0;
        for (auto it = begin; it != end; ++it) {
          segments.emplace_back(line.substr(cursor, it->begin - cursor));
          cursor = it->end;
        }
        segments.emplace_back(line.substr(cursor));
        templates.emplace_back(std::move(segments));
      }
      JsonArray row;
      row.reserve(static_cast<std::size_t>(end - begin) + 1);
      row.emplace_back(static_cast<unsigned long long>(*position));
      for (auto it = begin; it != end; ++it) row.emplace_back(line.substr(it->begin, it->end - it->begin));
      encoded.emplace_back(std::move(row));
    }
    JsonObject out = envelope("numeric_lines", kNumericLinesDecode);
    out.insert("templates", Json(std::move(templates)));
    out.insert("lines", Json(std::move(encoded)));
    return out;
  }

  std::optional<std::string_view> path_of(std::string_view line) const {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon + 1 == line.size()) return std::nullopt;
    const std::string_view head = line.substr(0, colon);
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

  std::optional<JsonObject> search_groups() {
    if (lines.size() < kSearchMinLines) return std::nullopt;
    std::vector<std::optional<std::string_view>> paths;
    paths.reserve(lines.size());
    for (const std::string_view line : lines) paths.push_back(path_of(line));
    // A group needs three consecutive lines with one path; without one there
    // is nothing to build.
    bool any_group = false;
    for (std::size_t i = 0, run = 0; i < paths.size() && !any_group; ++i) {
      run = i > 0 && paths[i] && paths[i] == paths[i - 1] ? run + 1 : 1;
      any_group = paths[i] && run >= kMinGroupLines;
    }
    if (!any_group) return std::nullopt;
    JsonArray entries;
    std::size_t groups = 0;
    for (std::size_t i = 0; i < lines.size();) {
      const std::optional<std::string_view>& path = paths[i];
      std::size_t j = i;
      while (path && j < lines.size() && paths[j] == path) ++j;
      if (path && j - i >= kMinGroupLines) {
        JsonArray rests;
        rests.reserve(j - i);
        for (std::size_t k = i; k < j; ++k) rests.emplace_back(lines[k].substr(path->size() + 1));
        entries.emplace_back(JsonArray{Json(*path), Json(std::move(rests))});
        ++groups;
        i = j;
      } else {
        entries.emplace_back(lines[i]);
        ++i;
      }
    }
    if (groups == 0) return std::nullopt;
    JsonObject out = envelope("search_groups", kSearchGroupsDecode);
    out.insert("entries", Json(std::move(entries)));
    return out;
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

TextCandidates::~TextCandidates() = default;
TextCandidates::TextCandidates(TextCandidates&&) noexcept = default;
TextCandidates& TextCandidates::operator=(TextCandidates&&) noexcept = default;

std::optional<JsonObject> TextCandidates::next() {
  State& s = *state_;
  if (s.next_step == 0) {
    s.next_step = 6;  // a failure ends the sequence
    s.prepare();
    s.next_step = 1;
  }
  while (s.next_step <= 5) {
    const int step = s.next_step;
    s.next_step = 6;
    std::optional<JsonObject> yielded = s.run(step);
    s.next_step = step + 1;
    if (yielded) return yielded;
  }
  return std::nullopt;
}

std::vector<JsonObject> text_candidates(std::string_view text, const Tuning* tuning) {
  std::vector<JsonObject> all;
  TextCandidates sequence(text, tuning);
  while (std::optional<JsonObject> candidate = sequence.next()) all.push_back(std::move(*candidate));
  return all;
}

}  // namespace brindlecoast::standalone::codec
