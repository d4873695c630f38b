// The application's error mapping: every rejection of input, whatever its
// kind, answers 400 "invalid_request" rather than failing as a server error.
#include <gtest/gtest.h>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/standalone/server/proxy_support.hpp"

namespace {

using namespace proxy_test;
namespace core = brindlecoast::core;

TEST(ServiceErrorMapping, EveryRejectionKindIsAnInvalidRequest) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"/invalid", [] { throw core::InvalidValue("bad"); }},
      {"/decode", [] { throw core::DecodeError("not utf-8"); }},
      {"/type", [] { throw core::WrongType("scopes must be a list"); }},
      {"/range", [] { throw core::OutOfRange("huge"); }},
      {"/deep", [] { throw core::RecursionExhausted("deep"); }},
      {"/missing", [] { throw core::MissingKey("id"); }},
  };
  Proxy proxy({}, [&](server::Application& app) {
    for (const auto& entry : cases) {
      const std::function<void()> raise = entry.second;
      app.router().mount_front(entry.first, [raise](net::Request&) -> net::Task<net::Response> {
        raise();
        co_return net::Response::text(200, "unreachable");
      });
    }
    app.router().mount_front("/fault", [](net::Request&) -> net::Task<net::Response> {
      throw core::RuntimeFailure("a damaged file");
      co_return net::Response::text(200, "unreachable");
    });
  });
  for (const auto& entry : cases) {
    const Reply reply = proxy.call("GET", entry.first + "/x");
    EXPECT_EQ(reply.status, 400) << entry.first;
    EXPECT_EQ(reply.body, R"({"error":{"type":"invalid_request"}})") << entry.first;
  }
  // A failure of the system itself is no fault of the input.
  EXPECT_EQ(proxy.call("GET", "/fault/x").status, 500);
}

}  // namespace
