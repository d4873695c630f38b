// The upstream WebSocket client over TLS against the fake provider: the
// peer verified against the configured authority and by host name.

#include "brindlecoast/net/websocket_client.hpp"

#include <gtest/gtest.h>

#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/scratch.hpp"

namespace {

using namespace brindlecoast::net;
using namespace std::chrono_literals;
using test_support::FakeProvider;

// What one conversation left behind. failure stays empty unless a WebSocketError ended the
// exchange, and whatever had arrived by then is kept in received.
struct Session {
  std::optional<std::string> subprotocol;
  std::vector<std::string> received;
  std::optional<WebSocketError::Kind> failure;
};

// Opens `url`, sends one response start and reads until its last event.
Task<Session> converse(std::string url, std::string ca_file) {
  Session session;
  WebSocketClientOptions options;
  options.ca_file = std::move(ca_file);
  // The order matters: the test expects the request header to read "realtime, other" and the
  // provider to settle on "realtime".
  options.subprotocols = {"realtime", "other"};
  options.open_timeout = 3s;
  options.close_timeout = 1s;
  try {
    // A connection that cannot be established throws here, before anything is sent, so a refused
    // certificate leaves received empty and only failure set.
    std::unique_ptr<UpstreamWebSocket> ws = co_await connect_websocket(url, std::move(options));
    session.subprotocol = ws->subprotocol();
    // A named message: g++ 12 destroys a braced temporary inside a
    // co_await expression twice.
    WebSocketMessage start{true, R"({"type":"response.create","model":"m","input":"hi"})"};
    co_await ws->send(std::move(start));
    // empty() has to be asked first, because back() on an empty vector is undefined. The loop has
    // no count or deadline of its own: without a "response.completed" it ends only when receive()
    // throws.
    while (session.received.empty() || session.received.back().find("response.completed") == std::string::npos) {
      WebSocketMessage message = co_await ws->receive();
      session.received.push_back(std::move(message.data));
    }
    co_await ws->close(1000);
  } catch (const WebSocketError& failure) {
    // Only WebSocketError becomes a result. Any other exception leaves the coroutine and reaches
    // whoever awaits it.
    session.failure = failure.kind();
  }
  co_return session;
}

TEST(UpstreamWebSocket, WssVerifiesThePeerAndItsNameAndThenRelays) {
  test_support::ScratchDir folder;
  const auto good = test_support::make_test_certificates(folder.path());
  test_support::ScratchDir other_folder;
  // The second certificate carries only the name elsewhere.test. Its authority also serves below
  // as the one that did not sign the trusted server's certificate.
  const auto wrong_name = test_support::make_test_certificates(other_folder.path(), "DNS:elsewhere.test");
  FakeProvider trusted({.cert_file = good.cert_file, .key_file = good.key_file});
  FakeProvider misnamed({.cert_file = wrong_name.cert_file, .key_file = wrong_name.key_file});
  const std::string path = "/v1/responses";
  EventLoop loop(1);
  Session ok, by_name, mismatch, untrusted;
  // The coroutine reaches its captures through the lambda object, a temporary that lives to the
  // end of this statement, so the call has to stay in one expression with run().
  loop.run([&]() -> Task<void> {
    ok = co_await converse("wss://127.0.0.1:" + std::to_string(trusted.port()) + path, good.ca_file.string());
    by_name = co_await converse("wss://localhost:" + std::to_string(trusted.port()) + path, good.ca_file.string());
    // The authority is the right one here, so only the name can be refused.
    mismatch = co_await converse("wss://127.0.0.1:" + std::to_string(misnamed.port()) + path,
                                 wrong_name.ca_file.string());
    // The reverse: this server was accepted by this address above, so only the authority differs.
    untrusted = co_await converse("wss://127.0.0.1:" + std::to_string(trusted.port()) + path,
                                  wrong_name.ca_file.string());
  }());
  for (const Session* session : {&ok, &by_name}) {
    EXPECT_FALSE(session->failure.has_value());
    EXPECT_EQ(session->subprotocol, "realtime");
    // ASSERT, since front() below needs an element.
    ASSERT_EQ(session->received.size(), 3u);
    EXPECT_NE(session->received.front().find("response.created"), std::string::npos);
  }
  // One start each from ok and by_name; the untrusted attempt on the same server adds none.
  EXPECT_EQ(trusted.websocket_messages().size(), 2u);
  EXPECT_EQ(trusted.requests().at(0).header("sec-websocket-protocol"), "realtime, other");
  // A certificate for another name, or from another authority: no session,
  // nothing sent.
  EXPECT_EQ(mismatch.failure, WebSocketError::Kind::Network);
  EXPECT_EQ(untrusted.failure, WebSocketError::Kind::Network);
  EXPECT_TRUE(misnamed.websocket_messages().empty());
}

}  // namespace
