/*
 * Sends the account client's requests to a scripted local server and checks the status and body
 * that come back, or what the server recorded. A test scripts a reply, makes the request and then
 * looks at one side of the exchange. Without a usable answer neither fetch nor post_json gives a
 * status, but fetch returns an error object and post_json an empty one. The later tests cover
 * redirects, the headers and body sent, and the choice of trust anchors.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pelmora_shell/account.hpp"
#include "support/environment.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::account {
namespace {

using test_support::FakeProvider;
using test_support::FakeReply;

// Sends the body as a single chunk exactly as given, so that a case can pair any status with text
// that is not JSON.
FakeReply raw(int status, std::string body, std::string type = "text/html") {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"content-type", type}};
  reply.chunks = {{std::move(body)}};
  return reply;
}

// The object check comes first, so that at() is not reached on another kind of value. The size
// check rejects an error object that carries further members.
bool is_error_object(const Json& body) {
  return body.is_object() && body.size() == 1 && body.at("error").is_object() && body.at("error").at("type").is_string();
}

TEST(AccountRequests, OutcomesOfBothRequestFunctions) {
  FakeProvider provider;
  struct Case {
    const char* name;
    FakeReply reply;
    // Empty means that the function must report no status, even though the server did send one.
    std::optional<int> fetch_status;
    std::optional<int> post_status;
    std::string body;  // wire form of the body expected with a status; "error": the error object
  };
  // A failing status survives a body that is not JSON, which then reads as {}, while a 200 needs a
  // body that parses. The last case is valid JSON of MAX_BODY + 2 bytes, counting its quotes, so
  // only its size can make it fail.
  const Case cases[] = {
      {"2xx JSON", FakeReply::json(200, Json::object({{"ok", true}})), 200, 200, "{\"ok\":true}"},
      {"401 JSON", FakeReply::json(401, Json::object({{"detail", "no"}})), 401, 401, "{\"detail\":\"no\"}"},
      {"502 HTML", raw(502, "<html>bad gateway</html>"), 502, 502, "{}"},
      {"200 empty", raw(200, ""), std::nullopt, std::nullopt, ""},
      {"200 not JSON", raw(200, "ok"), std::nullopt, std::nullopt, ""},
      {"200 beyond the cap", raw(200, "\"" + std::string(MAX_BODY, 'x') + "\"", "application/json"), std::nullopt,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted once for each request, so that both functions meet the same answer.
    provider.script(c.reply);
    const Reply got = fetch(provider.url() + "/health");
    provider.script(c.reply);
    const Reply posted = post_json(provider.url() + "/device/start", Json::object({{"a", 1}}));
    EXPECT_EQ(got.status, c.fetch_status);
    EXPECT_EQ(posted.status, c.post_status);
    if (c.fetch_status) {
      EXPECT_EQ(brindlecoast::core::dumps(got.body), c.body);
      EXPECT_EQ(brindlecoast::core::dumps(posted.body), c.body);
    } else {
      EXPECT_TRUE(is_error_object(got.body)) << brindlecoast::core::dumps(got.body);
      EXPECT_EQ(posted.body, Json::object());
    }
  }
}

TEST(AccountRequests, FailuresWithoutAnAnswer) {
  const test_support::ClosedPort nothing;
  const std::string closed = nothing.url();
  // In turn: a port where nobody listens, an address without a scheme, a scheme other than HTTP,
  // and an IPv6 host whose bracket is not closed. All must come back as ordinary replies, not as
  // exceptions.
  for (const std::string url : {closed + "/health", std::string("gateway.example/health"), std::string("ftp://x/"),
                                std::string("http://[::1/health")}) {
    SCOPED_TRACE(url);
    const Reply got = fetch(url, std::nullopt, 2);
    EXPECT_FALSE(got.status);
    EXPECT_TRUE(is_error_object(got.body));
    const Reply posted = post_json(url, Json::object(), 2);
    EXPECT_FALSE(posted.status);
    EXPECT_EQ(posted.body, Json::object());
  }
  // One deadline for the whole exchange: a silent server costs the time-out.
  FakeProvider provider;
  FakeReply silent;
  silent.silence = true;
  provider.script(silent);
  const auto start = std::chrono::steady_clock::now();
  // The limit is 0.3 seconds and the check below allows 2, which leaves room for a slow machine
  // but still catches a wait that ignores the limit.
  const Reply got = fetch(provider.url() + "/health", std::nullopt, 0.3);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(got.status);
  EXPECT_LT(took, 2.0);
}

// A redirect is an answer like any other: the key it was sent with never
// follows it, to another address or anywhere else.
TEST(AccountRequests, FollowNoRedirect) {
  FakeProvider provider;
  // The port is the same but the loopback address differs, so following the redirect would carry
  // the key to another host.
  const std::string elsewhere = "http://127.0.0.2:" + std::to_string(provider.port()) + "/elsewhere";
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    FakeReply moved = raw(status, "");
    moved.headers.emplace_back("location", elsewhere);
    provider.script(moved);
    EXPECT_EQ(fetch(provider.url() + "/health", std::string("K")).status, status);
    provider.script(moved);
    EXPECT_EQ(exchange("POST", provider.url() + "/meter", {{"x-pelmora-key", "K"}}, "{}", 2).status, status);
    provider.script(moved);
    EXPECT_EQ(post_json(provider.url() + "/device/poll", Json::object({{"device_code", "D"}}), 2).status, status);
  }
  for (const auto& request : provider.requests()) EXPECT_NE(request.target, "/elsewhere");
  // Four statuses times three requests make 12. A followed redirect that came back to this server
  // would raise the count, whatever its path.
  EXPECT_EQ(provider.requests().size(), 12u);
}

TEST(AccountRequests, SendsOnlyItsOwnHeadersAndAsciiJson) {
  FakeProvider provider;
  fetch(provider.url() + "/a", std::nullopt);
  // An empty key must count as no key, just like nullopt above.
  fetch(provider.url() + "/b", std::string());
  fetch(provider.url() + "/c", std::string("sk-1"));
  post_json(provider.url() + "/device/start", Json::object({{"device", "Linux \xC2\xB7 x"}}));
  // Stops the test here if a request is missing, since the lines below index the first four.
  ASSERT_TRUE(provider.wait_for_requests(4));
  const auto requests = provider.requests();
  EXPECT_EQ(requests[0].header("x-pelmora-key"), "");
  EXPECT_EQ(requests[1].header("x-pelmora-key"), "");
  EXPECT_EQ(requests[2].header("x-pelmora-key"), "sk-1");
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].header("content-type"), "application/json");
  EXPECT_EQ(requests[3].body, "{\"device\": \"Linux \\u00b7 x\"}");
}

TEST(AccountRequests, TrustAnchorsShippedNamedOrSystem) {
  test_support::ScratchDir folder;
  const auto certificates = test_support::make_test_certificates(folder.path());
  FakeProvider provider({.cert_file = certificates.cert_file.string(), .key_file = certificates.key_file.string()});
  {
    test_support::ScopedEnv bundle("PELMORA_CA_BUNDLE", certificates.ca_file.string());
    EXPECT_EQ(ssl_context(), certificates.ca_file.string());
    // No reply is scripted, so the server's own 404 is the proof that the TLS handshake succeeded.
    EXPECT_EQ(fetch(provider.url() + "/health").status, 404);
    // The host name is checked: the certificate names localhost and
    // 127.0.0.1 only.
    const Reply by_name = fetch("https://localhost:" + std::to_string(provider.port()) + "/health");
    EXPECT_EQ(by_name.status, 404);
  }
  {
    test_support::write_file(folder / "broken.pem", "not a certificate");
    test_support::ScopedEnv bundle("PELMORA_CA_BUNDLE", (folder / "broken.pem").string());
    // A named bundle that holds no certificate is passed over for the system's file instead of
    // leaving the client without anchors.
    EXPECT_EQ(ssl_context(), "/etc/ssl/certs/ca-certificates.crt");
    // The system's anchors do not know the test authority.
    EXPECT_FALSE(fetch(provider.url() + "/health").status);
  }
  // The build ships a bundle beside the desktop executable; programs there
  // find it, this test program (one folder away) falls back.
  EXPECT_TRUE(std::filesystem::exists(test_support::built_executable("bin/pelmora_shell/certs/ca-bundle.pem")));
}

}  // namespace
}  // namespace pelmora_shell::account
