#include "brindlecoast/net/trusted_host.hpp"

#include <gtest/gtest.h>

namespace {

using namespace brindlecoast::net;

// The layer on its own, as a handler chain meets it: the host it checks is
// the one host[:port] names, and a request with two Host fields has none.
TEST(TrustedHost, ChecksTheOneHostThatTheHostFieldNames) {
  const TrustedHost layer({"localhost", "*.corp.test", "www.example.test"});
  const Handler inner = [](Request&) -> Task<Response> { co_return Response::text(200, "inner"); };
  const struct {
    std::vector<std::string> hosts;
    int status;
  } cases[] = {
      {{"localhost"}, 200},
      {{"localhost:8825"}, 200},
      {{"api.corp.test:443"}, 200},
      {{"localhost:80@evil.test"}, 400},
      {{"localhost:8825/../evil.test"}, 400},
      {{"localhost:"}, 400},
      {{"evil.test"}, 400},
      {{"localhost", "evil.test"}, 400},
      {{"localhost", "localhost"}, 400},
      {{"example.test:8080"}, 307},
  };
  EventLoop loop(1);
  for (const auto& c : cases) {
    Request request;
    request.target = "/x";
    for (const std::string& host : c.hosts) request.headers.add("host", host);
    Response response;
    loop.run([&]() -> Task<void> { response = co_await layer(request, inner); }());
    EXPECT_EQ(response.status, c.status) << c.hosts.front();
    if (c.status == 400) EXPECT_EQ(response.body, "Invalid host header");
    if (c.status == 307) EXPECT_EQ(response.headers.get("location"), "http://www.example.test:8080/x");
  }
}

}  // namespace
