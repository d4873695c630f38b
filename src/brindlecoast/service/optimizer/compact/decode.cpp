/*
 * Expands concatenation envelopes and row tables back into their value, and separately checks a
 * concatenation's wire text against a known text without building anything. The decoding path
 * picks the envelope's shape, validates each piece, charges it to one Budget passed by reference,
 * and only then appends or inserts output. The wire check walks two cursors, one in the wire and
 * one in the text, and derives the decoder's charge from the number of parts. The two paths must
 * therefore agree on cost: a change to what a concatenation part is charged has to be made in
 * both.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/compact/detail.hpp"
#include "brindlecoast/standalone/codec/formats.hpp"
#include "brindlecoast/standalone/codec/wire_proof.hpp"

namespace brindlecoast::service::optimizer::compact {
namespace {

namespace text = core::text;
using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;
using detail::Budget;
using detail::sat_add;
using detail::sat_mul;

// Bounds the integer cells accepted under a prefixed column: 999999999999999 passes, while one
// more is refused and has to arrive as a string.
constexpr std::int64_t kLargestPrefixedInteger = 1'000'000'000'000'000;  // exclusive

// Equal size plus the presence of each name rules out extra members as well as missing ones,
// provided the names passed in are distinct. Member order does not matter here, unlike in the wire
// reader below.
bool has_exactly(const JsonObject& o, std::initializer_list<std::string_view> names) {
  if (o.size() != names.size()) return false;
  for (auto name : names) {
    if (!o.contains(name)) return false;
  }
  return true;
}

// A positive count of copies; a count beyond int64 saturates, which no
// budget can pay for unless the copied text is empty.
std::uint64_t positive_count(const Json& n) {
  // Zero and negative counts fall through to the refusal, so a returned count is at least 1.
  if (n.is_int64() && n.as_int() >= 1) return static_cast<std::uint64_t>(n.as_int());
  if (n.kind() == Json::Kind::BigInt && !n.as_bigint().negative()) return std::numeric_limits<std::uint64_t>::max();
  throw InvalidValue("invalid repeat");
}

// The early return matters because a saturated count reaches this point when the unit is empty:
// its charge is only 1, yet the loop would run for 2^64 - 1 rounds.
void append_copies(std::string& out, std::string_view s, std::uint64_t n) {
  if (s.empty()) return;
  for (std::uint64_t k = 0; k < n; ++k) out.append(s);
}

// Relies on the caller having checked the member names, so the three lookups find their members
// and only trailing_newline may be absent.
void decode_line_run(const JsonObject& part, Budget& budget, std::string& out) {
  const Json& prefix = part.at("line_prefix");
  const Json& suffix = part.at("line_suffix");
  const Json& lines = part.at("lines");
  const Json* trailing = part.find("trailing_newline");
  // Types are settled for the whole part before anything is measured, because the string accessors
  // below are called without further checks. An empty list of lines is refused.
  bool ok = prefix.is_string() && suffix.is_string() && lines.is_array() && !lines.as_array().empty() &&
            (trailing == nullptr || trailing->is_bool());
  if (ok) {
    for (const auto& line : lines.as_array()) ok = ok && line.is_string();
  }
  if (!ok) throw InvalidValue("invalid line affixes");
  const bool newline = trailing != nullptr && trailing->as_bool();
  const auto& items = lines.as_array();
  const std::uint64_t count = items.size();
  // Affixes are paid once per line, then the middles, then one per line. Prefix "ab" with lines
  // "1" and "2" costs 4 + 2 + 2 = 8 for the 7 characters "ab1\nab2": one newline stands between
  // two lines, and the spare unit is the charge for the part itself.
  std::uint64_t charge = sat_mul(count, sat_add(text::length(prefix.as_string()), text::length(suffix.as_string())));
  for (const auto& line : items) charge = sat_add(charge, text::length(line.as_string()));
  charge = sat_add(sat_add(charge, count), newline ? 1 : 0);
  // Must stay ahead of the appends, as a long prefix shared by many short lines can expand far
  // beyond the size of the envelope.
  budget.spend(charge);
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out.push_back('\n');
    out.append(prefix.as_string());
    out.append(items[k].as_string());
    out.append(suffix.as_string());
  }
  if (newline) out.push_back('\n');
}

// All parts draw on the same budget, so the limit holds for the joined text and not for each part
// alone.
std::string decode_concat(const Json& parts, Budget& budget) {
  if (!parts.is_array()) throw InvalidValue("expected parts");
  std::string out;
  for (const auto& part : parts.as_array()) {
    if (part.is_string()) {
      // The extra 1 makes even an empty string cost something, which bounds the number of parts
      // too.
      budget.spend(sat_add(1, text::length(part.as_string())));
      out.append(part.as_string());
      continue;
    }
    if (part.is_object()) {
      const auto& o = part.as_object();
      if (has_exactly(o, {"lines", "line_prefix", "line_suffix"}) ||
          has_exactly(o, {"lines", "line_prefix", "line_suffix", "trailing_newline"})) {
        decode_line_run(o, budget, out);
        continue;
      }
      if (has_exactly(o, {"repeat", "text"})) {
        const Json& s = o.at("text");
        if (!s.is_string()) throw InvalidValue("invalid repeat");
        const std::uint64_t n = positive_count(o.at("repeat"));
        // Three copies of "ab" cost 1 + 2 * 3 = 7 and write 6 characters. The product saturates
        // instead of wrapping, so a huge count cannot turn into a small charge.
        budget.spend(sat_add(1, sat_mul(text::length(s.as_string()), n)));
        append_copies(out, s.as_string(), n);
        continue;
      }
    }
    // Reached by numbers, booleans, null, arrays and objects whose member names fit neither shape.
    throw InvalidValue("invalid part");
  }
  return out;
}

// One column of a row table, as the header declares it.
struct Column {
  std::string name;
  // Null means the column has no prefix and its cells are copied as they are; an empty prefix is a
  // different case and still turns integers into strings. This pointer and the literals' views
  // point into the envelope, which must outlive the columns.
  const std::string* prefix = nullptr;
  std::uint64_t prefix_length = 0;
  std::unordered_set<std::string_view> literals;
};

// Reads the columns first, since prefixes and literal values are both looked up by column name.
// `referenced` is set from the format tag and decides whether literal values may be listed.
std::vector<Column> read_header(const JsonObject& envelope, bool& referenced) {
  const Json* format = envelope.find("format");
  if (format == nullptr || !format->is_string() ||
      (format->as_string() != TABLE && format->as_string() != REFERENCED_TABLE)) {
    throw InvalidValue("unknown compact format");
  }
  referenced = format->as_string() == REFERENCED_TABLE;

  const Json* columns = envelope.find("columns");
  if (columns == nullptr || !columns->is_array() || columns->as_array().empty()) throw InvalidValue("invalid columns");
  std::vector<Column> out;
  out.reserve(columns->as_array().size());
  // The keys view the envelope's own strings rather than the names copied into `out`, so they do
  // not depend on where the Column objects live.
  std::unordered_map<std::string_view, std::size_t> positions;
  for (const auto& name : columns->as_array()) {
    // The index is taken before the push, so it is the position the column is about to get. A
    // failed insertion means a duplicate name, which would give a record two members with one key.
    if (!name.is_string() || !positions.try_emplace(name.as_string(), out.size()).second) {
      throw InvalidValue("invalid columns");
    }
    out.push_back(Column{name.as_string()});
  }
  // The pointers returned stay valid because `out` no longer grows once the columns have been
  // read.
  auto column = [&](std::string_view name) -> Column* {
    auto it = positions.find(name);
    return it == positions.end() ? nullptr : &out[it->second];
  };

  // The member is required even when no column has a prefix; an empty object then stands for none.
  const Json* prefixes = envelope.find("prefixes");
  if (prefixes == nullptr || !prefixes->is_object()) throw InvalidValue("invalid prefixes");
  for (const auto& [name, prefix] : prefixes->as_object()) {
    Column* c = column(name);
    if (c == nullptr || !prefix.is_string()) throw InvalidValue("invalid prefixes");
    c->prefix = &prefix.as_string();
    c->prefix_length = text::length(prefix.as_string());
  }

  const Json* literal_values = envelope.find("literal_values");
  if (literal_values != nullptr) {
    if (!literal_values->is_object()) throw InvalidValue("invalid literal values");
    const auto& lists = literal_values->as_object();
    // An empty object passes under either tag, while a listed column needs the v2 tag.
    if (!lists.empty() && !referenced) throw InvalidValue("invalid literal values");
    for (const auto& [name, list] : lists) {
      // Requiring a prefix entry also guarantees that the column lookup below is not null, because
      // each prefix name was matched to a column above.
      if (!prefixes->as_object().contains(name) || !list.is_array()) throw InvalidValue("invalid literal values");
      Column* c = column(name);
      for (const auto& value : list.as_array()) {
        if (!value.is_string() || !c->literals.insert(value.as_string()).second) {
          throw InvalidValue("invalid literal values");
        }
      }
    }
  }
  return out;
}

Json decode_table(const JsonObject& envelope, Budget& budget) {
  bool referenced = false;
  const std::vector<Column> columns = read_header(envelope, referenced);
  const Json* rows = envelope.find("rows");
  if (rows == nullptr || !rows->is_array()) throw InvalidValue("invalid rows");

  // Two braces, then each quoted name with its colon and a comma. Columns "id" and "n" give 2 + (4
  // + 2) + (3 + 2) = 13 per row, so ten rows cost 130 before a single cell is read.
  std::uint64_t row_structure = 2;
  for (const auto& c : columns) row_structure = sat_add(row_structure, detail::string_wire_length(c.name) + 2);
  // Paid before the reserve below, so the row count is checked against the budget before memory is
  // set aside for it.
  budget.spend(sat_mul(rows->as_array().size(), row_structure));

  JsonArray out;
  out.reserve(rows->as_array().size());
  for (const auto& row : rows->as_array()) {
    if (!row.is_array() || row.as_array().size() != columns.size()) throw InvalidValue("row width mismatch");
    const auto& cells = row.as_array();
    JsonObject record;
    record.reserve(columns.size());
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const Column& c = columns[k];
      const Json& cell = cells[k];
      // A cell equal to one of the column's literals is already the whole value and must not get
      // the prefix. The comparison applies to strings only; an integer cell is still treated as a
      // suffix.
      const bool literal = cell.is_string() && c.literals.contains(cell.as_string());
      if (c.prefix == nullptr || literal) {
        budget.spend(detail::wire_length(cell));
        record.insert(c.name, cell);
        continue;
      }
      // Declared outside the branch because `rest` may view it until the value has been built.
      // With prefix "A-", the integer 17 gives "A-17", whereas a suffix with leading zeros such as
      // "017" has to be a string cell to keep them.
      std::string digits;
      std::string_view rest;
      if (cell.is_int64() && cell.as_int() >= 0 && cell.as_int() < kLargestPrefixedInteger) {
        digits = std::to_string(cell.as_int());
        rest = digits;
      } else if (cell.is_string()) {
        rest = cell.as_string();
      } else {
        throw InvalidValue("invalid prefix suffix");
      }
      // The charge counts code points, while the reserve below counts bytes.
      budget.spend(sat_add(c.prefix_length, text::length(rest)));
      std::string value;
      value.reserve(c.prefix->size() + rest.size());
      value.append(*c.prefix);
      value.append(rest);
      record.insert(c.name, Json(std::move(value)));
    }
    out.emplace_back(std::move(record));
  }
  return Json(std::move(out));
}

// Takes the budget by value, so each decode starts with a full allowance, then hands it on by
// reference. A single member under another key goes on to the table reader, which refuses it for
// want of a format.
Json decode_with(const Json& envelope, Budget budget) {
  if (!envelope.is_object()) throw InvalidValue("expected envelope");
  const auto& members = envelope.as_object();
  if (members.size() == 1) {
    if (const Json* parts = members.find(CONCAT)) return Json(decode_concat(*parts, budget));
  }
  return decode_table(members, budget);
}

// A reader of a concatenation envelope's wire text that compares what the
// decoder would write with the text as it goes.
class ConcatProof {
 public:
  // Both views are borrowed, and the cursors only move forward, so an object serves for one call
  // of parts().
  ConcatProof(std::string_view wire, std::string_view text) : wire_(wire), text_(text) {}

  // The number of parts when the wire decodes to the text, else nothing.
  std::optional<std::uint64_t> parts() {
    if (!literal("{\"pelmora.concat\":[")) return std::nullopt;
    std::uint64_t count = 0;
    // An empty list is accepted with a count of 0 and can match only an empty text.
    if (!literal("]")) {
      do {
        if (!part()) return std::nullopt;
        ++count;
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    // Both cursors must have reached their ends: leftover text means the wire decodes to a mere
    // beginning of it.
    if (!literal("}") || at_ != wire_.size() || pos_ != text_.size()) return std::nullopt;
    return count;
  }

 private:
  // Moves the cursor only on a match, which lets callers try one alternative after another from
  // the same place. The subtraction needs at_ to stay within the wire.
  bool literal(std::string_view s) {
    if (wire_.size() - at_ < s.size() || std::memcmp(wire_.data() + at_, s.data(), s.size()) != 0) return false;
    at_ += s.size();
    return true;
  }

  // Reads the string at `from` in the wire, matching its value against the
  // text from pos_ on; `from` ends past it, pos_ past the matched text.
  bool string_at(std::size_t& from) { return standalone::codec::wire_string_matches(wire_, from, text_, pos_); }

  bool string_here() { return string_at(at_); }

  // The first '"' or '\\' at or after `from`, or the end.
  std::size_t quote_or_backslash(std::size_t from) const {
    const char* p = wire_.data() + from;
    const char* const end = wire_.data() + wire_.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Loads 16 unaligned bytes only while that many remain; the byte loop below finishes the tail.
    // Bit k of the mask stands for byte k, so a lowest set bit of 3 means the match is at p + 3.
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
      if (mask != 0) return static_cast<std::size_t>(p - wire_.data()) + static_cast<std::size_t>(std::countr_zero(mask));
      p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return static_cast<std::size_t>(p - wire_.data());
  }

  // The text's next `n` bytes equal text_[from, from + n).
  bool again(std::size_t from, std::size_t n) {
    // Checks the length before comparing. The source range was matched earlier and ends at or
    // before pos_, so it needs no check of its own.
    if (n > text_.size() - pos_ || std::memcmp(text_.data() + pos_, text_.data() + from, n) != 0) return false;
    pos_ += n;
    return true;
  }

  bool part() {
    if (at_ < wire_.size() && wire_[at_] == '"') return string_here();
    if (literal("{\"repeat\":")) return repeat();
    if (literal("{\"line_prefix\":")) return line_run();
    return false;
  }

  // {"repeat":count,"text":unit}, the count a positive int64 written
  // plainly. The proof takes counts up to 9223372036854775799 and leaves the
  // last eight of int64 to the full decoder, as it need not take every one.
  bool repeat() {
    constexpr std::uint64_t kLargestCount = std::numeric_limits<std::int64_t>::max() / 10 * 10 - 1;
    std::uint64_t count = 0;
    const std::size_t digits = at_;
    while (at_ < wire_.size() && wire_[at_] >= '0' && wire_[at_] <= '9') {
      const std::optional<std::uint64_t> next = core::arith::append_digit(count, wire_[at_] - '0', kLargestCount);
      if (!next) return false;
      count = *next;
      ++at_;
    }
    // Refuses a missing count, zero and leading zeros. The count is thus at least 1, and the
    // subtraction below cannot wrap.
    if (at_ == digits || wire_[digits] == '0' || !literal(",\"text\":")) return false;
    // Only the first copy is read from the wire; the others are compared with it inside the text.
    // For "ababab" and a count of 3, the unit is 2 bytes at 0, and two more comparisons take pos_
    // to 6.
    const std::size_t unit = pos_;
    if (!string_here() || !literal("}")) return false;
    const std::size_t n = pos_ - unit;
    // An empty unit writes nothing whatever its count, and leaving here also keeps the division
    // below from dividing by zero.
    if (n == 0) return true;
    // Refuses a count the remaining text cannot hold before any copy is compared.
    if (count - 1 > (text_.size() - pos_) / n) return false;
    for (std::uint64_t k = 1; k < count; ++k) {
      if (!again(unit, n)) return false;
    }
    return true;
  }

  // {"line_prefix":p,"line_suffix":s,"lines":[...]} with an optional
  // "trailing_newline" boolean last. The affixes are matched in the text
  // where the first line has them, and compared there for the others.
  bool line_run() {
    // The wire gives both affixes before the lines, but in the text they surround each line. Their
    // wire positions are kept and the strings skipped until the first line shows where they fall.
    std::size_t prefix_wire = at_;
    if (!skip_string() || !literal(",\"line_suffix\":")) return false;
    std::size_t suffix_wire = at_;
    if (!skip_string() || !literal(",\"lines\":[")) return false;
    std::size_t prefix = 0;
    std::size_t prefix_size = 0;
    std::size_t suffix = 0;
    std::size_t suffix_size = 0;
    bool first = true;
    do {
      // With prefix "x=", suffix ";" and text "x=1;\nx=2;", the first line fixes the prefix at 0
      // with size 2 and the suffix at 3 with size 1. The second line must then start with a
      // newline and repeat those bytes.
      if (first) {
        prefix = pos_;
        if (!string_at(prefix_wire)) return false;
        prefix_size = pos_ - prefix;
      } else if (pos_ == text_.size() || text_[pos_++] != '\n' || !again(prefix, prefix_size)) {
        return false;
      }
      if (!string_here()) return false;
      if (first) {
        suffix = pos_;
        if (!string_at(suffix_wire)) return false;
        suffix_size = pos_ - suffix;
      } else if (!again(suffix, suffix_size)) {
        return false;
      }
      first = false;
    } while (literal(","));
    if (!literal("]")) return false;
    // A false flag and an absent one decode alike; a true one needs one more newline in the text.
    if (literal("}") || literal(",\"trailing_newline\":false}")) return true;
    if (!literal(",\"trailing_newline\":true}")) return false;
    if (pos_ == text_.size() || text_[pos_] != '\n') return false;
    ++pos_;
    return true;
  }

  // Steps over a string without reading its value.
  bool skip_string() {
    if (at_ >= wire_.size() || wire_[at_] != '"') return false;
    std::size_t from = at_ + 1;
    for (;;) {
      from = quote_or_backslash(from);
      if (from == wire_.size()) return false;
      if (wire_[from] == '"') break;
      from += 2;  // an escape's first character after the backslash
      // A backslash as the last byte puts `from` beyond the end, which has to be caught before it
      // is used as an offset again.
      if (from > wire_.size()) return false;
    }
    at_ = from + 1;
    return true;
  }

  std::string_view wire_;
  std::string_view text_;
  std::size_t at_ = 0;   // in the wire
  std::size_t pos_ = 0;  // in the text
};

}  // namespace
}  // namespace brindlecoast::service::optimizer::compact

namespace brindlecoast::service::optimizer::detail {

// Relies on the caller for text_length, which is not recounted here. A text of 100 characters in 3
// parts needs a limit of at least 103.
bool concat_wire_decodes_to(std::string_view wire, std::string_view text, std::uint64_t text_length,
                            std::uint64_t max_output_chars) {
  const std::optional<std::uint64_t> parts = compact::ConcatProof(wire, text).parts();
  // The decoder charges each part one more than the characters it writes.
  return parts && sat_add(text_length, *parts) <= std::min(max_output_chars, Budget::kMost);
}

}  // namespace brindlecoast::service::optimizer::detail

namespace brindlecoast::service::optimizer::compact {

Json decode(const Json& envelope, std::int64_t max_output_chars) {
  // Has to precede the cast, which would turn -1 into the largest unsigned limit.
  if (max_output_chars < 0) throw InvalidValue("invalid expansion budget");
  return decode_with(envelope, Budget(static_cast<std::uint64_t>(max_output_chars)));
}

Json decode(const Json& envelope, const Json& max_output_chars) {
  const std::optional<std::uint64_t> limit = detail::read_limit(max_output_chars);
  if (!limit) throw InvalidValue("invalid expansion budget");
  return decode_with(envelope, Budget(*limit));
}

// codec::decode hands these envelopes to this module.
namespace {
using standalone::codec::FormatRegistration;
using standalone::codec::FormatSelector;
// A concatenation is recognised by its only key, a table by its format tag. The constructor's
// parameter type selects which overload of decode is registered.
const FormatRegistration kConcatRegistration(FormatSelector::SoleKey, CONCAT, &decode, 60);
const FormatRegistration kTableRegistration(FormatSelector::Member, TABLE, &decode, 70);
const FormatRegistration kReferencedTableRegistration(FormatSelector::Member, REFERENCED_TABLE, &decode, 80);
}  // namespace

}  // namespace brindlecoast::service::optimizer::compact
