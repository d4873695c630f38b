// Completed replies re-framed as event streams, and the completed response
// read out of a streamed Responses reply.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tool_loop.hpp"

namespace brindlecoast::service::tool_loop {
namespace {

using core::Json;
using core::strict_loads;

// The frames of a stream: (event name or "", data text).
std::vector<std::pair<std::string, std::string>> frames(const std::string& stream) {
  // Works only on a stream whose every frame is closed by a blank line, which is how
  // reframe_as_sse is expected to end each one.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    // The search starts at pos, so each round takes exactly one frame, and pos then steps over the
    // two line feeds that close it.
    const std::size_t end = stream.find("\n\n", pos);
    std::string block = stream.substr(pos, end - pos);
    pos = end + 2;
    std::string event;
    // "event: " is seven characters long, so the name runs from offset 7 to the line end. The line
    // is then erased with its line feed, which leaves the block starting at "data: " as in a frame
    // without a name.
    if (block.starts_with("event: ")) {
      const std::size_t line = block.find('\n');
      event = block.substr(7, line - 7);
      block.erase(0, line + 1);
    }
    // An EXPECT and not an ASSERT, because gtest's fatal assertions need a function that returns
    // void. The six characters of "data: " are cut off and the rest is kept as text, since a frame
    // such as [DONE] is no JSON.
    EXPECT_TRUE(block.starts_with("data: ")) << block;
    out.emplace_back(event, block.substr(6));
  }
  return out;
}

// Pins the exact text of each frame, so spacing, member order and number spelling all count. Two
// blocks give nine frames: one message_start, three for each block, then message_delta and
// message_stop.
TEST(ReframeAsSse, AnthropicBlocksStartEmptyAndTheirContentFollowsInDeltas) {
  const Json reply = strict_loads(
      R"({"id":"msg_1","role":"assistant","content":[{"type":"text","text":"caf\u00e9"},)"
      R"({"type":"tool_use","id":"t","name":"f","input":{"x":1.50}}],"stop_reason":"tool_use","stop_sequence":null,)"
      R"("usage":{"input_tokens":3}})");
  const std::string stream = reframe_as_sse(reply, Provider::anthropic);
  const auto got = frames(stream);
  // Fatal on purpose: the lines below index up to got[8].
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0].first, "message_start");
  // "content" is emptied and moved behind the other members, and "type" is supplied because the
  // reply has none. The stop reason and usage are already in this frame and come again in
  // message_delta.
  EXPECT_EQ(got[0].second,
            R"({"type": "message_start", "message": {"id": "msg_1", "role": "assistant", "stop_reason": "tool_use", )"
            R"("stop_sequence": null, "usage": {"input_tokens": 3}, "type": "message", "content": []}})");
  EXPECT_EQ(got[1].second, R"({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})");
  EXPECT_EQ(got[2].first, "content_block_delta");
  EXPECT_EQ(got[2].second,
            R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "caf\u00e9"}})");
  EXPECT_EQ(got[3].second, R"({"type": "content_block_stop", "index": 0})");
  // Only "input" is emptied. The id and name have no delta of their own, so they must be in the
  // start frame.
  EXPECT_EQ(got[4].second, R"({"type": "content_block_start", "index": 1, "content_block": {"type": "tool_use", )"
                           R"("id": "t", "name": "f", "input": {}}})");
  // The input travels as JSON text inside a JSON string, hence the escaped quotes. That inner text
  // is compact while the frame around it has spaces, and 1.50 keeps its final zero.
  EXPECT_EQ(got[5].second, R"({"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", )"
                           R"("partial_json": "{\"x\":1.50}"}})");
  EXPECT_EQ(got[6].second, R"({"type": "content_block_stop", "index": 1})");
  EXPECT_EQ(got[7].first, "message_delta");
  // The delta holds the stop reason only; the reply's null "stop_sequence" went out with
  // message_start.
  EXPECT_EQ(got[7].second,
            R"({"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"input_tokens": 3}})");
  EXPECT_EQ(got[8].first, "message_stop");
  EXPECT_EQ(got[8].second, R"({"type": "message_stop"})");
}

// Put together the way a streaming client does: each block from its start
// frame with text, input and thinking built from the deltas only.
Json accumulated(const std::string& stream) {
  core::JsonArray blocks;
  // Runs parallel to blocks: each start frame adds one entry to both, even for blocks that never
  // get any input.
  std::vector<std::string> partial;
  for (const auto& [event, data] : frames(stream)) {
    const Json frame = strict_loads(data);
    if (event == "content_block_start") {
      // A copy, because its content members are about to be blanked.
      Json block = frame.at("content_block");
      for (const char* key : {"text", "thinking", "signature"}) {
        // Blanking the strings makes the round trip a real check: text sent only in the start
        // frame would come back as "". A value of another type, such as "text":7, is left alone
        // because no delta can carry it.
        if (const Json* value = block.find(key); value && value->is_string()) block[key] = "";
      }
      blocks.push_back(std::move(block));
      partial.emplace_back();
    } else if (event == "content_block_delta") {
      const Json& delta = frame.at("delta");
      // Text-like deltas find their block by index, while input pieces go to the latest block. The
      // two agree as long as a block is stopped before the next one starts.
      Json& block = blocks.at(static_cast<std::size_t>(frame.at("index").as_int()));
      const std::string& kind = delta.at("type").as_string();
      // Pieces are gathered as plain text and parsed at the stop frame, since a single piece need
      // not be valid JSON.
      if (kind == "input_json_delta") partial.back() += delta.at("partial_json").as_string();
      for (const auto& [delta_kind, key] : {std::pair{"text_delta", "text"}, std::pair{"thinking_delta", "thinking"},
                                            std::pair{"signature_delta", "signature"}}) {
        // Appends to what is there, so the member must already be in the start frame, if only as
        // an empty string.
        if (kind == delta_kind) block[key] = Json(block.at(key).as_string() + delta.at(key).as_string());
      }
    } else if (event == "content_block_stop" && !partial.back().empty()) {
      blocks.back()["input"] = strict_loads(partial.back());
    }
  }
  return Json(std::move(blocks));
}

// Sends each content through reframe_as_sse and back through accumulated, which must give the same
// blocks whatever way they were cut into frames.
TEST(ReframeAsSse, AStreamingClientGetsEveryBlockBack) {
  const char* const contents[] = {
      R"([{"type":"text","text":"line one\nline two \u00e9 \ud83d\ude00"}])",
      R"([{"type":"thinking","thinking":"let me see","signature":"c2ln"},{"type":"text","text":"done"}])",
      R"([{"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"/w/a.py","limit":2000}}])",
      R"([{"type":"tool_use","id":"toolu_2","name":"Ping","input":{}}])",
      R"([{"type":"server_tool_use","id":"srv","name":"web_search","input":{"query":"q"}}])",
      // Whole in the start frame: kinds without deltas, and content of
      // another type than the API's.
      R"([{"type":"redacted_thinking","data":"opaque"}])",
      R"([{"type":"text","text":7},{"type":"tool_use","id":"x","name":"f","input":"raw"}])",
      R"([{"type":"thinking","thinking":"no signature"}])",
      R"([{"type":"text","text":""}])",
  };
  // Each content is wrapped in a minimal message, so a failure can only concern the blocks; the
  // content is printed to tell which case it was.
  for (const char* content : contents) {
    const Json reply = strict_loads(std::string(R"({"type":"message","content":)") + content + "}");
    EXPECT_EQ(accumulated(reframe_as_sse(reply, Provider::anthropic)), reply.at("content")) << content;
  }
}

// Without blocks only three frames are left: message_start, message_delta and message_stop.
TEST(ReframeAsSse, AnthropicWithoutContentUsageOrStopReason) {
  struct Case {
    const char* reply;
    const char* start;
    const char* delta;
  };
  // A missing "usage" becomes {} in the delta and is not added to the start message, while a null
  // one stays null in both. A missing stop reason is written as null. A "type" the reply gives,
  // here "x", is kept, and "content" becomes [] whether it was missing, null or empty.
  const Case cases[] = {
      {R"({"type":"message"})", R"({"type": "message_start", "message": {"type": "message", "content": []}})",
       R"({"type": "message_delta", "delta": {"stop_reason": null}, "usage": {}})"},
      {R"({"content":null,"usage":null})",
       R"({"type": "message_start", "message": {"usage": null, "type": "message", "content": []}})",
       R"({"type": "message_delta", "delta": {"stop_reason": null}, "usage": null})"},
      {R"({"content":[],"type":"x"})", R"({"type": "message_start", "message": {"type": "x", "content": []}})",
       R"({"type": "message_delta", "delta": {"stop_reason": null}, "usage": {}})"},
  };
  for (const Case& c : cases) {
    const auto got = frames(reframe_as_sse(strict_loads(c.reply), Provider::anthropic));
    ASSERT_EQ(got.size(), 3u) << c.reply;
    EXPECT_EQ(got[0].second, c.start);
    EXPECT_EQ(got[1].second, c.delta);
    EXPECT_EQ(got[2].first, "message_stop");
  }
}

// A Chat reply becomes two chunks and the terminator. The first has each choice's message as its
// delta with a null finish reason, the second has empty deltas, the finish reasons and the usage.
TEST(ReframeAsSse, ChatCompletionChunksAndTerminator) {
  // The three choices differ in what they leave out. The second has no index and is given 0, not
  // its position 1, and its explicit null finish reason stays null. The third has no message and
  // no finish reason, so its delta holds just the role and its reason becomes "stop".
  const Json reply = strict_loads(
      R"({"id":"c","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"hi"},"finish_reason":"stop"},{"message":{"content":"x"},"finish_reason":null},{"index":2}],)"
      R"("usage":{"total_tokens":5},"system_fingerprint":"s"})");
  // These three providers share the Chat framing, so one expected text serves them all.
  for (Provider provider : {Provider::openai, Provider::codex, Provider::gemini}) {
    const std::string stream = reframe_as_sse(reply, provider);
    EXPECT_EQ(stream,
              "data: {\"id\": \"c\", \"object\": \"chat.completion.chunk\", \"model\": \"m\", \"system_fingerprint\": "
              "\"s\", \"choices\": [{\"index\": 0, \"delta\": {\"content\": \"hi\", \"role\": \"assistant\"}, "
              "\"finish_reason\": null}, {\"index\": 0, \"delta\": {\"content\": \"x\", \"role\": \"assistant\"}, "
              "\"finish_reason\": null}, {\"index\": 2, \"delta\": {\"role\": \"assistant\"}, \"finish_reason\": "
              "null}]}\n\n"
              "data: {\"id\": \"c\", \"object\": \"chat.completion.chunk\", \"model\": \"m\", \"system_fingerprint\": "
              "\"s\", \"choices\": [{\"index\": 0, \"delta\": {}, \"finish_reason\": \"stop\"}, {\"index\": 0, "
              "\"delta\": {}, \"finish_reason\": null}, {\"index\": 2, \"delta\": {}, \"finish_reason\": \"stop\"}], "
              "\"usage\": {\"total_tokens\": 5}}\n\n"
              "data: [DONE]\n\n")
        << dialect::name(provider);
  }
}

TEST(ReframeAsSse, ChatCompletionWithoutChoicesOrUsage) {
  // A null or empty usage is left out, and missing or null choices become []. Both chunks are
  // still sent and then have the same text.
  for (const char* reply : {R"({"id":"c","usage":null})", R"({"id":"c","choices":null,"usage":{}})"}) {
    EXPECT_EQ(reframe_as_sse(strict_loads(reply), Provider::openai),
              "data: {\"id\": \"c\", \"object\": \"chat.completion.chunk\", \"choices\": []}\n\n"
              "data: {\"id\": \"c\", \"object\": \"chat.completion.chunk\", \"choices\": []}\n\n"
              "data: [DONE]\n\n")
        << reply;
  }
}

// What a strict Chat client reads from a stream: each choice's tool calls
// joined by their "index" (a delta without one is an error), the usage
// report and whether the stream ended with [DONE].
struct ChatRead {
  // One list for the whole stream, not one for each choice, so it suits replies with a single
  // choice that has tool calls.
  Json calls = Json::array();
  Json usage;
  // Counted apart from the value, because a report sent twice would leave the same usage behind.
  std::size_t usage_chunks = 0;
  bool done = false;
};

ChatRead read_chat(const std::string& stream) {
  ChatRead read;
  for (const auto& [event, data] : frames(stream)) {
    // Chat frames have no event line, unlike the Messages ones.
    EXPECT_TRUE(event.empty());
    EXPECT_FALSE(read.done) << "a chunk after [DONE]";
    // Has to come before the parsing, as [DONE] is not valid JSON.
    if (data == "[DONE]") {
      read.done = true;
      continue;
    }
    const Json chunk = strict_loads(data);
    EXPECT_EQ(chunk.at("object").as_string(), "chat.completion.chunk");
    // A null usage is only a placeholder on a content chunk and does not count as a report.
    if (const Json* usage = chunk.find("usage"); usage && !usage->is_null()) {
      read.usage = *usage;
      ++read.usage_chunks;
    }
    for (const Json& choice : chunk.at("choices").as_array()) {
      const Json* calls = choice.at("delta").find("tool_calls");
      if (!calls) continue;
      for (const Json& call : calls->as_array()) {
        const Json* index = call.find("index");
        if (!index || !index->is_int64()) {
          // Recorded without stopping, so the remaining calls are still read and each bad delta is
          // reported.
          ADD_FAILURE() << "a tool-call delta without an index: " << data;
          continue;
        }
        core::JsonArray& joined = read.calls.as_array();
        const auto at = static_cast<std::size_t>(index->as_int());
        // Grows the list up to the index, with empty objects for calls not seen yet; index 1 on an
        // empty list makes two entries.
        if (joined.size() <= at) joined.resize(at + 1, Json::object());
        for (const auto& [key, value] : call.as_object()) {
          // The index is dropped so the result can be compared with the reply's calls, which have
          // none. Values are overwritten and not joined, so this suits streams that send each call
          // in one piece.
          if (key != "index") joined[at][key] = value;
        }
      }
    }
  }
  return read;
}

// Both framings must give the same calls and exactly one usage report; only the place of the
// report differs.
TEST(ReframeAsSse, ChatToolCallsCarryTheirIndexAndUsageComesWhereAskedFor) {
  const Json reply = strict_loads(
      R"({"id":"c","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"read","arguments":"{}"}},)"
      R"({"id":"b","type":"function","function":{"name":"grep","arguments":"{\"q\": 1}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})");
  const Json& calls = reply.at("choices").as_array()[0].at("message").at("tool_calls");
  for (const bool include_usage : {false, true}) {
    const std::string stream = reframe_as_sse(reply, Provider::openai, include_usage);
    const ChatRead read = read_chat(stream);
    EXPECT_TRUE(read.done) << include_usage;
    EXPECT_TRUE(read.calls.identical(calls)) << stream;
    EXPECT_TRUE(read.usage.identical(reply.at("usage"))) << stream;
    EXPECT_EQ(read.usage_chunks, 1u) << stream;
    const auto got = frames(stream);
    // The API's own form, asked for with include_usage: "usage" null on the
    // content chunks and the report alone, without choices, last.
    ASSERT_EQ(got.size(), include_usage ? 4u : 3u);
    if (include_usage) {
      // Asking with at() means the member has to be present and null, not just missing.
      EXPECT_TRUE(strict_loads(got[0].second).at("usage").is_null());
      EXPECT_TRUE(strict_loads(got[1].second).at("usage").is_null());
      EXPECT_EQ(strict_loads(got[2].second).at("choices").size(), 0u);
    }
  }
  // An index the reply already gives stays as it is.
  const Json indexed = strict_loads(
      R"({"choices":[{"message":{"tool_calls":[{"index":3,"id":"a","function":{"name":"x","arguments":"{}"}}]}}]})");
  // The call stands at position 0 but says 3, so renumbering by position would show here.
  const Json first = strict_loads(frames(reframe_as_sse(indexed, Provider::openai))[0].second);
  EXPECT_EQ(core::dumps(first.at("choices").as_array()[0].at("delta").at("tool_calls")),
            R"([{"index":3,"id":"a","function":{"name":"x","arguments":"{}"}}])");
}

TEST(ReframeAsSse, EscapesEverythingOutsidePrintableAscii) {
  // The slash is the one character after the quote and backslash that stays bare. The last four
  // bytes are U+1F600, beyond four hex digits, so it is written as a pair: 0xF600 above 0x10000
  // splits into 0x3D and 0x200, giving d83d and de00.
  const Json data = Json::object({{"t", "a\"\\/\n\r\t\b\f\x01\x7f\xc3\xa9\xf0\x9f\x98\x80"}});
  EXPECT_EQ(_sse("", data), "data: {\"t\": \"a\\\"\\\\/\\n\\r\\t\\b\\f\\u0001\\u007f\\u00e9\\ud83d\\ude00\"}\n\n");
  // An empty event name, as in the call above, writes no event line at all.
  EXPECT_EQ(_sse("e", Json::object()), "event: e\ndata: {}\n\n");
}

// Its output is not empty, so the reader must hand it back as it is.
constexpr const char* kCompleted =
    R"({"type":"response.completed","response":{"id":"r","status":"completed","output":[{"type":"message"}]}})";

std::string events(std::initializer_list<std::string> payloads, std::string_view newline = "\n") {
  std::string out;
  for (const std::string& payload : payloads) {
    // The event name is a meaningless "x" for every payload, so these streams can only be read by
    // the "type" inside the data.
    out += "event: x";
    out += newline;
    out += "data: " + payload;
    out += newline;
    out += newline;
  }
  return out;
}

TEST(CompletedResponsesStream, ReadsTheLastCompletedResponse) {
  const Json expected = strict_loads(R"({"id":"r","status":"completed","output":[{"type":"message"}]})");
  // The response.created event carries no result and is passed over.
  EXPECT_EQ(completed_responses_stream(events({R"({"type":"response.created"})", kCompleted})), expected);
  EXPECT_EQ(completed_responses_stream(events({kCompleted}, "\r\n")), expected);
  // Spacing after "data:", two data lines joined, [DONE] and event-only blocks.
  EXPECT_EQ(completed_responses_stream(std::string("data:") + kCompleted + "\n\nevent: ping\n\ndata: [DONE]\n\n"),
            expected);
  // The cut falls between two JSON tokens, where a line break is allowed. This stream also ends
  // without a blank line, so the last event must be taken at the end of the input.
  EXPECT_EQ(completed_responses_stream(std::string("data:    {\"type\":\"response.completed\",\ndata: \"response\":") +
                                       R"({"id":"r","status":"completed","output":[{"type":"message"}]}})"),
            expected);
  // Two completed events: the later one; no status member is accepted.
  EXPECT_EQ(completed_responses_stream(events({kCompleted, R"({"type":"response.completed","response":{"output":[]}})"})),
            strict_loads(R"({"output":[]})"));
}

// The items come in the order 1, 0, 0, 2 and are put in order of output_index. The second item for
// index 0 replaces the first, and the one that is not an object is left out, which gives "0b" and
// then 1.
TEST(CompletedResponsesStream, FillsAnEmptyOutputFromTheItems) {
  const std::string stream = events({
      R"({"type":"response.output_item.done","output_index":1,"item":{"n":1}})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"n":0}})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"n":"0b"}})",
      R"({"type":"response.output_item.done","output_index":2,"item":"not an object"})",
      R"({"type":"response.completed","response":{"id":"r","output":[],"usage":{}}})",
  });
  EXPECT_EQ(completed_responses_stream(stream), strict_loads(R"({"id":"r","output":[{"n":"0b"},{"n":1}],"usage":{}})"));
  // A response that already has output keeps it, and the item without an output_index does no
  // harm.
  const std::string kept = events({R"({"type":"response.output_item.done","item":{"n":0}})", kCompleted});
  EXPECT_EQ(completed_responses_stream(kept),
            strict_loads(R"({"id":"r","status":"completed","output":[{"type":"message"}]})"));
}

// A failure event spoils the stream whether it comes before or after a completed response. A
// completed event counts only with an object as response, an output in it and no status other than
// "completed"; otherwise the result is reported as missing.
TEST(CompletedResponsesStream, FailsClosed) {
  struct Case {
    std::string stream;
    const char* message;
  };
  const Case cases[] = {
      {events({kCompleted, R"({"type":"response.failed"})"}), "incomplete recovery response"},
      {events({R"({"type":"error"})", kCompleted}), "incomplete recovery response"},
      {events({R"({"type":"response.incomplete"})"}), "incomplete recovery response"},
      {events({R"({"type":"response.created"})"}), "missing completed response"},
      {events({R"({"type":"response.completed","response":{"status":"in_progress","output":[]}})"}),
       "missing completed response"},
      {events({R"({"type":"response.completed","response":{"status":"completed"}})"}), "missing completed response"},
      {events({R"({"type":"response.completed","response":[]})"}), "missing completed response"},
      {events({R"({"type":"response.completed"})"}), "missing completed response"},
      {"", "missing completed response"},
      {events({"42"}), "invalid SSE event"},
      {events({R"({"a":1,"a":2})"}), "duplicate JSON key"},
      {events({R"({"a":NaN})"}), "nonfinite JSON constant"},
  };
  for (const Case& c : cases) {
    try {
      completed_responses_stream(c.stream);
      // Reached only when the stream was accepted, which is the failure this test looks for.
      ADD_FAILURE() << c.stream;
    } catch (const core::InvalidValue& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message) << c.stream;
    }
  }
  // The byte 0xff never occurs in UTF-8, so the stream is refused as undecodable even though a
  // complete response precedes it.
  EXPECT_THROW(completed_responses_stream(std::string("data: ") + kCompleted + "\xff"), core::DecodeError);
}

}  // namespace
}  // namespace brindlecoast::service::tool_loop
