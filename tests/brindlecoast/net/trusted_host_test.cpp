#include "brindlecoast/net/trusted_host.hpp"

#include <optional>
#include <string>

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

// Brackets hold an IPv6 literal and nothing else, and no control byte
// passes anywhere: the address parser reads a C string, so whatever follows
// a NUL inside the brackets would otherwise go unseen.
TEST(ParseHost, BracketsHoldOnlyAnAddressAndNoControlBytePasses) {
  using namespace std::string_literals;
  const struct {
    std::string value;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"[::1]", "[::1]", std::nullopt},
      {"[::1]:8825", "[::1]", 8825},
      {"[::FFFF:127.0.0.1]", "[::FFFF:127.0.0.1]", std::nullopt},
      {"[2001:db8::a:b:c:d]:443", "[2001:db8::a:b:c:d]", 443},
      {"[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]", "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]",
       std::nullopt},
      // The fuzz target's find: a NUL cuts the literal short for the parser.
      {"[::ffff:12\0 \0d.0.ff1]"s, std::nullopt, std::nullopt},
      {"[::1\0evil.test]"s, std::nullopt, std::nullopt},
      {"[::1 ]", std::nullopt, std::nullopt},
      {"[ ::1]", std::nullopt, std::nullopt},
      {"[::1\t]", std::nullopt, std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt, std::nullopt},
      {"[fe80::1%eth0]", std::nullopt, std::nullopt},
      {"[::1]\0"s, std::nullopt, std::nullopt},
      {"[::1]:80\0"s, std::nullopt, std::nullopt},
      {"[]", std::nullopt, std::nullopt},
      {"[0000:0000:0000:0000:0000:0000:0000:00001]", std::nullopt, std::nullopt},
      {"local\x7fhost", std::nullopt, std::nullopt},
      {"localhost\r", std::nullopt, std::nullopt},
      {"localhost\0"s, std::nullopt, std::nullopt},
      {"localhost:80\0"s, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<HostAndPort> parsed = parse_host(c.value);
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.value;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host) << c.value;
    EXPECT_EQ(parsed->port, c.port) << c.value;
  }
  // The layer answers such a value as any other host it cannot read.
  const TrustedHost layer({"*"});
  const Handler inner = [](Request&) -> Task<Response> { co_return Response::text(200, "inner"); };
  EventLoop loop(1);
  Request request;
  request.target = "/x";
  request.headers.add("host", "[::1\0evil.test]"s);
  Response response;
  loop.run([&]() -> Task<void> { response = co_await layer(request, inner); }());
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "Invalid host header");
}

}  // namespace
