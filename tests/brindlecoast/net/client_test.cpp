#include "brindlecoast/net/client.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/scratch.hpp"

namespace {

using namespace brindlecoast::net;
using namespace std::chrono_literals;
using test_support::FakeChunk;
using test_support::FakeProvider;
using test_support::FakeReply;

struct Fetched {
  int status = 0;
  Headers headers;
  std::vector<std::string> chunks;
  std::string error;
  UpstreamError::Kind kind = UpstreamError::Kind::Closed;
};

Task<Fetched> fetch(HttpClient& client, ClientRequest request) {
  Fetched out;
  try {
    auto response = co_await client.send(std::move(request));
    out.status = response->status;
    out.headers = response->headers;
    while (auto chunk = co_await response->next()) out.chunks.push_back(*chunk);
  } catch (const UpstreamError& failure) {
    out.error = failure.what();
    out.kind = failure.kind();
  }
  co_return out;
}

std::string joined(const Fetched& fetched) {
  std::string out;
  for (const auto& chunk : fetched.chunks) out += chunk;
  return out;
}

// Built outside co_await expressions: GCC 12 mishandles string literals in
// braced initialisers there.
ClientRequest request(std::string method, std::string url, std::string body = "", Headers headers = {}) {
  ClientRequest out;
  out.method = std::move(method);
  out.url = std::move(url);
  out.body = std::move(body);
  out.headers = std::move(headers);
  return out;
}

ClientOptions quick() {
  ClientOptions options;
  options.read_timeout = 2s;
  options.connect_timeout = 2s;
  options.pool_timeout = 300ms;
  return options;
}

TEST(HttpClient, StreamsRawChunksReusesConnectionsAndFollowsNoRedirect) {
  FakeProvider provider;
  FakeReply streamed;
  streamed.chunked = true;
  streamed.chunks = {{"data: 1\n\n", 0}, {"data: 2\n\n", 150}};
  provider.script(streamed);
  FakeReply compressed;
  compressed.chunks = {{"plain text that stays compressed", 0}};
  compressed.gzip = true;
  provider.script(compressed);
  provider.script(FakeReply{.status = 302, .headers = {{"location", "http://127.0.0.1:1/elsewhere"}}});
  EventLoop loop(1);
  HttpClient client(loop.executor(), quick());
  Fetched stream, gz, redirect, head;
  ClientRequest first = request("POST", provider.url() + "/v1/messages?beta=true", "{}",
                                {{"x-api-key", "k"}, {"accept-encoding", "identity"}});
  loop.run([&]() -> Task<void> {
    stream = co_await fetch(client, first);
    gz = co_await fetch(client, request("GET", provider.url() + "/gz"));
    redirect = co_await fetch(client, request("GET", provider.url() + "/moved"));
    head = co_await fetch(client, request("HEAD", provider.url() + "/v1/messages"));
  }());
  // Each upstream read is its own chunk: the delayed event comes apart.
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.chunks, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
  // Bodies are not decoded.
  EXPECT_EQ(gz.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(joined(gz).substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(head.status, 404);
  EXPECT_TRUE(head.chunks.empty());
  // Every request went over one kept-alive connection.
  EXPECT_EQ(provider.connections(), 1u);
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(provider.port()));
  EXPECT_EQ(requests[0].header("content-length"), "2");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[2].target, "/moved");
}

TEST(HttpClient, AReplyClosedEarlyNeverGoesBackToThePool) {
  FakeProvider provider;
  FakeReply big;
  big.chunked = true;
  big.chunks = {{"first", 0}, {"second", 100}};
  provider.script(big);
  EventLoop loop(1);
  HttpClient client(loop.executor(), quick());
  Fetched after;
  loop.run([&]() -> Task<void> {
    auto response = co_await client.send(request("GET", provider.url() + "/big"));
    EXPECT_EQ(co_await response->next(), std::optional<std::string>("first"));
    response->close();
    after = co_await fetch(client, request("GET", provider.url() + "/after"));
  }());
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(provider.connections(), 2u);
}

TEST(HttpClient, ReportsTimeoutsResetsAndCutStreamsByKind) {
  FakeProvider provider;
  provider.script(FakeReply{.silence = true});
  FakeReply reset;
  reset.chunked = true;
  reset.chunks = {{"a", 0}, {"b", 0}, {"c", 0}};
  reset.reset_after = 2;
  provider.script(reset);
  FakeReply cut;
  cut.chunks = {{"partial", 0}};
  cut.cut_short = true;
  provider.script(cut);
  EventLoop loop(1);
  ClientOptions options = quick();
  options.read_timeout = 300ms;
  HttpClient client(loop.executor(), options);
  Fetched silent, reset_reply, cut_reply, refused;
  loop.run([&]() -> Task<void> {
    silent = co_await fetch(client, request("GET", provider.url() + "/silent"));
    reset_reply = co_await fetch(client, request("GET", provider.url() + "/reset"));
    cut_reply = co_await fetch(client, request("GET", provider.url() + "/cut"));
    refused = co_await fetch(client, request("GET", "http://127.0.0.1:1/nothing-listens"));
  }());
  EXPECT_EQ(silent.kind, UpstreamError::Kind::ReadTimeout) << silent.error;
  EXPECT_EQ(reset_reply.kind, UpstreamError::Kind::Read) << reset_reply.error;
  EXPECT_EQ(reset_reply.chunks.size(), 2u);
  EXPECT_EQ(cut_reply.kind, UpstreamError::Kind::Read) << cut_reply.error;
  EXPECT_EQ(refused.kind, UpstreamError::Kind::Connect) << refused.error;
}

TEST(HttpClient, WaitsForAFreeConnectionOnlyAsLongAsThePoolTimeout) {
  FakeProvider provider;
  FakeReply slow;
  slow.chunked = true;
  slow.chunks = {{"x", 0}, {"y", 1000}};
  provider.script(slow);
  EventLoop loop(1);
  ClientOptions options = quick();
  options.max_connections = 1;
  HttpClient client(loop.executor(), options);
  Fetched second;
  loop.run([&]() -> Task<void> {
    auto held = co_await client.send(request("GET", provider.url() + "/held"));
    second = co_await fetch(client, request("GET", provider.url() + "/second"));
    held->close();
  }());
  EXPECT_EQ(second.kind, UpstreamError::Kind::PoolTimeout) << second.error;
}

TEST(HttpClient, VerifiesTlsPeersAgainstTheConfiguredAuthority) {
  test_support::ScratchDir folder;
  auto good = test_support::make_test_certificates(folder.path());
  test_support::ScratchDir other_folder;
  auto wrong_name = test_support::make_test_certificates(other_folder.path(), "DNS:elsewhere.test");
  FakeProvider trusted({.cert_file = good.cert_file, .key_file = good.key_file});
  FakeProvider misnamed({.cert_file = wrong_name.cert_file, .key_file = wrong_name.key_file});
  EventLoop loop(1);
  ClientOptions options = quick();
  options.ca_file = good.ca_file;
  HttpClient client(loop.executor(), options);
  ClientOptions other = quick();
  other.ca_file = wrong_name.ca_file;
  HttpClient other_client(loop.executor(), other);
  ClientOptions system = quick();
  HttpClient system_client(loop.executor(), system);
  Fetched ok, by_name, mismatch, untrusted;
  loop.run([&]() -> Task<void> {
    ok = co_await fetch(client, request("POST", trusted.url() + "/v1/chat/completions", R"({"model":"m"})"));
    by_name = co_await fetch(client, request("GET", "https://localhost:" + std::to_string(trusted.port()) + "/x"));
    mismatch = co_await fetch(other_client, request("GET", misnamed.url() + "/x"));
    untrusted = co_await fetch(system_client, request("GET", trusted.url() + "/x"));
  }());
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_NE(joined(ok).find("chatcmpl-fake"), std::string::npos);
  EXPECT_EQ(by_name.status, 404) << by_name.error;
  EXPECT_EQ(mismatch.kind, UpstreamError::Kind::Connect);
  EXPECT_FALSE(mismatch.error.empty());
  EXPECT_EQ(untrusted.kind, UpstreamError::Kind::Connect);
  EXPECT_FALSE(untrusted.error.empty());
}

class CannedTransport : public Transport {
 public:
  class Reply : public ClientResponse {
   public:
    Task<std::optional<std::string>> next() override {
      if (done_) co_return std::nullopt;
      done_ = true;
      co_return std::string("canned");
    }
    void close() noexcept override { done_ = true; }

   private:
    bool done_ = false;
  };
  Task<std::unique_ptr<ClientResponse>> send(ClientRequest request) override {
    seen.push_back(request.method + " " + request.url);
    auto reply = std::make_unique<Reply>();
    reply->status = 201;
    co_return reply;
  }
  std::vector<std::string> seen;
};

TEST(HttpClient, HandsEveryRequestToAnInjectedTransport) {
  auto transport = std::make_shared<CannedTransport>();
  EventLoop loop(1);
  ClientOptions options;
  options.transport = transport;
  HttpClient client(loop.executor(), options);
  Fetched fetched;
  loop.run([&]() -> Task<void> { fetched = co_await fetch(client, request("PUT", "https://api.example/v1/x", "b")); }());
  EXPECT_EQ(fetched.status, 201);
  EXPECT_EQ(joined(fetched), "canned");
  EXPECT_EQ(transport->seen, (std::vector<std::string>{"PUT https://api.example/v1/x"}));
}

TEST(HttpClient, RefusesUrlsItCannotUse) {
  EventLoop loop(1);
  HttpClient client(loop.executor(), quick());
  for (std::string url : {"ftp://host/x", "http:///nohost", "http://host/a b", "http://host:99999/"}) {
    bool refused = false;
    loop.run([&]() -> Task<void> {
      try {
        (void)co_await client.send(request("GET", url));
      } catch (const brindlecoast::core::InvalidValue&) {
        refused = true;
      }
    }());
    EXPECT_TRUE(refused) << url;
  }
}

}  // namespace
