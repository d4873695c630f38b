#pragma once
// An explicit, structured view of a table given as JSON rows: the rows that
// pass the caller's typed equality filters, the columns the caller names and
// the aggregates the caller asks for. Nothing is guessed or converted: a
// filter matches only a cell of its own kind (1 is not 1.0, nor true), and
// sums, minima and maxima take only integers and finite doubles, computed in
// exact general decimal arithmetic with a context of their own. Rows keep
// their source positions, so (source_sha256, source_row) names one exact
// row. A view that does not fit its budget is refused, never shortened.
//
// Pure: any thread may call it.

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::table_view {

inline constexpr std::string_view TABLE_SCHEMA = "pelmora.table-view.v1";

struct ViewOptions {
  core::Json columns;     // null: every member of every row
  core::Json filters;     // null: none
  core::Json aggregates;  // null: none
  core::Json max_tokens = core::Json(4000);
};

// "pelmora.table-view.v1". InvalidValue, checked in this order: "expected at
// most 10000 object rows", "invalid view budget", the JSON writer's own
// refusal, "table too large", "string columns required", "invalid columns",
// "invalid operations", "only explicit typed equality filters supported",
// "filter requires finite scalar", "invalid aggregate", "aggregate column
// missing", "aggregate requires finite numbers, not coerced values", "view
// exceeds budget; narrow columns or filters".
core::JsonObject view(const core::Json& data, const ViewOptions& options = {});

}  // namespace brindlecoast::service::optimizer::table_view
