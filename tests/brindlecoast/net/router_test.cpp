/*
 * Checks how a Router picks a handler from the method, the path and the presence of a websocket,
 * then the name matching of Headers and the decoding rules of percent_decode. Handlers made by
 * named put their label and captured params in the body, so one string comparison shows both which
 * row won and what it captured.
 */
#include "brindlecoast/net/router.hpp"

#include <gtest/gtest.h>

namespace {

using namespace brindlecoast::net;

Handler named(std::string name) {
  return [name](Request& request) -> Task<Response> {
    std::string params;
    for (const auto& [key, value] : request.params) params += key + "=" + value + ";";
    co_return Response::text(200, name + "|" + params);
  };
}

struct Case {
  std::string method;
  std::string path;
  bool websocket;
  int status;
  std::string body;
};

// Only its presence matters here: a non-null websocket makes the request a handshake.
class NullSocket : public WebSocket {
 public:
  Task<void> accept(Headers, std::optional<std::string>) override { co_return; }
  bool accepted() const noexcept override { return false; }
  Task<std::optional<WebSocketMessage>> receive() override { co_return std::nullopt; }
  Task<void> send(WebSocketMessage) override { co_return; }
  Task<void> close(int, std::string) override { co_return; }
  int close_code() const noexcept override { return 0; }
};

// Rows are tried in the order added, so the catch-all comes last. GET /pelmora/v1/x passes over
// the POST-only action row and lands on control with path=v1/x. TRACE fits some paths but no row's
// method, which gives 405 rather than 404.
TEST(Router, MatchesRowsInOrderWithRemembered405MountsAndHead) {
  Router router;
  router.add("/health", {"GET"}, named("health"));
  router.add("/metrics", {"GET", "HEAD"}, named("metrics"));
  router.add("/pelmora/v1/{action}", {"POST"}, named("action"));
  router.add("/pelmora/{path:path}", {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}, named("control"));
  router.add("/only-post", {"POST"}, named("only-post"));
  router.add("/{path:path}", {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}, named("proxy"));
  router.add_websocket("/{path:path}", named("relay"));
  // Added last, yet it wins over the catch-all rows: /mcp/a/b arrives with path=/a/b, leading
  // slash kept, even for BREW, and handshakes reach it too.
  router.mount_front("/mcp", named("mcp"));

  const std::vector<Case> cases = {
      {"GET", "/health", false, 200, "health|"},
      {"HEAD", "/health", false, 200, "health|"},
      {"POST", "/health", false, 200, "proxy|path=health;"},  // a later row takes the method
      {"TRACE", "/health", false, 405, "Method Not Allowed"},
      {"POST", "/pelmora/v1/x", false, 200, "action|action=x;"},
      {"GET", "/pelmora/v1/x", false, 200, "control|path=v1/x;"},
      {"POST", "/pelmora/v1/", false, 200, "control|path=v1/;"},  // a segment must not be empty
      {"DELETE", "/pelmora/", false, 200, "control|path=;"},
      {"TRACE", "/pelmora/nope", false, 405, "Method Not Allowed"},
      {"GET", "/mcp", false, 200, "proxy|path=mcp;"},  // the bare prefix is not the mount
      {"DELETE", "/mcp/", false, 200, "mcp|path=/;"},
      {"BREW", "/mcp/a/b", false, 200, "mcp|path=/a/b;"},
      {"GET", "/mcp/x", true, 200, "mcp|path=/x;"},
      {"GET", "/health", true, 200, "relay|path=health;"},  // HTTP rows never take handshakes
      {"GET", "/", false, 200, "proxy|path=;"},
  };
  EventLoop loop(1);
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    if (c.websocket) request.websocket = std::make_shared<NullSocket>();
    Response response;
    loop.run([&]() -> Task<void> { response = co_await router(request); }());
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, AnswersNotFoundAndRefusesUnmatchedHandshakes) {
  Router router;
  router.add("/only", {"GET"}, named("only"));
  EventLoop loop(1);
  Request plain;
  plain.method = "GET";
  plain.path = "/other";
  Request handshake = plain;
  handshake.websocket = std::make_shared<NullSocket>();
  Response a, b;
  loop.run([&]() -> Task<void> {
    a = co_await router(plain);
    b = co_await router(handshake);
  }());
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(b.status, 403);
  // Two parameters in one segment, or a path parameter that is not last, are rejected when the row
  // is added, before a request is routed.
  EXPECT_THROW(router.add("/{a}{b}", {"GET"}, named("x")), std::invalid_argument);
  EXPECT_THROW(router.add("/{rest:path}/more", {"GET"}, named("x")), std::invalid_argument);
}

TEST(Headers, LookupsIgnoreCaseAndTakeTheFirstItem) {
  Headers headers{{"Accept", "a"}, {"X-One", "1"}, {"accept", "b"}};
  EXPECT_EQ(headers.get("ACCEPT"), "a");
  EXPECT_EQ(headers.all("accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(headers.find("missing"));
  // Overwrites the first match in place, keeping its spelling, and drops the later one.
  headers.set("accept", "c");
  EXPECT_EQ(headers.items(), (std::vector<Headers::Item>{{"Accept", "c"}, {"X-One", "1"}}));
  EXPECT_TRUE(headers.remove("x-one"));
  EXPECT_FALSE(headers.remove("x-one"));
  EXPECT_EQ(headers.size(), 1u);
}

TEST(PercentDecode, DecodesOnceAndReplacesInvalidUtf8) {
  // %25 turns into a percent sign, and the 20 behind it is not decoded again.
  EXPECT_EQ(percent_decode("/a%2520b"), "/a%20b");
  EXPECT_EQ(percent_decode("/%e2%82%ac+%"), "/\u20ac+%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%E2%82"), "\ufffd");
  // 80 cannot follow E0 in UTF-8, so each byte is replaced separately; the cut-off but valid
  // prefix E2 82 above gives a single replacement.
  EXPECT_EQ(percent_decode("%E0%80"), "\ufffd\ufffd");
}

}  // namespace
