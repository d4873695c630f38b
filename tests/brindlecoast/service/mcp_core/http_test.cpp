/*
 * Drives the HTTP endpoint in process, with hand-built requests and no socket. Each request goes
 * through an event loop of its own, and its body comes from a stream that counts pulls, so a test
 * can tell how much was read before the answer was decided. The cases cover the status for each
 * kind of request and the exact edge of the body limit.
 */
#include <gtest/gtest.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/mcp_core.hpp"

namespace {

using brindlecoast::core::Json;
using namespace brindlecoast::service::mcp_core;
namespace core = brindlecoast::core;
namespace net = brindlecoast::net;

// A body that arrives in chunks and counts how many were pulled.
class Chunks : public net::BodyStream {
 public:
  Chunks(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  net::Task<std::optional<std::string>> next() override {
    // The end is reported by a pull past the last chunk, so finished() is still false when the
    // last chunk has just been handed out.
    if (pulled_ == chunks_.size()) {
      finished_ = true;
      co_return std::nullopt;
    }
    co_return chunks_[pulled_++];
  }
  bool finished() const noexcept override { return finished_; }
  std::size_t pulled() const { return pulled_; }

 private:
  std::vector<std::string> chunks_;
  std::size_t pulled_ = 0;
  bool finished_ = false;
};

std::shared_ptr<Server> fixture() {
  auto server = std::make_shared<Server>("Fixture");
  // Echoing a header shows that the headers of the HTTP request reach the tool's context.
  server->add(sync_tool("who", "Names the caller.", {}, {}, [](const core::JsonObject&, const CallContext& context) {
    return Json(context.headers ? context.headers->get("x-who") : std::string("-"));
  }));
  return server;
}

net::Response serve(const net::Handler& endpoint, net::Request& request) {
  net::EventLoop loop(1);
  net::Response response;
  // The closure is a temporary, but it lives until the end of this full expression, so its
  // captures stay valid while run drives the task.
  loop.run([&]() -> net::Task<void> { response = co_await endpoint(request); }());
  return response;
}

net::Request post(std::vector<std::string> chunks, std::string path = "/") {
  net::Request request;
  request.method = "POST";
  request.path = "/mcp-x" + path;
  // No router runs here, so the path parameter is set by hand.
  request.params["path"] = path;
  request.headers.add("content-type", "application/json");
  request.body = std::make_shared<Chunks>(std::move(chunks));
  return request;
}

TEST(McpHttp, AnswersEachPostWithOneJsonBody) {
  net::Handler endpoint = http_endpoint(fixture(), HttpOptions{.max_body = 200});
  // The JSON is split between two members, so neither chunk parses alone and the endpoint has to
  // join them.
  net::Request call = post({R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)", R"("params":{"name":"who"}})"});
  call.headers.add("x-who", "alice");
  net::Response answered = serve(endpoint, call);
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.headers.get("content-type").substr(0, 16), "application/json");
  EXPECT_EQ(answered.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"alice"}],"isError":false}})");

  net::Request notification = post({R"({"jsonrpc":"2.0","method":"notifications/initialized"})"});
  net::Response accepted = serve(endpoint, notification);
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, "");

  net::Request broken = post({"{"});
  net::Response refused = serve(endpoint, broken);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("-32700"), std::string::npos);

  net::Request elsewhere = post({"{}"}, "/other");
  EXPECT_EQ(serve(endpoint, elsewhere).status, 404);
}

TEST(McpHttp, RefusesGetAndDelete) {
  net::Handler endpoint = http_endpoint(fixture());
  // Only the method differs from a request that post() makes for the served path, so the 405 can
  // come from nothing else.
  for (const char* method : {"GET", "DELETE", "PUT"}) {
    net::Request request = post({});
    request.method = method;
    net::Response response = serve(endpoint, request);
    EXPECT_EQ(response.status, 405) << method;
    EXPECT_EQ(response.headers.get("allow"), "POST");
  }
}

// The limit is counted as the body streams: a body over it is refused
// without its later chunks being read, and without a parse.
TEST(McpHttp, RefusesABodyOverTheLimitAsItStreams) {
  net::Handler endpoint = http_endpoint(fixture(), HttpOptions{.max_body = 100});
  // The first chunk counts 60 bytes and the second makes 120, over the limit of 100, so exactly
  // two are pulled and "x" and "y" stay unread.
  auto over = std::make_shared<Chunks>(std::vector<std::string>{std::string(60, ' '), std::string(60, ' '), "x", "y"});
  net::Request request = post({});
  request.body = over;
  EXPECT_EQ(serve(endpoint, request).status, 413);
  EXPECT_EQ(over->pulled(), 2u);

  net::Request declared = post({"{}"});
  // The declared length alone is one over the limit. The two-byte body would fit, yet no chunk of
  // it is pulled.
  declared.headers.add("content-length", "101");
  auto unread = std::make_shared<Chunks>(std::vector<std::string>{"{}"});
  declared.body = unread;
  EXPECT_EQ(serve(endpoint, declared).status, 413);
  EXPECT_EQ(unread->pulled(), 0u);

  // Exactly the limit is served.
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The message is 40 bytes, so 60 spaces fill it to 100. Trailing spaces are legal JSON
  // whitespace and leave the message valid.
  ping.append(100 - ping.size(), ' ');
  net::Request at_limit = post({ping.substr(0, 50), ping.substr(50)});
  EXPECT_EQ(serve(endpoint, at_limit).status, 200);
}

}  // namespace
