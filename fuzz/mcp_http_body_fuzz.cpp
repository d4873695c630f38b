// fuzz-deps: pelmora_mcp_core
// The streamable-HTTP endpoint over any body, in any chunks: a body over the
// limit is 413 and no more of it is read; any other body is answered 200
// with one JSON-RPC message, 202 without a body (a notification or a reply),
// or 400 with the parse or request error; never a failure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/service/mcp_core.hpp"
#include "chunked_body.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
using namespace brindlecoast::service::mcp_core;

constexpr std::size_t kLimit = 512;

const net::Handler& endpoint() {
  static const net::Handler handler = [] {
    auto server = std::make_shared<Server>("Fuzz");
    server->add(sync_tool("echo", "Echo.", {Param::required("text", Kind::String), Param::optional("n", Kind::Integer, 1)},
                          {}, [](const core::JsonObject& args, const CallContext&) { return args.at("text"); }));
    return http_endpoint(server, HttpOptions{.max_body = kLimit});
  }();
  return handler;
}

net::Task<void> answer(net::Request& request, net::Response& response) {
  response = co_await endpoint()(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static net::EventLoop loop(1);
  const std::string_view bytes = fuzz::bytes_of(data + 1, size - 1);
  auto body = std::make_shared<fuzz::Chunks>(bytes, 1 + data[0] % 97);
  net::Request request;
  request.method = "POST";
  request.path = "/";
  request.body = body;
  net::Response response;
  loop.run(answer(request, response));
  if (bytes.size() > kLimit) {
    fuzz::expect(response.status == 413);
    // Reading stopped at the chunk that crossed the limit.
    fuzz::expect(body->read_before_last() <= kLimit);
    return 0;
  }
  fuzz::expect(response.status == 200 || response.status == 202 || response.status == 400);
  if (response.status == 202) {
    fuzz::expect(response.body.empty());
    return 0;
  }
  const auto reply = fuzz::json_of_text(response.body);
  fuzz::expect(reply && reply->is_object() && reply->find("jsonrpc") != nullptr);
  fuzz::expect((reply->find("result") != nullptr) != (reply->find("error") != nullptr));
  return 0;
}
