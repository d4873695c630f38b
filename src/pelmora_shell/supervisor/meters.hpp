#pragma once
// The read side of usage meters: finished requests of the local tenant read
// a page at a time in the order they finished, and folded into ten-minute
// windows of counters. Only counts, model names and use-case names come out
// of here; prompts and bodies never do.

#include <cstdint>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::storage {
class Store;
}

namespace pelmora_shell::supervisor {

// A row's effective finish time: its "finished", else its "started".
double finished_of(const brindlecoast::core::JsonObject& row);

struct MeterRows {
  // Rows of tenant "local" in no open state, started at or after the floor,
  // finished in (after, until], ascending by (finish time, started, id), each
  // with "_finished" added. A page never ends between two rows that share a
  // finish time.
  std::vector<brindlecoast::core::JsonObject> rows;
  // True when no matching row lies beyond the last one returned.
  bool complete = true;
};

// One read of the meter backlog; `page` 0 means METER_PAGE rows. A full
// page is cut before the trailing run of its last window, so a window's
// requests of one backlog travel together. Database failures propagate.
MeterRows meter_rows(brindlecoast::service::storage::Store& store, double after, double floor, double until,
                     std::int64_t page = 0);

// The window counters of `rows`, one entry per window that holds a row, by
// window start ascending: {"requests", "input_tokens", "output_tokens",
// "cached_tokens", "saved_tokens", "transformed", "use_cases",
// "shaped_requests", "shaped_output_tokens", "control_requests",
// "control_output_tokens", "models"}.
std::vector<std::pair<std::int64_t, brindlecoast::core::JsonObject>> meter_windows(
    const std::vector<brindlecoast::core::JsonObject>& rows);

}  // namespace pelmora_shell::supervisor
