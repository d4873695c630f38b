#include "brindlecoast/core/local_time.hpp"

#include <cmath>
#include <ctime>

namespace brindlecoast::core {

double local_midnight(double now) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(now));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local));
}

}  // namespace brindlecoast::core
