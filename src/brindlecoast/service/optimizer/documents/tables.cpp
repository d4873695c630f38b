// Delimited tables and their queries.

#include "brindlecoast/service/optimizer/documents/tables.hpp"

#include <cstdint>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/documents/failures.hpp"

namespace brindlecoast::service::optimizer::documents {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// Builds the rows while the text is read, keeping no more than the limits
// allow: beyond them records and fields are only counted, since the table is
// refused once the whole text has been checked.
class Rows {
 public:
  void add_field(std::string&& field) {
    ++cells_;
    if (cells_ > TABLE_MAX_CELLS) {
      too_wide_ = true;
      return;
    }
    if (keep()) row_.emplace_back(std::move(field));
  }

  void end_record() {
    if (keep()) rows_.emplace_back(std::move(row_));
    row_ = JsonArray();
    cells_ = 0;
    ++records_;
  }

  Json finish(std::string_view delimiter) {
    if (records_ > TABLE_MAX_ROWS || too_wide_) throw core::InvalidValue("table dimensions");
    JsonObject record;
    record.reserve(4);
    record.insert("kind", Json("table"));
    record.insert("delimiter", Json(delimiter));
    record.insert("rows", Json(std::move(rows_)));
    record.insert("cell_semantics", Json("literal_strings"));
    return Json(std::move(record));
  }

 private:
  bool keep() const { return records_ < TABLE_MAX_ROWS && !too_wide_; }

  JsonArray rows_;
  JsonArray row_;
  std::size_t cells_ = 0;
  std::size_t records_ = 0;
  bool too_wide_ = false;
};

[[noreturn]] void field_too_long() {
  throw CsvError("field larger than field limit (" + std::to_string(TABLE_MAX_FIELD) + ")");
}

// Appends text[from, to) to the field, within the field bound.
void take(std::string& field, std::size_t& chars, std::string_view text, std::size_t from, std::size_t to) {
  chars += core::text::length(text.substr(from, to - from));
  if (chars > TABLE_MAX_FIELD) field_too_long();
  field.append(text.data() + from, to - from);
}

// Index just past the line break at `i` (CR, LF or CR LF).
std::size_t after_break(std::string_view text, std::size_t i) {
  return text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
}

Json parse(std::string_view text, char delimiter, std::string_view delimiter_text) {
  Rows rows;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (text[i] == '\r' || text[i] == '\n') {  // an empty line: a row without cells
      rows.end_record();
      i = after_break(text, i);
      continue;
    }
    // One record: fields until a line break or the end of the text. A
    // delimiter at the very end leaves `i` at n, which reads as one more,
    // empty, field.
    for (;;) {
      std::string field;
      std::size_t chars = 0;
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          const void* q = std::memchr(text.data() + i, '"', n - i);
          if (q == nullptr) throw CsvError("unexpected end of data");
          const std::size_t j = static_cast<const char*>(q) - text.data();
          take(field, chars, text, i, j);
          if (j + 1 < n && text[j + 1] == '"') {
            take(field, chars, text, j, j + 1);
            i = j + 2;
            continue;
          }
          i = j + 1;
          break;
        }
        rows.add_field(std::move(field));
        if (i == n) {
          rows.end_record();
          break;
        }
        const char c = text[i];
        if (c == delimiter) {
          ++i;
          continue;
        }
        if (c == '\r' || c == '\n') {
          rows.end_record();
          i = after_break(text, i);
          break;
        }
        throw CsvError(std::string("'") + delimiter + "' expected after '\"'");
      }
      std::size_t j = i;
      while (j < n && text[j] != delimiter && text[j] != '\r' && text[j] != '\n') ++j;
      take(field, chars, text, i, j);
      rows.add_field(std::move(field));
      if (j == n) {
        rows.end_record();
        i = n;
        break;
      }
      if (text[j] == delimiter) {
        i = j + 1;
        continue;
      }
      rows.end_record();
      i = after_break(text, j);
      break;
    }
  }
  return rows.finish(delimiter_text);
}

// ---- Query arguments --------------------------------------------------------

// A non-negative integer argument as decimal digits (int64 or beyond), or
// nothing when the value is not one: a boolean, a fraction, a negative.
std::optional<std::string> non_negative(const Json& value) {
  if (value.is_int64()) {
    if (value.as_int() < 0) return std::nullopt;
    return std::to_string(value.as_int());
  }
  if (value.kind() == Json::Kind::BigInt && !value.as_bigint().negative()) return value.as_bigint().decimal();
  return std::nullopt;
}

// Order of two decimal numerals without leading zeros.
int compare_decimal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string plus(std::string digits, unsigned addend) {
  std::ptrdiff_t k = static_cast<std::ptrdiff_t>(digits.size()) - 1;
  for (unsigned carry = addend; carry > 0; --k) {
    if (k < 0) {
      digits.insert(digits.begin(), '0');
      k = 0;
    }
    const unsigned v = static_cast<unsigned>(digits[k] - '0') + carry % 10;
    carry = carry / 10 + v / 10;
    digits[k] = static_cast<char>('0' + v % 10);
  }
  return digits;
}

// An index below `limit` as a size, or nothing when it is not (a BigInt or
// any int64 at or beyond `limit` can never name a cell).
std::optional<std::size_t> small_index(const Json& value, std::size_t limit) {
  if (value.is_int64() && value.as_int() >= 0 && static_cast<std::uint64_t>(value.as_int()) < limit)
    return static_cast<std::size_t>(value.as_int());
  return std::nullopt;
}

}  // namespace

Json table(std::string_view text, std::string_view delimiter) {
  if (delimiter != "," && delimiter != "\t" && delimiter != ";" && delimiter != "|")
    throw core::InvalidValue("unsupported delimiter");
  return parse(text, delimiter[0], delimiter);
}

Json query_table(const Json& view, const TableQuery& query) {
  const JsonArray& rows = view.at("rows").as_array();

  const auto start = non_negative(query.start);
  const auto end = non_negative(query.end);
  if (!start || !end || compare_decimal(*start, *end) > 0 ||
      compare_decimal(*end, plus(*start, static_cast<unsigned>(TABLE_PAGE_WIDTH))) > 0)
    throw core::InvalidValue("invalid row range");

  std::vector<const Json*> columns;
  const bool all_columns = query.columns.is_null();
  if (!all_columns) {
    if (!query.columns.is_array() || query.columns.size() > TABLE_MAX_COLUMNS)
      throw core::InvalidValue("invalid columns");
    for (const Json& c : query.columns.as_array()) {
      if (!non_negative(c)) throw core::InvalidValue("invalid columns");
      columns.push_back(&c);
    }
  }

  const Json* filter_column = nullptr;
  const std::string* equals = nullptr;
  if (!query.where.is_null()) {
    const Json& where = query.where;
    if (!where.is_object() || where.size() != 2) throw core::InvalidValue("invalid equality filter");
    const Json* column = where.find("column");
    const Json* value = where.find("equals");
    if (column == nullptr || value == nullptr || !non_negative(*column) || !value->is_string())
      throw core::InvalidValue("invalid equality filter");
    filter_column = column;
    equals = &value->as_string();
  }

  // Paging positions beyond any table are compared as the numerals they are;
  // within one they fit a size.
  const bool start_small = start->size() < 19;
  const std::size_t first = start_small ? std::stoull(*start) : 0;
  const std::size_t last = end->size() < 19 ? std::stoull(*end) : SIZE_MAX;

  std::size_t matching = 0;
  JsonArray page;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const JsonArray& cells = rows[index].as_array();
    if (filter_column != nullptr) {
      const auto at = small_index(*filter_column, cells.size());
      if (!at || cells[*at].as_string() != *equals) continue;
    }
    const std::size_t position = matching++;
    if (!start_small || position < first || position >= last) continue;
    JsonObject out;
    if (all_columns) {
      out.reserve(cells.size());
      for (std::size_t c = 0; c < cells.size(); ++c) out.insert(std::to_string(c), cells[c]);
    } else {
      // insert() keeps the first mention of an index named twice.
      for (const Json* c : columns) {
        if (const auto at = small_index(*c, cells.size())) out.insert(std::to_string(*at), cells[*at]);
      }
    }
    JsonObject entry;
    entry.reserve(2);
    entry.insert("row", Json(index));
    entry.insert("cells", Json(std::move(out)));
    page.emplace_back(std::move(entry));
  }
  JsonObject result;
  result.reserve(2);
  result.insert("total_matching", Json(matching));
  result.insert("rows", Json(std::move(page)));
  return Json(std::move(result));
}

}  // namespace brindlecoast::service::optimizer::documents
