#include "brindlecoast/core/local_time.hpp"

#include <cmath>
#include <ctime>
#include <mutex>

namespace brindlecoast::core {

namespace {

// The C library keeps the time zone it reads (and refreshes from TZ) in
// process-wide state that localtime_r and mktime both touch; the store's
// admissions ask from many threads at once. One reading at a time keeps
// each whole and gives the race checker the order the library's own
// uninstrumented lock gives.
std::mutex& zone_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

double local_midnight(double now) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(now));
  const std::scoped_lock hold(zone_lock());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local));
}

}  // namespace brindlecoast::core
