// fuzz-deps: pelmora_server
// Property: whatever the "retry-after" value and attempt, the delay lies
// within 0 and 30 seconds and is never NaN; the same input gives the same
// delay under a fixed clock.
//
// Input: byte 0 is the attempt (signed, so negative indexes are tried too),
// the rest the header value.

#include <cmath>
#include <cstdint>
#include <string_view>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/standalone/server/retry_delay.hpp"
#include "fuzz_support.hpp"

namespace server = brindlecoast::standalone::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::bytes_of(data, size);
  const std::int64_t attempt = static_cast<signed char>(input[0]) * 37;
  const std::string_view value = input.substr(1);
  static const brindlecoast::core::ManualClock clock(1445412480.0);
  const double delay = server::retry_delay(value, attempt, clock);
  fuzz::expect(!std::isnan(delay) && delay >= 0.0 && delay <= 30.0);
  fuzz::expect(server::retry_delay(value, attempt, clock) == delay);
  return 0;
}
