#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/compact/detail.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"

namespace brindlecoast::service::optimizer {
namespace {

namespace text = core::text;
using core::Json;
using core::JsonArray;
using core::JsonObject;

constexpr std::size_t kMaxPieces = 20'000;
constexpr std::size_t kWidestUnit = 16;
constexpr std::int64_t kRepeatOverhead = 40;
constexpr std::size_t kShortestLinePrefix = 8;
constexpr std::size_t kShortestLineRun = 3;
constexpr std::size_t kShortestWrappedStretch = 3;  // newline characters

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_wordish(char32_t cp) noexcept { return cp == '.' || cp == '-' || core::pychars::is_word(cp); }

// Common trailing code points of a and b, in bytes.
std::size_t common_suffix(std::string_view a, std::string_view b) noexcept {
  std::size_t k = 0;
  while (k < a.size() && k < b.size() && a[a.size() - 1 - k] == b[b.size() - 1 - k]) ++k;
  while (k > 0 && is_continuation(a[a.size() - k])) --k;
  return k;
}

// A prefix never ends inside a word, a number, a dotted name or a hyphenated one.
std::string_view trim_trailing_wordish(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // An ASCII byte is a whole character: judged without decoding.
    if (const auto c = static_cast<unsigned char>(s[end - 1]); c < 0x80) {
      if (!is_wordish(c)) break;
      --end;
      continue;
    }
    std::size_t before = end;
    if (!is_wordish(text::prev(s, before))) break;
    end = before;
  }
  return s.substr(0, end);
}

// A suffix never starts inside a word.
std::string_view trim_leading_wordish(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t after = pos;
    if (!is_wordish(text::next(s, after))) break;
    pos = after;
  }
  return s.substr(pos);
}

// Bytes from `pos` on that are ASCII and none of '.', '!', '?' and '\n', in
// whole blocks: the walk by characters steps over each of them alone and
// stops at none.
std::size_t quiet_ascii_run(std::string_view s, std::size_t pos) noexcept {
  const char* const begin = s.data() + pos;
  const char* p = begin;
  const char* const end = s.data() + s.size();
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i question = _mm_set1_epi8('?');
  const __m128i newline = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dot), _mm_cmpeq_epi8(v, bang)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, question), _mm_cmpeq_epi8(v, newline)));
    // The sign bit marks a byte >= 0x80; the bytes before the first one
    // flagged are quiet.
    const auto flagged = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stops, v)));
    if (flagged != 0) return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(std::countr_zero(flagged));
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // A zero byte test per sought byte: exact about whether there is one.
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if ((w & kHighs) != 0 || has_zero(w ^ (kOnes * '.')) || has_zero(w ^ (kOnes * '!')) ||
        has_zero(w ^ (kOnes * '?')) || has_zero(w ^ (kOnes * '\n'))) {
      break;
    }
    p += 8;
  }
  return static_cast<std::size_t>(p - begin);
}

// Calls `f` with each piece of `s` between "\n" until it returns false; a
// final empty piece is dropped when `s` ends with one.
template <class F>
void each_newline_piece(std::string_view s, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < s.size() || s.empty()) f(s.substr(start));
      return;
    }
    if (!f(s.substr(start, nl - start))) return;
    start = nl + 1;
  }
}

// Pieces of `s` between "\n", as each_newline_piece cuts them.
std::vector<std::string_view> split_newlines(std::string_view s) {
  std::vector<std::string_view> out;
  each_newline_piece(s, [&out](std::string_view piece) {
    out.push_back(piece);
    return true;
  });
  return out;
}

// Collects parts so that two literal strings are never adjacent. Literal
// texts that follow each other in memory (pieces of one text, in order) are
// held as one span and appended at once: the same string as appending them
// one by one.
class Parts {
 public:
  void literal(std::string_view s) {
    if (pending_ && s.data() == held_.data() + held_.size()) {
      held_ = std::string_view(held_.data(), held_.size() + s.size());
      return;
    }
    flush();
    held_ = s;
    pending_ = true;
  }
  void part(Json p) {
    flush();
    parts_.push_back(std::move(p));
  }
  void repeat(std::uint64_t count, std::string_view unit) {
    JsonObject members;
    members.insert("repeat", Json(static_cast<std::int64_t>(count)));
    members.insert("text", Json(std::string(unit)));
    part(Json(std::move(members)));
  }
  // A line-run part of `chunk` (lines split at "\n", `prefix` cut off each,
  // no suffix); `wire` is its wire text, which the value is not built from.
  void run(std::string_view prefix, std::string_view chunk, std::string&& /*wire*/) {
    const bool trailing = chunk.back() == '\n';
    const std::vector<std::string_view> values = split_newlines(chunk);
    part(detail::build(detail::LineAffixes{prefix, {}, values,
                                           trailing ? detail::TrailingNewline::True : detail::TrailingNewline::False}));
  }
  JsonArray take() {
    flush();
    return std::move(parts_);
  }

 private:
  void flush() {
    if (!pending_) return;
    pending_ = false;
    if (!parts_.empty() && parts_.back().is_string()) {
      parts_.back().as_string().append(held_);
    } else {
      parts_.emplace_back(std::string(held_));
    }
  }

  JsonArray parts_;
  std::string_view held_;  // literal text not yet appended
  bool pending_ = false;
};

// The same collection for the encoder, which writes the envelope's wire text
// straight from the parts: literal texts and repeated units stay slices of
// the input, line-affix parts are kept in the wire form they were weighed in.
struct Piece {
  enum class Kind : std::uint8_t { Literal, Repeat, Wire };
  Kind kind;
  std::string_view text;    // Literal: the text; Repeat: the unit
  std::uint64_t count = 0;  // Repeat: the copies
  std::string wire;         // Wire: the part's wire text
};

class Pieces {
 public:
  void literal(std::string_view s) {
    if (!pieces_.empty() && pieces_.back().kind == Piece::Kind::Literal) {
      std::string_view& held = pieces_.back().text;
      if (s.data() == held.data() + held.size()) {
        held = std::string_view(held.data(), held.size() + s.size());
      } else {
        // Apart in memory: joined in a string of their own.
        joined_.push_back(std::string(held).append(s));
        held = joined_.back();
      }
      return;
    }
    pieces_.push_back(Piece{Piece::Kind::Literal, s});
  }
  void repeat(std::uint64_t count, std::string_view unit) { pieces_.push_back(Piece{Piece::Kind::Repeat, unit, count}); }
  void run(std::string_view /*prefix*/, std::string_view /*chunk*/, std::string&& wire) { add_wire(std::move(wire)); }
  void add(Piece&& piece) { pieces_.push_back(std::move(piece)); }
  void add_wire(std::string&& wire) { pieces_.push_back(Piece{Piece::Kind::Wire, {}, 0, std::move(wire)}); }
  std::vector<Piece>& list() noexcept { return pieces_; }

 private:
  std::vector<Piece> pieces_;
  std::deque<std::string> joined_;  // texts joined from literals apart in memory (stable addresses)
};

// A literal stretch of several lines whose lines share a prefix or a suffix
// is written with the shared text once, when that is cheaper in tokens: the
// part's wire text. Nothing when it stays as it is.
std::optional<std::string> wrap_stretch(std::string_view literal) {
  // The newlines are looked for only as far as the shortest stretch has them.
  std::size_t newline = 0;
  for (std::size_t k = 0; k < kShortestWrappedStretch; ++k, ++newline) {
    newline = literal.find('\n', newline);
    if (newline == std::string_view::npos) return std::nullopt;
  }
  // The shared prefix and suffix are found from the lines in place; once
  // one is empty, the lines after cannot lengthen it.
  bool first = true;
  std::string_view prefix;
  each_newline_piece(literal, [&](std::string_view line) {
    prefix = first ? line : prefix.substr(0, text::common_prefix(prefix, line));
    first = false;
    return !prefix.empty();
  });
  prefix = trim_trailing_wordish(prefix);
  first = true;
  std::string_view suffix;
  each_newline_piece(literal, [&](std::string_view line) {
    const std::string_view rest = line.substr(prefix.size());
    suffix = first ? rest : suffix.substr(suffix.size() - common_suffix(suffix, rest));
    first = false;
    return !suffix.empty();
  });
  suffix = trim_leading_wordish(suffix);
  if (prefix.empty() && suffix.empty()) return std::nullopt;

  const bool trailing = literal.back() == '\n';
  const std::vector<std::string_view> lines = split_newlines(literal);
  // The two wire texts are written directly; the part is only built when
  // it wins.
  const detail::LineAffixes part{prefix, suffix, lines,
                                 trailing ? detail::TrailingNewline::True : detail::TrailingNewline::Absent};
  std::string plain;
  plain.reserve(literal.size() + 16);
  std::string wire;
  wire.reserve(literal.size() + 3 * lines.size() + 96);
  detail::wrap_texts(part, plain, wire);
  if (!standalone::codec::fewer_tokens(wire, plain)) return std::nullopt;
  return wire;
}

}  // namespace

namespace detail {

// Sentences and lines. A piece takes its first character whatever it is,
// then ends after '.', '!' or '?' followed by white space or the end, after a
// newline, or at the end of the text.
std::vector<std::string_view> segment(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    text::next(s, pos);
    std::size_t end = s.size();
    while (pos < s.size()) {
      // The walk below steps over such bytes one at a time without a stop.
      pos += quiet_ascii_run(s, pos);
      if (pos == s.size()) break;
      const char c = s[pos];
      if (c == '.' || c == '!' || c == '?') {
        std::size_t after = pos + 1;
        if (after == s.size() || core::pychars::is_space(text::next(s, after))) {
          end = pos + 1;
          break;
        }
        ++pos;
        continue;
      }
      if (c == '\n') {
        end = pos + 1;
        break;
      }
      text::next(s, pos);
    }
    pieces.push_back(s.substr(start, end - start));
    if (pieces.size() > kMaxPieces) throw core::InvalidValue("unsupported segmentation");
    pos = end;
  }
  return pieces;
}

namespace {

// Back-to-back repeats of blocks of 1 to 16 pieces become repeat parts when
// they save more than the overhead of a repeat part. `parts` takes literal()
// and repeat() calls: the Json parts of fold_repeats(), or the encoder's.
template <class Out>
void fold_repeats_into(const std::vector<std::string_view>& pieces, Out& parts) {
  const std::size_t n = pieces.size();
  // A repeat only ever compares pieces at most a block apart or a whole
  // number of blocks apart, so pieces are compared where asked: their sizes
  // and first and last bytes, read once, and the bytes between only when
  // those agree.
  struct Sketch {
    std::size_t size;
    std::uint64_t head;
    std::uint64_t tail;
  };
  std::vector<Sketch> sketches(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view piece = pieces[k];
    Sketch& sketch = sketches[k];
    sketch = {piece.size(), 0, 0};
    if (piece.size() >= 8) {
      std::memcpy(&sketch.head, piece.data(), 8);
      std::memcpy(&sketch.tail, piece.data() + piece.size() - 8, 8);
    } else {
      for (std::size_t b = 0; b < piece.size(); ++b) {
        sketch.head |= std::uint64_t{static_cast<unsigned char>(piece[b])} << (8 * b);
      }
      sketch.tail = sketch.head;
    }
  }
  // A 32-bit key of each sketch (equal pieces, equal keys), followed by
  // room for a 16-key read past the last piece: the widths worth a look
  // from piece i come from one comparison of the 16 keys after it.
  std::vector<std::uint32_t> keys(n + kWidestUnit, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t mixed = (sketches[k].head ^ (sketches[k].tail >> 1)) * 0x9E3779B97F4A7C15ull;
    keys[k] = static_cast<std::uint32_t>(mixed >> 32) ^ static_cast<std::uint32_t>(sketches[k].size);
  }
  // Bit w - 1 set: piece i + w may equal piece i (w from 1 to 16).
  const auto may_repeat_at = [&](std::size_t i) -> std::uint32_t {
#if defined(__SSE2__)
    const __m128i key = _mm_set1_epi32(static_cast<int>(keys[i]));
    const auto* next = reinterpret_cast<const __m128i*>(keys.data() + i + 1);
    std::uint32_t mask = 0;
    for (int q = 0; q < 4; ++q) {
      const __m128i equal = _mm_cmpeq_epi32(_mm_loadu_si128(next + q), key);
      mask |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(equal))) << (4 * q);
    }
    return mask;
#else
    std::uint32_t mask = 0;
    for (std::size_t w = 1; w <= kWidestUnit; ++w) {
      if (keys[i + w] == keys[i]) mask |= std::uint32_t{1} << (w - 1);
    }
    return mask;
#endif
  };
  const auto same_piece = [&](std::size_t a, std::size_t b) {
    const Sketch& x = sketches[a];
    const Sketch& y = sketches[b];
    if (x.size != y.size || x.head != y.head || x.tail != y.tail) return false;
    return x.size <= 16 || std::memcmp(pieces[a].data() + 8, pieces[b].data() + 8, x.size - 16) == 0;
  };
  // Code points before piece k, summed only as far as a repeat needs them
  // (once each: the pieces repeats start at only move forward).
  std::vector<std::int64_t> chars(n + 1, 0);
  std::size_t summed = 0;  // chars[0..summed] are known
  const auto chars_before = [&](std::size_t k) {
    for (; summed < k; ++summed) chars[summed + 1] = chars[summed] + static_cast<std::int64_t>(text::length(pieces[summed]));
    return chars[k];
  };

  // Blocks mostly differ in their first piece: that one is compared before
  // the rest.
  auto same_block = [&](std::size_t a, std::size_t b, std::size_t w) {
    for (std::size_t k = 0; k < w; ++k) {
      if (!same_piece(a + k, b + k)) return false;
    }
    return true;
  };

  std::size_t i = 0;
  while (i < n) {
    bool found = false;
    std::int64_t best_gain = 0;
    std::size_t best_end = 0;
    std::size_t best_width = 0;
    const std::size_t widest = std::min(kWidestUnit, (n - i) / 2);
    // A block of width w can only repeat when piece i + w equals piece i.
    std::uint32_t widths = widest == 0 ? 0 : may_repeat_at(i) & (UINT32_MAX >> (32 - widest));
    for (; widths != 0; widths &= widths - 1) {
      const std::size_t w = static_cast<std::size_t>(std::countr_zero(widths)) + 1;
      if (!same_block(i, i + w, w)) continue;
      std::size_t end = i + 2 * w;
      while (end + w <= n && same_block(i, end, w)) end += w;
      const auto count = static_cast<std::int64_t>((end - i) / w);
      const std::int64_t unit = chars_before(i + w) - chars_before(i);
      const std::int64_t gain = unit * (count - 1) - kRepeatOverhead;
      if (gain > 0 && (!found || gain > best_gain)) {
        found = true;
        best_gain = gain;
        best_end = end;
        best_width = w;
      }
    }
    if (found) {
      const std::string_view unit(pieces[i].data(), static_cast<std::size_t>(pieces[i + best_width - 1].data() +
                                                                             pieces[i + best_width - 1].size() -
                                                                             pieces[i].data()));
      parts.repeat((best_end - i) / best_width, unit);
      i = best_end;
    } else {
      parts.literal(pieces[i]);
      ++i;
    }
  }
}

}  // namespace

JsonArray fold_repeats(const std::vector<std::string_view>& pieces) {
  Parts parts;
  fold_repeats_into(pieces, parts);
  return parts.take();
}

std::string_view LineAffixes::middle(std::size_t k) const {
  const std::string_view line = lines[k];
  return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

Json build(const LineAffixes& part) {
  JsonArray middles;
  middles.reserve(part.lines.size());
  for (std::size_t k = 0; k < part.lines.size(); ++k) middles.emplace_back(std::string(part.middle(k)));
  JsonObject members;
  members.insert("line_prefix", Json(std::string(part.prefix)));
  members.insert("line_suffix", Json(std::string(part.suffix)));
  members.insert("lines", Json(std::move(middles)));
  if (part.trailing != TrailingNewline::Absent) members.insert("trailing_newline", Json(part.trailing == TrailingNewline::True));
  return Json(std::move(members));
}

namespace {

// Closes the lines array and the part, with its trailing newline member
// unless Absent.
void close_part(std::string& out, TrailingNewline trailing) {
  switch (trailing) {
    case TrailingNewline::Absent:
      out.append("]}");
      break;
    case TrailingNewline::False:
      out.append("],\"trailing_newline\":false}");
      break;
    case TrailingNewline::True:
      out.append("],\"trailing_newline\":true}");
      break;
  }
}

// Appends the escaped form of `text` (its wire form without the quotes).
void append_escaped(std::string& out, std::string_view text, std::string& scratch) {
  scratch.clear();
  core::dumps_string_to(scratch, text);
  out.append(scratch, 1, scratch.size() - 2);
}

void append_quoted_slice(std::string& out, const std::string& text, std::size_t from, std::size_t to) {
  out.push_back('"');
  out.append(text, from, to - from);
  out.push_back('"');
}

}  // namespace

void append_wire(std::string& out, const LineAffixes& part) {
  out.append("{\"line_prefix\":");
  core::dumps_string_to(out, part.prefix);
  out.append(",\"line_suffix\":");
  core::dumps_string_to(out, part.suffix);
  out.append(",\"lines\":[");
  for (std::size_t k = 0; k < part.lines.size(); ++k) {
    if (k > 0) out.push_back(',');
    core::dumps_string_to(out, part.middle(k));
  }
  close_part(out, part.trailing);
}

void wrap_texts(const LineAffixes& part, std::string& plain, std::string& wire) {
  std::string scratch;
  // Where each line's escaped form starts and ends in `plain`.
  std::vector<std::size_t> bounds;
  bounds.reserve(2 * part.lines.size());
  plain.push_back('"');
  for (std::size_t k = 0; k < part.lines.size(); ++k) {
    bounds.push_back(plain.size());
    append_escaped(plain, part.lines[k], scratch);
    bounds.push_back(plain.size());
    if (k + 1 < part.lines.size() || part.trailing == TrailingNewline::True) plain.append("\\n");
  }
  plain.push_back('"');

  wire.append("{\"line_prefix\":");
  const std::size_t before_prefix = wire.size();
  core::dumps_string_to(wire, part.prefix);
  const std::size_t prefix_width = wire.size() - before_prefix - 2;
  wire.append(",\"line_suffix\":");
  const std::size_t before_suffix = wire.size();
  core::dumps_string_to(wire, part.suffix);
  const std::size_t suffix_width = wire.size() - before_suffix - 2;
  wire.append(",\"lines\":[");
  for (std::size_t k = 0; k < part.lines.size(); ++k) {
    if (k > 0) wire.push_back(',');
    append_quoted_slice(wire, plain, bounds[2 * k] + prefix_width, bounds[2 * k + 1] - suffix_width);
  }
  close_part(wire, part.trailing);
}

void EscapedLines::reach(std::size_t first, std::size_t end) {
  // Lines before `first` are not asked for again: escaping starts anew
  // rather than filling a gap.
  if (starts_.empty() || first < base_ || first > base_ + starts_.size() - 1) {
    base_ = first;
    starts_.assign(1, 0);
    text_.clear();
  }
  for (std::size_t k = base_ + starts_.size() - 1; k < end; ++k) {
    append_escaped(text_, lines_[k], scratch_);
    starts_.push_back(text_.size());
  }
}

void EscapedLines::plain(std::string& out, std::size_t first, std::size_t end) {
  reach(first, end);
  append_quoted_slice(out, text_, start(first), start(end));
}

void EscapedLines::run_wire(std::string& out, std::string_view prefix, std::size_t first, std::size_t end) {
  reach(first, end);
  out.append("{\"line_prefix\":");
  const std::size_t before_prefix = out.size();
  core::dumps_string_to(out, prefix);
  const std::size_t prefix_width = out.size() - before_prefix - 2;
  out.append(",\"line_suffix\":\"\",\"lines\":[");
  // A piece between newlines starts at a line start and ends before a
  // line's closing "\n" (escaped: two bytes), or at the chunk's end.
  std::size_t piece = first;
  bool any = false;
  for (std::size_t k = first; k < end; ++k) {
    if (lines_[k].empty() || lines_[k].back() != '\n') continue;
    if (any) out.push_back(',');
    any = true;
    append_quoted_slice(out, text_, start(piece) + prefix_width, start(k + 1) - 2);
    piece = k + 1;
  }
  if (piece < end) {
    if (any) out.push_back(',');
    append_quoted_slice(out, text_, start(piece) + prefix_width, start(end));
  }
  close_part(out, piece == end ? TrailingNewline::True : TrailingNewline::False);
}

namespace {

// factor_line_runs into `parts`, which takes literal() and run() calls.
template <class Out>
void factor_line_runs_into(std::string_view literal, const std::vector<std::string_view>& lines, Out& parts) {
  // Work allowance against a run that is scanned and tokenized again line
  // after line because it never pays off; ordinary text stays far below it,
  // and once it is spent the remaining lines stay literal.
  std::uint64_t allowance = 16 * static_cast<std::uint64_t>(literal.size()) + 65'536;
  auto charge = [&allowance](std::uint64_t n) {
    if (n > allowance) {
      allowance = 0;
      return false;
    }
    allowance -= n;
    return true;
  };

  EscapedLines escaped(lines);
  std::string plain;  // a chunk's wire text, its room kept from run to run
  std::string wire;   // the same for its part
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view prefix;
    if (i + 1 < lines.size()) {
      // A prefix of fewer than kShortestLinePrefix bytes folds nothing, and
      // trimming never lengthens one. Two lines that part within those bytes
      // have their shared start trimmed only when a character past ASCII
      // in it may fail to decode.
      const std::string_view a = lines[i];
      const std::string_view b = lines[i + 1];
      const std::size_t reach = std::min({a.size(), b.size(), kShortestLinePrefix});
      std::size_t same = 0;
      unsigned char high = 0;
      while (same < reach && a[same] == b[same]) high |= static_cast<unsigned char>(a[same++]);
      if (same == kShortestLinePrefix || high >= 0x80) prefix = trim_trailing_wordish(a.substr(0, text::common_prefix(a, b)));
    }
    std::size_t run_end = i + 1;
    bool affordable = allowance > 0;
    // A character takes at least one byte.
    if (affordable && prefix.size() >= kShortestLinePrefix && text::length(prefix) >= kShortestLinePrefix &&
        prefix.find_first_of("\n\r") == std::string_view::npos) {
      while (run_end < lines.size() && lines[run_end].starts_with(prefix)) {
        if (!charge(prefix.size())) {
          affordable = false;
          break;
        }
        ++run_end;
      }
    }
    if (affordable && run_end - i >= kShortestLineRun) {
      const char* first = lines[i].data();
      const std::string_view chunk(first,
                                   static_cast<std::size_t>(lines[run_end - 1].data() + lines[run_end - 1].size() - first));
      if (charge(2 * static_cast<std::uint64_t>(chunk.size()) + 64)) {
        // The run part's wire text and the chunk's, taken from the lines'
        // escaped forms: the part is only built when it wins.
        wire.clear();
        escaped.run_wire(wire, prefix, i, run_end);
        plain.clear();
        escaped.plain(plain, i, run_end);
        if (standalone::codec::fewer_tokens(wire, plain)) {
          parts.run(prefix, chunk, std::move(wire));
          wire.clear();
          i = run_end;
          continue;
        }
      }
    }
    parts.literal(lines[i]);
    ++i;
  }
}

}  // namespace

std::vector<Json> factor_line_runs(std::string_view literal) {
  return factor_line_runs(literal, core::pychars::split_lines(literal));
}

std::vector<Json> factor_line_runs(std::string_view literal, const std::vector<std::string_view>& lines) {
  Parts parts;
  factor_line_runs_into(literal, lines, parts);
  return parts.take();
}

}  // namespace detail

namespace compact {

namespace {

Encoded concatenation(std::string_view input, const KnownText& known) {
  const std::vector<std::string_view>* const lines = known.lines;
  const std::vector<std::string_view> segments = detail::segment(input);
  Pieces folded;
  detail::fold_repeats_into(segments, folded);

  Pieces parts;
  for (Piece& part : folded.list()) {
    if (part.kind != Piece::Kind::Literal) {
      parts.add(std::move(part));
      continue;
    }
    // With no repeat folded the one literal is the whole input, whose lines
    // the caller may have split already.
    if (lines != nullptr && folded.list().size() == 1 && part.text.size() == input.size()) {
      detail::factor_line_runs_into(input, *lines, parts);
    } else {
      detail::factor_line_runs_into(part.text, core::pychars::split_lines(part.text), parts);
    }
  }
  for (Piece& part : parts.list()) {
    if (part.kind != Piece::Kind::Literal) continue;
    if (std::optional<std::string> wrapped = wrap_stretch(part.text)) part = Piece{Piece::Kind::Wire, {}, 0, std::move(*wrapped)};
  }

  // The envelope {"pelmora.concat": parts} in the wire form core::dumps
  // gives its value, written straight from the parts.
  std::size_t room = 24;
  for (const Piece& part : parts.list()) room += part.kind == Piece::Kind::Wire ? part.wire.size() + 1 : part.text.size() + 40;
  std::string wire;
  wire.reserve(room + input.size() / 8);
  wire.append("{\"");
  wire.append(CONCAT);
  wire.append("\":[");
  bool first = true;
  for (const Piece& part : parts.list()) {
    if (!first) wire.push_back(',');
    first = false;
    switch (part.kind) {
      case Piece::Kind::Literal:
        core::dumps_string_to(wire, part.text);
        break;
      case Piece::Kind::Repeat:
        wire.append("{\"repeat\":");
        wire.append(std::to_string(part.count));
        wire.append(",\"text\":");
        core::dumps_string_to(wire, part.text);
        wire.push_back('}');
        break;
      case Piece::Kind::Wire:
        wire.append(part.wire);
        break;
    }
  }
  wire.append("]}");

  const std::uint64_t length = known.length ? *known.length : text::length(input);
  const std::uint64_t limit = std::max<std::uint64_t>(standalone::codec::MIN_VERIFICATION_LIMIT, detail::sat_mul(4, length));
  // The wire text is proven by reading it; where that reading does not say
  // yes, the decoder judges its value.
  if (!detail::concat_wire_decodes_to(wire, input, length, limit)) {
    const Json restored =
        decode(core::strict_loads(wire), static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
    if (!restored.is_string() || restored.as_string() != input) throw ProofFailure("text round trip mismatch");
  }
  return Encoded{std::move(wire), std::string(TEXT_KIND)};
}

}  // namespace

Encoded text_candidate(std::string_view input) { return concatenation(input, {}); }

Encoded text_candidate(std::string_view input, const KnownText& known) { return concatenation(input, known); }

}  // namespace compact
}  // namespace brindlecoast::service::optimizer
