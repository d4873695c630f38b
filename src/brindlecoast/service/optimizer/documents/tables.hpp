#pragma once
// Delimited tables: CSV, TSV and semicolon- or bar-separated text read into
// literal cells (no type inference, no trimming, no header row), and one page
// of a table's rows, optionally restricted to columns and filtered by exact
// equality on one column.
//
// The reader is our own, with the strict RFC 4180 rules of Python's csv
// module: the double quote is the only quote character, there is no escape
// character, text after a closing quote other than the delimiter or a line
// break is an error, and the end of input inside a quoted field is one.

#include <cstddef>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::documents {

inline constexpr std::size_t TABLE_MAX_ROWS = 100000;
inline constexpr std::size_t TABLE_MAX_CELLS = 10000;
// The longest field in characters; a longer one is a CSV format error
// ("field larger than field limit (131072)").
inline constexpr std::size_t TABLE_MAX_FIELD = 131072;
inline constexpr std::size_t TABLE_PAGE_WIDTH = 1000;
inline constexpr std::size_t TABLE_MAX_COLUMNS = 100;

// The table record {"kind": "table", "delimiter", "rows", "cell_semantics":
// "literal_strings"} of `text`, a text. `delimiter` must be one of ",", "\t",
// ";" and "|" ("unsupported delimiter", checked before anything is read).
// The whole text is parsed before the limits are tested: a CSV format error
// anywhere wins over "table dimensions" (more than TABLE_MAX_ROWS records, or
// a record of more than TABLE_MAX_CELLS fields). Rows beyond the limits are
// counted, not kept, so a refused text costs no more memory than an accepted
// one. Format errors are CsvError; the other two refusals InvalidValue.
core::Json table(std::string_view text, std::string_view delimiter = ",");

// The named options of query_table, as the caller received them: each is
// checked for its kind (a boolean is never an integer).
struct TableQuery {
  core::Json columns = nullptr;  // null or an array of column indices
  core::Json start = 0;
  core::Json end = 100;
  core::Json where = nullptr;  // null or {"column": index, "equals": text}
};

// {"total_matching", "rows"}: the matching rows of `view["rows"]` from
// position `start` up to `end` of the list of matches, each {"row": its index
// in the table, "cells": {"<index>": text}}. Reads `rows` first (MissingKey
// when absent), then checks the range ("invalid row range"), the columns
// ("invalid columns") and the filter ("invalid equality filter") in that
// order.
core::Json query_table(const core::Json& view, const TableQuery& query = {});

}  // namespace brindlecoast::service::optimizer::documents
