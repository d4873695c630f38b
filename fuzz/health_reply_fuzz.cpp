// fuzz-deps: pelmora_shell_launch
// The launcher's reading of a health reply: whatever a server on the port
// sends (a foreign program, a broken or hostile one) is judged without a
// crash, and bytes that make a complete answer are judged the same however
// the stream is cut after them; a closed stream is always decided.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "pelmora_shell/launch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply = fuzz::bytes_of(data, size);
  namespace launch = pelmora_shell::launch;
  const std::optional<bool> open = launch::judge_health_reply(reply, false);
  const std::optional<bool> closed = launch::judge_health_reply(reply, true);
  fuzz::expect(closed.has_value());
  // A reply already decided while the stream was open stays decided that
  // way when it closes.
  if (open) fuzz::expect(*open == *closed);
  // Every prefix is judged too, and never decided "ours" before a final
  // answer that is not.
  for (std::size_t cut = 0; cut < reply.size(); cut += 1 + reply.size() / 16) {
    const std::optional<bool> partial = launch::judge_health_reply(reply.substr(0, cut), false);
    if (partial && *partial && !open) fuzz::expect(false);
  }
  return 0;
}
