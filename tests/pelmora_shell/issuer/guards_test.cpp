/*
 * Calls the account service's request guards directly: reading a body as a JSON object within a
 * limit, choosing a return path, parsing cookies, comparing origins, finding the client's address
 * and counting rate limits. Body tests go through the two payload helpers, which run the reading
 * coroutine on an event loop of their own, fed by fixed bytes or by a stream that counts what was
 * taken. Header tests build their requests with one shared helper. Rate-limit tests move a manual
 * clock, so hours pass without waiting and the limits can be checked to the second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/net/task.hpp"
#include "pelmora_shell/issuer.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace issuer = pelmora_shell::issuer;

// A body that arrives in chunks made on demand, counting what was pulled.
class Chunks : public net::BodyStream {
 public:
  Chunks(std::string chunk, std::size_t count) : chunk_(std::move(chunk)), left_(count) {}
  net::Task<std::optional<std::string>> next() override {
    // The end shows at the call after the last chunk, not with it: finished() stays false until a
    // reader asks once more and gets nullopt.
    if (left_ == 0) {
      done_ = true;
      co_return std::nullopt;
    }
    --left_;
    pulled_ += chunk_.size();
    co_return chunk_;
  }
  bool finished() const noexcept override { return done_; }
  std::size_t pulled() const noexcept { return pulled_; }

 private:
  std::string chunk_;
  std::size_t left_;
  std::size_t pulled_ = 0;
  bool done_ = false;
};

std::optional<core::JsonObject> payload(std::shared_ptr<net::BodyStream> body, std::size_t limit = 16384) {
  net::EventLoop loop(1);
  std::optional<core::JsonObject> out;
  net::Request request;
  request.body = std::move(body);
  // The coroutine reaches request, limit and out through the lambda's captures, and the lambda is
  // a temporary of this statement. The task therefore has to complete inside run, before out is
  // returned.
  loop.run([&]() -> net::Task<void> { out = co_await issuer::payload_of(request, limit); }());
  return out;
}

std::optional<core::JsonObject> payload(const std::string& bytes, std::size_t limit = 16384) {
  return payload(net::body_of(bytes), limit);
}

TEST(PayloadOf, ObjectsOnlyAndNothingPastTheLimit) {
  // Six characters stand before the padding and two after it, which makes the 8. The blank
  // appended below is valid after a JSON value, so that refusal can come from the length alone,
  // 16385 bytes.
  const std::string exact = R"({"a":")" + std::string(16384 - 8, 'x') + R"("})";
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_TRUE(payload(exact));
  EXPECT_FALSE(payload(exact + " "));
  EXPECT_FALSE(payload(R"({"a":1})", 6));
  EXPECT_TRUE(payload(R"({"a":1})", 7));
  for (const std::string other : {"[]", "null", "3", "", "\"{}\"", "{", "{\"a\":1}x", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(payload(other));
  }
  EXPECT_EQ(payload("{}")->size(), 0u);
}

TEST(PayloadOf, ReadsBytesAsJsonDoes) {
  auto nan = payload(R"({"n":NaN,"i":-Infinity,"k":1,"k":2})");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->find("n")->as_double()));
  EXPECT_EQ(nan->find("k")->as_int(), 2);  // the last duplicate wins
  // These strings hold zero bytes, so their lengths are given: seven characters of two bytes make
  // 14, and a byte-order mark makes 16. The digit is written \x31 because \0 followed by 1 would
  // be read as one octal escape. The little-endian texts carry no mark, so their encoding must be
  // found from where the zeros fall.
  const std::string utf16le("{\0\"\0a\0\"\0:\0\x31\0}\0", 14);
  const std::string utf16be_bom("\xFE\xFF\0{\0\"\0a\0\"\0:\0\x32\0}", 16);
  const std::string utf32le("{\0\0\0}\0\0\0", 8);
  EXPECT_EQ(payload(utf16le)->find("a")->as_int(), 1);
  EXPECT_EQ(payload(utf16be_bom)->find("a")->as_int(), 2);
  EXPECT_TRUE(payload(utf32le));
  EXPECT_TRUE(payload("\xEF\xBB\xBF{}"));
}

TEST(PayloadOf, GivesUpOnAnEndlessBodyWithoutReadingIt) {
  // A gigabyte in 64 KiB chunks: nothing past the first chunk over the limit
  // is pulled, so memory stays at the limit plus one chunk.
  auto endless = std::make_shared<Chunks>(std::string(65536, ' '), 16384);
  EXPECT_FALSE(payload(endless));
  // A body of blanks is no object anyway, so the refusal alone proves little. The count shows that
  // reading stopped after one chunk of 65536 bytes, already over the limit of 16384.
  EXPECT_EQ(endless->pulled(), 65536u);
  auto trickle = std::make_shared<Chunks>(std::string(1, ' '), 1u << 30);
  EXPECT_FALSE(payload(trickle));
  // With chunks of one byte, 16384 still fit and the next one goes over, so the reader stops at
  // 16385 of the 2^30 on offer.
  EXPECT_EQ(trickle->pulled(), 16385u);
}

TEST(SafeReturnPath, KeepsOnlyPathsOnThisSite) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The path is judged after percent-decoding and returned decoded: /%2Fevil.example/ becomes
  // //evil.example/, which a browser would take for another host, and falls back to /app.html.
  // Since %2Fapp.html would give the fallback's own text either way, %2Fkeys shows that a decoded
  // path is really kept. The longest path kept is 2048 characters, slash included.
  const std::vector<Case> cases = {
      {"", "/app.html"},
      {"/app.html?tab=keys#x", "/app.html?tab=keys#x"},
      {"//evil.example/", "/app.html"},
      {"/%2Fevil.example/", "/app.html"},
      {"%2Fapp.html", "/app.html"},
      {"%2Fkeys", "/keys"},
      {"/a\\b", "/app.html"},
      {"/a%0Ab", "/app.html"},
      {"/a%7Fb", "/app.html"},
      {"/%C3%A9t%C3%A9", "/\u00e9t\u00e9"},
      {"/a+b", "/a+b"},
      {"/" + std::string(2047, 'a'), "/" + std::string(2047, 'a')},
      {"/" + std::string(2048, 'a'), "/app.html"},
      {"https://evil.example/x", "/app.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(issuer::safe_return_path(c.in), c.out);
  }
}

net::Request with_headers(std::vector<std::pair<std::string, std::string>> headers, std::string peer = "10.0.0.9") {
  net::Request request;
  for (auto& [k, v] : headers) request.headers.add(k, v);
  request.client_host = std::move(peer);
  return request;
}

TEST(Cookies, ReadAsBrowsersSendThem) {
  auto cookies = issuer::cookies_of(with_headers({{"cookie", R"(a=1; pelmora_session=old;  pelmora_session = "new\"\101" ; flag; b=x=y)"}}));
  // The later duplicate wins, blanks round name and value are dropped, the quotes come off, and \"
  // and the octal \101 are unescaped to a quote and A.
  EXPECT_EQ(cookies["pelmora_session"], "new\"A");
  EXPECT_EQ(cookies["a"], "1");
  EXPECT_EQ(cookies[""], "flag");
  EXPECT_EQ(cookies["b"], "x=y");
  EXPECT_TRUE(issuer::cookies_of(with_headers({})).empty());
  EXPECT_EQ(issuer::cookies_of(with_headers({{"cookie", "k=\""}}))["k"], "\"");
}

TEST(SameOrigin, ExactOriginsOnly) {
  const auto site = issuer::Origins::of("https://pelmora.example");
  EXPECT_EQ(site.www, "https://www.pelmora.example");
  EXPECT_EQ(issuer::Origins::of("https://www.pelmora.example").bare, "https://pelmora.example");
  struct Case {
    std::optional<std::string> origin;
    bool same;
  };
  // An absent or empty Origin passes. Otherwise it must equal the Host with its port, under http
  // or https, or one of the site's two https origins; a trailing slash or a missing port already
  // makes it differ.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"", true},
      {"https://svc.example:8443", true},
      {"http://svc.example:8443", true},
      {"https://svc.example:8443/", false},
      {"https://svc.example", false},
      {"null", false},
      {"https://pelmora.example", true},
      {"https://www.pelmora.example", true},
      {"http://pelmora.example", false},
      {"https://evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> headers = {{"host", "svc.example:8443"}};
    // A missing value leaves the header out altogether, while the empty string sends it empty, so
    // the first two cases are different requests.
    if (c.origin) headers.emplace_back("origin", *c.origin);
    EXPECT_EQ(issuer::same_origin(with_headers(headers), site), c.same);
  }
  for (const char* bad : {"http://pelmora.example", "https://", "https://a/b", "pelmora.example"}) {
    EXPECT_THROW(issuer::Origins::of(bad), core::InvalidValue) << bad;
  }
}

TEST(ClientIp, HeadersCountOnlyFromATrustedProxy) {
  const auto proxies = issuer::TrustedProxies::of(" 10.0.0.1, 10.0.0.2 ,");
  EXPECT_EQ(proxies.addresses.size(), 2u);
  struct Case {
    const char* what;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
  };
  const std::vector<Case> cases = {
      {"untrusted peer's headers are ignored", "203.0.113.5", {{"x-real-ip", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2"}},
       "203.0.113.5"},
      {"proxy's x-real-ip wins", "10.0.0.1", {{"x-real-ip", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2"}}, "1.1.1.1"},
      {"proxy's last forwarded entry", "10.0.0.2", {{"x-forwarded-for", "6.6.6.6, 3.3.3.3 "}}, "3.3.3.3"},
      {"empty x-real-ip falls through", "10.0.0.1", {{"x-real-ip", ""}, {"x-forwarded-for", "4.4.4.4"}}, "4.4.4.4"},
      {"proxy without headers is the peer", "10.0.0.1", {}, "10.0.0.1"},
      {"cut to 64 characters", "10.0.0.1", {{"x-real-ip", std::string(100, 'f')}}, std::string(64, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(issuer::client_ip(with_headers(c.headers, c.peer), proxies), c.ip);
  }
  EXPECT_EQ(issuer::client_ip(with_headers({{"x-real-ip", "1.1.1.1"}}, "10.0.0.1"), issuer::TrustedProxies::of("")),
            "10.0.0.1");
}

TEST(RateLimits, SlidingWindowWhoseRefusalsNeverProlongTheBlock) {
  core::ManualClock clock(1000);
  issuer::RateLimits recent(clock);
  // Twenty hits land at 1000, 1010 and so on to 1190, leaving the clock at 1200.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(recent.limited("start:1.2.3.4", 20, 3600)) << i;
    clock.advance(10);
  }
  EXPECT_TRUE(recent.limited("start:1.2.3.4", 20, 3600));  // the 21st within the hour
  clock.set_wall(1000 + 3599);
  EXPECT_TRUE(recent.limited("start:1.2.3.4", 20, 3600));
  clock.set_wall(1000 + 3600);  // the oldest hit is exactly an hour old: it no longer counts
  // The hit at 1000 has dropped out, leaving 19, so this one is let in as the 20th and the next is
  // refused. Had the refusals at 1200 and 4599 been counted, this call would be refused too.
  EXPECT_FALSE(recent.limited("start:1.2.3.4", 20, 3600));
  EXPECT_TRUE(recent.limited("start:1.2.3.4", 20, 3600));
  EXPECT_FALSE(recent.limited("start:5.6.7.8", 20, 3600));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(recent.limited("start:", 1, 3600));  // caller unknown
}

TEST(RateLimits, BucketsAreSweptAndBounded) {
  core::ManualClock clock(0);
  issuer::RateLimits recent(clock, 1000);
  // 200000 steps of 0.005 seconds make 1000 seconds, well inside the window of 3600, so no bucket
  // can go for its age and the cap itself has to hold the number down.
  for (int i = 0; i < 200000; ++i) {
    clock.advance(0.005);
    recent.limited("start:10." + std::to_string(i), 20, 3600);
    ASSERT_LE(recent.buckets(), 1000u);
  }
  // The newest buckets stayed: the bucket hit last is still counted.
  EXPECT_TRUE(recent.limited("start:10.199999", 1, 3600));
  // Once every window has passed, the sweep of the next minute empties it.
  clock.advance(3600 + 61);
  recent.limited("other:x", 20, 60);
  EXPECT_EQ(recent.buckets(), 1u);
}

TEST(RateLimits, AMillionAddressesBehindATrustedProxyFillNoMoreThanTheCap) {
  core::ManualClock clock(0);
  issuer::RateLimits recent(clock);
  const auto proxies = issuer::TrustedProxies::of("10.0.0.1");
  net::Request request = with_headers({{"x-real-ip", ""}}, "10.0.0.1");
  for (int i = 0; i < 1000000; ++i) {
    clock.advance(0.001);
    request.headers.set("x-real-ip", "198.18." + std::to_string(i));
    recent.limited("start:" + issuer::client_ip(request, proxies), 20, 3600);
  }
  // Equality shows that the table fills up to the cap and stays there, rather than being emptied
  // when it overflows.
  EXPECT_EQ(recent.buckets(), issuer::RateLimits::CAPACITY);
  EXPECT_TRUE(recent.limited("start:198.18.999999", 1, 3600));  // the newest are the ones kept
}

}  // namespace
