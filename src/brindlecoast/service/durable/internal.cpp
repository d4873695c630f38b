/*
 * Turns lists of keys and rows into a small set of SQL texts. each_chunk cuts a key list and pads
 * each piece to a fixed size; for_list runs the pieces at once and merges their results, while
 * defer_list queues them. insert_rows splits its rows over fixed row counts instead, since padding
 * would insert duplicates.
 */
#include "brindlecoast/service/durable/internal.hpp"

#include <algorithm>
#include <iterator>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::durable::detail {

namespace {

// Must ascend, because the first size that fits is taken, and must end at kMaxList, or a full
// chunk would find no size.
constexpr std::size_t kListSizes[] = {1, 8, 64, 512};
constexpr std::size_t kMaxList = 512;
// Must descend to be used greedily, and must end with 1 so that no row is left over.
constexpr std::size_t kRowCounts[] = {64, 16, 4, 1};

std::string markers(std::size_t n) {
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out + ")";
}

// Calls `run(statement, params)` once per chunk of at most 512 values.
template <typename Run>
void each_chunk(std::string_view prefix, const std::vector<sql::Value>& leading,
                const std::vector<std::string>& values, Run run) {
  for (std::size_t start = 0; start < values.size(); start += kMaxList) {
    const std::size_t n = std::min(kMaxList, values.size() - start);
    // Ten values take the size 64, with 54 places filled by padding; 600 values make two chunks,
    // of 512 and 88, both sent with 512 markers.
    const std::size_t size = *std::find_if(std::begin(kListSizes), std::end(kListSizes),
                                           [n](std::size_t s) { return s >= n; });
    std::vector<sql::Value> params = leading;
    params.reserve(leading.size() + size);
    // A repeated value inside an IN list matches no additional rows, so the padding leaves the
    // result unchanged.
    for (std::size_t i = 0; i < size; ++i) params.emplace_back(values[start + (i < n ? i : 0)]);
    run(std::string(prefix) + markers(size), sql::Params::positional(std::move(params)));
  }
}

}  // namespace

void check_width(std::string_view text, std::size_t width, const char* message) {
  // Text has no more characters than bytes, so the cheap byte count settles short texts and the
  // characters are counted only beyond it.
  if (text.size() > width && core::text::length(text) > width) throw core::InvalidValue(message);
}

// An empty list runs no statement and gives an empty result. Values repeated across two chunks can
// return their row twice.
sql::Result for_list(sql::Connection& c, std::string_view prefix, const std::vector<sql::Value>& leading,
                     const std::vector<std::string>& values) {
  sql::Result out;
  each_chunk(prefix, leading, values, [&](const std::string& statement, const sql::Params& params) {
    sql::Result part = c.execute(statement, params);
    if (out.columns.empty()) out.columns = std::move(part.columns);
    for (sql::Row& row : part.rows) out.rows.push_back(std::move(row));
    out.affected += part.affected;
  });
  return out;
}

void defer_list(sql::Connection& c, std::string_view prefix, const std::vector<sql::Value>& leading,
                const std::vector<std::string>& values) {
  each_chunk(prefix, leading, values,
             [&](const std::string& statement, const sql::Params& params) { c.defer(statement, params); });
}

// The number of values must be a multiple of the column count, which must not be zero. No values
// means no statement.
void insert_rows(sql::Connection& c, std::string_view table, const std::vector<std::string_view>& columns,
                 std::vector<sql::Value> values) {
  const std::size_t width = columns.size();
  std::string head = "INSERT INTO " + std::string(table) + " (";
  for (std::size_t i = 0; i < width; ++i) head += (i == 0 ? "\"" : ", \"") + std::string(columns[i]) + "\"";
  head += ") VALUES ";
  const std::string row = markers(width);
  std::size_t left = values.size() / width;
  std::size_t at = 0;
  // For example, 87 rows go out as 64, 16, 4, 1, 1 and 1.
  for (std::size_t rows : kRowCounts) {
    while (left >= rows) {
      std::string sql = head;
      for (std::size_t r = 0; r < rows; ++r) sql += (r == 0 ? "" : ", ") + row;
      std::vector<sql::Value> params(
          std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(at * width)),
          std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>((at + rows) * width)));
      c.defer(sql, sql::Params::positional(std::move(params)));
      at += rows;
      left -= rows;
    }
  }
}

}  // namespace brindlecoast::service::durable::detail
