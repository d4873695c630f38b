// The provider route end to end: a client, the proxy on loopback and a fake
// provider behind it.

#include <zlib.h>

#include <atomic>
#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using brindlecoast::core::JsonObject;
using test_support::FakeChunk;
using test_support::FakeReply;
namespace storage = brindlecoast::service::storage;

// Compresses in a single call, which works because the buffer is sized for the worst case
// beforehand. The result is a complete gzip member, fit for a body labelled "content-encoding:
// gzip".
std::string gzip(const std::string& data) {
  // Zeroed fields matter here: deflateInit2 reads zalloc, zfree and opaque, and null values make
  // zlib use its own allocator.
  z_stream stream{};
  // Window bits of 31 are 15 for the largest window plus 16, which asks zlib for a gzip header and
  // trailer instead of the zlib ones.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // With room for compressBound's worst case plus 64 spare bytes for the wrapper, one deflate call
  // with Z_FINISH can write everything. A smaller buffer would need a loop.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // The string was sized for the worst case, so it is cut to the bytes really written. The count
  // is read before deflateEnd gives up the stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The blank line at the end closes the event. The data must hold no line break, since only its
// first line gets the "data: " prefix.
std::string sse(const std::string& event, const std::string& data) { return "event: " + event + "\ndata: " + data + "\n\n"; }

// An Anthropic stream whose usage prices at 1799 micro-USD under the example
// rates: input 1212 (12 + 1000 read + 200 written, 150 for 5 minutes and 50
// for an hour), output 40.
std::vector<std::string> anthropic_events() {
  // The 200 written tokens and the 150 + 50 split by lifetime are the same tokens stated twice, so
  // they count once. Output appears twice as well: 1 in message_start and 40 in message_delta. The
  // later figure replaces the first, as 41 tokens would cost 15 micro-USD more.
  return {
      sse("message_start",
          R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-x",)"
          R"("content":[],"usage":{"input_tokens":12,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200,)"
          R"("cache_creation":{"ephemeral_5m_input_tokens":150,"ephemeral_1h_input_tokens":50},"output_tokens":1}}})"),
      sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})"),
      sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":40}})"),
      sse("message_stop", R"({"type":"message_stop"})"),
  };
}

// Turns each piece into a chunk of its own, all with the same delay, so that a test decides where
// the reply is cut on its way to the proxy.
FakeReply chunked_reply(const std::vector<std::string>& pieces, int delay_ms = 0) {
  FakeReply reply;
  reply.chunked = true;
  reply.headers = {{"content-type", "text/event-stream"}};
  for (const std::string& piece : pieces) reply.chunks.push_back({piece, delay_ms});
  return reply;
}

// The body a client should end up with when the pieces arrive whole and in order.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}

// The spaces and the line break are deliberate content: the wire form drops them, so a test can
// tell a body that was parsed and written again from one copied through.
const std::string kMessages = R"({"model": "claude-x", "max_tokens": 64, "stream": true,
  "messages": [{"role": "user", "content": "hi"}]})";
// Each header line ends with its own CRLF, so further lines can be appended directly.
const std::string kAnthropic = "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n";

std::int64_t stat(Proxy& proxy, const std::string& name) { return proxy.stats().at(name).as_int(); }

// The request rows: (state, status) in start order.
std::vector<std::pair<std::string, std::int64_t>> outcomes(Proxy& proxy) {
  // A row whose status is NULL is reported as -1, which no HTTP status equals, so a missing status
  // cannot pass for an expected one.
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& row : proxy.rows("SELECT state, status FROM requests ORDER BY started")) {
    out.emplace_back(row["state"].as_text(), row["status"].opt_int().value_or(-1));
  }
  return out;
}

TEST(ProviderRoute, StreamsAReplyByteForByteAndSettlesItOnce) {
  Proxy proxy([](config::Config& c) {
    // Rates are dollars per million tokens, so a token at rate 3 costs 3 micro-USD. The usage
    // gives 12 x 3 + 1000 x 0.3 + 150 x 3.75 + 50 x 6 + 40 x 15 = 36 + 300 + 562.5 + 300 + 600 =
    // 1798.5, stored as the whole number 1799.
    c.prices = JsonObject{{"anthropic:claude-x", Json::object({{"input", 3},
                                                               {"output", 15},
                                                               {"cached_input", "0.3"},
                                                               {"cache_write_5m", "3.75"},
                                                               {"cache_write_1h", 6}})}};
  });
  const std::vector<std::string> events = anthropic_events();
  FakeReply reply = chunked_reply(events, 5);
  // A provider header that uses the proxy's own prefix must not reach the client, while an
  // ordinary one such as request-id must. Both are checked below.
  reply.headers.emplace_back("x-pelmora-cache", "forged");
  reply.headers.emplace_back("request-id", "req_1");
  proxy.fake.script(reply);

  Reply got = proxy.call("POST", "/v1/messages", kAnthropic + "x-pelmora-mode: passthrough\r\n", kMessages);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body, joined(events));
  // 36 characters is the length of a UUID written with hyphens. The same value must later turn up
  // as the id of the stored request row.
  EXPECT_EQ(got.headers.get("x-pelmora-request-id").size(), 36u);
  EXPECT_FALSE(got.headers.contains("x-pelmora-cache"));
  // The reply is chunked, so its length is not known when the head goes out, and a content-length
  // would contradict the framing.
  EXPECT_FALSE(got.headers.contains("content-length"));
  EXPECT_FALSE(got.headers.contains("accept-encoding"));
  EXPECT_EQ(got.headers.get("request-id"), "req_1");
  EXPECT_EQ(got.headers.get("content-type"), "text/event-stream");

  // Upstream saw the wire form of the parsed body and none of our headers.
  ASSERT_EQ(proxy.fake.requests().size(), 1u);
  const auto sent = proxy.fake.requests()[0];
  EXPECT_EQ(sent.body, brindlecoast::core::dumps(brindlecoast::core::strict_loads(kMessages)));
  EXPECT_EQ(sent.header("x-pelmora-mode"), "");
  EXPECT_EQ(sent.header("accept-encoding"), "identity");

  // Accounting may finish after the client has read the last byte. Reading the tables before the
  // proxy is idle could still find the row pending.
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  EXPECT_EQ(outcomes(proxy), (std::vector<std::pair<std::string, std::int64_t>>{{"complete", 200}}));
  auto attempts = proxy.rows("SELECT status, cost_microusd, complete FROM attempts");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["cost_microusd"].opt_int(), 1799);
  EXPECT_TRUE(attempts[0]["complete"].as_bool());
  auto request = proxy.rows("SELECT id, cost_microusd, input_tokens FROM requests");
  // The id the client was given finds its row in the store, so a reply can be traced to its
  // accounting.
  EXPECT_EQ(request[0]["id"].as_text(), got.headers.get("x-pelmora-request-id"));
  EXPECT_EQ(request[0]["cost_microusd"].opt_int(), 1799);
  EXPECT_EQ(request[0]["input_tokens"].opt_int(), 1212);
  Json stats = proxy.stats();
  EXPECT_EQ(stats.at("requests").as_int(), 1);
  EXPECT_EQ(stats.at("upstream_attempts").as_int(), 1);
  EXPECT_EQ(stats.at("upstream_errors").as_int(), 0);
}

// Whatever the provider sends, the client receives the same bytes.
TEST(ProviderRoute, RelaysEveryReplyShapeUnchanged) {
  // A fixed seed gives the same noise and the same cuts on every run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  auto noise = [&](std::size_t size) {
    std::string out(size, '\0');
    // The cast keeps the low eight bits of each number, so the noise covers all byte values,
    // including NUL and sequences that are not valid UTF-8.
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  const std::string usage_json = R"({"id":"x","object":"chat.completion","usage":{"prompt_tokens":5,"completion_tokens":2}})";
  struct Case {
    std::string name;
    FakeReply reply;
    std::string expected;
    std::string method = "POST";
  };
  std::vector<Case> cases;
  {
    FakeReply reply;
    reply.headers = {{"content-type", "application/json"}, {"content-encoding", "gzip"}};
    const std::string compressed = gzip(usage_json);
    // A gzip header takes at least ten bytes, so a cut after seven falls inside it. Whatever reads
    // the usage must carry its decoder's state from one chunk to the next.
    reply.chunks = {{compressed.substr(0, 7)}, {compressed.substr(7)}};
    reply.chunked = true;
    cases.push_back({"gzip", reply, compressed});
  }
  {
    std::vector<std::string> pieces;
    std::string sse_body;
    for (int i = 0; i < 40; ++i) {
      std::string piece = "data: {\"n\":" + std::to_string(i) + "}\n\n";
      sse_body += piece;
    }
    // Random cuts, across event boundaries.
    for (std::size_t at = 0; at < sse_body.size();) {
      // The size runs from 1 to 37 and is never 0, so the loop always advances. An event such as
      // the first is 15 bytes long, so a piece may hold part of one event or span several; substr
      // shortens the last piece.
      const std::size_t take = 1 + random() % 37;
      pieces.push_back(sse_body.substr(at, take));
      at += take;
    }
    cases.push_back({"sse random chunking", chunked_reply(pieces), sse_body});
  }
  {
    const std::string big = noise(10 * 1024 * 1024);
    FakeReply reply;
    // Ten pieces of 1 MiB. The chunked flag stays unset, so this reply travels with a length
    // rather than chunk framing.
    for (std::size_t at = 0; at < big.size(); at += 1 << 20) reply.chunks.push_back({big.substr(at, 1 << 20)});
    cases.push_back({"10 MB with a length", reply, big});
  }
  {
    FakeReply reply;
    reply.status = 204;
    cases.push_back({"204", reply, ""});
  }
  {
    // The scripted reply has a JSON body, but a reply to HEAD carries none, so the client must see
    // an empty body and still count the reply as complete.
    FakeReply reply = FakeReply::json(200, Json::object({{"a", 1}}));
    cases.push_back({"HEAD", reply, "", "HEAD"});
  }
  Proxy proxy;
  // One proxy serves all the cases, so rows add up in case order and the first row below belongs
  // to the gzip reply.
  for (const Case& c : cases) {
    proxy.fake.script(c.reply);
    Reply got = proxy.call(c.method, "/v1/chat/completions", "content-type: application/json\r\n",
                           c.method == "POST" ? R"({"model":"m","messages":[]})" : "");
    EXPECT_EQ(got.status, c.reply.status) << c.name;
    EXPECT_TRUE(got.complete) << c.name;
    // Digests are compared rather than bodies, so a mismatch does not print ten megabytes of
    // noise.
    EXPECT_EQ(brindlecoast::core::sha256_hex(got.body), brindlecoast::core::sha256_hex(c.expected)) << c.name;
    if (c.name == "gzip") {
      EXPECT_EQ(got.headers.get("content-encoding"), "gzip");
    }
  }
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  // The compressed reply was observed through its encoding; HEAD and 204
  // replies were relayed to their (empty) end.
  auto rows = outcomes(proxy);
  ASSERT_EQ(rows.size(), cases.size());
  EXPECT_EQ(rows[0], (std::pair<std::string, std::int64_t>{"complete", 200}));
  // All five clients got their whole reply, yet one attempt is marked complete. The column
  // therefore says more than that the bytes arrived, and must not be read as a transport flag.
  EXPECT_EQ(proxy.rows("SELECT COUNT(*) AS n FROM attempts WHERE complete")[0]["n"].as_int(), 1);
  EXPECT_EQ(proxy.rows("SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'")[0]["n"].as_int(), 0);
}

TEST(ProviderRoute, PipelinedRequestsAreAnsweredInOrder) {
  Proxy proxy;
  // Scripted replies are handed out in the order they were queued, so this one answers the first
  // request and the chunked one the second.
  proxy.fake.script(FakeReply::json(200, Json::object({{"first", true}})));
  proxy.fake.script(chunked_reply({"a", "b", "c"}));
  Client client(proxy.port());
  const std::string body = R"({"model":"m","messages":[]})";
  // Both requests go out in one write, before any reply is read, so the second is already waiting
  // on the connection while the first is served.
  client.send(request_text("POST", "/v1/chat/completions", "", body) +
              request_text("POST", "/v1/chat/completions", "", body));
  Reply first = client.read();
  Reply second = client.read();
  EXPECT_EQ(first.body, R"({"first":true})");
  EXPECT_EQ(second.body, "abc");
  // The end of the second reply must be framed properly too: "abc" alone would also be the body of
  // a reply cut short after its third chunk.
  EXPECT_TRUE(second.complete);
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  EXPECT_EQ(outcomes(proxy).size(), 2u);
}

// A client that goes away stops the exchange at once, whether the provider
// is streaming or still silent; the upstream connection is closed first.
// The provider's reply would take a minute: the exchange ends long before,
// by half a minute on a machine however loaded.
TEST(ProviderRoute, AClientThatLeavesIsSettledAtOnce) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool reads_head;
    std::pair<std::string, std::int64_t> outcome;
  };
  // The first event comes at once, so the client has something to read. Sixty more at 1000 ms each
  // then keep the reply going for a minute.
  FakeReply streaming = chunked_reply({"data: 1\n\n"});
  for (int i = 0; i < 60; ++i) streaming.chunks.push_back({"data: more\n\n", 1000});
  FakeReply silent;
  silent.head_delay_ms = 60000;
  // Once the provider's 200 has been relayed, that status is what gets stored. If the client
  // leaves before any head arrives there is none to keep, and the row gets 502. The state is
  // "unknown" in both cases.
  const std::vector<Case> cases = {{"mid-stream", streaming, true, {"unknown", 200}},
                                   {"before the reply", silent, false, {"unknown", 502}}};
  for (const Case& c : cases) {
    Proxy proxy;
    proxy.fake.script(c.reply);
    auto client = std::make_unique<Client>(proxy.port());
    client->send(request_text("POST", "/v1/chat/completions", "", R"({"model":"m","messages":[]})"));
    // Each case must reach its own stage before the kill. Reading the head and a chunk proves that
    // the stream is running; otherwise the test waits until the provider holds the request.
    // Killing earlier could end the exchange before it went upstream.
    if (c.reads_head) {
      Reply head = client->head();
      EXPECT_EQ(head.status, 200) << c.name;
      EXPECT_TRUE(client->chunk().has_value()) << c.name;
    } else {
      ASSERT_TRUE(proxy.fake.wait_for_requests(1)) << c.name;
    }
    const auto killed = std::chrono::steady_clock::now();
    client->kill();
    // The limit is half of the provider's minute, so becoming idle within it cannot be the result
    // of the reply simply running out.
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }, 30s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s) << c.name;
    EXPECT_EQ(outcomes(proxy), (std::vector<std::pair<std::string, std::int64_t>>{c.outcome})) << c.name;
    auto attempts = proxy.rows("SELECT complete, usage FROM attempts");
    // An attempt row exists only where a reply had begun. It is then marked incomplete and its
    // usage is NULL, not zero: nothing was measured.
    if (c.reads_head) {
      ASSERT_EQ(attempts.size(), 1u) << c.name;
      EXPECT_FALSE(attempts[0]["complete"].as_bool()) << c.name;
      EXPECT_FALSE(attempts[0]["usage"].opt_text().has_value()) << c.name;
    } else {
      EXPECT_TRUE(attempts.empty()) << c.name;
    }
    // The provider's connection was dropped, long before its reply ended.
    std::optional<long> closed = proxy.fake.wait_for_close(0, 30000);
    ASSERT_TRUE(closed.has_value()) << c.name;
    EXPECT_LT(*closed, 30000) << c.name;
  }
}

TEST(ProviderRoute, AnUpstreamResetTruncatesTheReply) {
  Proxy proxy;
  FakeReply reply = chunked_reply({"one\n", "two\n", "three\n", "four\n"}, 20);
  // The connection is reset after two of the four chunks, so "one" and "two" must still be
  // delivered although the reply fails afterwards.
  reply.reset_after = 2;
  proxy.fake.script(reply);
  Client client(proxy.port());
  client.send(request_text("POST", "/v1/chat/completions", "", R"({"model":"m","messages":[]})"));
  Reply got = client.read();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "one\ntwo\n");
  EXPECT_FALSE(got.complete);  // no last chunk: a truncated body
  // The 200 is already with the client and cannot be taken back. Closing without a last chunk is
  // the way left to show that the body is not whole.
  EXPECT_TRUE(client.closed());
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  EXPECT_EQ(outcomes(proxy), (std::vector<std::pair<std::string, std::int64_t>>{{"unknown", 200}}));
}

TEST(ProviderRoute, AFullProxyRefusesWithinATenthOfASecond) {
  // The two rounds reach different limits with the same traffic: first the proxy's in-flight
  // slots, then the tenant's own limit.
  for (const bool tenant_limit : {false, true}) {
    Proxy proxy([](config::Config& c) { c.max_inflight = 1; },
                [&](server::Application& app) {
                  // The local tenant was created with the proxy's own limit;
                  // raised, only the in-flight slots bind.
                  if (!tenant_limit) app.context().store().update_policy("local", Json::object({{"max_inflight", 8}}));
                });
    FakeReply slow = FakeReply::json(200, Json::object({{"ok", true}}));
    // The first request holds the single slot for 1.5 seconds, far longer than the refusal of the
    // second may take.
    slow.head_delay_ms = 1500;
    proxy.fake.script(slow);
    // The call blocks until its reply is read, so it needs a thread of its own while the second
    // request is made.
    std::thread first([&] { proxy.call("POST", "/v1/chat/completions", "", R"({"model":"m","messages":[]})"); });
    // Once the provider has the first request, its slot is certainly taken. Without this wait the
    // second request could win the slot.
    ASSERT_TRUE(proxy.fake.wait_for_requests(1));
    const auto asked = std::chrono::steady_clock::now();
    Reply refused = proxy.call("POST", "/v1/chat/completions", "", R"({"model":"m","messages":[]})");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers.get("retry-after"), "1");
    // 400 ms is well under the 1500 ms the slot stays taken, so the refusal cannot have waited for
    // the first request to finish.
    EXPECT_LT(took, 400ms);
    if (tenant_limit) {
      EXPECT_EQ(refused.body, R"({"error":{"type":"tenant_concurrency_limit","message":"This tenant already has as many requests pending as its policy's \"max_inflight\" allows (8 by default); retry after a moment, or raise \"max_inflight\" in the policy."}})");
    } else {
      EXPECT_EQ(refused.body, R"({"error":{"type":"proxy_overloaded"}})");
      // A full proxy holds the request for about a tenth of a second before refusing it. The
      // tenant's refusal has no such lower bound.
      EXPECT_GE(took, 90ms);
    }
    first.join();
    // The refused request is neither counted nor stored; the one request seen here is the slow
    // one.
    EXPECT_EQ(stat(proxy, "requests"), 1);
    EXPECT_EQ(outcomes(proxy).size(), 1u);
  }
}

// A path with dot segments, written plainly or percent-encoded, is refused
// before anything is taken or sent: forwarded, it would reach the provider
// host outside the base URL's path. The raw target is what the client sent;
// the server decodes it once, so "%2f" is a slash by then.
TEST(ProviderRoute, RefusesPathsWithDotSegmentsBeforeAnythingLeaves) {
  Proxy proxy;
  // Some targets are encoded more than once, so one decoding is not enough to judge them.
  // "%2525252e" becomes "%25252e", "%252e", "%2e" and at last "."; the server takes off one layer
  // and the check must see through the other three. A backslash counts as a separator, and a
  // single dot segment is refused like a double one.
  for (const std::string target :
       {"/v1/../../x", "/v1/%2e%2e/%2e%2e/x", "/v1/.%2E/messages", "/v1/%2E%2e/messages", "/v1/..%2fmessages",
        "/v1/%252e%252e/x", "/v1/./messages", "/v1\\messages\\..\\..\\x", "/v1/messages%5c..%5c..%5cx",
        "/v1/messages%5C..%5C..%5Cx", "/v1/messages%255c..%255cx", "/v1/messages%25255C..", "/v1/%2525252e%2525252e/x"}) {
    Reply got = proxy.call("POST", target, kAnthropic, kMessages);
    EXPECT_EQ(got.status, 400) << target;
    EXPECT_EQ(got.body, R"({"error":{"type":"invalid_request"}})") << target;
  }
  EXPECT_TRUE(proxy.fake.requests().empty());
  EXPECT_EQ(stat(proxy, "requests"), 0);
  EXPECT_TRUE(outcomes(proxy).empty());
  // An encoded slash inside a name is an ordinary path.
  proxy.fake.script(FakeReply::json(200, Json::object()));
  // The dot in "b.c" is part of a longer name and so not a dot segment. The encoded slash is
  // decoded on the way in, and the provider sees a plain one.
  EXPECT_EQ(proxy.call("GET", "/v1/models/a%2fb.c").status, 200);
  ASSERT_EQ(proxy.fake.requests().size(), 1u);
  EXPECT_EQ(proxy.fake.requests()[0].target, "/v1/models/a/b.c");
}

// The same refusal holds on every mount and prefix that takes a path: the
// base-URL settings prefix, a provider mount, the MCP mounts, the service
// API's routes and a WebSocket handshake. Nothing is sent, nothing counted.
TEST(ProviderRoute, EveryMountAndPrefixRefusesPathsThatCouldLeaveTheBasePath) {
  Proxy proxy([](config::Config& c) {
    c.mcp_enabled = true;
    c.durable_state_enabled = true;
    c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'm'), true);
    // The mount maps one path to another below "/base/". Its targets below show that the refusal
    // also covers a path starting with the mapped one.
    c.provider_mounts = Json::object(
        {{"team", Json::object({{"base_url", c.openai_url.as_string() + "/base/"},
                                {"provider", "openai"},
                                {"paths", Json::object({{"/v1/chat/completions", "/deployments/x/chat"}})}})}});
  });
  // The targets mix plain, once-encoded and twice-encoded separators. "/mcp-recovery/%5c" has no
  // dots at all: there a backslash alone is enough for the refusal.
  const struct {
    std::string method;
    std::string target;
  } cases[] = {
      {"POST", "/d/s=abc/v1/messages%5c..%5c..%5cx"},
      {"POST", "/d/s=abc/v1\\messages\\..\\x"},
      {"POST", "/d/s=abc/v1/%2e%2e/x"},
      {"POST", "/providers/team/v1/chat/completions%5c..%5cx"},
      {"POST", "/providers/team/v1/chat/completions%255C..%255Cx"},
      {"POST", "/providers/team/%2e%2e/v1/chat/completions"},
      {"POST", "/mcp/..%5cx"},
      {"POST", "/mcp/%2e%2e/v1/messages"},
      {"POST", "/mcp-recovery/%5c"},
      {"GET", "/pelmora/originals/a%5c..%5cb"},
      {"GET", "/pelmora/originals/%2e%2e"},
  };
  for (const auto& c : cases) {
    Reply got = proxy.call(c.method, c.target, kAnthropic, c.method == "POST" ? kMessages : "");
    EXPECT_EQ(got.status, 400) << c.target;
    EXPECT_EQ(got.body, R"({"error":{"type":"invalid_request"}})") << c.target;
  }
  // A WebSocket handshake gets the same answer instead of its 101.
  Client client(proxy.port());
  client.send(request_text("GET", "/v1/responses%5c..%5cx",
                           "upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-version: 13\r\n"
                           "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  Reply refused = client.read(false);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":{"type":"invalid_request"}})");
  EXPECT_TRUE(proxy.fake.requests().empty());
  EXPECT_EQ(stat(proxy, "requests"), 0);
  EXPECT_TRUE(outcomes(proxy).empty());
}

// A chunked body that breaks its framing is the client's error on the
// provider route too: 400, nothing sent, no row, the slots free.
TEST(ProviderRoute, AMalformedChunkedBodyIsAClientError) {
  Proxy proxy;
  // Three ways to break the framing: "zz" is not a hexadecimal size; 1 followed by 24 zeros is
  // 16^24, or 2^96, which overflows a 64-bit size; and the last body has "XX" where the CRLF after
  // its two data bytes belongs.
  for (const std::string body : {std::string("zz\r\n{}\r\n0\r\n\r\n"), "1" + std::string(24, '0') + "\r\n{}\r\n",
                                 std::string("2\r\n{}XX0\r\n\r\n")}) {
    // Each body gets a new connection, because after broken framing nobody can tell where a next
    // request would start.
    Client client(proxy.port());
    client.send("POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1\r\n" + kAnthropic +
                "transfer-encoding: chunked\r\n\r\n" + body);
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, 400) << body;
    // This answer is plain text, unlike the JSON errors of the other refusals.
    EXPECT_EQ(reply.body, "Invalid HTTP request received.") << body;
  }
  EXPECT_TRUE(proxy.fake.requests().empty());
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  EXPECT_TRUE(outcomes(proxy).empty());
}

TEST(ProviderRoute, RetriesOnlyRetrySafeRequestsOnRetryableStatuses) {
  struct Case {
    std::string name;
    std::int64_t max_retries;
    std::vector<int> statuses;  // what the provider answers, in order
    std::string body;
    int final_status;
    std::size_t attempts;
  };
  const std::string plain = R"({"model":"m","messages":[]})";
  const std::string with_tool = R"({"model":"m","messages":[],"tools":[{"type":"function"}]})";
  const std::string no_tools = R"({"model":"m","messages":[],"tools":[]})";
  // 429, 502, 503 and 504 lead to another attempt while 500 does not, and a request that offers a
  // tool is never repeated. max_retries counts the attempts after the first: with 1, the answers
  // 502 and 504 use up both attempts, the scripted 200 is never asked for and the client gets the
  // 504.
  const std::vector<Case> cases = {
      {"two retries", 2, {503, 503, 200}, plain, 200, 3},
      {"a tool is not retried", 2, {503, 200}, with_tool, 503, 1},
      {"an empty tool list is", 1, {429, 200}, no_tools, 200, 2},
      {"no retries configured", 0, {503, 200}, plain, 503, 1},
      {"500 is kept", 3, {500, 200}, plain, 500, 1},
      {"retries run out", 1, {502, 504, 200}, plain, 504, 2},
  };
  for (const Case& c : cases) {
    // A new proxy for each case starts the counters, the tables and the fake's request list from
    // nothing, so the totals below belong to one case.
    Proxy proxy([&](config::Config& config) { config.max_retries = c.max_retries; });
    for (int status : c.statuses) {
      FakeReply reply = FakeReply::json(status, Json::object({{"status", status}}));
      // Zero keeps the retries from adding a pause to the test.
      reply.headers.emplace_back("retry-after", "0");
      proxy.fake.script(reply);
    }
    Reply got = proxy.call("POST", "/v1/chat/completions", "", c.body);
    EXPECT_EQ(got.status, c.final_status) << c.name;
    // Each scripted body names its own status, so this shows which reply reached the client and
    // that nothing of a discarded attempt leaked into it.
    EXPECT_EQ(got.body, R"({"status":)" + std::to_string(c.final_status) + "}") << c.name;
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); })) << c.name;
    EXPECT_EQ(proxy.fake.requests().size(), c.attempts) << c.name;
    // Every attempt carries the whole request, the last one included.
    for (const auto& sent : proxy.fake.requests()) {
      EXPECT_EQ(sent.body, brindlecoast::core::dumps(brindlecoast::core::loads(c.body))) << c.name;
    }
    EXPECT_EQ(proxy.rows("SELECT id FROM attempts").size(), c.attempts) << c.name;
    Json stats = proxy.stats();
    EXPECT_EQ(stats.at("upstream_attempts").as_int(), static_cast<std::int64_t>(c.attempts)) << c.name;
    // The counter follows the final outcome and not the attempts: 503, 503, 200 counts no error,
    // and 502, 504 counts one.
    EXPECT_EQ(stats.at("upstream_errors").as_int(), c.final_status >= 400 ? 1 : 0) << c.name;
    EXPECT_EQ(outcomes(proxy)[0].second, c.final_status) << c.name;
  }
}

TEST(ProviderRoute, WaitsWhatTheProviderAsksBeforeARetry) {
  Proxy proxy([](config::Config& c) { c.max_retries = 1; });
  FakeReply busy = FakeReply::json(503, Json::object());
  // The wait may be a fraction of a second. Reading it as whole seconds would give 0 and fail the
  // lower bound below.
  busy.headers.emplace_back("retry-after", "0.4");
  proxy.fake.script(busy);
  const auto asked = std::chrono::steady_clock::now();
  // One reply is scripted; the retry gets the fake's default answer, which is a 200.
  EXPECT_EQ(proxy.call("POST", "/v1/chat/completions", "", R"({"model":"m","messages":[]})").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms);
}

TEST(ProviderRoute, TheCircuitBreakerCountsRetryableStatusesAndTransportFailures) {
  Proxy proxy([](config::Config& c) {
    // With a limit of one, a single counted failure opens the breaker, and the cooldown of 60
    // seconds outlasts the test, so it stays open.
    c.circuit_breaker_failures = 1;
    c.circuit_breaker_cooldown = 60;
  });
  const std::string body = R"({"model":"m","messages":[]})";
  proxy.fake.script(FakeReply::json(500, Json::object()));
  EXPECT_EQ(proxy.call("POST", "/v1/chat/completions", "", body).status, 500);  // a success to the breaker
  proxy.fake.script(FakeReply::json(503, Json::object()));
  EXPECT_EQ(proxy.call("POST", "/v1/chat/completions", "", body).status, 503);
  Reply open = proxy.call("POST", "/v1/chat/completions", "", body);
  EXPECT_EQ(open.status, 503);
  EXPECT_EQ(open.body, R"({"error":{"type":"upstream_circuit_open"}})");
  // This count proves that the 500 did not open the breaker. Had it done so, the second call would
  // also have returned 503, but from the proxy, and the provider would have seen one request
  // instead of two.
  EXPECT_EQ(proxy.fake.requests().size(), 2u);
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  // A request stopped by the open breaker still gets a row. The row holds 502 although the client
  // was answered with 503, so the two must not be assumed equal.
  EXPECT_EQ(outcomes(proxy).back(), (std::pair<std::string, std::int64_t>{"unknown", 502}));
}

TEST(ProviderRoute, TransportFailuresBecomeGatewayReplies) {
  // A port nobody listens on: take one and let it go.
  std::string closed_url;
  {
    // The provider goes away at the end of this block and its port with it. The URL is kept
    // outside, so connecting to it is refused.
    test_support::FakeProvider gone;
    closed_url = gone.url();
  }
  struct Case {
    std::string name;
    std::function<void(config::Config&)> adjust;
    bool silent;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"refused", [&](config::Config& c) { c.openai_url = closed_url; }, false, 502, "upstream_connection_error"},
      {"silent", [](config::Config& c) { c.timeout = 0.3; }, true, 504, "upstream_timeout"},
  };
  for (const Case& c : cases) {
    Proxy proxy(c.adjust);
    if (c.silent) {
      FakeReply silence;
      silence.silence = true;
      proxy.fake.script(silence);
    }
    Reply got = proxy.call("POST", "/v1/chat/completions", "", R"({"model":"m","messages":[]})");
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, R"({"error":{"type":")" + c.type + R"("}})") << c.name;
    // Replies the proxy makes up for a failed transport carry no request id, unlike relayed ones,
    // although a row is stored for them.
    EXPECT_FALSE(got.headers.contains("x-pelmora-request-id")) << c.name;
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); })) << c.name;
    EXPECT_EQ(outcomes(proxy), (std::vector<std::pair<std::string, std::int64_t>>{{"unknown", c.status}})) << c.name;
  }
}

TEST(ProviderRoute, AnOversizedBodyStreamsThroughUnparsedAndUnretried) {
  Proxy proxy([](config::Config& c) {
    // The body of 5000 bytes is five times the limit, so the proxy cannot hold all of it to parse.
    c.max_body_bytes = 1000;
    c.max_retries = 2;
  });
  std::mt19937 random(3);
  std::string body(5000, '\0');
  for (char& c : body) c = static_cast<char>(random());
  proxy.fake.script(FakeReply::json(503, Json::object()));
  // Sent in pieces, as a slow client would.
  Client client(proxy.port());
  client.send("POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1\r\nanthropic-version: 1\r\ncontent-length: 5000\r\n\r\n");
  // Steps of 700 bytes make eight sends: seven full ones and a last one of 100 bytes.
  for (std::size_t at = 0; at < body.size(); at += 700) {
    client.send(body.substr(at, 700));
    std::this_thread::sleep_for(2ms);
  }
  Reply got = client.read();
  EXPECT_EQ(got.status, 503);
  // Two retries are allowed and 503 is retryable, yet there is one request: a body that was
  // streamed through is not sent again.
  ASSERT_EQ(proxy.fake.requests().size(), 1u);
  EXPECT_EQ(proxy.fake.requests()[0].body_sha256, brindlecoast::core::sha256_hex(body));
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  // Accounted at a token per three bytes read, for each attempt allowed.
  const std::int64_t estimated = proxy.rows("SELECT estimated_tokens FROM requests")[0]["estimated_tokens"].as_int();
  // The estimate covers all three attempts allowed, the first and two retries, so it is a multiple
  // of 3. At least 1001 bytes are read before the body is known to exceed 1000, which gives 1001 /
  // 3 = 333 tokens an attempt and 999 in all. More may have been read by then, so this is a lower
  // bound.
  EXPECT_EQ(estimated % 3, 0);
  EXPECT_GE(estimated, 3 * (1001 / 3));
}

// The local proxy sends what it cannot plan exactly as it came.
TEST(ProviderRoute, LocalPassThroughSendsTheClientsOwnBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"model\": "},
      {"an array", "[1, 2]"},
      {"a lone surrogate", R"({"model": "m", "messages": [{"role": "user", "content": "\ud800 x"}]})"},
      // Parsed and written off the loop.
      {"a lone surrogate in a large body",
       R"({"model": "m", "messages": [{"role": "user", "content": ")" + std::string(40'000, 'x') + R"(\udc00"}]})"},
      {"a duplicate key", R"({"model": "m", "model": "n"})"},
      // Large enough to arrive in several reads and be parsed off the loop.
      {"a long body cut short", R"({"model": "m", "messages": [)" + std::string(300'000, ' ') + R"({"role": )"},
  };
  Proxy proxy;
  for (const auto& [name, body] : cases) {
    // The proxy is shared between the cases, so the count is compared with its value before the
    // call; back() is then certain to be this case's request.
    const std::size_t before = proxy.fake.requests().size();
    Reply got = proxy.call("POST", "/v1/chat/completions", "", body);
    EXPECT_EQ(got.status, 200) << name;
    ASSERT_EQ(proxy.fake.requests().size(), before + 1) << name;
    EXPECT_EQ(proxy.fake.requests().back().body, body) << name;
  }
  // A compressed body passes unchanged too.
  const std::string packed = gzip(R"({"model":"m"})");
  proxy.call("POST", "/v1/chat/completions", "content-encoding: gzip\r\n", packed);
  EXPECT_EQ(proxy.fake.requests().back().body, packed);
}

// Optimizing, a body that no optimizer changes goes out as the wire form of
// what was parsed, on a first sending as on a repeated one (whose messages
// all went out before), small and large alike; one the proxy cannot send as
// text goes out as the client's own bytes, as in passthrough.
TEST(ProviderRoute, OptimizingSendsTheWireFormOfAnUnchangedBody) {
  using brindlecoast::core::Json;
  const std::string prose = "read the file then change the function so that it returns the parsed value ";
  std::string large;
  while (large.size() < 40'000) large += prose;
  // Builds the body with dumps, so it is already in wire form and the bytes expected upstream
  // equal the bytes sent.
  const auto request = [](const std::string& text) {
    return brindlecoast::core::dumps(Json::object(
        {{"model", "m"}, {"messages", Json::array({Json::object({{"role", "user"}, {"content", Json(text)}})})}}));
  };
  struct Case {
    std::string name;
    std::string body;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"a small body", request(prose), request(prose)},
      {"a large body", request(large), request(large)},
      {"a body about records", request("list the records " + prose), request("list the records " + prose)},
      {"white space the wire form drops", R"({"model": "m",  "messages": [{"role": "user", "content": "hi"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"a lone surrogate", R"({"model": "m", "messages": [{"role": "user", "content": "\ud800 x"}]})",
       R"({"model": "m", "messages": [{"role": "user", "content": "\ud800 x"}]})"},
      {"a lone surrogate in a large body",
       R"({"model": "m", "messages": [{"role": "user", "content": ")" + large + R"(\udc00"}]})",
       R"({"model": "m", "messages": [{"role": "user", "content": ")" + large + R"(\udc00"}]})"},
  };
  Proxy proxy([](config::Config& c) { c.optimize = true; });
  for (const Case& c : cases) {
    // The second round repeats a body whose messages the proxy has already seen. Anything it
    // remembers from the first must not change what goes out.
    for (int sending = 0; sending < 2; ++sending) {
      const std::size_t before = proxy.fake.requests().size();
      Reply got = proxy.call("POST", "/v1/chat/completions", "", c.body);
      EXPECT_EQ(got.status, 200) << c.name;
      ASSERT_EQ(proxy.fake.requests().size(), before + 1) << c.name;
      EXPECT_EQ(proxy.fake.requests().back().body, c.sent) << c.name << ", sending " << sending;
    }
  }
  // The optimizing branch did look at them.
  EXPECT_GT(proxy.stats().at("optimizer_seconds").to_double(), 0.0);
}

// A body that does not arrive in time is the client's fault, not the
// provider's: 408, and the breaker hears nothing of it.
TEST(ProviderRoute, ABodyThatDoesNotArriveInTimeIsRefusedWith408) {
  // One counted failure would open the breaker for a minute, so the ordinary call at the end would
  // fail if the late body were held against the provider.
  Proxy proxy([](config::Config& c) {
    c.timeout = 0.3;
    c.circuit_breaker_failures = 1;
    c.circuit_breaker_cooldown = 60;
  });
  Client client(proxy.port());
  // 100 bytes are announced and 8 are sent, and the connection stays open, so the proxy is left
  // waiting for the rest until its 0.3 second timeout.
  client.send("POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 100\r\n\r\n{\"model\"");
  const auto asked = std::chrono::steady_clock::now();
  Reply got = client.read();
  EXPECT_EQ(got.status, 408);
  EXPECT_EQ(got.body, R"({"error":{"type":"request_timeout"}})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(proxy.call("POST", "/v1/chat/completions", "", R"({"model":"m","messages":[]})").status, 200);
  // The one row belongs to the second call; the request whose body never came leaves none.
  EXPECT_EQ(outcomes(proxy).size(), 1u);
}

TEST(ProviderRoute, TheRootProbeAndDraining) {
  Proxy proxy;
  // A bare GET of the root is answered by the proxy itself with an empty 200. It is neither sent
  // upstream nor counted.
  Reply probe = proxy.call("GET", "/");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "");
  EXPECT_TRUE(proxy.fake.requests().empty());
  // Not a probe: a query, or credentials.
  proxy.call("HEAD", "/?x=1");
  proxy.call("GET", "/", "authorization: Bearer sk-x\r\n");
  EXPECT_EQ(proxy.fake.requests().size(), 2u);
  // Three requests have been made so far and two are counted, the ones that were forwarded.
  EXPECT_EQ(stat(proxy, "requests"), 2);

  std::promise<void> drained;
  // Draining runs on the proxy's own loop, and the test waits for the promise. That makes sure
  // draining has begun before the next call and keeps the captured locals alive while the task
  // runs.
  boost::asio::post(proxy.running->loop().executor(), [&] {
    proxy.app->drain();
    drained.set_value();
  });
  drained.get_future().wait();
  // The probe is still answered with 200 while draining, so it shows that the process is up and
  // not that it takes new work.
  EXPECT_EQ(proxy.call("GET", "/").status, 200);
  Reply refused = proxy.call("POST", "/v1/chat/completions", "", "{}");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":{"type":"service_draining"}})");
}

TEST(ProviderRoute, HeadersTravelByteForByte) {
  Proxy proxy;
  FakeReply reply = FakeReply::json(200, Json::object());
  // Neither 0xE9 nor 0xFF is valid UTF-8 here, so any step that decodes header values as text
  // would change or reject them. The request header below tests the other direction.
  reply.headers.emplace_back("x-note", "caf\xe9 \xff");
  proxy.fake.script(reply);
  Reply got = proxy.call("POST", "/v1/chat/completions", "x-client: na\xefve\r\n", R"({"model":"m","messages":[]})");
  EXPECT_EQ(got.headers.get("x-note"), "caf\xe9 \xff");
  EXPECT_EQ(proxy.fake.requests()[0].header("x-client"), "na\xefve");
}

TEST(ProviderRoute, CodexRequestsCarryTheSignedInAccount) {
  Proxy proxy;
  // The parts of such a token carry no base64 padding, so any trailing "=" is removed.
  auto part = [](const std::string& json) {
    std::string out = brindlecoast::core::base64url_encode(json);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
  };
  // Three parts joined by dots. The account id sits in the middle one, nested under the claim
  // named by a URL, and is expected upstream as a header of its own.
  const std::string token = part(R"({"alg":"none"})") + "." +
                            part(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acct-7"}})") + ".sig";
  const std::string body = R"({"model":"gpt-x","input":[]})";
  proxy.call("POST", "/backend-api/codex/responses", "authorization: Bearer " + token + "\r\n", body);
  // Here the client names an account itself. Its header wins over the one found in the token, so
  // "mine" arrives and not "acct-7".
  proxy.call("POST", "/backend-api/codex/responses",
             "authorization: Bearer " + token + "\r\nchatgpt-account-id: mine\r\n", body);
  ASSERT_EQ(proxy.fake.requests().size(), 2u);
  EXPECT_EQ(proxy.fake.requests()[0].header("chatgpt-account-id"), "acct-7");
  EXPECT_EQ(proxy.fake.requests()[1].header("chatgpt-account-id"), "mine");
  EXPECT_EQ(proxy.fake.requests()[0].target, "/backend-api/codex/responses");
}

}  // namespace
