// The settlement of forwarded requests where it matters most: the reply copy
// at its size limit, the prompt-cache statistics, a store that fails while
// settling, and a circuit-breaker probe whose request ends without an answer.

#include <random>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using brindlecoast::core::JsonObject;
using test_support::FakeReply;

const std::string kAllow = "x-pelmora-cache: allow\r\n";

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>('a' + random() % 26);
  return out;
}

// A reply copy of exactly the limit is kept for the caches; one byte more
// and the reply still reaches the client whole but is never stored.
TEST(ProviderRouteSettlement, TheReplyCopyKeepsAtMostOneMebibyte) {
  struct Case {
    std::string name;
    std::vector<std::size_t> pieces;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"two chunks of exactly the limit", {524288, 524288}, true},
      {"one byte over in a third chunk", {524288, 524288, 1}, false},
      {"a first chunk over the limit", {1048577}, false},
      {"an empty body", {}, true},
  };
  for (const Case& c : cases) {
    Proxy proxy({}, [](server::Application& app) {
      app.context().store().update_policy("local", policy({{"response_cache_enabled", true}}));
    });
    FakeReply reply;
    reply.chunked = true;
    reply.headers = {{"content-type", "application/json"}};
    std::string body;
    unsigned seed = 1;
    for (std::size_t size : c.pieces) {
      reply.chunks.push_back({noise(size, seed++)});
      body += reply.chunks.back().data;
    }
    proxy.fake.script(reply);
    proxy.fake.script(reply);  // for the repeat, when it is not answered from the cache
    const std::string request = R"({"model":"m","messages":[],"temperature":0})";
    Reply first = proxy.call("POST", "/v1/chat/completions", kAllow, request);
    EXPECT_EQ(first.status, 200) << c.name;
    EXPECT_TRUE(first.complete) << c.name;
    EXPECT_EQ(brindlecoast::core::sha256_hex(first.body), brindlecoast::core::sha256_hex(body)) << c.name;
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); })) << c.name;

    Reply again = proxy.call("POST", "/v1/chat/completions", kAllow, request);
    EXPECT_EQ(again.headers.get("x-pelmora-cache") == "hit", c.stored) << c.name;
    EXPECT_EQ(proxy.fake.requests().size(), c.stored ? 1u : 2u) << c.name;
    EXPECT_EQ(brindlecoast::core::sha256_hex(again.body), brindlecoast::core::sha256_hex(body)) << c.name;
    if (c.stored) {
      EXPECT_EQ(again.headers.get("content-type"), "application/json") << c.name;
    }
  }
}

std::string sse(const std::string& event, const std::string& data) { return "event: " + event + "\ndata: " + data + "\n\n"; }

// An Anthropic stream that reads 1000 of its 1212 input tokens from the
// provider's prompt cache; with `trailer_ms`, one more (comment) chunk
// follows the terminal event after that pause.
FakeReply cached_stream(int trailer_ms = 0) {
  FakeReply reply;
  reply.chunked = true;
  reply.headers = {{"content-type", "text/event-stream"}};
  const std::vector<std::string> events = {
      sse("message_start",
          R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-x",)"
          R"("content":[],"usage":{"input_tokens":12,"cache_read_input_tokens":1000,"cache_creation_input_tokens":200,)"
          R"("output_tokens":1}}})"),
      sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})"),
      sse("message_stop", R"({"type":"message_stop"})"),
  };
  for (const std::string& event : events) reply.chunks.push_back({event});
  if (trailer_ms > 0) reply.chunks.push_back({": done\n\n", trailer_ms});
  return reply;
}

// Only a complete 200 reply with usage, under durable state and a policy
// with sessions on, teaches the conversation's prompt-cache statistics, and
// under the scope planning chose for it. A client that leaves after the
// terminal event but before the reply's end leaves an attempt with its usage,
// flagged incomplete, and teaches nothing.
TEST(ProviderRouteSettlement, OnlyACompleteReplyTeachesThePromptCacheStatistics) {
  struct Case {
    std::string name;
    bool sessions;
    FakeReply reply;
    bool leave_early;
    bool observed;
    bool attempt_complete;
  };
  FakeReply refused = FakeReply::json(429, Json::object());
  const std::vector<Case> cases = {
      {"complete", true, cached_stream(), false, true, true},
      {"sessions off", false, cached_stream(), false, false, true},
      {"the client left after the terminal event", true, cached_stream(3000), true, false, false},
      {"a refusal", true, refused, false, false, false},
  };
  const std::string body = R"({"model":"claude-x","max_tokens":8,"stream":true,"messages":[]})";
  const std::string headers = "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n";
  for (const Case& c : cases) {
    Proxy proxy(
        [](config::Config& config) {
          config.durable_state_enabled = true;
          config.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
        },
        [&](server::Application& app) {
          app.context().store().update_policy("local", policy({{"sessions_enabled", c.sessions}}));
        });
    proxy.fake.script(c.reply);
    if (c.leave_early) {
      Client client(proxy.port());
      client.send(request_text("POST", "/v1/messages", headers, body));
      ASSERT_EQ(client.head().status, 200) << c.name;
      std::string seen;
      while (seen.find("message_stop") == std::string::npos) {
        std::optional<std::string> chunk = client.chunk();
        ASSERT_TRUE(chunk.has_value()) << c.name;
        seen += *chunk;
      }
      client.kill();
    } else {
      proxy.call("POST", "/v1/messages", headers, body);
    }
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); })) << c.name;
    auto attempts = proxy.rows("SELECT usage, complete FROM attempts");
    ASSERT_EQ(attempts.size(), 1u) << c.name;
    EXPECT_EQ(attempts[0]["complete"].as_bool(), c.attempt_complete) << c.name;
    EXPECT_EQ(attempts[0]["usage"].opt_text().has_value(), c.reply.status == 200) << c.name;
    auto rows = proxy.rows("SELECT scope, cached_tokens, input_tokens FROM pelmora_cache_stats");
    ASSERT_EQ(rows.size(), c.observed ? 1u : 0u) << c.name;
    if (!c.observed) continue;
    EXPECT_EQ(rows[0]["cached_tokens"].as_int(), 1000);
    EXPECT_EQ(rows[0]["input_tokens"].as_int(), 1212);
    // Planning's scope (provider and model known), not the route's first one.
    net::Headers sent;
    sent.add("host", "127.0.0.1");
    sent.add("anthropic-version", "2023-06-01");
    const std::string unplanned = brindlecoast::service::engine::Engine::scope(
        Json("local"), Json("unknown"), Json(""), server::scope_headers(sent));
    EXPECT_NE(rows[0]["scope"].as_text(), unplanned);
  }
}

// A settlement whose store write fails skips what follows it (no cache
// entry) and still gives back the in-flight slot and the "active" count.
TEST(ProviderRouteSettlement, AFailingStoreWriteStillFreesTheSlot) {
  Proxy proxy([](config::Config& c) { c.max_inflight = 1; },
              [](server::Application& app) {
                app.context().store().update_policy("local", policy({{"response_cache_enabled", true}}));
              });
  proxy.rows("CREATE TRIGGER refuse_finish BEFORE UPDATE ON requests BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string request = R"({"model":"m","messages":[],"temperature":0})";
  Reply first = proxy.call("POST", "/v1/chat/completions", kAllow, request);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.complete);
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'"), 1);

  proxy.rows("DROP TRIGGER refuse_finish");
  // The one slot is free again, and nothing was cached from the failed
  // settlement.
  Reply second = proxy.call("POST", "/v1/chat/completions", kAllow, request);
  EXPECT_EQ(second.status, 200);
  EXPECT_FALSE(second.headers.contains("x-pelmora-cache"));
  EXPECT_EQ(proxy.fake.requests().size(), 2u);
}

// The circuit's one recovery probe comes back when its request ends with no
// answer from the provider (its client left first): the next request may
// probe at once instead of being refused until restart.
TEST(ProviderRouteSettlement, AProbeWithoutAnAnswerIsGivenBack) {
  const auto clock = std::make_shared<brindlecoast::core::ManualClock>();
  Proxy proxy(
      [](config::Config& c) {
        c.circuit_breaker_failures = 1;
        c.circuit_breaker_cooldown = 1;
      },
      {}, clock);
  proxy.fake.script(FakeReply::json(503, Json::object()));
  EXPECT_EQ(proxy.call("POST", "/v1/chat/completions", "", kChat).status, 503);
  EXPECT_EQ(proxy.call("POST", "/v1/chat/completions", "", kChat).body, R"({"error":{"type":"upstream_circuit_open"}})");
  clock->advance(1.1);  // the cooldown passes

  FakeReply silent;
  silent.head_delay_ms = 10000;
  proxy.fake.script(silent);
  {
    Client probe(proxy.port());
    probe.send(request_text("POST", "/v1/chat/completions", "", kChat));
    ASSERT_TRUE(proxy.fake.wait_for_requests(2));
    probe.kill();
  }
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  Reply next = proxy.call("POST", "/v1/chat/completions", "", kChat);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(proxy.fake.requests().size(), 3u);
}

// Retries and the output-shaped header read members by their truthiness.
TEST(ProviderRouteReply, RetrySafetyAndTheOutputShapedValue) {
  const std::vector<std::pair<std::string, bool>> bodies = {
      {R"({"model":"m"})", true},
      {R"({"tools":[]})", true},
      {R"({"tools":[{"name":"t"}]})", false},
      {R"({"background":true})", false},
      {R"({"background":false})", true},
      {R"({"previous_response_id":"resp_1"})", false},
      {R"({"previous_response_id":""})", true},
      {R"({"conversation":{"id":"c"}})", false},
      {R"({"conversation":{}})", true},
      {R"({"background":0.0})", false},  // a fraction is kept as written
  };
  for (const auto& [body, safe] : bodies) {
    EXPECT_EQ(server::retry_safe(brindlecoast::core::strict_loads(body)), safe) << body;
  }
  const std::vector<std::pair<std::string, std::string>> shapings = {
      {R"({"a":true,"b":false,"c":1})", "a,c"},
      {R"({"a":false,"b":0,"c":""})", "none"},
      {R"({})", "none"},
  };
  for (const auto& [shaping, value] : shapings) {
    EXPECT_EQ(server::output_shaped(brindlecoast::core::strict_loads(shaping).as_object()), value) << shaping;
  }
}

}  // namespace
