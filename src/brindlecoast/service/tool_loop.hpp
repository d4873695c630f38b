#pragma once
// The expansion tool `pelmora_expand_code`, through which the model fetches
// the exact texts behind recovery markers (elided bodies, hidden ranges,
// stale reads, cold history), and the pure functions of its server-side loop:
// the tool definitions and their injection into a request, the test whether
// a request still carries markers, the model's expansion calls in a complete
// reply of each provider shape, the text of one tool result, the next
// upstream request, and the whole reply read out of a streamed one. Nothing
// here does I/O, keeps state or takes a lock; the loop itself belongs to
// forwarding.
//
// Shapes follow the provider's Api (dialect.hpp): Messages ("content" blocks
// of type "tool_use"), Chat Completions ("tool_calls" of each choice's
// message) and Responses ("output" items of type "function_call"). Reading a
// reply or building a continuation treats every other Api as Chat
// Completions; injection refuses them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::service::tool_loop {

using dialect::Provider;

inline constexpr std::string_view EXPAND_TOOL_NAME = "pelmora_expand_code";
// Expansion rounds when the loop's caller gives no bound.
inline constexpr std::int64_t MAX_ROUNDS = 3;
// Most handles kept from one call's argument list.
inline constexpr std::size_t MAX_HANDLES_PER_ROUND = 256;
// The tool's description in every shape.
extern const std::string_view _DESCRIPTION;

// Handle -> exact recovered text, in order.
using Resolved = std::vector<std::pair<std::string, std::string>>;

// Fresh tool definitions: {"name", "description", "input_schema"} and
// {"type": "function", "function": {"name", "description", "parameters"}}.
core::Json anthropic_tool();
core::Json openai_tool();

// The expansion tool has a shape for the provider's Api (Messages, Chat
// Completions, Responses): the loop can serve its requests.
bool has_tool_shape(Provider provider);
// inject_tool: the body with the expansion tool appended after the client's
// own tools (and, for Responses, "parallel_tool_calls" false), or nothing
// when the tool cannot be added: a provider whose Api is none of the three
// shapes, a body that is not an object or whose "tools" is present, not
// null and not an array, or a tool list that already has the tool.
std::optional<core::Json> inject_tool(const core::Json& body, Provider provider);
// The same, on the caller's own body: true when the tool was added; the body
// is left exactly as it was otherwise.
bool inject_tool_in_place(core::Json& body, Provider provider);
// Whether inject_tool would add the tool, without copying anything.
bool can_inject(const core::Json& body, Provider provider);

// True when a text under the body's "input" (or, without an "input" member,
// its "messages") holds a recovery marker whose handle is 12 to 24
// lower-case hexadecimal digits ending at a word boundary. Walks with an
// explicit stack and stops at the first marker.
bool needs_recovery(const core::Json& body);

// One expansion call: its identifier as the reply gives it (null when the
// reply has none) and its cleaned handles.
struct ExpandCall {
  core::Json id;
  std::vector<std::string> handles;
};
// Every expansion call of a complete reply, in reply order.
std::vector<ExpandCall> extract_expand_calls(const core::Json& response, Provider provider);
// True when the reply calls tools and every one of them is the expansion tool
// (for Chat Completions: every call of the first choice that has calls).
bool only_expand_calls(const core::Json& response, Provider provider);
// The handles of every expansion call, each once, in first-seen order.
std::vector<std::string> all_requested_handles(const core::Json& response, Provider provider);

// The tool-result text of one expansion call: per handle, in the order given,
// "# pelmora:body h=<handle>", a line feed and the exact text, or the header
// and " — not found (expired or unknown)" for a handle `bodies` lacks; parts
// joined by a blank line. No handles: "# pelmora_expand_code: no handles
// requested".
std::string render_bodies(const std::vector<std::string>& handles, const Resolved& bodies);

// The next upstream request: `body` (the request last sent) with the reply's
// tool-calling turn and one tool result per expansion call appended to its
// conversation; every other member stays in its place.
core::Json continuation(core::Json body, const core::Json& response, const Resolved& resolved,
                        Provider provider);

// ---- Completed replies as streams, and the last reply of a stream ------------

// One event frame: "event: <event>\n" when `event` is a non-empty text, then
// "data: " + `data` in the spaced ASCII JSON form (", " and ": ", every
// character outside U+0020..U+007E escaped) + "\n\n".
std::string _sse(std::string_view event, const core::Json& data);
// A complete Messages reply as message_start, per content block a
// content_block_start, its content_block_delta frames and a
// content_block_stop, then message_delta and message_stop. A text, tool-use
// or thinking block starts emptied ("text": "", "input": {}, "thinking": ""
// and "signature": "") and its content follows in one delta of the API's
// kind (text_delta; input_json_delta with the input's wire form;
// thinking_delta, then signature_delta); a block of any other kind, or one
// whose content is not of the expected type, travels whole in its start
// frame.
std::string _anthropic_sse(const core::Json& response);
// A complete Chat Completions reply as two chunks (the choices' messages as
// deltas, each tool call with its "index", then the finish reasons and any
// usage) and "data: [DONE]". With `include_usage` (the client's
// stream_options.include_usage) both chunks carry "usage" null and the
// usage follows in a chunk of its own with empty "choices", as the API
// streams it.
std::string _openai_sse(const core::Json& response, bool include_usage = false);
// _anthropic_sse where the provider frames Messages events, _openai_sse for
// every other provider (a Responses reply is never re-framed: the loop asks
// for its stream and reads it whole).
std::string reframe_as_sse(const core::Json& response, Provider provider, bool include_usage = false);
// The completed response of one streamed Responses reply: the "response" of
// its last "response.completed" event (an empty "output" filled from the
// "response.output_item.done" items). Fails closed: core::DecodeError for
// bytes that are not UTF-8, the strict reader's core::InvalidValue for a bad
// payload, InvalidValue "invalid SSE event" for a payload that is not an
// object, "incomplete recovery response" at a "response.failed",
// "response.incomplete" or "error" event, "missing completed response" when
// no usable completed response arrived.
core::Json completed_responses_stream(std::string_view raw);

// A provider's failure reported inside a stream whose status line said 200:
// an Anthropic "error" event, or a Chat Completions chunk holding "error".
// payload() is the event's data whole ({"type": "error", "error": {"type",
// "message"}}, or the chunk {"error": {...}}). A kind of core::InvalidValue
// ("provider error in stream"), so a caller that only tells a usable reply
// from any other refuses it with every broken stream; copies share the
// payload.
class StreamError : public core::InvalidValue {
 public:
  explicit StreamError(core::Json payload);
  const core::Json& payload() const noexcept { return *payload_; }

 private:
  std::shared_ptr<const core::Json> payload_;
};

// Both readers below take one complete stream of server-sent events: lines
// end at "\r\n", "\n" or "\r"; a blank line ends an event; "event:" and
// "data:" lose one space after the colon, an event's data lines join with a
// line feed, other fields and comments (":") are skipped, and one leading
// byte-order mark is dropped. An event without data is no event; one the
// stream ends in without its blank line still counts. Both fail closed:
// core::DecodeError for bytes that are not UTF-8, the strict reader's
// core::InvalidValue for a bad payload, InvalidValue "invalid SSE event" for
// a payload that is not an object or does not fit where it arrives,
// "missing completed response" when the stream stops before its end,
// "incomplete recovery response" when the end came with a part unfinished,
// and StreamError for the provider's error. Nothing after the end is read.
//
// The Messages reply of one streamed Messages reply: the "message" of
// message_start, members in their order ("type" "message" and
// "stop_reason" null added when it lacks them), its "content" the blocks
// from content_block_start by their "index", which must run 0..n-1, each
// stopped by its content_block_stop before message_stop. Deltas of a known
// kind add to their block whatever its type: text_delta to "text",
// thinking_delta to "thinking", signature_delta to "signature" (each joined
// exactly as sent), citations_delta's "citation" to "citations" (created when
// absent); the input_json_delta pieces, joined, are parsed by the strict
// reader at the block's stop and replace its "input" (no text keeps the
// start's). A message_delta sets its "delta" members on the message and its
// "usage" members on the message's usage, except a null where the usage has
// a value. ping and events of unknown types are skipped.
core::Json completed_messages_stream(std::string_view raw);
// The chat.completion of one streamed Chat Completions reply, up to its
// "data: [DONE]": "object" "chat.completion" and the chunks' other members
// (a later value replacing one that is not truthy), "choices" by their
// "index" (0 when absent; they must run 0..n-1, each with a finish reason),
// each {"index", "message": {"role" (the first given, else "assistant"),
// "content" (the pieces joined, null when none was a text), "refusal" (the
// same, when any delta had one), "tool_calls" (when any: by their "index",
// which must run 0..n-1, {"id" (the last given, else null), "type" (the last
// given, else "function"), "function": {"name" (the last non-empty one, else
// ""), "arguments" (joined)}} and any other member they carried)},
// "finish_reason" (the last non-null one)}, and "usage" from the last chunk
// whose "usage" is neither null nor empty. A chunk whose "error" is not null,
// or an event named "error", is the provider's error.
core::Json completed_chat_stream(std::string_view raw);
// The HTTP status a StreamError's payload stands for, so that a client that
// did not ask to stream gets the failure as an error reply. Where the
// provider frames Messages events, by the "type" of its "error" object:
// invalid_request_error 400, authentication_error 401, permission_error 403,
// not_found_error 404, request_too_large 413, rate_limit_error 429,
// api_error 500, overloaded_error 529. For every other provider by the
// "code", then the "type", of the error object: rate_limit_exceeded,
// insufficient_quota, requests and tokens 429, invalid_api_key 401,
// model_not_found 404, invalid_request_error 400, server_error 500, or a
// "code" that is itself an integer status from 400 to 599. 502 for anything
// else. The error object is the payload's "error" when that is an object,
// else the payload itself.
int stream_error_status(const core::Json& payload, Provider provider);

// The name of a tool definition or a Chat tool call ("function"'s "name"
// when "function" is an object, else its own "name"); null when it has none.
core::Json _tool_name(const core::Json& tool);
// The handles of a call's parsed arguments: the "handles" list's strings,
// trimmed, without one leading "h=", non-empty, at most 24 characters,
// distinct, at most MAX_HANDLES_PER_ROUND of them.
std::vector<std::string> _clean_handles(const core::Json& inp);

}  // namespace brindlecoast::service::tool_loop
