#pragma once
// Readings of the local time zone, for figures of "today" (the desktop's
// savings) that the zone's rules decide.

namespace brindlecoast::core {

// The start of today in the local time zone, seconds since the epoch, at
// wall-clock time `now`; whether daylight saving applies at midnight is the
// zone rules' decision.
double local_midnight(double now);

}  // namespace brindlecoast::core
