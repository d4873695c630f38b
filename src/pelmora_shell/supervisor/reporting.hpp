#pragma once
// The send side of usage meters: the watermark file `meter.state`, the cut of
// one page of finished requests into posts, and the events each post
// carries. Reporting itself is Supervisor::report_meters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::supervisor {

// What `meter.state` holds: the latest finished time already reported
// ("finished"), the start time before which nothing is ever reported
// ("started"), the largest event stamp used ("ms"), and the finished time a
// failed post reached ("retry"), so that the next report cuts the same batch.
struct MeterState {
  double after = 0;
  double floor = 0;
  std::int64_t ms = 0;
  std::optional<double> retry;
  bool operator==(const MeterState&) const = default;
};

// The state of `path`; the initial state for a file that is missing,
// unreadable, not UTF-8, not JSON, or holds anything but a number (the older
// form: a window boundary) or an object whose values convert to finite
// numbers. Never throws.
MeterState read_meter_state(const std::filesystem::path& path) noexcept;

// {"finished": .., "started": .., "ms": .., "retry": .. or null}, doubles in
// shortest round-trip form.
std::string meter_state_text(const MeterState& state);

// Replaces `path` with the state through a temporary file of this call's
// own beside it and a rename, so that saves of several reports never share
// a half-written file. Failures of the file system propagate.
void save_meter_state(const std::filesystem::path& path, const MeterState& state);

// The window start of a row: its start time truncated to whole seconds,
// rounded down to a multiple of METER_WINDOW.
std::int64_t window_start_of(const brindlecoast::core::JsonObject& row);

// Cuts one page (finish order) into posts of at most METER_BATCH windows;
// never between rows that share a finish time, and always where a failed
// post ended (`retry`), so that a resend carries the same batch.
std::vector<std::vector<brindlecoast::core::JsonObject>> meter_chunks(
    const std::vector<brindlecoast::core::JsonObject>& rows, std::optional<double> retry);

// The events of one post and the largest stamp they use: one per window,
// id "<tenant>.<window start>.<stamp>", the stamp the window's latest finish
// in milliseconds and never below `ms` + 1.
struct MeterPost {
  brindlecoast::core::JsonArray events;
  std::int64_t largest_stamp = 0;
};
MeterPost meter_events(const std::vector<brindlecoast::core::JsonObject>& chunk, const std::string& tenant,
                       std::int64_t ms);

}  // namespace pelmora_shell::supervisor
