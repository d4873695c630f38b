// fuzz-deps: pelmora_shell_supervisor
// What the session supervisor reads from outside itself: session records
// that any session of the state folder (or a crash half-way) left, and the
// reply of whatever listens on an optimizer's port. A record is either
// refused or names a pid and an owner from 1 to INT_MAX; a health reply is
// judged ready only for a 200 reply whose body names Pelmora, and reading it
// in two pieces reaches the verdict reading it whole does.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace supervisor = pelmora_shell::supervisor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::bytes_of(data, size));
  if (const auto record = supervisor::parse_record(input)) {
    fuzz::expect(record->pid >= 1 && record->pid <= INT_MAX && record->owner >= 1 && record->owner <= INT_MAX);
  }
  const std::optional<supervisor::Health> whole = supervisor::read_health_reply(input, true);
  fuzz::expect(whole.has_value());
  if (*whole == supervisor::Health::ready) {
    fuzz::expect(input.compare(0, 13, "HTTP/1.1 200 ") == 0 || input.compare(0, 13, "HTTP/1.0 200 ") == 0 ||
                 input.compare(0, 14, "HTTP/1.1 200\r\n") == 0 || input.compare(0, 14, "HTTP/1.0 200\r\n") == 0);
    fuzz::expect(input.find("Pelmora") != std::string::npos);
  }
  // The probe stops at the first verdict on a prefix: a prefix that already
  // gives one gives the verdict of the whole.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const std::optional<supervisor::Health> early = supervisor::read_health_reply(input.substr(0, cut), false);
  if (early) fuzz::expect(*early == *whole);
  return 0;
}
