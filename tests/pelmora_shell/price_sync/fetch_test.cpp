/*
 * Runs _fetch against a fake server on loopback whose handler picks the reply by request target.
 * outcome turns each result into one string, the body after "ok: " or the failure's name, so
 * successes and failures are compared the same way. The handler is installed before the first
 * fetch, and the requests the server recorded are checked at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "pelmora_shell/price_sync.hpp"
#include "pelmora_shell/price_sync/pages.hpp"
#include "support/fake_provider/fake_provider.hpp"

namespace pelmora_shell::price_sync {
namespace {

using test_support::FakeProvider;
using test_support::FakeReply;
using test_support::RecordedRequest;


FakeReply redirect(std::string location) {
  FakeReply reply;
  reply.status = 302;
  reply.headers = {{"location", std::move(location)}};
  return reply;
}

// The failure's kind, or "ok: <body>".
std::string outcome(const std::string& url, double timeout = 30) {
  try {
    return "ok: " + _fetch(url, timeout);
  } catch (const FetchError& e) {
    // A FetchError tells its own kind, while a ReaderError has its name spelled out here. An
    // exception of another type leaves outcome and fails the test.
    return e.kind();
  } catch (const ReaderError&) {
    return "ReaderError";
  }
}

TEST(PriceFetch, FollowsRedirectsWithinBoundsAndReportsEachFailureKind) {
  FakeProvider server;
  const std::string base = server.url();
  server.respond([base](const RecordedRequest& request) -> std::optional<FakeReply> {
    const std::string& t = request.target;
    if (t == "/page") return testing::served("caf\xc3\xa9 \xff ok");
    if (t == "/agent") return testing::served(request.header("user-agent"));
    if (t == "/missing") return testing::served("gone", 404);
    if (t == "/loop") return redirect("/loop");
    if (t.starts_with("/hop/")) {
      // The number in the path counts the redirects still to come: /hop/10 takes ten redirects and
      // then arrives, /hop/11 would need an eleventh and fails.
      const int left = std::stoi(t.substr(5));
      return left == 0 ? testing::served("arrived") : redirect(base + "/hop/" + std::to_string(left - 1));
    }
    if (t == "/away") return redirect("http://example.com/page");
    if (t == "/ftp") return redirect("ftp://127.0.0.1/page");
    if (t == "/bare302") return testing::served("", 302);
    if (t == "/huge") return testing::served(std::string(MAX_BODY + 1, 'x'));
    if (t == "/cap") return testing::served(std::string(MAX_BODY, 'x'));
    if (t == "/stall") {
      FakeReply r;
      r.silence = true;
      return r;
    }
    if (t == "/drip") {
      FakeReply r;
      r.chunked = true;
      // Bytes keep coming here, so a limit on the wait for the next byte would not end the fetch;
      // a deadline over the whole of it does.
      for (int i = 0; i < 1000; ++i) r.chunks.push_back({"<", 100});
      return r;
    }
    return testing::served("?", 500);
  });
  // The lone byte ff is not valid UTF-8 and comes back as U+FFFD, while the valid two-byte letter
  // before it is unchanged.
  EXPECT_EQ(outcome(base + "/page"), "ok: caf\xc3\xa9 \xef\xbf\xbd ok");
  EXPECT_EQ(outcome(base + "/agent"), "ok: pelmora-price-sync/1");
  EXPECT_EQ(outcome(base + "/missing"), "HTTPStatusError");
  EXPECT_EQ(outcome(base + "/hop/10"), "ok: arrived");
  EXPECT_EQ(outcome(base + "/hop/11"), "HTTPStatusError");
  EXPECT_EQ(outcome(base + "/loop"), "HTTPStatusError");
  // Plain http leaves this machine for nothing, nor does any other scheme.
  EXPECT_EQ(outcome(base + "/away"), "ConnectError");
  EXPECT_EQ(outcome(base + "/ftp"), "ConnectError");
  EXPECT_EQ(outcome("http://192.0.2.1/page"), "ConnectError");
  EXPECT_EQ(outcome(base + "/bare302"), "HTTPStatusError");
  EXPECT_EQ(outcome(base + "/huge"), "ReaderError");
  // The 4 is the length of "ok: ". A body of exactly MAX_BODY bytes passes, one byte more is
  // refused.
  EXPECT_EQ(outcome(base + "/cap").size(), 4 + MAX_BODY);
  // A server that never answers, or answers a byte at a time for longer than
  // the whole deadline.
  EXPECT_EQ(outcome(base + "/stall", 0.3), "Timeout");
  EXPECT_EQ(outcome(base + "/drip", 0.3), "Timeout");
  EXPECT_EQ(outcome("http://127.0.0.1:1/page"), "ConnectError");
  for (const RecordedRequest& r : server.requests()) EXPECT_TRUE(r.target != "/page" || r.method == "GET");
}

}  // namespace
}  // namespace pelmora_shell::price_sync
