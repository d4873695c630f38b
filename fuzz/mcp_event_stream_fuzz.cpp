// fuzz-deps: pelmora_mcp_client
// The MCP client's event-stream reader. Whatever bytes arrive, in whatever
// chunks: the same events come out (or the same refusal, once an event
// passes the limit), and no event's data is longer than the limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/mcp_client.hpp"
#include "fuzz_support.hpp"

namespace {

using brindlecoast::service::mcp_client::Event;
using brindlecoast::service::mcp_client::EventReader;
using brindlecoast::service::mcp_client::TransportError;

constexpr std::size_t kLimit = 64;

struct Outcome {
  std::vector<Event> events;
  bool refused = false;
};

Outcome read_all(std::string_view bytes, std::size_t step) {
  EventReader reader(kLimit);
  Outcome out;
  try {
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      for (Event& event : reader.feed(bytes.substr(at, step))) out.events.push_back(std::move(event));
    }
  } catch (const TransportError&) {
    out.refused = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 13;
  const std::string_view bytes = fuzz::bytes_of(data + 1, size - 1);
  const Outcome chunked = read_all(bytes, step);
  const Outcome whole = read_all(bytes, bytes.size() + 1);
  fuzz::expect(chunked.refused == whole.refused);
  if (!whole.refused) fuzz::expect(chunked.events.size() == whole.events.size());
  const std::size_t common = std::min(chunked.events.size(), whole.events.size());
  for (std::size_t i = 0; i < common; ++i) {
    fuzz::expect(chunked.events[i].data == whole.events[i].data && chunked.events[i].type == whole.events[i].type &&
                 chunked.events[i].id == whole.events[i].id);
    fuzz::expect(whole.events[i].data.size() <= kLimit);
  }
  return 0;
}
