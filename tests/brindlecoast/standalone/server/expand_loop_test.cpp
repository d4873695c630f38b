// The server-side expansion loop against the fake provider: rounds, the
// texts recovered from the elision store, re-framing and the replies it
// declines.

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/standalone/server/upstream.hpp"
#include "proxy_support.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using test_support::FakeReply;

// A handle is the first 24 hex digits of the text's SHA-256. The tests file a text in the store
// under this value and put the same value in the model's call, so the two must be derived the same
// way.
std::string handle_of(const std::string& text) { return brindlecoast::core::sha256_hex(text).substr(0, 24); }

// A Messages reply with a single call of the expansion tool that names all the handles at once. An
// empty vector gives an empty "handles" list, which is still a call.
Json tool_use(const std::vector<std::string>& handles) {
  brindlecoast::core::JsonArray list;
  for (const auto& h : handles) list.push_back(Json(h));
  return Json::object({{"id", "msg"}, {"type", "message"}, {"role", "assistant"},
                       {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", "call_1"},
                                                              {"name", "pelmora_expand_code"},
                                                              {"input", Json::object({{"handles", Json(list)}})}})})},
                       {"stop_reason", "tool_use"}, {"usage", Json::object({{"input_tokens", 5}, {"output_tokens", 1}})}});
}

// A reply with no tool call, which ends the loop. Tests compare the client's body with dumps() of
// this value, so changing a member here changes both sides together.
Json text_reply() {
  return Json::object({{"id", "msg"}, {"type", "message"}, {"role", "assistant"},
                       {"content", Json::array({Json::object({{"type", "text"}, {"text", "done"}})})},
                       {"stop_reason", "end_turn"}, {"usage", Json::object({{"input_tokens", 5}, {"output_tokens", 1}})}});
}

// A proxy whose catch-all route admits the request and runs the loop for
// it: "x-rounds" gives max_rounds, "x-protocol" the protocol; a declined
// loop answers 299.
struct LoopProxy {
  // `elisions` holds (handle, text) pairs to put in the store. `body_limit` becomes
  // max_body_bytes, and its default is far above any body these tests send, so the limit matters
  // only where a test lowers it.
  explicit LoopProxy(const std::vector<std::pair<std::string, std::string>>& elisions, std::int64_t body_limit = 16000000)
      : proxy(
            [body_limit](config::Config& c) {
              c.durable_state_enabled = true;
              c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
              c.max_body_bytes = body_limit;
            },
            [&](server::Application& app) {
              // The rate and in-flight limits are set high so that admission does not get in the
              // way. The handler below looks up and admits under this same tenant "t", and the
              // elisions are stored for it too.
              app.context().store().create_tenant("t", Json(JsonObject{{"requests_per_minute", 100000},
                                                            {"tokens_per_minute", 2000000000},
                                                            {"max_inflight", 64},
                                                            {"code_elision_enabled", true}}));
              brindlecoast::service::durable::of(app.context().store()).store_elisions("t", elisions);
              // The handler keeps a copy of this pointer and runs after the set-up callback has
              // returned. A coroutine lambda's captures live in the closure and not in the
              // coroutine frame, so the stored closure has to outlast each suspended call.
              server::Application* self = &app;
              app.set_proxy([self](net::Request& request) -> net::Task<net::Response> {
                brindlecoast::service::storage::TenantRecord tenant = self->context().store().tenant("t");
                const std::string id = brindlecoast::core::uuid4();
                // This makes the row in `requests` that the tests read back. It is pending until a
                // reply settles it, so a declined loop can be told from an answered one by its
                // state as well as by the 299.
                self->context().store().admit("t", id, "anthropic", "m", 10, std::nullopt);
                const Json body = brindlecoast::core::loads(co_await request.read_body());
                const std::string uri = brindlecoast::standalone::server::target(self->context().settings(), request.path, request.headers);
                const net::Headers headers = brindlecoast::standalone::server::forward_headers(request.headers);
                // These values are named locals, not temporaries in the initializer, so they stay
                // in the coroutine frame until co_return and outlast the awaited loop even if the
                // call object only refers to them.
                const std::optional<Json> prices;
                const std::string model = "m";
                const std::string scope(64, 'a');
                const brindlecoast::core::JsonArray changes;
                const std::optional<std::string> key;
                // The initializer is positional, so its order must follow the members of
                // ExpandRequest. std::stoll throws on empty or non-numeric text, so a call through
                // this proxy has to send x-rounds, and x-protocol must name a protocol that
                // parse() knows.
                server::ExpandRequest call{request, uri, headers, body,
                                           brindlecoast::service::dialect::parse(request.headers.get("x-protocol")).value(),
                                           model, prices,
                                           scope, tenant, id, changes, 0.0, key,
                                           std::stoll(request.headers.get("x-rounds")), std::nullopt};
                // max_rounds counts the rounds after the first: "x-rounds: 1" lets two requests go
                // upstream, and "x-rounds: 0" only one.
                std::optional<net::Response> reply = co_await server::run_expand_loop(server::RequestContext(*self), call);
                // No scripted provider reply uses 299, so a test that sees it knows the loop
                // returned no reply, and not that the provider's status was passed on.
                if (!reply) co_return net::Response::text(299, "declined");
                co_return std::move(*reply);
              });
            }) {}
  Proxy proxy;
};

// There is no "stream" member, so this client expects a whole JSON reply. The loop's own "stream"
// then shows up as an addition at the end of the body sent upstream.
const std::string kRequest =
    R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"x"}],"tools":[]})";

// Counts the whole table, not one request's rows, so the number is meaningful only for a proxy
// that a test has just built and called.
std::int64_t attempts(Proxy& proxy) {
  return proxy.rows("SELECT COUNT(*) AS n FROM attempts")[0]["n"].as_int();
}

TEST(ExpandLoop, AnswersExpansionCallsFromTheStoreAndHandsOnTheLastReply) {
  const std::string text = "def f():\n    return 1\n";
  const std::string h = handle_of(text);
  LoopProxy loop({{h, text}});
  Proxy& proxy = loop.proxy;
  // Replies are served in the order they are scripted: the first answers round 0 and the second
  // round 1.
  proxy.fake.script(FakeReply::json(200, tool_use({h})));
  proxy.fake.script(FakeReply::json(200, text_reply()));
  Reply got = proxy.call("POST", "/v1/messages", "x-rounds: 1\r\nx-protocol: anthropic\r\n", kRequest);
  EXPECT_EQ(got.status, 200);
  // The header counts the requests sent upstream, not the expansions: one expansion between two
  // requests gives "2".
  EXPECT_EQ(got.headers.get("x-pelmora-expand-rounds"), "2");
  EXPECT_EQ(got.body, brindlecoast::core::dumps(text_reply()));
  const auto requests = proxy.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json second = brindlecoast::core::loads(requests[1].body);
  // The loop appends its answer as the last message, and the first block of that message is the
  // tool result. `second` is a named value because this reference points into it.
  const Json& result = second.at("messages").as_array().back().at("content").as_array().front();
  // The answer is a marker line with the handle, then the stored text unchanged, including its
  // final newline.
  EXPECT_EQ(result.at("content").as_string(), "# pelmora:body h=" + h + "\n" + text);
  // Each round leaves its own row in `attempts`, while the client's call remains one row in
  // `requests`.
  EXPECT_EQ(attempts(proxy), 2);
  EXPECT_EQ(proxy.rows("SELECT status FROM requests")[0]["status"].as_int(), 200);
}

TEST(ExpandLoop, NeverHandsTheClientItsOwnExpansionCalls) {
  const std::string text = "body";
  const std::string h = handle_of(text);
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    // `upstream` counts the requests the provider saw and `attempts` the rows written. They differ
    // in the reset case: two requests went out, but the round that was reset left no row, hence 2
    // and 1.
    std::int64_t upstream;
    std::int64_t attempts;
  };
  FakeReply gzipped = FakeReply::json(200, text_reply());
  gzipped.gzip = true;
  FakeReply reset = FakeReply::json(200, text_reply());
  reset.reset_after = 0;
  const Case cases[] = {
      {"the model keeps calling the tool", {FakeReply::json(200, tool_use({h})), FakeReply::json(200, tool_use({h}))}, 2, 2},
      {"a content-encoded reply", {gzipped}, 1, 1},
      // Round 0's reply holds the proxy's own call: never handed on when
      // the next round fails.
      {"the upstream resets in round 1", {FakeReply::json(200, tool_use({h})), reset}, 2, 1},
  };
  for (const Case& c : cases) {
    // A new proxy for each case keeps the counts, the script queue and row 0 of `requests` free of
    // the case before.
    LoopProxy loop({{h, text}});
    Proxy& proxy = loop.proxy;
    for (const FakeReply& reply : c.replies) proxy.fake.script(reply);
    Reply got = proxy.call("POST", "/v1/messages", "x-rounds: 1\r\nx-protocol: anthropic\r\n", kRequest);
    EXPECT_EQ(got.status, 299) << c.name;
    EXPECT_EQ(static_cast<std::int64_t>(proxy.fake.requests().size()), c.upstream) << c.name;
    EXPECT_EQ(attempts(proxy), c.attempts) << c.name;
    // Declining leaves the row open, so the caller can still send another request under the same
    // admission and settle it then.
    EXPECT_EQ(proxy.rows("SELECT state FROM requests")[0]["state"].as_text(), "pending") << c.name;
  }
}

TEST(ExpandLoop, RecoveredTextsAreBoundedAcrossRounds) {
  // Either text alone fits the bound, but the two together do not. The second request goes out
  // with the first text in it, and the call for the second text, which would bring the total to
  // 400,000 characters, is declined. A bound applied to each round separately would let both
  // through.
  const std::string a(200000, 'a');
  const std::string b(200000, 'b');
  LoopProxy loop({{handle_of(a), a}, {handle_of(b), b}});
  Proxy& proxy = loop.proxy;
  proxy.fake.script(FakeReply::json(200, tool_use({handle_of(a)})));
  proxy.fake.script(FakeReply::json(200, tool_use({handle_of(b)})));
  // Three further rounds would allow four upstream requests, so the stop after two cannot come
  // from the round limit.
  Reply got = proxy.call("POST", "/v1/messages", "x-rounds: 3\r\nx-protocol: anthropic\r\n", kRequest);
  EXPECT_EQ(got.status, 299);
  EXPECT_EQ(proxy.fake.requests().size(), 2u);
}

TEST(ExpandLoop, RepliesWithoutCallsAndErrorStatuses) {
  LoopProxy loop({});
  // All three calls below share this proxy, so the checks on what was sent take the latest request
  // with back().
  Proxy& proxy = loop.proxy;
  // An error status goes back as received.
  proxy.fake.script(FakeReply::json(503, Json::object({{"error", "busy"}})));
  Reply got = proxy.call("POST", "/v1/messages", "x-rounds: 1\r\nx-protocol: anthropic\r\n", kRequest);
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, R"({"error":"busy"})");
  // A reply that ends the loop in its first round still counts as one round.
  EXPECT_EQ(got.headers.get("x-pelmora-expand-rounds"), "1");
  // A streaming client gets the reply re-framed; every round asks for a
  // stream, whatever the client asked.
  proxy.fake.script(FakeReply::json(200, text_reply()));
  got = proxy.call("POST", "/v1/messages", "x-rounds: 1\r\nx-protocol: anthropic\r\n",
                   R"({"model":"m","stream":true,"messages":[]})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("content-type"), "text/event-stream");
  // rfind with position 0 can match only at the start, so this checks that the body begins with
  // the message_start event.
  EXPECT_EQ(got.body.rfind("event: message_start\n", 0), 0u);
  // The client had already asked for a stream, so its body goes out byte for byte, with no second
  // "stream" member.
  EXPECT_EQ(proxy.fake.requests().back().body, R"({"model":"m","stream":true,"messages":[]})");
  proxy.fake.script(FakeReply::json(200, text_reply()));
  got = proxy.call("POST", "/v1/messages", "x-rounds: 1\r\nx-protocol: anthropic\r\n", kRequest);
  EXPECT_EQ(got.body, brindlecoast::core::dumps(text_reply()));
  // Here "stream" is added after the client's members, which keep their order and values.
  EXPECT_EQ(proxy.fake.requests().back().body,
            R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"x"}],"tools":[],"stream":true})");
}

TEST(ExpandLoop, AReplyOverTheBodyLimitIsNotHandedOnCutShort) {
  // The limit lies between the two bodies: kRequest is 83 bytes, or 97 with the added "stream"
  // member, while the reply is 160 bytes in compact form. Only the reply exceeds 100, so a longer
  // kRequest could make this test fail for another reason.
  LoopProxy loop({}, 100);
  Proxy& proxy = loop.proxy;
  proxy.fake.script(FakeReply::json(200, text_reply()));
  Reply got = proxy.call("POST", "/v1/messages", "x-rounds: 1\r\nx-protocol: anthropic\r\n", kRequest);
  EXPECT_EQ(got.status, 299);
}

// A Chat Completions reply whose one choice calls `calls` (name, arguments).
Json chat_calls(const std::vector<std::pair<std::string, std::string>>& calls) {
  JsonArray list;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Ids follow the position: call_0, call_1 and so on. `arguments` is JSON held in a string, as
    // Chat Completions has it, not a nested object.
    list.push_back(Json::object({{"id", "call_" + std::to_string(i)}, {"type", "function"},
                                 {"function", Json::object({{"name", calls[i].first}, {"arguments", calls[i].second}})}}));
  }
  return Json::object(
      {{"id", "chatcmpl"}, {"object", "chat.completion"}, {"model", "m"},
       {"choices", Json::array({Json::object({{"index", 0},
                                              {"message", Json::object({{"role", "assistant"}, {"content", Json()},
                                                                        {"tool_calls", Json(std::move(list))}})},
                                              {"finish_reason", "tool_calls"}})})},
       {"usage", Json::object({{"prompt_tokens", 40}, {"completion_tokens", 6}, {"total_tokens", 46}})}});
}

TEST(ExpandLoop, ChatRoundsSendABodyTheApiTakesAndStreamAValidChunkSequence) {
  const std::string text = "def f():\n    return 1\n";
  const std::string h = handle_of(text);
  LoopProxy loop({{h, text}});
  Proxy& proxy = loop.proxy;
  // The raw string pieces join to {"handles": ["<h>"]}, with the handle between the inner quotes.
  proxy.fake.script(FakeReply::json(200, chat_calls({{"pelmora_expand_code", R"({"handles": [")" + h + R"("]})"}})));
  // Neither "read" nor "grep" is the expansion tool, so the loop ends here and hands both calls to
  // the client. The value is kept to compare with what the stream delivers.
  const Json last = chat_calls({{"read", R"({"path": "a.py"})"}, {"grep", R"({"q": "f"})"}});
  proxy.fake.script(FakeReply::json(200, last));
  // opencode's request: a stream, with its usage asked for.
  const std::string request =
      R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[],"stream":true,)"
      R"("stream_options":{"include_usage":true},"max_tokens":10})";
  Reply got = proxy.call("POST", "/v1/chat/completions", "x-rounds: 1\r\nx-protocol: openai\r\n", request);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.get("x-pelmora-expand-rounds"), "2");
  EXPECT_EQ(got.headers.get("content-type"), "text/event-stream");
  const auto requests = proxy.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both rounds must carry the client's stream options and max_tokens, not just the first: the
  // second body is rebuilt with the call and its answer added.
  for (const auto& sent : requests) {
    const Json body = brindlecoast::core::loads(sent.body);
    EXPECT_TRUE(body.at("stream").identical(Json(true))) << sent.body;
    EXPECT_TRUE(body.at("stream_options").identical(brindlecoast::core::strict_loads(R"({"include_usage":true})")))
        << sent.body;
    EXPECT_EQ(body.at("max_tokens").as_int(), 10) << sent.body;
  }
  // The stream, read as a strict client reads it: every chunk a chunk, each
  // tool-call delta with its index, the usage in a chunk of its own with no
  // choices, then [DONE].
  std::vector<Json> chunks;
  std::size_t pos = 0;
  bool done = false;
  while (pos < got.body.size()) {
    // A frame runs up to the next blank line. A stream whose last frame lacks one fails the
    // assertion below, where npos would otherwise be used as a length.
    const std::size_t end = got.body.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos) << got.body;
    const std::string frame = got.body.substr(pos, end - pos);
    pos = end + 2;
    ASSERT_TRUE(frame.starts_with("data: ")) << frame;
    // Tested before `done` is set, so anything after the end marker fails, a second [DONE]
    // included.
    ASSERT_FALSE(done) << "a frame after [DONE]: " << frame;
    if (frame == "data: [DONE]") {
      done = true;
      continue;
    }
    // Drops the six characters of "data: ", leaving the JSON.
    chunks.push_back(brindlecoast::core::loads(frame.substr(6)));
  }
  EXPECT_TRUE(done) << got.body;
  ASSERT_GE(chunks.size(), 2u);
  JsonArray calls;
  for (const Json& chunk : chunks) {
    EXPECT_EQ(chunk.at("object").as_string(), "chat.completion.chunk");
    for (const Json& choice : chunk.at("choices").as_array()) {
      const Json* deltas = choice.at("delta").find("tool_calls");
      // Chunks that carry only a role, text or a finish reason have no tool calls and are passed
      // over.
      if (!deltas) continue;
      for (const Json& delta : deltas->as_array()) {
        ASSERT_NE(delta.find("index"), nullptr) << brindlecoast::core::dumps(delta);
        // The expected index is the number of calls collected so far: 0 for "read", then 1 for
        // "grep". This also requires each call to come whole in one delta, since a second piece of
        // "read" would carry index 0 again when 1 is expected.
        EXPECT_EQ(delta.at("index").as_int(), static_cast<std::int64_t>(calls.size()));
        calls.push_back(delta);
      }
    }
  }
  const JsonArray& wanted = last.at("choices").as_array()[0].at("message").at("tool_calls").as_array();
  ASSERT_EQ(calls.size(), wanted.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].at("id").identical(wanted[i].at("id")));
    EXPECT_TRUE(calls[i].at("function").identical(wanted[i].at("function")));
  }
  const Json& report = chunks.back();
  // The usage report must be the last chunk before [DONE], with its choices present but empty.
  EXPECT_EQ(report.at("choices").size(), 0u) << got.body;
  EXPECT_TRUE(report.at("usage").identical(last.at("usage"))) << got.body;
}

// Chat rounds ask for a stream with the usage report, keeping the client's
// other stream options; a client that does not stream still gets the whole
// chat.completion.
TEST(ExpandLoop, ChatRoundsAskForAStreamWithItsUsageWhateverTheClientAsked) {
  LoopProxy loop({});
  Proxy& proxy = loop.proxy;
  // A call of a tool other than the expansion tool ends the loop in round 0, so one scripted reply
  // is enough.
  const Json reply = chat_calls({{"read", "{}"}});
  // The provider answers the request for a stream with one whole JSON body, and the loop takes
  // that as well.
  proxy.fake.script(FakeReply::json(200, reply));
  Reply got = proxy.call("POST", "/v1/chat/completions", "x-rounds: 1\r\nx-protocol: openai\r\n",
                         R"({"model":"m","messages":[],"stream_options":{"include_obfuscation":false}})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(brindlecoast::core::loads(got.body).identical(reply)) << got.body;
  const Json sent = brindlecoast::core::loads(proxy.fake.requests().back().body);
  EXPECT_TRUE(sent.at("stream").identical(Json(true)));
  EXPECT_TRUE(sent.at("stream_options").identical(
      brindlecoast::core::strict_loads(R"({"include_obfuscation":false,"include_usage":true})")))
      << proxy.fake.requests().back().body;
}

// A Codex reply: the event stream of one response with `output`.
FakeReply codex_stream(const Json& output, const std::string& last = "response.completed") {
  // The response says "completed" whatever `last` is, so in the failed case only the type of the
  // closing event tells the loop that the reply is no good.
  const Json response = Json::object({{"id", "resp"}, {"status", "completed"}, {"output", output},
                                      {"usage", Json::object({{"input_tokens", 5}, {"output_tokens", 1}})}});
  const std::string created = brindlecoast::core::dumps(Json::object({{"type", "response.created"}}));
  const std::string end = brindlecoast::core::dumps(Json::object({{"type", last}, {"response", response}}));
  FakeReply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  // The number in each chunk is the wait before it in milliseconds, so both events are sent at
  // once.
  reply.chunks = {{"event: response.created\ndata: " + created + "\n\n", 0}, {"event: " + last + "\ndata: " + end + "\n\n", 0}};
  return reply;
}

Json codex_call(const Json& call_id, const std::string& handle) {
  JsonObject item{{"type", "function_call"}, {"name", "pelmora_expand_code"},
                  {"arguments", R"({"handles": [")" + handle + R"("]})"}};
  // A null `call_id` leaves the member out altogether instead of sending it as null.
  if (!call_id.is_null()) item.set("call_id", call_id);
  return Json::array({Json(std::move(item))});
}

// Only the output list of a response: codex_stream wraps it, and the tests compare it with the
// client's "output".
const Json kCodexText = Json::array({Json::object(
    {{"type", "message"}, {"role", "assistant"},
     {"content", Json::array({Json::object({{"type", "output_text"}, {"text", "done"}})})}})});

const std::string kCodexRequest = R"({"model":"m","input":[{"role":"user","content":"x"}],"tools":[]})";

TEST(ExpandLoop, CodexRoundsStreamUpstreamAndAnswerEachCallById) {
  const std::string text = "def f():\n    return 1\n";
  const std::string h = handle_of(text);
  LoopProxy loop({{h, text}});
  Proxy& proxy = loop.proxy;
  proxy.fake.script(codex_stream(codex_call(Json("c1"), h)));
  proxy.fake.script(codex_stream(kCodexText));
  Reply got = proxy.call("POST", "/backend-api/codex/responses", "x-rounds: 1\r\nx-protocol: codex\r\n", kCodexRequest);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.get("x-pelmora-expand-rounds"), "2");
  // A client that did not ask for a stream gets the completed response.
  const Json reply = brindlecoast::core::loads(got.body);
  EXPECT_TRUE(reply.at("output").identical(kCodexText)) << got.body;
  const auto requests = proxy.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_TRUE(brindlecoast::core::loads(request.body).at("stream").as_bool());
  const Json second = brindlecoast::core::loads(requests[1].body);
  const JsonArray& input = second.at("input").as_array();
  // The client's message, the model's call and its answer, in that order. The call is repeated
  // before its output, and the shared call_id "c1" ties the two together.
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[1].at("type").as_string(), "function_call");
  EXPECT_EQ(input[2].at("type").as_string(), "function_call_output");
  EXPECT_EQ(input[2].at("call_id").as_string(), "c1");
  EXPECT_EQ(input[2].at("output").as_string(), "# pelmora:body h=" + h + "\n" + text);
  EXPECT_EQ(attempts(proxy), 2);
}

// The tool is offered before a conversation holds a handle, so the model
// may name one the store does not know, or none: on every route the call is
// answered as such and the conversation goes on, never sent again without
// the tool.
TEST(ExpandLoop, CallsOfHandlesTheStoreDoesNotKnowAreAnsweredAsNotFound) {
  const std::string text = "def f():\n    return 1\n";
  const std::string h = handle_of(text);
  // It has the form of a real handle, 24 hex digits, so only the look-up in the store can tell it
  // apart.
  const std::string unknown = "0123456789abcdef01234567";
  struct Case {
    const char* name;
    std::string arguments;
    std::string answer;
  };
  // Answers come in the order the handles were asked for, with a blank line between them. A
  // missing handle takes only its marker line and does not hold back the text of the known one.
  const Case cases[] = {
      {"an unknown handle beside a known one", R"({"handles": [")" + unknown + R"(", ")" + h + R"("]})",
       "# pelmora:body h=" + unknown + " \u2014 not found (expired or unknown)\n\n# pelmora:body h=" + h + "\n" + text},
      {"no handle at all", R"({"handles": []})", "# pelmora_expand_code: no handles requested"},
  };
  for (const Case& c : cases) {
    // Codex's calls, and the same call on the Messages API.
    LoopProxy loop({{h, text}});
    Proxy& proxy = loop.proxy;
    // Built by hand because codex_call always names exactly one handle, while these cases need two
    // or none.
    const Json call = Json::array({Json::object(
        {{"type", "function_call"}, {"name", "pelmora_expand_code"}, {"call_id", "c1"}, {"arguments", c.arguments}})});
    proxy.fake.script(codex_stream(call));
    proxy.fake.script(codex_stream(kCodexText));
    Reply got = proxy.call("POST", "/backend-api/codex/responses", "x-rounds: 1\r\nx-protocol: codex\r\n", kCodexRequest);
    ASSERT_EQ(got.status, 200) << c.name << ": " << got.body;
    EXPECT_TRUE(brindlecoast::core::loads(got.body).at("output").identical(kCodexText)) << c.name;
    auto requests = proxy.fake.requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    // `output` is a copy on purpose: the parsed body is a temporary that is gone at the end of
    // this statement, so a reference into it would dangle.
    const Json output = brindlecoast::core::loads(requests[1].body).at("input").as_array().back();
    EXPECT_EQ(output.at("call_id").as_string(), "c1") << c.name;
    EXPECT_EQ(output.at("output").as_string(), c.answer) << c.name;

    std::vector<std::string> handles;
    // Kept as a named value for the loop below: before C++23, a range-for over a member of a
    // temporary would walk a destroyed object.
    const Json arguments = brindlecoast::core::loads(c.arguments);
    for (const Json& handle : arguments.at("handles").as_array()) handles.push_back(handle.as_string());
    proxy.fake.script(FakeReply::json(200, tool_use(handles)));
    proxy.fake.script(FakeReply::json(200, text_reply()));
    got = proxy.call("POST", "/v1/messages", "x-rounds: 1\r\nx-protocol: anthropic\r\n", kRequest);
    ASSERT_EQ(got.status, 200) << c.name << ": " << got.body;
    EXPECT_EQ(got.body, brindlecoast::core::dumps(text_reply())) << c.name;
    requests = proxy.fake.requests();
    // The Codex call used requests 0 and 1 of this proxy, so the Messages call made requests 2 and
    // 3, and its answer is in number 3.
    ASSERT_EQ(requests.size(), 4u) << c.name;
    const Json result =
        brindlecoast::core::loads(requests[3].body).at("messages").as_array().back().at("content").as_array().front();
    EXPECT_EQ(result.at("content").as_string(), c.answer) << c.name;
  }
}

TEST(ExpandLoop, CodexRepliesTheLoopCannotFinishAreDeclined) {
  const std::string text = "body";
  const std::string h = handle_of(text);
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    const char* rounds;
    std::size_t upstream;
  };
  FakeReply reset = codex_stream(kCodexText);
  reset.reset_after = 0;
  const Case cases[] = {
      {"a call without a call id", {codex_stream(codex_call(Json(), h))}, "1", 1},
      {"a call in the last round", {codex_stream(codex_call(Json("c1"), h))}, "0", 1},
      {"a failed response", {codex_stream(kCodexText, "response.failed")}, "1", 1},
      {"a reset in round 1", {codex_stream(codex_call(Json("c1"), h)), reset}, "1", 2},
  };
  for (const Case& c : cases) {
    LoopProxy loop({{h, text}});
    Proxy& proxy = loop.proxy;
    for (const FakeReply& reply : c.replies) proxy.fake.script(reply);
    Reply got = proxy.call("POST", "/backend-api/codex/responses",
                           std::string("x-rounds: ") + c.rounds + "\r\nx-protocol: codex\r\n", kCodexRequest);
    EXPECT_EQ(got.status, 299) << c.name << ": " << got.body;
    EXPECT_EQ(proxy.fake.requests().size(), c.upstream) << c.name;
    EXPECT_EQ(proxy.rows("SELECT state FROM requests")[0]["state"].as_text(), "pending") << c.name;
  }
}

}  // namespace
