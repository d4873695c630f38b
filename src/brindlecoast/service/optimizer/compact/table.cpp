/*
 * Packs a JSON array of objects with the same keys in the same order into one envelope of column
 * names, shared string prefixes and rows of cells. table_candidate parses and checks the input,
 * lets column_prefix pick the columns to shorten, then writes their cells through prefixed_cell.
 * Values the caller protects stay whole in the rows, and those in shortened columns are listed
 * under literal_values. The result is decoded again and compared with the parsed input before it
 * is returned: a mismatch ends in ProofFailure, unsuitable input in InvalidValue.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"
#include "brindlecoast/service/optimizer/compact/detail.hpp"
#include "brindlecoast/service/optimizer/proof.hpp"

namespace brindlecoast::service::optimizer::compact {
namespace {

namespace text = core::text;
using core::InvalidValue;
using core::JsonArray;
using core::JsonObject;

constexpr std::size_t kFewestRecords = 4;
constexpr std::size_t kShortestPrefix = 2;

constexpr std::string_view kRuleV1 =
    "Map each row to columns. Prepend prefixes to the string form of the corresponding cells. All rows and values "
    "are retained.";
constexpr std::string_view kRuleV2 =
    "Map each row to columns. In prefixed columns, values listed in literal_values are already complete; prepend "
    "the prefix to all other cells. All rows, duplicates and values are retained.";

// A value that starts with a date: four, two and two decimal digits joined
// by '-', then the end, a single final newline, a space or a 'T'.
bool starts_with_date(std::string_view s) {
  std::size_t pos = 0;
  auto digits = [&](int n) {
    for (int k = 0; k < n; ++k) {
      if (pos >= s.size() || !core::pychars::is_decimal(text::next(s, pos))) return false;
    }
    return true;
  };
  auto dash = [&] {
    if (pos >= s.size() || s[pos] != '-') return false;
    ++pos;
    return true;
  };
  // Only the shape counts, not the calendar: "2024-99-99" passes, while "2024-01-055" fails
  // because the rest starts with '5'.
  if (!(digits(4) && dash() && digits(2) && dash() && digits(2))) return false;
  const std::string_view rest = s.substr(pos);
  return rest.empty() || rest == "\n" || rest.front() == ' ' || rest.front() == 'T';
}

// "0", or 1 to 15 ASCII digits without a leading zero.
bool is_integer_remainder(std::string_view s) noexcept {
  if (s == "0") return true;
  // At most fifteen digits keep std::stoll in prefixed_cell from overflowing, and a leading zero,
  // as in "007", would be lost in a number.
  if (s.empty() || s.size() > 15 || s.front() < '1' || s.front() > '9') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One column to shorten. literals holds the protected values found in it, without duplicates;
// their order matters because they are looked up by binary search.
struct Prefixed {
  std::size_t column;
  std::string prefix;
  std::vector<std::string> literals;  // sorted by code point
};

// The prefix the column's string values share, when it is worth factoring.
std::optional<std::string> column_prefix(const JsonArray& records, std::size_t column) {
  std::optional<std::string_view> common;
  for (const auto& record : records) {
    // Access by position relies on table_candidate having checked that every record has the first
    // one's keys in the same order.
    const Json& value = record.as_object().item(column).second;
    if (!value.is_string()) return std::nullopt;
    const std::string_view s = value.as_string();
    // The prefix can only shrink: "item-12", "item-15", "item-2" give "item-12", "item-1", "item-"
    // in turn.
    common = common ? common->substr(0, text::common_prefix(*common, s)) : s;
  }
  if (text::length(*common) < kShortestPrefix) return std::nullopt;
  bool all_dates = true;
  for (const auto& record : records) {
    const std::string& s = record.as_object().item(column).second.as_string();
    // The prefix starts every value, so equal sizes mean the value is the prefix itself; a column
    // of identical strings is turned down here too.
    if (s.size() == common->size()) return std::nullopt;  // no remainder may be empty
    all_dates = all_dates && starts_with_date(s);
  }
  if (all_dates) return std::nullopt;
  return std::string(*common);
}

Json prefixed_cell(const std::string& value, const Prefixed& p) {
  // With prefix "item-", "item-12" becomes the number 12 and "item-007" the string "007"; a
  // protected value is tested first and stays whole.
  if (std::binary_search(p.literals.begin(), p.literals.end(), value)) return Json(value);
  const std::string_view rest = std::string_view(value).substr(p.prefix.size());
  if (is_integer_remainder(rest)) return Json(std::stoll(std::string(rest)));
  return Json(std::string(rest));
}

}  // namespace

Encoded table_candidate(std::string_view input, const std::vector<std::string>& protected_values) {
  const Json value = core::strict_loads(input);
  if (!value.is_array() || value.as_array().size() < kFewestRecords) throw InvalidValue("expected object array");
  const JsonArray& records = value.as_array();
  for (const auto& record : records) {
    if (!record.is_object()) throw InvalidValue("expected object array");
  }

  const JsonObject& first = records.front().as_object();
  if (first.empty()) throw InvalidValue("ordered homogeneous keys required");
  for (const auto& record : records) {
    const JsonObject& o = record.as_object();
    bool same = o.size() == first.size();
    // Key order counts because cells are stored by position; comparing sizes first keeps item(k)
    // within both objects.
    for (std::size_t k = 0; same && k < o.size(); ++k) same = o.item(k).first == first.item(k).first;
    if (!same) throw InvalidValue("ordered homogeneous keys required");
  }

  const std::unordered_set<std::string_view> protect(protected_values.begin(), protected_values.end());
  std::vector<Prefixed> prefixed;
  for (std::size_t c = 0; c < first.size(); ++c) {
    auto prefix = column_prefix(records, c);
    if (!prefix) continue;
    Prefixed p{c, std::move(*prefix), {}};
    if (!protect.empty()) {
      for (const auto& record : records) {
        const std::string& s = record.as_object().item(c).second.as_string();
        if (protect.contains(s)) p.literals.push_back(s);
      }
      // For UTF-8, the byte order of std::string equals code point order. Sorting also brings
      // duplicates together, which std::unique needs.
      std::sort(p.literals.begin(), p.literals.end());
      p.literals.erase(std::unique(p.literals.begin(), p.literals.end()), p.literals.end());
    }
    prefixed.push_back(std::move(p));
  }

  // A remainder that equals a literal value would read back as that whole
  // value: such a column keeps neither prefix nor literals.
  std::erase_if(prefixed, [&records](const Prefixed& p) {
    if (p.literals.empty()) return false;
    for (const auto& record : records) {
      const std::string& s = record.as_object().item(p.column).second.as_string();
      if (std::binary_search(p.literals.begin(), p.literals.end(), s)) continue;
      const std::string rest = s.substr(p.prefix.size());
      // With prefix "ab" and literal "ab1", the value "abab1" leaves "ab1", which would be taken
      // for the literal, so the column is dropped.
      if (std::binary_search(p.literals.begin(), p.literals.end(), rest)) return true;
    }
    return false;
  });

  // Taken after the erasure, so a dropped column no longer asks for the referenced format.
  const bool referenced =
      std::any_of(prefixed.begin(), prefixed.end(), [](const Prefixed& p) { return !p.literals.empty(); });
  // These pointers lead into prefixed, so they are taken only once that vector has stopped growing
  // and shrinking.
  std::vector<const Prefixed*> by_column(first.size(), nullptr);
  for (const auto& p : prefixed) by_column[p.column] = &p;

  JsonArray columns;
  JsonObject prefixes;
  JsonObject literal_values;
  for (std::size_t c = 0; c < first.size(); ++c) {
    columns.emplace_back(first.item(c).first);
    if (const Prefixed* p = by_column[c]) {
      prefixes.insert(first.item(c).first, Json(p->prefix));
      if (!p->literals.empty()) {
        JsonArray list;
        for (const auto& s : p->literals) list.emplace_back(s);
        literal_values.insert(first.item(c).first, Json(std::move(list)));
      }
    }
  }
  JsonArray rows;
  rows.reserve(records.size());
  for (const auto& record : records) {
    const JsonObject& o = record.as_object();
    JsonArray cells;
    cells.reserve(o.size());
    for (std::size_t c = 0; c < o.size(); ++c) {
      const Json& v = o.item(c).second;
      cells.push_back(by_column[c] ? prefixed_cell(v.as_string(), *by_column[c]) : v);
    }
    rows.emplace_back(std::move(cells));
  }

  JsonObject envelope;
  envelope.insert("format", Json(std::string(referenced ? REFERENCED_TABLE : TABLE)));
  envelope.insert("decode", Json(std::string(referenced ? kRuleV2 : kRuleV1)));
  envelope.insert("columns", Json(std::move(columns)));
  envelope.insert("prefixes", Json(std::move(prefixes)));
  envelope.insert("rows", Json(std::move(rows)));
  if (referenced) envelope.insert("literal_values", Json(std::move(literal_values)));
  const Json packed(std::move(envelope));

  const std::uint64_t limit =
      std::max<std::uint64_t>(standalone::codec::MIN_VERIFICATION_LIMIT, detail::sat_mul(6, text::length(input)));
  // Without the cap at INT64_MAX a larger limit would turn negative in the signed cast.
  const Json restored = decode(packed, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  // Compared with the serialized parsed value rather than the raw input, so white space between
  // input tokens makes no difference.
  if (core::dumps(restored) != core::dumps(value)) throw ProofFailure("table round trip mismatch");
  return Encoded{core::dumps(packed), std::string(TABLE_KIND)};
}

}  // namespace brindlecoast::service::optimizer::compact
