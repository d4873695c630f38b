// Selection: chunks scored below the threshold are hidden run by run behind
// marker lines; the result stands only when it saves enough and restores
// exactly.

#include <algorithm>
#include <unordered_map>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/service/optimizer/chunk_select/internal.hpp"
#include "brindlecoast/service/optimizer/chunk_select/patterns.hpp"

namespace brindlecoast::service::optimizer::chunk_select {

// The same grammar as marker_at() reads by hand and marker() writes. A change to the marker's
// wording has to be made in this pattern, in both functions and in the head and tail constants
// together, or restore() stops recognising what select() wrote.
const std::string_view MARKER_RE =
    "\\[pelmora:tool h=([0-9a-f]{24}) lines \\d+-\\d+ of \\d+ hidden \\(~\\d+ tokens\\); exact text via "
    "pelmora_expand_code\\]";

namespace {

// restore() searches for this head, while marker() builds its opening from "[", MARK and " h=", so
// the two spellings must agree byte for byte.
constexpr std::string_view kMarkerHead = "[pelmora:tool h=";
constexpr std::string_view kMarkerTail = " tokens); exact text via pelmora_expand_code]";
constexpr std::size_t kHandleLength = 24;

// Code-point offsets of a text to byte offsets, for offsets that only grow.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  // Steps forward from the last position by decoding one code point at a time, so a whole pass
  // over the text is linear. A smaller index than before returns the old position unchanged. For
  // "éa", index 1 gives byte 2.
  std::size_t byte_at(std::size_t index) {
    while (index_ < index) {
      std::size_t pos = byte_;
      (void)core::text::next(text_, pos);
      byte_ = pos;
      ++index_;
    }
    return byte_;
  }

 private:
  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t byte_ = 0;
};

// Line feeds before each offset, for offsets that only grow.
class LineCounter {
 public:
  explicit LineCounter(std::u32string_view text) : text_(text) {}
  // The line number, from 1, on which `offset` lies: in "a\nb\nc" offset 2 has one feed before it
  // and gives 2.
  std::size_t line_at(std::size_t offset) {
    for (; at_ < offset; ++at_) feeds_ += text_[at_] == U'\n' ? 1 : 0;
    return feeds_ + 1;
  }

 private:
  std::u32string_view text_;
  std::size_t at_ = 0;
  std::size_t feeds_ = 0;
};

// The end of "\d+" at `pos` (Unicode decimal digits), or `pos` when none.
std::size_t digits_end(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    // The decode moves `next`, not `pos`, so the first character that is not a digit stays unread
    // for the caller.
    if (!core::pychars::is_decimal(core::text::next(s, next))) break;
    pos = next;
  }
  return pos;
}

// Moves `pos` past `lit` only on a match. Near the end substr() returns a shorter piece, which
// compares unequal; `pos` must not exceed s.size(), or substr() throws.
bool literal_at(std::string_view s, std::size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

bool digits_at(std::string_view s, std::size_t& pos) {
  const std::size_t end = digits_end(s, pos);
  if (end == pos) return false;
  pos = end;
  return true;
}

// A marker starting at byte `start`: its end, with the handle's offset.
std::optional<std::size_t> marker_at(std::string_view s, std::size_t start) {
  std::size_t pos = start;
  if (!literal_at(s, pos, kMarkerHead)) return std::nullopt;
  // The subtraction cannot wrap, because the head has just matched and `pos` is at most s.size().
  if (s.size() - pos < kHandleLength) return std::nullopt;
  for (std::size_t i = 0; i < kHandleLength; ++i) {
    const char c = s[pos + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  pos += kHandleLength;
  // The terms run left to right and each moves `pos` for the next, so their order is the marker's
  // grammar; the first failure ends the chain.
  if (!literal_at(s, pos, " lines ") || !digits_at(s, pos) || !literal_at(s, pos, "-") || !digits_at(s, pos) ||
      !literal_at(s, pos, " of ") || !digits_at(s, pos) || !literal_at(s, pos, " hidden (~") || !digits_at(s, pos) ||
      !literal_at(s, pos, kMarkerTail)) {
    return std::nullopt;
  }
  return pos;
}

// A function-local static, so select() can hold a reference to it when the caller passes no
// context.
const Context& empty_context() {
  static const Context empty;
  return empty;
}

}  // namespace

std::string marker(std::string_view handle, std::size_t first_line, std::size_t last_line, std::size_t total_lines,
                   std::size_t tokens_hidden) {
  std::string out;
  out.reserve(112);
  out += "[";
  out += MARK;
  out += " h=";
  out += handle;
  out += " lines ";
  out += std::to_string(first_line);
  out += "-";
  out += std::to_string(last_line);
  out += " of ";
  out += std::to_string(total_lines);
  out += " hidden (~";
  out += std::to_string(tokens_hidden);
  out += kMarkerTail;
  return out;
}

// Copies the wire and puts the table's text in place of each marker. Inserted text goes straight
// to the output and is not searched again, so a marker inside it would stay as it is. If the table
// lists a handle twice, the later text wins.
std::string restore(std::string_view wire, const Table& table) {
  std::unordered_map<std::string_view, std::string_view> entries;
  for (const auto& [handle, text] : table) entries[handle] = text;
  std::string out;
  out.reserve(wire.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = wire.find(kMarkerHead, pos)) != std::string_view::npos) {
    const std::optional<std::size_t> end = marker_at(wire, pos);
    if (!end) {
      // A head without a complete marker is ordinary text: only the search position moves, and the
      // bytes go out with the next copied stretch.
      ++pos;
      continue;
    }
    const std::string_view handle = wire.substr(pos + kMarkerHead.size(), kHandleLength);
    const auto entry = entries.find(handle);
    // A well-formed marker with an unknown handle throws rather than passing through; select()
    // turns that into an empty result.
    if (entry == entries.end()) throw core::MissingKey(std::string(handle));
    out.append(wire.substr(copied, pos - copied));
    out.append(entry->second);
    copied = pos = *end;
  }
  out.append(wire.substr(copied));
  return out;
}

std::optional<Selected> select(std::string_view text, const Context* context, const Tokens& tok,
                               const Options& options) {
  // Text that already carries a marker would have it expanded, or rejected, by restore(), so the
  // round trip could not be relied on.
  if (text.find("pelmora:tool h=") != std::string_view::npos ||
      text.find("pelmora:recovered") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::u32string cps = detail::code_points(text);
  const Split cut = split(cps);
  if (cut.spans.size() < 2) return std::nullopt;
  const std::vector<std::u32string_view> lines = detail::line_texts(cps, cut.units);
  const Context& ctx = context != nullptr ? *context : empty_context();
  const Features feats = features(lines, cut.spans, cut.header, ctx, tok);

  // Owns the loaded model for the rest of the call, since `model` is only a raw pointer. An
  // explicit options.model takes precedence, and with no model at all rule_score() scores the
  // chunks.
  std::shared_ptr<const Model> loaded;
  const Model* model = options.model;
  if (model == nullptr && options.models != nullptr) {
    loaded = options.models->load_model();
    model = loaded.get();
  }
  const std::size_t n = cut.spans.size();
  std::vector<bool> keep(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double score = model != nullptr ? model->score(feats.rows[k]) : rule_score(feats.rows[k]);
    // A score equal to tau keeps the chunk.
    keep[k] = score >= options.tau;
  }
  if (options.keep_errors) {
    // Chunks with an error word are kept whatever their score. The header chunk is left out of
    // this rescue, so its score alone decides. Whole words count: "failed" rescues a chunk,
    // "errors" does not.
    for (std::size_t k = cut.header ? 1 : 0; k < n; ++k) {
      if (!keep[k] && patterns::error_token(feats.texts[k])) keep[k] = true;
    }
  }
  if (std::all_of(keep.begin(), keep.end(), [](bool k) { return k; })) return std::nullopt;

  // One more than the feeds, as in LineCounter, so "a\nb\n" counts as 3 lines.
  const std::size_t total_lines = static_cast<std::size_t>(std::count(cps.begin(), cps.end(), U'\n')) + 1;
  Selected result;
  std::unordered_map<std::string, std::size_t> positions;  // handle -> table index
  // Both helpers only move forward. The loop asks for `a` and then `b` of each run, with runs in
  // text order, which keeps the offsets from decreasing.
  Cursor bytes(text);
  LineCounter lines_before(cps);
  std::size_t pos = 0;  // byte where the next kept stretch begins
  for (std::size_t k = 0; k < n;) {
    if (keep[k]) {
      ++k;
      continue;
    }
    // Neighbouring hidden chunks share one marker: with keep = 1,0,0,1 the run starts at k = 1 and
    // ends at j = 3, exclusive.
    std::size_t j = k;
    while (j < n && !keep[j]) ++j;
    const std::size_t a = cut.units[cut.spans[k].first].first;
    std::size_t b = cut.units[cut.spans[j - 1].second - 1].second;
    if (b - a > 1 && cps[b - 1] == U'\n') --b;
    const std::size_t first_line = lines_before.line_at(a);
    const std::size_t last_line = lines_before.line_at(b);
    const std::size_t byte_a = bytes.byte_at(a);
    const std::size_t byte_b = bytes.byte_at(b);
    const std::string_view run = text.substr(byte_a, byte_b - byte_a);
    // Thrown outside the try block below, so this reaches the caller instead of giving an empty
    // result.
    if (core::text::has_surrogate(run)) throw core::InvalidValue("hidden run has no UTF-8 form");
    const std::string handle = core::sha256_hex(run).substr(0, kHandleLength);
    // Equal runs share a handle and one table entry. Should two different runs ever share one, the
    // later text replaces the earlier and the restore check at the end rejects the result.
    if (const auto found = positions.find(handle); found != positions.end()) {
      result.table[found->second].second = std::string(run);
    } else {
      positions.emplace(handle, result.table.size());
      result.table.emplace_back(handle, std::string(run));
    }
    std::size_t hidden_tokens = 0;
    for (std::size_t c = k; c < j; ++c) hidden_tokens += feats.tokens[c];
    result.wire.append(text.substr(pos, byte_a - pos));
    result.wire += marker(handle, first_line, last_line, total_lines, hidden_tokens);
    pos = byte_b;
    k = j;
  }
  result.wire.append(text.substr(pos));

  // Measured on the whole wire, so the markers' own tokens count against the saving. In double a
  // wire that costs more gives a negative number.
  const double saved = static_cast<double>(tok(text)) - static_cast<double>(tok(result.wire));
  if (saved < options.min_hidden) return std::nullopt;
  try {
    // The result is returned only if the wire and its table rebuild the input byte for byte.
    if (restore(result.wire, result.table) != text) return std::nullopt;
  } catch (const core::MissingKey&) {
    return std::nullopt;
  }
  return result;
}

}  // namespace brindlecoast::service::optimizer::chunk_select
