// fuzz-deps: pelmora_components_api
// The component endpoint's body reader over any bytes, in any chunks: a body
// over the limit is refused 413 at the chunk that crosses it; any other body
// is a JSON object or refused 400 "invalid_json"; never another failure. An
// object it returns is one the ordinary reader gives for those bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "chunked_body.hpp"
#include "fuzz_support.hpp"

namespace {

namespace net = brindlecoast::net;
namespace storage = brindlecoast::service::storage;
using brindlecoast::service::components_api::payload;

constexpr std::size_t kLimit = 1024;

struct Outcome {
  std::optional<fuzz::core::JsonObject> object;
  std::string refusal;
  int status = 0;
};

net::Task<void> read(net::Request& request, Outcome& out) {
  try {
    out.object = co_await payload(request, kLimit);
  } catch (const storage::Denied& denied) {
    out.refusal = std::string(denied.code());
    out.status = denied.status();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static net::EventLoop loop(1);
  const std::string_view bytes = fuzz::bytes_of(data + 1, size - 1);
  auto body = std::make_shared<fuzz::Chunks>(bytes, 1 + data[0] % 97);
  net::Request request;
  request.method = "POST";
  request.body = body;
  Outcome out;
  loop.run(read(request, out));
  if (bytes.size() > kLimit) {
    fuzz::expect(out.refusal == "request_too_large" && out.status == 413);
    fuzz::expect(body->read_before_last() <= kLimit);
    return 0;
  }
  if (!out.object) {
    fuzz::expect(out.refusal == "invalid_json" && out.status == 400);
    return 0;
  }
  std::optional<fuzz::core::Json> same;
  try {
    same = fuzz::core::loads_bytes(bytes);
  } catch (const fuzz::core::Error&) {
  }
  // Compared as written, NaN included (which equals nothing).
  fuzz::core::DumpOptions options;
  options.allow_nan = true;
  fuzz::expect(same && same->is_object() &&
               fuzz::core::dumps(*same, options) == fuzz::core::dumps(fuzz::core::Json(*out.object), options));
  return 0;
}
