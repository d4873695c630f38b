#pragma once
// What the price sync's own files share about the table's rows.

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/value.hpp"

namespace pelmora_shell::price_sync {

// A row of pelmora_prices as a record of its columns: prices and times as
// doubles on either database, null where a column is.
brindlecoast::core::JsonObject row_record(const brindlecoast::service::sql::Row& row);

}  // namespace pelmora_shell::price_sync
