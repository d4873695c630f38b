/*
 * Sends a hand-made request through the compatibility layer to an inner handler that records what
 * reached it. The tests check both directions: paths and headers renamed on the way in, response
 * headers copied under the earlier prefix on the way out. Contradicting headers must end in a 400
 * before the inner handler runs. The run helper builds its own event loop, layer and request per
 * call, so cases share no state.
 */
#include "brindlecoast/service/compat.hpp"

#include <gtest/gtest.h>

namespace {

using namespace brindlecoast::net;
using brindlecoast::service::compat::BrandCompatibility;

struct Outcome {
  bool reached = false;
  std::string path;
  Headers seen;
  Response response;
};

// The reply headers are added after the one Response::text sets, which is why content-type leads
// the expected response lists.
Outcome run(std::string path, Headers headers, Headers reply = {}) {
  Request request;
  request.method = "GET";
  request.path = path;
  request.raw_path = path;
  request.headers = std::move(headers);
  Outcome outcome;
  Handler inner = [&](Request& r) -> Task<Response> {
    outcome.reached = true;
    outcome.path = r.path;
    outcome.seen = r.headers;
    Response response = Response::text(200, "ok");
    for (const auto& [name, value] : reply) response.headers.add(name, value);
    co_return response;
  };
  EventLoop loop(1);
  BrandCompatibility layer;
  // The closure is a temporary that lives until this statement ends, so its captures stay valid
  // while the loop drives the coroutine. Creating the task in an earlier statement would leave it
  // reading a destroyed closure.
  loop.run([&]() -> Task<void> { outcome.response = co_await layer(request, inner); }());
  return outcome;
}

TEST(BrandCompatibility, MapsEarlierHeadersAndPaths) {
  // Both mode headers carry "a", so they merge into one entry at the first one's place. The accept
  // pair is not merged, although its names become equal in lower case.
  Outcome mapped = run("/morrowgather/usage", {{"X-MorrowGather-Mode", "a"}, {"Accept", "1"}, {"accept", "2"},
                                               {"x-pelmora-mode", "a"}});
  EXPECT_TRUE(mapped.reached);
  EXPECT_EQ(mapped.path, "/pelmora/usage");
  EXPECT_EQ(mapped.seen.items(),
            (std::vector<Headers::Item>{{"x-pelmora-mode", "a"}, {"accept", "1"}, {"accept", "2"}}));
  // Only a whole first segment in exact case is renamed; a longer word, other capitals or a later
  // segment pass through.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/morrowgather", "/pelmora"}, {"/morrowgather/", "/pelmora/"}, {"/morrowgatherx", "/morrowgatherx"},
      {"/MorrowGather/usage", "/MorrowGather/usage"}, {"/x/morrowgather", "/x/morrowgather"}};
  for (const auto& [in, out] : paths) EXPECT_EQ(run(in, {}).path, out) << in;
}

TEST(BrandCompatibility, RefusesContradictingGatewayHeaders) {
  // Names match in any case but values must be equal byte for byte: "A" or "a " contradicts "a",
  // even under two current names.
  const std::vector<Headers> conflicts = {
      {{"x-morrowgather-mode", "a"}, {"x-pelmora-mode", "b"}},
      {{"x-pelmora-mode", "b"}, {"x-morrowgather-mode", "a"}},
      {{"x-pelmora-mode", "a"}, {"X-Pelmora-Mode", "A"}},
      {{"x-pelmora-mode", "a"}, {"x-pelmora-mode", "a "}},
  };
  for (const Headers& headers : conflicts) {
    Outcome outcome = run("/x", headers);
    EXPECT_FALSE(outcome.reached);
    EXPECT_EQ(outcome.response.status, 400);
    EXPECT_EQ(outcome.response.body, R"({"error": {"type": "conflicting_gateway_headers"}})");
    EXPECT_EQ(outcome.response.body.size(), 50u);
    EXPECT_EQ(outcome.response.headers.items(), (std::vector<Headers::Item>{{"content-type", "application/json"}}));
  }
}

TEST(BrandCompatibility, MirrorsCurrentResponseHeadersAfterTheOthers) {
  // The prefix is matched in any case and replaced in lower case, while the rest of the name keeps
  // its spelling: X-Pelmora-Trace gives x-morrowgather-Trace.
  Outcome outcome = run("/x", {}, {{"x-pelmora-request-id", "7"}, {"X-Pelmora-Trace", "t"}, {"other", "o"}});
  EXPECT_EQ(outcome.response.headers.items(), (std::vector<Headers::Item>{{"content-type", "text/plain; charset=utf-8"},
                                                                         {"x-pelmora-request-id", "7"},
                                                                         {"X-Pelmora-Trace", "t"},
                                                                         {"other", "o"},
                                                                         {"x-morrowgather-request-id", "7"},
                                                                         {"x-morrowgather-Trace", "t"}}));
}

}  // namespace
