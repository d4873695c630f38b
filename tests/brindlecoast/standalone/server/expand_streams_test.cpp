// The expansion loop through the real route against a provider that streams
// its replies slowly: rounds read streams to their end, a streaming client
// hears from the proxy while the loop works, and a client that leaves stops
// the loop.

#include <chrono>
#include <thread>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/tool_loop.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using brindlecoast::core::JsonArray;
using brindlecoast::core::strict_loads;
using brindlecoast::service::dialect::Provider;
using test_support::FakeChunk;
using test_support::FakeReply;
namespace tool_loop = brindlecoast::service::tool_loop;

const std::string kText = "def f():\n    return 1\n";
const std::string kHandle = brindlecoast::core::sha256_hex(kText).substr(0, 24);

// One route of the test: its path, provider shape, the client's body, the
// model's expansion call, its answer and the event a slow provider sends
// while it writes.
struct Route {
  const char* name;
  std::string path;
  Provider provider;
  Json call;
  Json answer;
  std::string idle_event;
  Json body(bool stream) const {
    Json b = provider == Provider::anthropic
                 ? strict_loads(R"({"model":"m","max_tokens":50,"messages":[{"role":"user","content":"x"}],"tools":[]})")
                 : strict_loads(R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[]})");
    if (stream) b["stream"] = true;
    // opencode asks for the usage report of its stream.
    if (stream && provider == Provider::openai) b["stream_options"] = Json::object({{"include_usage", true}});
    return b;
  }
};

Json messages_reply(Json content, const char* stop) {
  return Json::object({{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "m"},
                       {"content", std::move(content)}, {"stop_reason", stop}, {"stop_sequence", Json()},
                       {"usage", Json::object({{"input_tokens", 30}, {"output_tokens", 5}})}});
}

Json chat_reply(Json message, const char* finish) {
  return Json::object(
      {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"created", 1700000000}, {"model", "m"},
       {"choices", Json::array({Json::object({{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}})})},
       {"usage", Json::object({{"prompt_tokens", 30}, {"completion_tokens", 5}, {"total_tokens", 35}})}});
}

const std::string kHandles = R"({"handles": [")" + kHandle + R"("]})";

Route messages_route() {
  return {"messages",
          "/v1/messages",
          Provider::anthropic,
          messages_reply(Json::array({Json::object({{"type", "tool_use"},
                                                    {"id", "toolu_1"},
                                                    {"name", "pelmora_expand_code"},
                                                    {"input", strict_loads(kHandles)}})}),
                         "tool_use"),
          messages_reply(Json::array({Json::object({{"type", "text"}, {"text", "f returns 1"}})}), "end_turn"),
          "event: ping\ndata: {\"type\": \"ping\"}\n\n"};
}

Route chat_route() {
  return {"chat",
          "/v1/chat/completions",
          Provider::openai,
          chat_reply(Json::object({{"role", "assistant"},
                                   {"content", Json()},
                                   {"tool_calls", Json::array({Json::object(
                                                      {{"id", "call_1"},
                                                       {"type", "function"},
                                                       {"function", Json::object({{"name", "pelmora_expand_code"},
                                                                                  {"arguments", kHandles}})}})})}}),
                     "tool_calls"),
          chat_reply(Json::object({{"role", "assistant"}, {"content", "f returns 1"}}), "stop"),
          "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{},"
          "\"finish_reason\":null}]}\n\n"};
}

const Route kRoutes[] = {messages_route(), chat_route()};

// The events of a stream, each with its blank line.
std::vector<std::string> events_of(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < stream.size()) {
    const std::size_t end = stream.find("\n\n", start);
    out.push_back(stream.substr(start, end - start + 2));
    start = end + 2;
  }
  return out;
}

// `reply` streamed as the provider writes it: its first event at once, then
// `idle` of the route's idle events, then the rest, `gap_ms` before each.
FakeReply slow_stream(const Route& route, const Json& reply, int idle, int gap_ms) {
  const std::vector<std::string> events = events_of(tool_loop::reframe_as_sse(reply, route.provider, true));
  FakeReply out;
  out.headers = {{"content-type", "text/event-stream"}};
  out.chunked = true;
  out.chunks.push_back({events.front(), 0});
  for (int i = 0; i < idle; ++i) out.chunks.push_back({route.idle_event, gap_ms});
  for (std::size_t i = 1; i < events.size(); ++i) out.chunks.push_back({events[i], gap_ms});
  return out;
}

FakeReply fast_stream(const Route& route, const Json& reply) { return slow_stream(route, reply, 0, 0); }

// A proxy whose planning asks for the expansion loop on every request, with
// the body the model may ask to see kept behind its handle.
struct LoopedProxy {
  explicit LoopedProxy(double timeout_seconds = 120, net::Duration commit_after = 60s,
                       net::Duration keepalive_every = 10s)
      : proxy(
            [timeout_seconds](config::Config& c) {
              c.optimize = true;
              c.durable_state_enabled = true;
              c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
              c.timeout = timeout_seconds;
            },
            [commit_after, keepalive_every](server::Application& app) {
              app.set_optimizing_branch([](server::RequestContext, std::shared_ptr<server::Planning> p) -> net::Task<void> {
                p->changes.push_back(Json::object({{"encoding", "test_v1"}, {"before_tokens", 10}, {"after_tokens", 4}}));
                p->facts->expand_loop = true;
                // The body sent when the loop declines: the client's, marked.
                Json original = p->body;
                original["original"] = true;
                p->facts->expand_original = std::move(original);
                co_return;
              });
              app.set_expand_stream_timing(commit_after, keepalive_every);
            }) {
    proxy.app->context().store().update_policy(
        "local", strict_loads(R"({"code_elision_enabled":true,"requests_per_minute":100000,"tokens_per_minute":2000000000})"));
    brindlecoast::service::durable::of(proxy.app->context().store()).store_elisions("local", {{kHandle, kText}});
  }

  // The rows of the one request, once it settled.
  sql::Row settled() {
    EXPECT_TRUE(Proxy::eventually([&] { return count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'") == 0; }));
    const auto rows = proxy.rows("SELECT status, transforms FROM requests");
    EXPECT_EQ(rows.size(), 1u);
    return rows.at(0);
  }
  std::int64_t attempts() { return count(proxy, "SELECT COUNT(*) AS n FROM attempts"); }

  Proxy proxy;
};

std::string headers_for(const Route& route) {
  return route.provider == Provider::anthropic ? "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n"
                                               : "content-type: application/json\r\n";
}

// The reply a client gets: the whole one, or the one its stream makes.
Json client_reply(const Route& route, const std::string& body, bool stream) {
  if (!stream) return brindlecoast::core::loads(body);
  return route.provider == Provider::anthropic ? tool_loop::completed_messages_stream(body)
                                               : tool_loop::completed_chat_stream(body);
}

// The streamed pieces of a committed reply: the head, then each chunk.
struct Committed {
  Reply head;
  std::vector<std::string> chunks;
  bool broken = false;
};

Committed read_committed(Client& client) {
  Committed out;
  out.head = client.head();
  while (std::optional<std::string> chunk = client.chunk(&out.broken)) out.chunks.push_back(*chunk);
  return out;
}

std::string keepalive_of(const Route& route) {
  return route.provider == Provider::anthropic ? "event: ping\ndata: {\"type\": \"ping\"}\n\n" : ": keep-alive\n\n";
}

// A round streamed over four seconds, an event every 0.2 s, under a 1-s
// time-out: read to its end once, the loop's changes kept, for clients that
// stream and clients that do not.
TEST(ExpandStreams, ALongStreamedRoundIsReadOnceUnderAShortTimeout) {
  for (const Route& route : kRoutes) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(route.name) + (stream ? " streaming" : " whole"));
      LoopedProxy looped(1.0);
      Proxy& proxy = looped.proxy;
      proxy.fake.script(slow_stream(route, route.call, 18, 200));
      proxy.fake.script(fast_stream(route, route.answer));
      const Reply got =
          proxy.call("POST", route.path, headers_for(route), brindlecoast::core::dumps(route.body(stream)));
      ASSERT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(got.headers.get("x-pelmora-recovery-fallback"), "");
      EXPECT_EQ(got.headers.get("x-pelmora-expand-rounds"), "2");
      EXPECT_EQ(got.headers.get("content-type"), stream ? "text/event-stream" : "application/json");
      EXPECT_EQ(client_reply(route, got.body, stream), route.answer) << got.body;
      const auto requests = proxy.fake.requests();
      ASSERT_EQ(requests.size(), 2u);
      for (const auto& sent : requests) {
        const Json body = brindlecoast::core::loads(sent.body);
        EXPECT_TRUE(body.at("stream").identical(Json(true))) << sent.body;
        if (route.provider == Provider::openai) {
          EXPECT_TRUE(body.at("stream_options").at("include_usage").identical(Json(true))) << sent.body;
        }
      }
      // The second round answers the call with the text behind the handle.
      EXPECT_NE(requests[1].body.find(brindlecoast::core::dumps(Json("# pelmora:body h=" + kHandle + "\n" + kText))),
                std::string::npos)
          << requests[1].body;
      const sql::Row row = looped.settled();
      EXPECT_EQ(row["status"].as_int(), 200);
      EXPECT_NE(row["transforms"].opt_text().value_or("").find("test_v1"), std::string::npos);
      EXPECT_EQ(looped.attempts(), 2);
    }
  }
}

// A streaming client whose loop outlasts the commit delay: 200 with the
// event-stream type at once, keep-alives while the loop works, then the
// reply; and, when the loop declines, the fall-back's reply in the same
// stream.
TEST(ExpandStreams, AStreamingClientGetsKeepAlivesUntilTheReply) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    {
      LoopedProxy looped(120, 200ms, 100ms);
      Proxy& proxy = looped.proxy;
      proxy.fake.script(slow_stream(route, route.call, 6, 200));
      proxy.fake.script(fast_stream(route, route.answer));
      Client client(proxy.port());
      client.send(request_text("POST", route.path, headers_for(route), brindlecoast::core::dumps(route.body(true))));
      const Committed got = read_committed(client);
      ASSERT_EQ(got.head.status, 200);
      EXPECT_EQ(got.head.headers.get("content-type"), "text/event-stream");
      EXPECT_FALSE(got.head.headers.get("x-pelmora-request-id").empty());
      EXPECT_FALSE(got.broken);
      ASSERT_GE(got.chunks.size(), 3u);
      std::string rest;
      std::size_t keepalives = 0;
      for (const std::string& chunk : got.chunks) {
        if (chunk == keepalive_of(route) && rest.empty()) {
          ++keepalives;
        } else {
          rest += chunk;
        }
      }
      EXPECT_GE(keepalives, 2u);
      EXPECT_EQ(client_reply(route, rest, true), route.answer) << rest;
      EXPECT_EQ(proxy.fake.requests().size(), 2u);
      const sql::Row row = looped.settled();
      EXPECT_EQ(row["status"].as_int(), 200);
      EXPECT_NE(row["transforms"].opt_text().value_or("").find("test_v1"), std::string::npos);
    }
    {
      // A content-encoded round the loop cannot read: the original request
      // goes instead, and its stream follows the keep-alives.
      LoopedProxy looped(120, 200ms, 100ms);
      Proxy& proxy = looped.proxy;
      FakeReply encoded = FakeReply::json(200, route.answer);
      encoded.gzip = true;
      encoded.head_delay_ms = 1000;
      proxy.fake.script(encoded);
      proxy.fake.script(fast_stream(route, route.answer));
      Client client(proxy.port());
      client.send(request_text("POST", route.path, headers_for(route), brindlecoast::core::dumps(route.body(true))));
      const Committed got = read_committed(client);
      ASSERT_EQ(got.head.status, 200);
      EXPECT_FALSE(got.broken);
      std::string rest;
      for (const std::string& chunk : got.chunks) {
        if (!(chunk == keepalive_of(route) && rest.empty())) rest += chunk;
      }
      EXPECT_EQ(client_reply(route, rest, true), route.answer) << rest;
      const auto requests = proxy.fake.requests();
      ASSERT_EQ(requests.size(), 2u);
      Json original = route.body(true);
      original["original"] = true;
      EXPECT_EQ(brindlecoast::core::loads(requests[1].body), original) << requests[1].body;
      EXPECT_EQ(requests[0].body.find("\"original\""), std::string::npos);
      EXPECT_EQ(looped.settled()["status"].as_int(), 200);
    }
  }
}

// The fall-back after a committed loop declined waits for its reply with
// the keep-alives going on.
TEST(ExpandStreams, KeepAlivesGoOnWhileTheFallBackWaits) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    LoopedProxy looped(120, 200ms, 100ms);
    Proxy& proxy = looped.proxy;
    FakeReply encoded = FakeReply::json(200, route.answer);
    encoded.gzip = true;
    encoded.head_delay_ms = 300;
    proxy.fake.script(encoded);
    FakeReply late = fast_stream(route, route.answer);
    late.head_delay_ms = 1500;
    proxy.fake.script(late);
    Client client(proxy.port());
    client.send(request_text("POST", route.path, headers_for(route), brindlecoast::core::dumps(route.body(true))));
    const Committed got = read_committed(client);
    ASSERT_EQ(got.head.status, 200);
    std::string rest;
    std::size_t keepalives = 0;
    for (const std::string& chunk : got.chunks) {
      if (chunk == keepalive_of(route) && rest.empty()) {
        ++keepalives;
      } else {
        rest += chunk;
      }
    }
    // The fall-back's 1.5 s alone hold a dozen or more.
    EXPECT_GE(keepalives, 8u);
    EXPECT_EQ(client_reply(route, rest, true), route.answer) << rest;
    EXPECT_EQ(proxy.fake.requests().size(), 2u);
    EXPECT_EQ(looped.settled()["status"].as_int(), 200);
  }
}

// A provider that fails after the commit: the stream ends with the client's
// error event, never as an answered turn; the row keeps the failure.
TEST(ExpandStreams, AProviderFailureAfterTheCommitEndsTheStreamWithAnErrorEvent) {
  struct Case {
    const char* name;
    Provider provider;
    FakeReply reply;
    std::string event;
    int status;
  };
  FakeReply overloaded = FakeReply::event_stream(
      {"event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"},
      {});
  overloaded.head_delay_ms = 1000;
  FakeReply chat_error = FakeReply::event_stream(
      {"data: {\"error\":{\"message\":\"Rate limit reached\",\"type\":\"requests\",\"code\":\"rate_limit_exceeded\"}}\n\n"},
      {});
  chat_error.head_delay_ms = 1000;
  FakeReply unavailable = FakeReply::json(503, strict_loads(R"({"type":"error","error":{"type":"api_error","message":"down"}})"));
  unavailable.head_delay_ms = 1000;
  const Case cases[] = {
      {"messages error event", Provider::anthropic, overloaded,
       "event: error\ndata: {\"type\": \"error\", \"error\": {\"type\": \"overloaded_error\", \"message\": \"Overloaded\"}}\n\n",
       529},
      {"messages error status", Provider::anthropic, unavailable,
       "event: error\ndata: {\"type\": \"error\", \"error\": {\"type\": \"api_error\", \"message\": \"down\"}}\n\n", 503},
      {"chat error chunk", Provider::openai, chat_error,
       "data: {\"error\": {\"message\": \"Rate limit reached\", \"type\": \"requests\", \"code\": \"rate_limit_exceeded\"}}\n\n",
       429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route& route = c.provider == Provider::anthropic ? kRoutes[0] : kRoutes[1];
    LoopedProxy looped(120, 200ms, 100ms);
    Proxy& proxy = looped.proxy;
    proxy.fake.script(c.reply);
    Client client(proxy.port());
    client.send(request_text("POST", route.path, headers_for(route), brindlecoast::core::dumps(route.body(true))));
    const Committed got = read_committed(client);
    ASSERT_EQ(got.head.status, 200);
    EXPECT_FALSE(got.broken);
    ASSERT_FALSE(got.chunks.empty());
    for (std::size_t i = 0; i + 1 < got.chunks.size(); ++i) EXPECT_EQ(got.chunks[i], keepalive_of(route));
    EXPECT_EQ(got.chunks.back(), c.event);
    EXPECT_EQ(proxy.fake.requests().size(), 1u);
    EXPECT_EQ(looped.settled()["status"].as_int(), c.status);
  }
  // A client that does not stream gets the error event as an error reply of
  // its status.
  LoopedProxy looped;
  Proxy& proxy = looped.proxy;
  FakeReply now = overloaded;
  now.head_delay_ms = 0;
  proxy.fake.script(now);
  const Reply got = proxy.call("POST", "/v1/messages", headers_for(kRoutes[0]), brindlecoast::core::dumps(kRoutes[0].body(false)));
  EXPECT_EQ(got.status, 529);
  EXPECT_EQ(brindlecoast::core::loads(got.body),
            strict_loads(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
}

// A client that leaves while a round streams: the round's upstream
// connection is closed and no further round starts, whether the client's
// reply was committed or not.
TEST(ExpandStreams, AClientThatLeavesStopsTheLoop) {
  enum class Leaves { whole, streaming_before_the_head, streaming_after_the_head };
  for (const Route& route : kRoutes) {
    for (const Leaves leaves : {Leaves::whole, Leaves::streaming_before_the_head, Leaves::streaming_after_the_head}) {
      const bool stream = leaves != Leaves::whole;
      const bool committed = leaves == Leaves::streaming_after_the_head;
      SCOPED_TRACE(std::string(route.name) + " " + std::to_string(static_cast<int>(leaves)));
      LoopedProxy looped(120, committed ? 200ms : 60s, 100ms);
      Proxy& proxy = looped.proxy;
      proxy.fake.script(slow_stream(route, route.call, 40, 100));
      proxy.fake.script(fast_stream(route, route.answer));
      {
        Client client(proxy.port());
        client.send(request_text("POST", route.path, headers_for(route), brindlecoast::core::dumps(route.body(stream))));
        ASSERT_TRUE(proxy.fake.wait_for_requests(1, 10000));
        if (committed) {
          const Reply head = client.head();
          ASSERT_EQ(head.status, 200);
          EXPECT_EQ(client.chunk(), keepalive_of(route));
        } else {
          std::this_thread::sleep_for(300ms);
        }
        client.kill();
      }
      const std::optional<long> closed = proxy.fake.wait_for_close(0, 3000);
      ASSERT_TRUE(closed.has_value());
      EXPECT_LT(*closed, 3000);
      const sql::Row row = looped.settled();
      EXPECT_EQ(proxy.fake.requests().size(), 1u);
      EXPECT_EQ(row["status"].as_int(), 200);
      EXPECT_EQ(looped.attempts(), 1);
    }
  }
}

// A model that thinks before it calls the expansion tool: the continuation
// carries its signed thinking first and unchanged, and the client's reply
// keeps the last round's thinking as the provider sent it.
TEST(ExpandStreams, SignedThinkingIsKeptExactlyAcrossRounds) {
  const Json thinking_call = strict_loads(
      R"({"type":"thinking","thinking":"I need the body of f.\nIt is elided: \"expand\" it.","signature":"EqQBCkYIBxgCKkA+/sig=="})");
  const Json thinking_answer =
      strict_loads(R"({"type":"thinking","thinking":"f returns 1 \u00e9","signature":"ErcBCkYIBxgCKkB//second"})");
  const Route& route = kRoutes[0];
  const Json call = messages_reply(Json::array({thinking_call, route.call.at("content").as_array()[0]}), "tool_use");
  const Json answer = messages_reply(Json::array({thinking_answer, Json::object({{"type", "text"}, {"text", "1"}})}), "end_turn");
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streaming" : "whole");
    LoopedProxy looped;
    Proxy& proxy = looped.proxy;
    proxy.fake.script(slow_stream(route, call, 2, 10));
    proxy.fake.script(fast_stream(route, answer));
    const Reply got = proxy.call("POST", route.path, headers_for(route), brindlecoast::core::dumps(route.body(stream)));
    ASSERT_EQ(got.status, 200) << got.body;
    const Json reply = client_reply(route, got.body, stream);
    EXPECT_TRUE(reply.at("content").identical(answer.at("content"))) << got.body;
    const auto requests = proxy.fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json second = brindlecoast::core::loads(requests[1].body);
    const JsonArray& messages = second.at("messages").as_array();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].at("role").as_string(), "assistant");
    EXPECT_TRUE(messages[1].at("content").identical(call.at("content"))) << requests[1].body;
    EXPECT_TRUE(messages[1].at("content").as_array()[0].identical(thinking_call));
  }
}

}  // namespace
