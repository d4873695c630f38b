// The whole reply read out of a streamed Messages or Chat Completions reply,
// and the status of a provider error that arrives inside one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tool_loop.hpp"

namespace brindlecoast::service::tool_loop {
namespace {

using core::Json;
using core::strict_loads;

// A stream of Messages events, each named after its payload's "type".
std::string messages_events(const std::vector<std::string>& payloads, std::string_view newline = "\n") {
  std::string out;
  for (const std::string& payload : payloads) {
    // Parsed only to get the event name, so each payload must be strict JSON with a string "type".
    // Streams that break this rule are written out by hand in the tests.
    const Json event = strict_loads(payload);
    out += "event: " + event.at("type").as_string();
    out += newline;
    out += "data: " + payload;
    out += newline;
    out += newline;
  }
  return out;
}

// Chat chunks as the API frames them, and the terminator when asked for.
std::string chat_chunks(const std::vector<std::string>& payloads, bool done = true) {
  std::string out;
  // Payloads are pasted in unparsed, so broken JSON and bad bytes can be passed through here. An
  // empty list gives a stream of nothing but [DONE].
  for (const std::string& payload : payloads) out += "data: " + payload + "\n\n";
  if (done) out += "data: [DONE]\n\n";
  return out;
}

// The stream with every line feed replaced by `newline`.
std::string with_newlines(const std::string& stream, std::string_view newline) {
  std::string out;
  for (const char c : stream) {
    // Only real line feeds are changed. A \n inside a raw-string payload is a backslash and a
    // letter, so the JSON stays the same.
    if (c == '\n') {
      out += newline;
    } else {
      out += c;
    }
  }
  return out;
}

// Checks that `read` refuses the stream with exactly this message, and that it does so as an
// unusable reply and not as an error the provider reported.
template <typename Read>
void expect_invalid(const std::string& stream, const char* message, Read read) {
  try {
    read(stream);
    ADD_FAILURE() << "accepted: " << stream;
  } catch (const StreamError&) {
    ADD_FAILURE() << "a provider error for: " << stream;
  } catch (const core::InvalidValue& failure) {
    EXPECT_EQ(std::string(failure.what()), message) << stream;
  }
}

// Its usage is what later message_delta events are merged into: they can replace output_tokens 1,
// while counts they don't mention stay.
constexpr const char* kStart =
    R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-x",)"
    R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,)"
    R"("cache_creation_input_tokens":0,"cache_read_input_tokens":10,"output_tokens":1}}})";
constexpr const char* kStop = R"({"type":"message_stop"})";

// Frames each reply with _anthropic_sse and reads it back, so writer and reader are checked
// against each other. The replies cover members that need care: a number written 1.50, a null in a
// tool's input, citations, blocks without deltas, a null usage and a member such as "container"
// that neither side treats specially.
TEST(CompletedMessagesStream, ReadsBackEveryReframedReply) {
  const char* const replies[] = {
      R"({"id":"m","type":"message","role":"assistant","model":"x","content":[{"type":"text","text":"caf\u00e9 \ud83d\ude00\n"},)"
      R"({"type":"tool_use","id":"toolu_1","name":"pelmora_expand_code","input":{"handles":["abc"],"n":1.50,"z":null}}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":9}})",
      R"({"type":"message","content":[{"type":"thinking","thinking":"step 1\n\tstep \"2\"","signature":"EqQBCkYIBxgCKkA+/="},)"
      R"({"type":"redacted_thinking","data":"EmwKAhgBEgy3"},{"type":"text","text":"ok","citations":[{"type":"char_location",)"
      R"("cited_text":"a","document_index":0,"start_char_index":0,"end_char_index":1}]}],"stop_reason":"end_turn",)"
      R"("stop_sequence":"\n\nH:","usage":{"input_tokens":1,"output_tokens":2,"service_tier":"standard"}})",
      R"({"type":"message","content":[{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"q"}},)"
      R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[{"type":"web_search_result","url":"u"}]},)"
      R"({"type":"tool_use","id":"t","name":"Ping","input":{}}],"stop_reason":"tool_use","usage":null})",
      // Blocks whose content is not of the streamed type travel whole.
      R"({"type":"message","content":[{"type":"text","text":7},{"type":"thinking","thinking":"no signature"},)"
      R"({"type":"tool_use","id":"x","name":"f","input":"raw"},{"type":"text","text":""}],"stop_reason":null})",
      R"({"type":"message","role":"assistant","content":[],"stop_reason":"max_tokens","container":{"id":"c"}})",
  };
  for (const char* text : replies) {
    const Json reply = strict_loads(text);
    const Json read = completed_messages_stream(_anthropic_sse(reply));
    // The writer adds things that must not stay: the last reply has no usage, its message_delta
    // carries an empty one, and the reply read back must again have none. Only the content is
    // checked for order below, because framing moves the outer members around.
    EXPECT_EQ(read, reply) << text;
    // Every block keeps its members in the order they came.
    EXPECT_TRUE(read.at("content").identical(reply.at("content"))) << core::dumps(read);
  }
}

TEST(CompletedMessagesStream, JoinsAHandWrittenStreamExactly) {
  // The thinking and the signature come in many pieces, one of them cut
  // inside an escape's character pair; the tool's input is cut mid-token.
  const std::string stream = messages_events({
      kStart,
      R"({"type":"ping"})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me "}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"think \u2028 \"q\"\\ "}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"\ud83d"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"\ude00  \n"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCkYIARgCKkB"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"+x/9=="}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"EmwKAhgB"}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"See "}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"citations_delta","citation":{"type":"char_location",)"
      R"("cited_text":"x","document_index":0}}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"citations_delta","citation":{"type":"page_location"}}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"here."}})",
      R"({"type":"content_block_stop","index":2})",
      R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_9","name":"Read",)"
      R"("input":{},"caller":{"type":"direct"}}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":""}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"file_pa"}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"th\": \"/w/caf\\u00"}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"e9.py\", \"limit\": 1"}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":".50e0, \"all\": tr"}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"ue}"}})",
      R"({"type":"content_block_stop","index":3})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
      R"("usage":{"output_tokens":87,"input_tokens":null,"server_tool_use":{"web_search_requests":1}}})",
      kStop,
  });
  // The usage shows the merge: input_tokens stays 25, output_tokens goes from 1 to 87, and
  // server_tool_use is added at the end. The tool's input is filled in where the empty one stood,
  // so "caller" still follows it.
  const Json expected = strict_loads(
      R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-x","content":[)"
      R"({"type":"thinking","thinking":"Let me think \u2028 \"q\"\\ \ud83d\ude00  \n","signature":"EqQBCkYIARgCKkB+x/9=="},)"
      R"({"type":"redacted_thinking","data":"EmwKAhgB"},)"
      R"({"type":"text","text":"See here.","citations":[{"type":"char_location","cited_text":"x","document_index":0},)"
      R"({"type":"page_location"}]},)"
      R"({"type":"tool_use","id":"toolu_9","name":"Read","input":{"file_path":"/w/caf\u00e9.py","limit":1.50e0,"all":true},)"
      R"("caller":{"type":"direct"}}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":25,"cache_creation_input_tokens":0,)"
      R"("cache_read_input_tokens":10,"output_tokens":87,"server_tool_use":{"web_search_requests":1}}})");
  const Json read = completed_messages_stream(stream);
  EXPECT_TRUE(read.identical(expected)) << core::dumps(read);
  // The pair cut between two deltas is the one character, as the provider
  // meant it.
  EXPECT_EQ(read.at("content").at(0).at("thinking").as_string(), "Let me think \xe2\x80\xa8 \"q\"\\ \xf0\x9f\x98\x80  \n");

  // The same with CRLF or CR line ends; with comments, unspaced fields,
  // events without a name and the last blank line missing.
  for (const std::string_view newline : {"\r\n", "\r"}) {
    EXPECT_TRUE(completed_messages_stream(with_newlines(": keep-alive\n\n" + stream, newline)).identical(expected))
        << newline.size();
  }
  // Rebuilds the first event by hand without an event line, so message_start has to be recognised
  // by its payload. The id, retry and comment lines in the same block must be ignored.
  std::string bare;
  for (const std::string& line : {std::string("data:") + kStart, std::string(":comment"), std::string("id: 7"),
                                  std::string("retry: 10")}) {
    bare += line + "\n";
  }
  // The line feed closes the hand-made block. The rest is taken from the ping on, which leaves out
  // the original message_start; a second one would be refused.
  bare += "\n" + stream.substr(stream.find("event: ping"));
  // Takes off the last two line feeds, so the message_stop data line ends with the input and must
  // still be read.
  bare.resize(bare.size() - 2);
  EXPECT_TRUE(completed_messages_stream(bare).identical(expected));
}

// Block 1 starts before block 0 and their deltas alternate, so each delta has to go to the block
// its index names. Delta and event types the reader doesn't know are skipped without spoiling the
// reply.
TEST(CompletedMessagesStream, BlocksAreOrderedByIndexAndEventsAfterTheStopAreNotRead) {
  const std::string stream = messages_events({
      kStart,
      R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"second"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"first"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"future_delta","bits":"?"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"future_event","index":9})",
      kStop,
      R"({"type":"error","error":{"type":"api_error","message":"late"}})",
  });
  // The error event behind message_stop would throw if it were read, so getting any content here
  // shows that reading ends at the stop.
  EXPECT_EQ(completed_messages_stream(stream).at("content"),
            strict_loads(R"([{"type":"text","text":"first"},{"type":"text","text":"second"}])"));
  // A start without "type" or "stop_reason" gets them; a usage the deltas
  // create.
  const Json bare = completed_messages_stream(messages_events({
      R"({"type":"message_start","message":{"id":"m"}})",
      R"({"type":"message_delta","delta":{},"usage":{"output_tokens":2}})",
      kStop,
  }));
  EXPECT_TRUE(bare.identical(
      strict_loads(R"({"id":"m","type":"message","content":[],"stop_reason":null,"usage":{"output_tokens":2}})")))
      << core::dumps(bare);
}

TEST(CompletedMessagesStream, AnErrorEventIsTheProvidersError) {
  const char* const error = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  // The error comes after part of a text block. The partial text must not be returned as a reply;
  // the whole call ends in an exception instead.
  const std::string stream = messages_events({
      kStart,
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})",
      error,
  });
  try {
    completed_messages_stream(stream);
    ADD_FAILURE() << "no error";
  } catch (const StreamError& failure) {
    // The payload is the whole event, with its outer "type", because stream_error_status works on
    // that form.
    EXPECT_TRUE(failure.payload().identical(strict_loads(error)));
    EXPECT_EQ(failure.code(), "stream_error");
    // The status comes from the inner "overloaded_error" and not from the outer "error".
    EXPECT_EQ(stream_error_status(failure.payload(), Provider::anthropic), 529);
    // Copies share the payload.
    const StreamError copy = failure;
    // Compares addresses, not values: an equal but separate payload would fail here.
    EXPECT_EQ(&copy.payload(), &failure.payload());
  }
  // Named "error" whatever the payload says; before anything else.
  EXPECT_THROW(completed_messages_stream("event: error\ndata: {\"detail\":\"x\"}\n\n" + messages_events({kStart, kStop})),
               StreamError);
  // A caller that tells only usable replies from others refuses it too.
  EXPECT_THROW(completed_messages_stream(stream), core::InvalidValue);
}

TEST(CompletedMessagesStream, FailsClosed) {
  // This block and its stop, placed between kStart and kStop, make a valid reply; many cases below
  // are that reply with one event missing, repeated or out of place.
  const std::string open_text =
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  const std::string stop_0 = R"({"type":"content_block_stop","index":0})";
  // A tool's input streamed as the one piece `pieces`.
  const auto tool = [&](const std::string& pieces) {
    // Dumping the text as a JSON string adds the quotes and escapes, so the event stays valid even
    // when the tool's input in it is broken. The refusal then comes from parsing the joined input
    // at the block's end, not from reading the event.
    return messages_events(
        {kStart, R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","input":{}}})",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
             core::dumps(Json(pieces)) + "}}",
         stop_0, kStop});
  };
  struct Case {
    std::string stream;
    const char* message;
  };
  // A complete, valid stream, used as the base for cutting it short and for planting bad bytes.
  const std::string full = messages_events({kStart, open_text, stop_0, kStop});
  // "missing" means message_stop never came; "incomplete" means it came while a block was still
  // open or an index was skipped, as with block 1 and no block 0. Cutting six characters from
  // `full` takes the two line feeds and the last four of the payload, leaving {"type":"message_st.
  // The open string starts at character 8, hence the message. Positions are counted within the
  // data or the joined input, not the stream: {"a": 1 has seven characters, so its missing
  // delimiter is at character 7.
  const Case cases[] = {
      // Cut short: anywhere before message_stop, or inside its payload.
      {messages_events({kStart, open_text, stop_0}), "missing completed response"},
      {full.substr(0, full.size() - 6), "Unterminated string starting at: line 1 column 9 (char 8)"},
      {"", "missing completed response"},
      {messages_events({kStart, open_text, kStop}), "incomplete recovery response"},
      {messages_events({kStart, R"({"type":"content_block_start","index":1,"content_block":{"type":"text"}})",
                        R"({"type":"content_block_stop","index":1})", kStop}),
       "incomplete recovery response"},
      // Events that do not fit where they arrive.
      {messages_events({open_text, stop_0, kStop}), "invalid SSE event"},
      {messages_events({kStop}), "invalid SSE event"},
      {messages_events({kStart, kStart, kStop}), "invalid SSE event"},
      {messages_events({kStart, open_text, open_text, stop_0, kStop}), "invalid SSE event"},
      {messages_events({kStart, open_text, stop_0, stop_0, kStop}), "invalid SSE event"},
      {messages_events({kStart, open_text, stop_0,
                        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})", kStop}),
       "invalid SSE event"},
      {messages_events({kStart, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"}),
       "invalid SSE event"},
      {messages_events({kStart, R"({"type":"content_block_start","index":-1,"content_block":{}})"}), "invalid SSE event"},
      {messages_events({kStart, R"({"type":"content_block_start","index":"0","content_block":{}})"}), "invalid SSE event"},
      {messages_events({kStart, R"({"type":"content_block_start","index":0,"content_block":"text"})"}),
       "invalid SSE event"},
      {messages_events({kStart, open_text, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})"}),
       "invalid SSE event"},
      {messages_events({kStart, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":3}})",
                        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"}),
       "invalid SSE event"},
      {messages_events({R"({"type":"message_start","message":[]})"}), "invalid SSE event"},
      {messages_events({kStart, R"({"type":"message_delta","delta":"end_turn"})"}), "invalid SSE event"},
      {"data: [1]\n\n", "invalid SSE event"},
      {"data: \"message_stop\"\n\n", "invalid SSE event"},
      // The strict reader's refusals, in an event and in a tool's input.
      {"data: {\"type\":\"ping\",\"type\":\"ping\"}\n\n", "duplicate JSON key"},
      {"data: message_stop\n\n", "Expecting value: line 1 column 1 (char 0)"},
      {tool("{\"a\": 1"), "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {tool("{\"a\": 1}}"), "Extra data: line 1 column 9 (char 8)"},
      {tool("{\"a\": NaN}"), "nonfinite JSON constant"},
      // An unpaired surrogate escaped in the event itself.
      {messages_events({kStart, R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","input":{}}})",
                        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\": \"\ud800\"}"}})",
                        stop_0, kStop}),
       "invalid tool input"},
  };
  // The reader is passed as a function, so the same check serves the Chat cases below. Messages
  // are compared whole, which pins the kind of refusal and not just the fact of one.
  for (const Case& c : cases) expect_invalid(c.stream, c.message, completed_messages_stream);
  // 0xc3 starts a two-byte character, but 0x28 cannot continue it. Offset 40 is inside the first
  // payload, after "mess" of "message_start": 21 characters of event line, 6 of "data: " and 13 of
  // JSON.
  EXPECT_THROW(completed_messages_stream(full.substr(0, 40) + "\xc3\x28" + full.substr(40)), core::DecodeError);
  // The tool helper itself builds a stream that reads.
  EXPECT_EQ(completed_messages_stream(tool("{\"a\": [1, {}]}")).at("content").at(0).at("input"),
            strict_loads(R"({"a":[1,{}]})"));
}

// ---- Chat Completions ---------------------------------------------------------

TEST(CompletedChatStream, ReadsBackEveryReframedReply) {
  // The first reply has two tool calls without an index, one of them with empty arguments; the
  // index the writer must add has to be gone again after reading. The second has two choices with
  // different finish reasons, an empty content and both a null and a filled refusal.
  const char* const replies[] = {
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-x","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_a","type":"function","function":)"
      R"({"name":"pelmora_expand_code","arguments":"{\"handles\": [\"abc\"]}"}},{"id":"call_b","type":"function",)"
      R"("function":{"name":"grep","arguments":""}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,)"
      R"("completion_tokens":2,"total_tokens":9,"prompt_tokens_details":{"cached_tokens":0}},"system_fingerprint":"fp_1"})",
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"caf\u00e9 \ud83d\ude00","refusal":null},"finish_reason":"stop"},{"index":1,"message":)"
      R"({"role":"assistant","content":"","refusal":"no"},"finish_reason":"length"}],"usage":{"total_tokens":5},)"
      R"("service_tier":"default"})",
  };
  for (const char* text : replies) {
    const Json reply = strict_loads(text);
    // The usage sits either on the finishing chunk or in a chunk of its own without choices. The
    // reply read back must be the same for both.
    for (const bool include_usage : {false, true}) {
      const Json read = completed_chat_stream(_openai_sse(reply, include_usage));
      // Also shows that "object" is turned back from "chat.completion.chunk" to "chat.completion".
      EXPECT_EQ(read, reply) << text << " include_usage=" << include_usage;
      EXPECT_TRUE(read.at("choices").identical(reply.at("choices"))) << core::dumps(read);
    }
  }
  // Without a usage report the reply has none.
  const Json bare = strict_loads(
      R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"x"},)"
      R"("finish_reason":"stop"}]})");
  // Asked for with include_usage on purpose: even then a reply without usage must not come back
  // with a null or empty one.
  EXPECT_EQ(completed_chat_stream(_openai_sse(bare, true)), bare);
}

TEST(CompletedChatStream, JoinsInterleavedToolCallsAndTheUsageChunk) {
  // The calls' arguments arrive alternately and are joined by index: "", {"pa and th": "café"}
  // make one, {"q and ": "x"} the other. The nulls for id, type and name in a later piece must not
  // replace the values already there. The usage comes last, in a chunk whose choices are empty,
  // after the finish reason.
  const std::string stream = chat_chunks({
      // An empty first chunk, as some gateways send, whose empty members
      // later chunks fill.
      R"({"id":"","object":"","created":0,"model":"","choices":[],"prompt_filter_results":[]})",
      R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1730000000,"model":"gpt-x",)"
      R"("system_fingerprint":"fp_9","obfuscation":"a1","choices":[{"index":0,"delta":{"role":"assistant",)"
      R"("content":null,"refusal":null},"logprobs":null,"finish_reason":null}],"usage":null})",
      R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1730000000,"model":"gpt-x","choices":[{"index":0,)"
      R"("delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read","arguments":""}},)"
      R"({"index":1,"id":"call_b","type":"function","function":{"name":"grep","arguments":"{\"q"}}]},"finish_reason":null}],)"
      R"("usage":null})",
      R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})",
      R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\": \"x\"}"}}]}}]})",
      R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":null,"type":null,)"
      R"("function":{"name":null,"arguments":"th\": \"caf\u00e9\"}"}}]}}]})",
      R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":null})",
      R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1730000000,"model":"gpt-x","choices":[],)"
      R"("usage":{"prompt_tokens":11,"completion_tokens":20,"total_tokens":31}})",
  });
  // The id, object, created and model keep the places the first chunk gave them although later
  // chunks supply the values. The null logprobs is not carried over, and the calls no longer have
  // an index.
  const Json expected = strict_loads(
      R"({"id":"chatcmpl-9","object":"chat.completion","created":1730000000,"model":"gpt-x","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":null,"refusal":null,"tool_calls":[)"
      R"({"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"path\": \"caf\u00e9\"}"}},)"
      R"({"id":"call_b","type":"function","function":{"name":"grep","arguments":"{\"q\": \"x\"}"}}]},)"
      R"("finish_reason":"tool_calls"}],"prompt_filter_results":[],"system_fingerprint":"fp_9",)"
      R"("usage":{"prompt_tokens":11,"completion_tokens":20,"total_tokens":31}})");
  const Json read = completed_chat_stream(stream);
  EXPECT_TRUE(read.identical(expected)) << core::dumps(read);
}

TEST(CompletedChatStream, JoinsContentAndKeepsChoicesApart) {
  // Choice 1 arrives before choice 0, and the first entry for choice 0 has no index, which counts
  // as 0. The emoji of choice 0 is cut between two chunks while choice 1 gets text in between, so
  // the halves must be joined within their own choice.
  const std::string stream = chat_chunks({
      R"({"id":"c","choices":[{"index":1,"delta":{"role":"assistant","content":"B"}},{"delta":{"content":"a"}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"\ud83d"}},{"index":1,"delta":{"content":"b"}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"\ude00"},"finish_reason":"stop"}]})",
      R"({"id":"c","choices":[{"index":1,"delta":{},"finish_reason":"length"}]})",
  });
  // Choice 0 never names a role and still gets "assistant", and "object", which no chunk has, is
  // added at the end. The choices come out by index and not by arrival.
  EXPECT_TRUE(completed_chat_stream(with_newlines(stream, "\r\n"))
                  .identical(strict_loads(
                      R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"a\ud83d\ude00"},)"
                      R"("finish_reason":"stop"},{"index":1,"message":{"role":"assistant","content":"Bb"},)"
                      R"("finish_reason":"length"}],"object":"chat.completion"})")));
}

TEST(CompletedChatStream, AnErrorChunkIsTheProvidersError) {
  const char* const error =
      R"({"error":{"message":"Rate limit reached","type":"requests","param":null,"code":"rate_limit_exceeded"}})";
  // Built without [DONE], as a provider that fails may not send one. The error must be reported as
  // such and not as a missing end.
  const std::string stream =
      chat_chunks({R"({"id":"c","choices":[{"index":0,"delta":{"content":"par"}}]})", error}, false);
  try {
    completed_chat_stream(stream);
    ADD_FAILURE() << "no error";
  } catch (const StreamError& failure) {
    EXPECT_TRUE(failure.payload().identical(strict_loads(error)));
    // The type "requests" and the code "rate_limit_exceeded" both stand for a rate limit, so the
    // status is 429.
    EXPECT_EQ(stream_error_status(failure.payload(), Provider::openai), 429);
  }
  // This payload has no "error" member, so the event name alone decides.
  EXPECT_THROW(completed_chat_stream("event: error\ndata: {\"message\":\"x\"}\n\n"), StreamError);
  // A null "error" is no error.
  EXPECT_EQ(completed_chat_stream(
                chat_chunks({R"({"id":"c","error":null,"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}))
                .at("id"),
            Json("c"));
}

TEST(CompletedChatStream, FailsClosed) {
  // A complete choice 0; the cases that add a chunk to it show that one finished choice doesn't
  // make the reply complete.
  const std::string finished = R"({"id":"c","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})";
  struct Case {
    std::string stream;
    const char* message;
  };
  // Without [DONE] the reply is "missing"; with it, a choice without a finish reason, no choice at
  // all, or a skipped choice or tool-call index makes it "incomplete". A tool call must have an
  // index, while a choice without one counts as 0. The index 0.0 is refused because it is not
  // written as an integer. An unclosed [DONE is read as JSON and fails at character 1, just behind
  // the bracket.
  const Case cases[] = {
      {chat_chunks({finished}, false), "missing completed response"},
      {"data: [DONE", "Expecting value: line 1 column 2 (char 1)"},
      {"", "missing completed response"},
      {chat_chunks({R"({"id":"c","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}]})"}),
       "incomplete recovery response"},
      {chat_chunks({R"({"id":"c","choices":[]})"}), "incomplete recovery response"},
      {chat_chunks({}), "incomplete recovery response"},
      {chat_chunks({finished, R"({"choices":[{"index":2,"delta":{},"finish_reason":"stop"}]})"}),
       "incomplete recovery response"},
      {chat_chunks({finished, R"({"choices":[{"index":1,"delta":{"content":"y"}}]})"}), "incomplete recovery response"},
      {chat_chunks({R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"b"}]},"finish_reason":"stop"}]})"}),
       "incomplete recovery response"},
      {chat_chunks({R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"a"}]},"finish_reason":"stop"}]})"}),
       "invalid SSE event"},
      {chat_chunks({R"({"choices":[{"index":0,"delta":{"tool_calls":{"index":0}},"finish_reason":"stop"}]})"}),
       "invalid SSE event"},
      {chat_chunks({R"({"choices":[{"index":0,"delta":{"content":["x"]},"finish_reason":"stop"}]})"}),
       "invalid SSE event"},
      {chat_chunks({R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})"}),
       "invalid SSE event"},
      {chat_chunks({R"({"choices":[{"index":0.0,"delta":{},"finish_reason":"stop"}]})"}), "invalid SSE event"},
      {chat_chunks({R"({"choices":{"index":0}})"}), "invalid SSE event"},
      {chat_chunks({R"({"choices":["x"]})"}), "invalid SSE event"},
      {chat_chunks({R"([])"}), "invalid SSE event"},
      {chat_chunks({R"({"id":"c","id":"d"})"}), "duplicate JSON key"},
  };
  // None of these may surface as a StreamError, which expect_invalid checks along with the
  // message.
  for (const Case& c : cases) expect_invalid(c.stream, c.message, completed_chat_stream);
  // The bad byte stands inside a JSON string, so the structure around it is valid and only the
  // decoding can refuse it.
  EXPECT_THROW(completed_chat_stream(chat_chunks({"{\"id\":\"\xff\"}"})), core::DecodeError);
  // What comes after [DONE] is not read.
  EXPECT_EQ(completed_chat_stream(chat_chunks({finished}) + "data: {broken\n\n").at("id"), Json("c"));
}

// The provider matters as well as the payload: "overloaded_error" is 529 for anthropic but
// unknown, and so 502, for openai.
TEST(StreamErrorStatus, ByProviderAndErrorKind) {
  struct Case {
    Provider provider;
    const char* payload;
    int status;
  };
  // 502 is the answer for whatever is not recognised, including payloads of the wrong shape.
  // Anthropic goes by the type alone, so a numeric code 429 beside an unknown type still gives
  // 502. For openai a known code wins over the type: "invalid_api_key" gives 401 although its type
  // alone would give 400. A numeric code is used when it is an error status, as 429 is; 200 is
  // not, so "server_error" decides and gives 500. Without an inner "error" object the payload's
  // own type is used.
  const Case cases[] = {
      {Provider::anthropic, R"({"type":"error","error":{"type":"invalid_request_error","message":"m"}})", 400},
      {Provider::anthropic, R"({"type":"error","error":{"type":"authentication_error"}})", 401},
      {Provider::anthropic, R"({"type":"error","error":{"type":"permission_error"}})", 403},
      {Provider::anthropic, R"({"type":"error","error":{"type":"not_found_error"}})", 404},
      {Provider::anthropic, R"({"type":"error","error":{"type":"request_too_large"}})", 413},
      {Provider::anthropic, R"({"type":"error","error":{"type":"rate_limit_error"}})", 429},
      {Provider::anthropic, R"({"type":"error","error":{"type":"api_error"}})", 500},
      {Provider::anthropic, R"({"type":"error","error":{"type":"overloaded_error"}})", 529},
      {Provider::anthropic, R"({"type":"error","error":{"type":"brand_new_error"}})", 502},
      {Provider::anthropic, R"({"type":"error","error":{"type":"rate_limit_exceeded","code":429}})", 502},
      {Provider::anthropic, R"({"type":"overloaded_error"})", 529},
      {Provider::anthropic, R"({"type":"error"})", 502},
      {Provider::anthropic, "[]", 502},
      {Provider::openai, R"({"error":{"type":"requests","code":"rate_limit_exceeded"}})", 429},
      {Provider::openai, R"({"error":{"type":"tokens","code":null}})", 429},
      {Provider::openai, R"({"error":{"type":"insufficient_quota","code":"insufficient_quota"}})", 429},
      {Provider::openai, R"({"error":{"type":"server_error","code":null}})", 500},
      {Provider::openai, R"({"error":{"type":"invalid_request_error","code":"context_length_exceeded"}})", 400},
      {Provider::openai, R"({"error":{"type":"invalid_request_error","code":"invalid_api_key"}})", 401},
      {Provider::openai, R"({"error":{"type":"invalid_request_error","code":"model_not_found"}})", 404},
      {Provider::openai, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})", 429},
      {Provider::openai, R"({"error":{"code":200,"type":"server_error"}})", 500},
      {Provider::openai, R"({"error":{"code":"","type":""}})", 502},
      {Provider::openai, R"({"error":{"type":"overloaded_error"}})", 502},
      {Provider::openai, R"({"error":"boom"})", 502},
      {Provider::openai, R"({"type":"server_error"})", 500},
      {Provider::codex, R"({"error":{"type":"server_error"}})", 500},
  };
  for (const Case& c : cases) {
    // Provider and payload are both printed, since the same kind of error appears under more than
    // one provider.
    EXPECT_EQ(stream_error_status(strict_loads(c.payload), c.provider), c.status)
        << dialect::name(c.provider) << " " << c.payload;
  }
}

}  // namespace
}  // namespace brindlecoast::service::tool_loop
