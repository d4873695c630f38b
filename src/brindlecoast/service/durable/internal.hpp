#pragma once
// Pieces the durable families share: policy flags, column widths, and
// statements over lists of keys.
//
// Lists travel as bind markers in a few fixed sizes (a list is padded by
// repeating its first value), and multi-row inserts in a few fixed row
// counts, so that each connection's bounded statement cache holds a handful
// of texts however the lists vary, and one call costs a few round trips
// however many rows it touches.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/connection.hpp"

namespace brindlecoast::service::durable::detail {

inline constexpr std::int64_t kDefaultTtl = 3600;
inline constexpr std::int64_t kMaxTtl = 86400;

// InvalidValue(message) when `text` has more than `width` characters (the
// column's width, which PostgreSQL enforces and SQLite does not).
void check_width(std::string_view text, std::size_t width, const char* message);

// Runs `prefix` + "(markers)" with `leading` bound before the values, once
// per chunk of at most 512 values, and gathers the rows and the affected
// counts. `prefix` ends where the list goes, e.g. "... AND handle IN ".
sql::Result for_list(sql::Connection& c, std::string_view prefix, const std::vector<sql::Value>& leading,
                     const std::vector<std::string>& values);
// The same for a statement whose result nobody reads (a DELETE): queued with
// Connection::defer, so on PostgreSQL it travels with the next statement.
void defer_list(sql::Connection& c, std::string_view prefix, const std::vector<sql::Value>& leading,
                const std::vector<std::string>& values);

// INSERT INTO `table` (`columns`) VALUES (...), (...): `values` holds the
// rows one after another, columns.size() values each. Deferred like
// defer_list: a call's last write rides with its COMMIT.
void insert_rows(sql::Connection& c, std::string_view table, const std::vector<std::string_view>& columns,
                 std::vector<sql::Value> values);

}  // namespace brindlecoast::service::durable::detail
