/*
 * Runs an HTTP/1.1 and WebSocket server on the loopback address, plain or over TLS, that plays the
 * model APIs and records what it receives. The constructor binds the port and starts one thread,
 * which drives an accept loop and a coroutine per connection; the test's own threads script
 * replies and read the records through the public methods, and one mutex guards what both sides
 * touch. serve parses a request, next_reply picks its reply, record logs it, and only then is the
 * reply written with its scripted delays, resets or truncation. An upgrade leaves that path for
 * websocket_session, which records a message before answering it. A slow turn is made by rewriting
 * the reply's pieces and delays beforehand, so the code that writes them needs no special case.
 */
#include "support/fake_provider/fake_provider.hpp"

#include "brindlecoast/core/text.hpp"

#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "brindlecoast/core/digest.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;

namespace {

// Awaited operations hand back their error code as a value, unpacked as [ec, ...], instead of
// throwing. A client that goes away is an ordinary event here, and the || in pause relies on it: a
// wait that ends in an error still counts as finished.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using namespace boost::asio::experimental::awaitable_operators;

// Waits `ms` milliseconds while watching the socket; false when the client
// closed the connection meanwhile. Bytes that arrive instead (a pipelined
// request) end the watch, not the wait.
asio::awaitable<bool> pause(tcp::socket& socket, int ms) {
  // One timer serves the whole pause. Its expiry is fixed here, so waiting on it again further
  // down still ends at the original deadline and does not start the `ms` over.
  asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(ms));
  for (;;) {
    // Whichever wait finishes first cancels the other; index 0 is the timer.
    auto outcome = co_await (timer.async_wait(kTuple) || socket.async_wait(tcp::socket::wait_read, kTuple));
    if (outcome.index() == 0) co_return true;
    char probe = 0;
    boost::system::error_code ec;
    // A readable socket has either data or an end of stream, and only a read tells which: no bytes
    // or an error means closed. Peeking leaves the byte in place for whoever reads the next
    // request. It is done on the TCP socket, so under TLS it sees encrypted bytes and does not
    // disturb the stream.
    const std::size_t got = socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || got == 0) co_return false;
    co_await timer.async_wait(kTuple);
    co_return true;
  }
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, and a plain char above 127 may be negative,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string gzip(const std::string& data) {
  z_stream stream{};
  // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
  // trailer instead of its own wrapper.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // compressBound is worked out for zlib's smaller wrapper, so the 64 bytes leave room for gzip's.
  // The single deflate call with Z_FINISH depends on the output fitting in one go; total_out then
  // trims the string to what was written.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// The refusal the provider's API answers a request body with before any
// model sees it, or nothing. Chat Completions takes "stream_options" only
// on a request that streams.
std::optional<FakeReply> refused(const RecordedRequest& request) {
  if (request.method != "POST") return std::nullopt;
  // Without a '?' find gives npos and substr keeps the whole target, so a query string is dropped
  // when there is one and nothing else changes.
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (!path.ends_with("/chat/completions")) return std::nullopt;
  Json body;
  try {
    body = brindlecoast::core::loads(request.body);
  } catch (const std::exception&) {
    // A body that does not parse is not refused here; it goes on to the scripted and canned
    // replies.
    return std::nullopt;
  }
  if (!body.is_object()) return std::nullopt;
  const Json* options = body.find("stream_options");
  const Json* stream = body.find("stream");
  // A null "stream_options" counts as absent. Otherwise only "stream": true lets it through:
  // {"stream_options": {...}} with "stream" missing or false gets the 400 below.
  if (!options || options->is_null() || (stream && stream->is_bool() && stream->as_bool())) return std::nullopt;
  return FakeReply::json(
      400, Json::object({{"error", Json::object({{"message", "The 'stream_options' parameter is only allowed when "
                                                             "'stream' is enabled."},
                                                 {"type", "invalid_request_error"},
                                                 {"param", "stream_options"},
                                                 {"code", Json()}})}}));
}

// The model routes whose turns can be slow.
enum class Route { None, Messages, Chat, Responses };

// Compares the end of the path without its query: "/v1/messages?beta=true" is Messages, while
// "/v1/messages/count_tokens" is None and so is neither slowed nor counted as a main turn.
Route model_route(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  if (path.ends_with("/v1/messages")) return Route::Messages;
  if (path.ends_with("/chat/completions")) return Route::Chat;
  if (path.ends_with("/responses")) return Route::Responses;
  return Route::None;
}

// An empty "tools" array counts as offering none. This is what tells an agent's main turn from a
// side request, over HTTP and WebSocket alike.
bool offers_tools(const Json& body) {
  const Json* tools = body.is_object() ? body.find("tools") : nullptr;
  return tools && tools->is_array() && !tools->as_array().empty();
}

// A "response.create" counts as a main turn when it offers tools and does not merely warm the
// session up. Only a literal false in "generate" marks a warm-up; a missing or non-boolean value
// does not.
bool main_message(const Json& message) {
  const Json* type = message.is_object() ? message.find("type") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "response.create") return false;
  const Json* generate = message.find("generate");
  if (generate && generate->is_bool() && !generate->as_bool()) return false;
  return offers_tools(message);
}

// The data of an event's first data line (server-sent), or of the whole
// text (a WebSocket message); null when it is no JSON.
Json event_data(const std::string& event) {
  std::string text = event;
  if (const std::size_t at = event.find("data: "); at != std::string::npos) {
    // The 6 is the length of "data: ". If no newline follows, the count comes out huge and substr
    // stops at the end of the text.
    text = event.substr(at + 6, event.find('\n', at) - at - 6);
  }
  return brindlecoast::core::try_strict_loads(text).value_or(Json());
}

// A slow turn's pieces: `opening` at once, `keep_alive` every `every_ms`
// until `turn_ms` have passed, then `rest`, its first piece at `turn_ms`.
std::vector<FakeChunk> spread(std::vector<FakeChunk> opening, const std::string& keep_alive,
                              const std::vector<FakeChunk>& rest, int turn_ms, int every_ms) {
  std::vector<FakeChunk> out = std::move(opening);
  int at = 0;
  // The strict comparison keeps a keep-alive from falling on the moment the rest starts. With
  // turn_ms 1000 and every_ms 300 they go out at 300, 600 and 900, and the rest waits the
  // remaining 100; with turn_ms 900 they go out at 300 and 600, and the rest waits 300. An
  // every_ms of 0 gives no keep-alives, and the rest waits the whole turn.
  while (every_ms > 0 && at + every_ms < turn_ms) {
    at += every_ms;
    out.push_back({keep_alive, every_ms});
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    out.push_back(rest[i]);
    // Delays count from the piece before, so only the first of the rest takes up what is left of
    // the turn. It is added to the piece's own delay, and the later pieces keep theirs unchanged.
    if (i == 0) out.back().delay_ms += turn_ms - at;
  }
  return out;
}

// Responses' keep-alive: "response.in_progress" with the response that the
// opening "response.created" event carries.
Json responses_keep_alive(const Json& created) {
  // An opening event without a "response" still gives a well-formed keep-alive, with an empty
  // object in its place.
  const Json* response = created.is_object() ? created.find("response") : nullptr;
  return Json::object({{"type", "response.in_progress"}, {"response", response ? *response : Json::object()}});
}

// `reply` to a main turn on `route`, made to take `turn_ms`.
FakeReply slow_reply(FakeReply reply, Route route, int turn_ms, int every_ms) {
  // Errors, replies without a body and routes that are no model turn keep their own timing.
  if (reply.status != 200 || reply.chunks.empty() || route == Route::None) return reply;
  bool streamed = false;
  for (const auto& [name, value] : reply.headers) {
    if (iequal(name, "content-type") && value.starts_with("text/event-stream")) streamed = true;
  }
  // A reply that is not an event stream has no room for keep-alives, so the whole turn is spent
  // before its head. The content type decides this, not whether the body is sent chunked.
  if (!streamed) {
    reply.head_delay_ms += turn_ms;
    return reply;
  }
  std::vector<FakeChunk> rest = reply.chunks;
  std::vector<FakeChunk> opening;
  std::string keep_alive;
  if (route == Route::Chat) {
    // The opening chunk names the role and nothing else: the reply's own
    // first chunk may carry its text or tool call already.
    Json lead = event_data(rest.front().data);
    // The first piece may hold no JSON object, such as "data: [DONE]"; there is then nothing to
    // model an opening chunk on, and the reply goes out unslowed.
    if (!lead.is_object()) return reply;
    // The keep-alives are copies of this chunk, so a usage left in it would be reported again with
    // each of them.
    lead.as_object().erase("usage");
    lead["choices"] = Json::array(
        {Json::object({{"index", 0}, {"delta", Json::object({{"role", "assistant"}})}, {"finish_reason", nullptr}})});
    Json idle = lead;
    idle["choices"] =
        Json::array({Json::object({{"index", 0}, {"delta", Json::object()}, {"finish_reason", nullptr}})});
    opening.push_back({sse_event("", lead), 0});
    keep_alive = sse_event("", idle);
  } else {
    // Here the reply's own first event opens the turn, so it is taken out of the rest or it would
    // be sent twice. A chat reply gets an extra opening chunk instead and keeps its pieces whole.
    opening.push_back(rest.front());
    rest.erase(rest.begin());
    keep_alive = route == Route::Messages
                     ? sse_event("ping", Json::object({{"type", "ping"}}))
                     : sse_event("response.in_progress", responses_keep_alive(event_data(opening.front().data)));
  }
  reply.chunks = spread(std::move(opening), keep_alive, rest, turn_ms, every_ms);
  return reply;
}

}  // namespace

// Formats one server-sent event. An empty name leaves out the "event:" line, as Chat Completions
// and Gemini chunks have none; the blank line at the end is what closes the event for the client.
std::string sse_event(const std::string& event, const Json& data) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  out += "data: " + brindlecoast::core::dumps(data) + "\n\n";
  return out;
}

// Makes each event a piece of its own with no delay. slow_reply builds on both halves of this: it
// knows a stream by the content type set here, and takes the first piece to be one complete event.
FakeReply FakeReply::event_stream(std::vector<std::string> events,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  FakeReply reply;
  reply.chunked = true;
  reply.headers = std::move(headers);
  reply.headers.insert(reply.headers.begin(), {"content-type", "text/event-stream"});
  for (auto& event : events) reply.chunks.push_back({std::move(event), 0});
  return reply;
}

FakeReply FakeReply::json(int status, const Json& body) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"content-type", "application/json"}};
  reply.chunks = {{brindlecoast::core::dumps(body), 0}};
  return reply;
}

FakeReply FakeReply::from_json(const Json& script) {
  FakeReply reply;
  // A missing key or a value of another type falls back to the default, so a script needs to name
  // only what differs from a plain 200.
  auto integer = [&](std::string_view key, int fallback) {
    const Json* value = script.find(key);
    return value && value->is_integer() ? static_cast<int>(value->as_int()) : fallback;
  };
  auto flag = [&](std::string_view key) {
    const Json* value = script.find(key);
    return value && value->is_bool() && value->as_bool();
  };
  reply.status = integer("status", 200);
  if (const Json* headers = script.find("headers")) {
    for (const Json& pair : headers->as_array()) reply.headers.emplace_back(pair.at(0).as_string(), pair.at(1).as_string());
  }
  // "body" and "chunks" both append, so a script with both sends the body first and then the
  // chunks.
  if (const Json* body = script.find("body")) reply.chunks.push_back({body->as_string(), 0});
  if (const Json* chunks = script.find("chunks")) {
    for (const Json& chunk : chunks->as_array()) {
      const Json* delay = chunk.find("delay_ms");
      reply.chunks.push_back({chunk.at("data").as_string(), delay ? static_cast<int>(delay->as_int()) : 0});
    }
  }
  reply.chunked = flag("chunked");
  reply.gzip = flag("gzip");
  reply.head_delay_ms = integer("head_delay_ms", 0);
  // -1 means no reset. 0 is a real setting: the connection is reset after the head, before any
  // piece of the body.
  reply.reset_after = integer("reset_after", -1);
  reply.cut_short = flag("cut_short");
  reply.silence = flag("silence");
  reply.reset_before_head = flag("reset_before_head");
  reply.close = flag("close");
  return reply;
}

FakeWsStep FakeWsStep::from_json(const Json& script) {
  FakeWsStep step;
  if (const Json* events = script.find("events")) {
    for (const Json& event : events->as_array()) {
      // An event is either a bare string, sent without delay, or an object with "data" and an
      // optional "delay_ms".
      if (event.is_string()) {
        step.events.push_back({event.as_string(), 0});
      } else {
        const Json* delay = event.find("delay_ms");
        step.events.push_back({event.at("data").as_string(), delay ? static_cast<int>(delay->as_int()) : 0});
      }
    }
  }
  if (const Json* code = script.find("close")) step.close_code = static_cast<int>(code->as_int());
  if (const Json* drop = script.find("drop")) step.drop = drop->is_bool() && drop->as_bool();
  return step;
}

FakeWebSocket FakeWebSocket::from_json(const Json& script) {
  FakeWebSocket session;
  // The settings sit under the "websocket" key, which the script must have; the keys inside it are
  // optional.
  const Json& ws = script.at("websocket");
  if (const Json* protocol = ws.find("subprotocol"); protocol && protocol->is_string()) {
    session.subprotocol = protocol->as_string();
  }
  if (const Json* refuse = ws.find("refuse_status")) session.refuse_status = static_cast<int>(refuse->as_int());
  if (const Json* open = ws.find("on_open")) session.on_open = FakeWsStep::from_json(*open);
  if (const Json* replies = ws.find("replies")) {
    for (const Json& reply : replies->as_array()) session.replies.push_back(FakeWsStep::from_json(reply));
  }
  return session;
}

// Gives the first header of that name, whatever its case. A missing header and an empty one both
// come back as an empty string, so callers test for empty.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return {};
}

// A main turn is a POST to one of the three model routes whose JSON body offers tools. serve
// stores the answer on the request before picking a reply, because both the slowing and the count
// read it from there.
bool FakeProvider::is_main_turn(const std::string& method, const std::string& target, const std::string& body) {
  if (method != "POST" || model_route(target) == Route::None) return false;
  const std::optional<Json> parsed = brindlecoast::core::try_strict_loads(body);
  return parsed && offers_tools(*parsed);
}

bool FakeProvider::is_main_turn_message(const std::string& message) {
  const std::optional<Json> parsed = brindlecoast::core::try_strict_loads(message);
  return parsed && main_message(*parsed);
}

FakeReply FakeProvider::canned(const std::string& method, const std::string& target, const std::string& body,
                               const CacheBill* cache) {
  // A body that does not parse leaves this null, and the lookups below then settle on the model
  // name "fake-model" and a reply that is not streamed.
  Json request;
  try {
    request = brindlecoast::core::loads(body);
  } catch (...) {
  }
  const Json* model_value = request.is_object() ? request.find("model") : nullptr;
  const std::string model = model_value && model_value->is_string() ? model_value->as_string() : "fake-model";
  const Json* stream_value = request.is_object() ? request.find("stream") : nullptr;
  const bool stream = stream_value && stream_value->is_bool() && stream_value->as_bool();
  const std::string path = target.substr(0, target.find('?'));
  std::vector<std::pair<std::string, std::string>> openai_limits = {
      {"x-ratelimit-limit-requests", "10000"},   {"x-ratelimit-remaining-requests", "9999"},
      {"x-ratelimit-limit-tokens", "2000000"},   {"x-ratelimit-remaining-tokens", "1999985"},
      {"x-request-id", "req_fake"}};
  std::vector<std::pair<std::string, std::string>> anthropic_limits = {
      {"anthropic-ratelimit-requests-limit", "4000"}, {"anthropic-ratelimit-requests-remaining", "3999"},
      {"anthropic-ratelimit-tokens-limit", "400000"}, {"anthropic-ratelimit-tokens-remaining", "399985"},
      {"request-id", "req_fake"}};

  if (method == "POST" && path.ends_with("/v1/messages")) {
    Json usage = Json::object({{"input_tokens", 12}, {"output_tokens", 3}, {"cache_creation_input_tokens", 0},
                               {"cache_read_input_tokens", 0}});
    // Anthropic counts uncached, written and read tokens apart, while the OpenAI forms put the
    // cached ones inside the input total. A bill of 900 read and 100 written is reported here as
    // input 0, creation 100, read 900; in the Chat and Responses replies as input 1000 with 900
    // cached and a total of 1003.
    if (cache) {
      usage["input_tokens"] = 0;
      usage["cache_creation_input_tokens"] = cache->written;
      usage["cache_read_input_tokens"] = cache->read;
    }
    if (!stream) {
      FakeReply reply = FakeReply::json(
          200, Json::object({{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                             {"content", Json::array({Json::object({{"type", "text"}, {"text", "ok"}})})},
                             {"stop_reason", "end_turn"}, {"stop_sequence", nullptr}, {"usage", usage}}));
      reply.headers.insert(reply.headers.end(), anthropic_limits.begin(), anthropic_limits.end());
      return reply;
    }
    // The opening event reports a running output count of 1; the closing "message_delta" gives the
    // final 3, the same figure the unstreamed reply carries.
    Json start_usage = usage;
    start_usage["output_tokens"] = 1;
    return FakeReply::event_stream(
        {sse_event("message_start",
             Json::object({{"type", "message_start"},
                           {"message", Json::object({{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                                                     {"model", model}, {"content", Json::array()},
                                                     {"stop_reason", nullptr}, {"usage", start_usage}})}})),
         sse_event("content_block_start",
             Json::object({{"type", "content_block_start"}, {"index", 0},
                           {"content_block", Json::object({{"type", "text"}, {"text", ""}})}})),
         sse_event("content_block_delta",
             Json::object({{"type", "content_block_delta"}, {"index", 0},
                           {"delta", Json::object({{"type", "text_delta"}, {"text", "ok"}})}})),
         sse_event("content_block_stop", Json::object({{"type", "content_block_stop"}, {"index", 0}})),
         sse_event("message_delta", Json::object({{"type", "message_delta"},
                                            {"delta", Json::object({{"stop_reason", "end_turn"}})},
                                            {"usage", Json::object({{"output_tokens", 3}})}})),
         sse_event("message_stop", Json::object({{"type", "message_stop"}}))},
        anthropic_limits);
  }
  if (method == "POST" && path.ends_with("/chat/completions")) {
    Json usage = Json::object({{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}});
    if (cache) {
      usage["prompt_tokens"] = cache->read + cache->written;
      usage["total_tokens"] = cache->read + cache->written + 3;
      usage["prompt_tokens_details"] = Json::object({{"cached_tokens", cache->read}});
    }
    if (!stream) {
      FakeReply reply = FakeReply::json(
          200, Json::object({{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"model", model},
                             {"choices", Json::array({Json::object(
                                             {{"index", 0},
                                              {"message", Json::object({{"role", "assistant"}, {"content", "ok"}})},
                                              {"finish_reason", "stop"}})})},
                             {"usage", usage}}));
      reply.headers.insert(reply.headers.end(), openai_limits.begin(), openai_limits.end());
      return reply;
    }
    // A null delta stands for the closing usage chunk, whose "choices" is empty; an empty object
    // is a real delta, used for the chunk that carries only the finish reason. The chunks before
    // the last have a null "usage".
    auto chunk = [&](Json delta, Json finish, Json usage_value) {
      Json choices = delta.is_null() ? Json::array()
                                     : Json::array({Json::object({{"index", 0}, {"delta", delta}, {"finish_reason", finish}})});
      return sse_event("", Json::object({{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", model},
                                   {"choices", choices}, {"usage", usage_value}}));
    };
    return FakeReply::event_stream({chunk(Json::object({{"role", "assistant"}, {"content", ""}}), nullptr, nullptr),
                         chunk(Json::object({{"content", "ok"}}), nullptr, nullptr),
                         chunk(Json::object(), "stop", nullptr), chunk(Json(), nullptr, usage), "data: [DONE]\n\n"},
                        openai_limits);
  }
  if (method == "POST" && (path.ends_with("/responses"))) {
    Json usage = Json::object({{"input_tokens", 12}, {"input_tokens_details", Json::object({{"cached_tokens", 0}})},
                               {"output_tokens", 3}, {"total_tokens", 15}});
    if (cache) {
      usage["input_tokens"] = cache->read + cache->written;
      usage["input_tokens_details"] = Json::object({{"cached_tokens", cache->read}});
      usage["total_tokens"] = cache->read + cache->written + 3;
    }
    Json response = Json::object(
        {{"id", "resp_fake"}, {"object", "response"}, {"status", "completed"}, {"model", model},
         {"output", Json::array({Json::object(
                        {{"type", "message"}, {"role", "assistant"},
                         {"content", Json::array({Json::object({{"type", "output_text"}, {"text", "ok"}})})}})})},
         {"usage", usage}});
    if (!stream) {
      FakeReply reply = FakeReply::json(200, response);
      reply.headers.insert(reply.headers.end(), openai_limits.begin(), openai_limits.end());
      return reply;
    }
    Json created = response;
    // The first event shows the same response still running: its status is replaced and its usage
    // withheld until "response.completed".
    created["status"] = "in_progress";
    created["usage"] = nullptr;
    return FakeReply::event_stream(
        {sse_event("response.created", Json::object({{"type", "response.created"}, {"response", created}})),
         sse_event("response.output_text.delta", Json::object({{"type", "response.output_text.delta"}, {"delta", "ok"}})),
         sse_event("response.completed", Json::object({{"type", "response.completed"}, {"response", response}}))},
        openai_limits);
  }
  // The method name follows a colon in Gemini's paths, with the model before it. With the colon
  // included this does not match ":streamGenerateContent", so the order of the two checks does not
  // matter.
  if (method == "POST" && path.find(":generateContent") != std::string::npos) {
    return FakeReply::json(
        200, Json::object({{"candidates", Json::array({Json::object(
                                             {{"content", Json::object({{"parts", Json::array({Json::object({{"text", "ok"}})})},
                                                                        {"role", "model"}})},
                                              {"finishReason", "STOP"}})})},
                           {"usageMetadata", Json::object({{"promptTokenCount", 12}, {"candidatesTokenCount", 3},
                                                           {"totalTokenCount", 15}})},
                           {"modelVersion", model}}));
  }
  if (method == "POST" && path.find(":streamGenerateContent") != std::string::npos) {
    auto piece = [&](const char* text, bool last) {
      Json chunk = Json::object(
          {{"candidates", Json::array({Json::object(
                              {{"content", Json::object({{"parts", Json::array({Json::object({{"text", text}})})},
                                                         {"role", "model"}})}})})}});
      if (last) {
        chunk["usageMetadata"] = Json::object({{"promptTokenCount", 12}, {"candidatesTokenCount", 3}, {"totalTokenCount", 15}});
      }
      return sse_event("", chunk);
    };
    // The text "ok" is split over two events, so a reader has to join pieces to get it right;
    // usage comes with the second only.
    return FakeReply::event_stream({piece("o", false), piece("k", true)}, {});
  }
  // Whatever is no POST to a known endpoint ends here, including a GET of a model list or a token
  // count request.
  return FakeReply::json(404, Json::object({{"error", Json::object({{"type", "not_found"}})}}));
}

// Holds the state of the server and the coroutines that run it, all on the one thread that runs
// `context`. `options`, `tls` and `port` are set before that thread starts and not changed
// afterwards, so they are read without the lock; the queues, logs and counters are shared with the
// test's threads and need it.
struct FakeProvider::Impl {
  FakeProviderOptions options;
  asio::io_context context{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{context};
  std::thread thread;
  // Guards the shared queues, logs and counters. It is not recursive, and a coroutine must not
  // hold it across a co_await, since the same thread would go on to run other connections that
  // need it.
  mutable std::mutex lock;
  // Signalled after a request, a WebSocket message or a close is recorded. One variable serves all
  // the wait_for methods, so each of them tests its own condition on waking.
  mutable std::condition_variable arrived;
  std::deque<FakeReply> queue;
  FakeProvider::Responder responder;
  std::deque<FakeWebSocket> ws_queue;
  std::vector<std::string> ws_messages;
  std::vector<RecordedRequest> ws_requests;
  std::vector<int> ws_client_closes;
  // Entries are only appended, so the index that record returns stays good for closed and for
  // wait_for_close.
  std::vector<RecordedRequest> log;
  std::size_t accepted = 0;
  std::size_t main_count = 0;
  std::uint16_t port = 0;
  PromptCache prompt_cache;

  // Picks the reply in a fixed order: a refusal, the next queued reply, the responder, the
  // scripted conversation, then the canned reply. The request is not in the log yet while this
  // runs.
  FakeReply next_reply(const RecordedRequest& request) {
    // A body the API refuses never reaches a scripted reply.
    if (std::optional<FakeReply> refusal = refused(request)) return std::move(*refusal);
    std::lock_guard guard(lock);
    // Every model request passes through the cache, whoever answers it.
    std::optional<CacheBill> bill;
    // The cache is billed even when a queued or scripted reply answers, so that later requests see
    // the prefix this one would have stored. Only the canned reply reports the bill. A body that
    // cannot be read is simply not billed.
    if (options.prompt_cache && request.method == "POST") {
      try {
        const Json body = brindlecoast::core::loads(request.body);
        if (body.is_object()) bill = prompt_cache.bill(body);
      } catch (const std::exception&) {
      }
    }
    // A queued reply serves one request and goes out as scripted: neither it nor the responder's
    // is stretched to turn_ms.
    if (!queue.empty()) {
      FakeReply reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    }
    if (responder) {
      // The responder runs on the server's thread with the lock held. It must not call this
      // provider's own locking methods, such as requests() or script(), or it would wait for
      // itself; returning nothing passes the request on.
      if (std::optional<FakeReply> reply = responder(request)) return std::move(*reply);
    }
    if (options.conversations && request.method == "POST") {
      // The request is recorded right after this: its number among the
      // requests and WebSocket messages, the same count a WebSocket reply
      // takes its number from, so ids never repeat.
      std::optional<FakeReply> reply =
          options.conversations->reply(request.target, request.body, log.size() + ws_messages.size() + 1);
      if (reply) return slowed(std::move(*reply), request);
    }
    return slowed(canned(request.method, request.target, request.body, bill ? &*bill : nullptr), request);
  }

  FakeReply slowed(FakeReply reply, const RecordedRequest& request) const {
    // Slowing applies to main turns only, so titles, side questions and token counts stay quick
    // even with a turn_ms set.
    if (options.turn_ms <= 0 || !request.main_turn) return reply;
    return slow_reply(std::move(reply), model_route(request.target), options.turn_ms, options.event_every_ms);
  }

  // A WebSocket main turn's step made to take turn_ms: its first event at
  // once, "response.in_progress" every event_every_ms, then the rest.
  FakeWsStep slowed(FakeWsStep step) const {
    // A step without events has no first one to open the turn with or to build a keep-alive from.
    // For the others only the events are replaced, so a scripted drop or close code still follows
    // them.
    if (options.turn_ms <= 0 || step.events.empty()) return step;
    std::vector<FakeChunk> rest(step.events.begin() + 1, step.events.end());
    const std::string keep_alive = brindlecoast::core::dumps(responses_keep_alive(event_data(step.events.front().data)));
    step.events = spread({step.events.front()}, keep_alive, rest, options.turn_ms, options.event_every_ms);
    return step;
  }

  // NNNN.body and NNNN.json of the request numbered `number` in the bodies
  // folder. Credentials stay out of the files: they are test keys, but a
  // recorded corpus must never learn to carry one.
  void keep_body(const RecordedRequest& request, std::size_t number) const {
    char name[32];
    // Pads to four digits and grows past them: the 7th request gives "0007", the 12345th "12345".
    std::snprintf(name, sizeof name, "%04zu", number);
    const std::filesystem::path base = std::filesystem::path(options.bodies_dir) / name;
    JsonArray headers;
    for (const auto& [header, value] : request.headers) {
      if (iequal(header, "authorization") || iequal(header, "x-api-key") || iequal(header, "cookie") ||
          iequal(header, "proxy-authorization")) {
        continue;
      }
      headers.push_back(Json::array({header, value}));
    }
    std::ofstream(base.string() + ".body", std::ios::binary) << request.body;
    std::ofstream(base.string() + ".json", std::ios::binary)
        << brindlecoast::core::dumps(Json::object(
               {{"method", request.method}, {"target", request.target}, {"headers", Json(std::move(headers))}}))
        << "\n";
  }

  // Notes how long after its reply was chosen the client was seen to leave, and wakes
  // wait_for_close. It is called where the client goes away during a silence, a delay or the
  // writing of a piece, not when a reply ends normally.
  void closed(std::size_t index, std::chrono::steady_clock::time_point since) {
    const long after = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
    std::lock_guard guard(lock);
    log[index].closed_after_ms = after;
    if (!options.log_path.empty()) {
      Json line = Json::object({{"closed", log[index].target}, {"after_ms", static_cast<std::int64_t>(after)}});
      std::ofstream(options.log_path, std::ios::app) << brindlecoast::core::dumps(line) << "\n";
    }
    arrived.notify_all();
  }

  // Logs the request to the file and to memory and returns its index. The file line comes first: a
  // test woken by the new count then finds the line already written.
  std::size_t record(RecordedRequest request) {
    if (!options.log_path.empty()) {
      JsonArray headers;
      for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
      Json line = Json::object({{"method", request.method}, {"target", request.target},
                                {"headers", Json(std::move(headers))}, {"body_sha256", request.body_sha256}});
      if (request.main_turn) line["main_turn"] = true;
      if (options.log_bodies) {
        if (std::optional<std::string> text = brindlecoast::core::text::decode_utf8(request.body)) {
          line["body"] = Json(std::move(*text));
        } else {
          // JSON text cannot hold arbitrary bytes, so a body that is not valid UTF-8, such as a
          // compressed one, is logged by its size.
          line["body_bytes"] = static_cast<std::int64_t>(request.body.size());
        }
      }
      std::ofstream(options.log_path, std::ios::app) << brindlecoast::core::dumps(line) << "\n";
    }
    std::lock_guard guard(lock);
    // The files are numbered from 1, so the entry about to be added at index 0 becomes 0001. The
    // lock keeps the log's size, and with it the number, from changing before the push below.
    if (!options.bodies_dir.empty()) keep_body(request, log.size() + 1);
    if (request.main_turn) ++main_count;
    log.push_back(std::move(request));
    arrived.notify_all();
    return log.size() - 1;
  }

  // Adds one WebSocket message to the log and to the main turn count it shares with HTTP requests.
  // Binary data goes into the log file as a size only, but in full into ws_messages.
  void record_message(const std::string& target, const std::string& data, bool text, bool main) {
    if (!options.log_path.empty()) {
      Json line = text ? Json::object({{"websocket", target}, {"message", data}})
                       : Json::object({{"websocket", target}, {"binary", static_cast<std::int64_t>(data.size())}});
      if (main) line["main_turn"] = true;
      std::ofstream(options.log_path, std::ios::app) << brindlecoast::core::dumps(line) << "\n";
    }
    std::lock_guard guard(lock);
    if (main) ++main_count;
    ws_messages.push_back(data);
    arrived.notify_all();
  }

  void record_client_close(const std::string& target, int code) {
    if (!options.log_path.empty()) {
      Json line = Json::object({{"websocket", target}, {"client_closed", static_cast<std::int64_t>(code)}});
      std::ofstream(options.log_path, std::ios::app) << brindlecoast::core::dumps(line) << "\n";
    }
    std::lock_guard guard(lock);
    ws_client_closes.push_back(code);
    arrived.notify_all();
  }

  // Replies with the three events of a short finished response. The texts are bare JSON, without
  // the "data:" framing of a streamed HTTP reply.
  static FakeWsStep canned_ws_reply() {
    Json usage = Json::object({{"input_tokens", 12}, {"input_tokens_details", Json::object({{"cached_tokens", 0}})},
                               {"output_tokens", 3}, {"total_tokens", 15}});
    Json response = Json::object({{"id", "resp_fake"}, {"object", "response"}, {"status", "completed"},
                                  {"output", Json::array()}, {"usage", usage}});
    Json created = response;
    created["status"] = "in_progress";
    created["usage"] = nullptr;
    FakeWsStep step;
    step.events = {{brindlecoast::core::dumps(Json::object({{"type", "response.created"}, {"response", created}})), 0},
                   {brindlecoast::core::dumps(Json::object({{"type", "response.output_text.delta"}, {"delta", "ok"}})), 0},
                   {brindlecoast::core::dumps(Json::object({{"type", "response.completed"}, {"response", response}})), 0}};
    return step;
  }

  // The scripted conversation's reply to one "response.create" message.
  FakeWsStep conversation_step(const Json& message, ResponsesThread& earlier) {
    std::size_t serial = 0;
    {
      std::lock_guard guard(lock);
      // The message was recorded just before, so it is already counted and needs no + 1, unlike in
      // next_reply. With 3 requests and 2 messages behind it, the next one gets 6 either way: 3 +
      // 2 + 1 over HTTP, 3 + 3 here.
      serial = log.size() + ws_messages.size();
    }
    FakeWsStep step;
    for (std::string& event : options.conversations->websocket_reply(message, earlier, serial)) {
      step.events.push_back({std::move(event), 0});
    }
    return step;
  }

  // Runs one step; false when the session is over.
  template <class WebSocketStream>
  asio::awaitable<bool> run_step(WebSocketStream& ws, tcp::socket& socket, const FakeWsStep& step) {
    for (const FakeChunk& event : step.events) {
      // A plain wait, without the watch on the socket that pause keeps: a client that leaves
      // meanwhile is noticed at the next write or read.
      if (event.delay_ms > 0) {
        asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(event.delay_ms));
        co_await timer.async_wait(kTuple);
      }
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(event.data), kTuple);
      (void)n;
      if (ec) co_return false;
    }
    // A linger time of zero makes close send a TCP reset, so the client loses the connection
    // without a WebSocket close frame. This takes precedence over a close code in the same step.
    if (step.drop) {
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      co_return false;
    }
    // 0 means the step leaves the session open; any other code is sent in a close frame and ends
    // it.
    if (step.close_code != 0) {
      auto [ec] = co_await ws.async_close(boost::beast::websocket::close_reason(
                                              static_cast<boost::beast::websocket::close_code>(step.close_code)),
                                          kTuple);
      (void)ec;
      co_return false;
    }
    co_return true;
  }

  // Over `stream`: the socket itself, or its TLS stream.
  template <class Stream>
  asio::awaitable<void> websocket_session(Stream& stream, tcp::socket& socket, RecordedRequest request,
                                          std::string buffered) {
    namespace websocket = boost::beast::websocket;
    namespace http = boost::beast::http;
    // Each upgrade takes one scripted session from the queue. With none left, the default one
    // applies and the messages are answered by the conversation or the canned reply.
    FakeWebSocket script;
    {
      std::lock_guard guard(lock);
      if (!ws_queue.empty()) {
        script = std::move(ws_queue.front());
        ws_queue.pop_front();
      }
    }
    const std::string target = request.target;
    std::string offered = request.header("sec-websocket-protocol");
    // Recorded before the refusal below, so a refused upgrade appears among the requests too. The
    // request is copied, not moved, because the handshake still needs it.
    record(request);
    // A refusal is an ordinary HTTP response with no body, sent before any WebSocket handshake,
    // and the connection ends after it.
    if (script.refuse_status != 0) {
      std::string out = "HTTP/1.1 " + std::to_string(script.refuse_status) + " " + reason(script.refuse_status) +
                        "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
      (void)ec;
      (void)n;
      co_return;
    }
    // A scripted subprotocol wins, and an empty one means the response names none. Without a
    // script the first on offer is taken: "a, b" gives "a".
    std::optional<std::string> chosen = script.subprotocol;
    if (!chosen && !offered.empty()) chosen = offered.substr(0, offered.find(','));
    // serve has already taken the upgrade's head off the stream, so it is rebuilt here and passed
    // to async_accept, which would otherwise wait to read it again.
    http::request<http::empty_body> upgrade;
    upgrade.method_string(request.method);
    upgrade.target(request.target);
    upgrade.version(11);
    for (const auto& [name, value] : request.headers) upgrade.insert(name, value);
    // The WebSocket wraps a reference, so `socket` remains the same connection and run_step can
    // reset it underneath.
    websocket::stream<Stream&> ws(stream);
    ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& response) {
      if (chosen && !chosen->empty()) response.set(http::field::sec_websocket_protocol, *chosen);
    }));
    (void)buffered;
    auto [accept_error] = co_await ws.async_accept(upgrade, kTuple);
    if (accept_error) co_return;
    if (!co_await run_step(ws, socket, script.on_open)) co_return;
    std::size_t next = 0;
    // Belongs to this connection, so a new session starts without an earlier response to continue.
    ResponsesThread earlier;
    for (;;) {
      boost::beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      (void)n;
      if (ec == websocket::error::closed) {
        // 1005 and 1006 never travel in a close frame: 1005 stands for a close frame without a
        // code, and 1006, below, for a connection that ended without a close frame.
        const int code = ws.reason().code == websocket::close_code::none ? 1005 : ws.reason().code;
        record_client_close(target, code);
        co_return;
      }
      if (ec) {
        record_client_close(target, 1006);
        co_return;
      }
      const std::string data = boost::beast::buffers_to_string(buffer.data());
      const bool text = ws.got_text();
      Json event;
      if (text) {
        try {
          event = brindlecoast::core::loads(data);
        } catch (...) {
        }
      }
      const bool main = text && main_message(event);
      // Recording comes before the reply because conversation_step counts the recorded messages to
      // number it.
      record_message(target, data, text, main);
      const Json* type = event.is_object() ? event.find("type") : nullptr;
      // Any other message is recorded but not answered, and uses up none of the scripted replies.
      // Binary data and text that is no JSON end here as well, since `event` is then null.
      if (!type || !type->is_string() || type->as_string() != "response.create") continue;
      FakeWsStep step;
      // Scripted steps go out in order, once each and without slowing. When they run out the
      // session goes on with the conversation, if there is one, or with canned replies.
      if (next < script.replies.size()) {
        step = script.replies[next++];
      } else if (options.conversations) {
        step = conversation_step(event, earlier);
        // The request is null for a warm-up, which is why such a message leaves no entry here.
        if (earlier.request.is_object()) {
          RecordedRequest read{"POST", target, request.headers, brindlecoast::core::dumps(earlier.request), {}, {},
                               main};
          std::lock_guard guard(lock);
          ws_requests.push_back(std::move(read));
        }
        if (main) step = slowed(std::move(step));
      } else {
        step = canned_ws_reply();
        if (main) step = slowed(std::move(step));
      }
      if (!co_await run_step(ws, socket, step)) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket) {
    // Outlives a single request: bytes read past the end of one stay at the front for the next,
    // which keep-alive and pipelining need.
    std::string buffer;
    for (;;) {
      // A head of more than 1 MiB ends the connection with an error. header_end counts up to and
      // including the blank line, and the buffer may already hold part of the body behind it.
      auto [ec, header_end] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, 1 << 20), "\r\n\r\n", kTuple);
      if (ec) co_return;
      RecordedRequest request;
      std::string head = buffer.substr(0, header_end);
      buffer.erase(0, header_end);
      std::size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      std::size_t space = line.find(' ');
      request.method = line.substr(0, space);
      // Takes what lies between the first and the last space. In "POST /v1/messages HTTP/1.1"
      // these are at 4 and 17, so the target is 17 - 4 - 1 = 12 characters long.
      request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
      std::size_t pos = line_end + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        // An empty line marks the end of the head.
        if (end == pos) break;
        std::string field = head.substr(pos, end - pos);
        std::size_t colon = field.find(':');
        std::string value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(field.substr(0, colon), value);
        pos = end + 2;
      }
      // Reads until the buffer holds at least `size` bytes and does not read at all when it
      // already does. More may arrive than asked for, so callers erase just what they use.
      auto need = [&](std::size_t size) -> asio::awaitable<bool> {
        if (buffer.size() >= size) co_return true;
        auto [read_error, n] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                                         asio::transfer_at_least(size - buffer.size()), kTuple);
        (void)n;
        co_return !read_error;
      };
      if (iequal(request.header("transfer-encoding"), "chunked")) {
        for (;;) {
          auto [read_error, end] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n", kTuple);
          if (read_error) co_return;
          // The size line is hexadecimal: "1a" is 26, so 28 bytes are needed with the line break
          // after the data. stoul stops at the first other character, which skips the line break
          // and any chunk extension.
          std::size_t size = std::stoul(buffer.substr(0, end), nullptr, 16);
          buffer.erase(0, end);
          if (!co_await need(size + 2)) co_return;
          request.body += buffer.substr(0, size);
          // The line break goes too, for the last chunk of size 0 as well, so the buffer begins
          // with the next size line or the next request.
          buffer.erase(0, size + 2);
          if (size == 0) break;
        }
      } else if (std::string length = request.header("content-length"); !length.empty()) {
        std::size_t size = std::stoul(length);
        if (!co_await need(size)) co_return;
        request.body = buffer.substr(0, size);
        buffer.erase(0, size);
      }
      request.body_sha256 = brindlecoast::core::sha256_hex(request.body);
      // Must be set before next_reply and record, which both read it.
      request.main_turn = is_main_turn(request.method, request.target, request.body);
      if (iequal(request.header("upgrade"), "websocket")) {
        // From here the connection speaks WebSocket and does not come back to HTTP, so the loop
        // ends with the session.
        co_await websocket_session(stream, socket, std::move(request), buffer);
        co_return;
      }
      // The reply is chosen before the request is recorded. A test that waits for this request and
      // then scripts another reply can rely on that one going to a later request.
      FakeReply reply = next_reply(request);
      // Kept aside because record takes the request over below.
      const bool head_request = request.method == "HEAD";
      const auto since = std::chrono::steady_clock::now();
      const std::size_t index = record(std::move(request));
      if (reply.silence) {
        // Hold the connection until the client gives up.
        std::string sink(1024, '\0');
        // What the client still sends is read and thrown away; only a read that fails shows that
        // it has left.
        for (;;) {
          auto [read_error, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
          (void)n;
          if (read_error) {
            closed(index, since);
            co_return;
          }
        }
      }
      if (reply.head_delay_ms > 0 && !co_await pause(socket, reply.head_delay_ms)) {
        closed(index, since);
        co_return;
      }
      // The reset comes after the head's delay, so a script can fail at once or after a wait, in
      // both cases without a byte of the response.
      if (reply.reset_before_head) {
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
      // All pieces are compressed as one, so only the first one's delay survives, and a
      // reset_after then counts this single piece. It happens before the total is taken, so the
      // content length is that of the compressed body.
      if (reply.gzip) {
        std::string whole;
        for (const auto& chunk : reply.chunks) whole += chunk.data;
        int delay = reply.chunks.empty() ? 0 : reply.chunks.front().delay_ms;
        reply.chunks = {{gzip(whole), delay}};
        reply.headers.emplace_back("content-encoding", "gzip");
      }
      std::size_t total = 0;
      for (const auto& chunk : reply.chunks) total += chunk.data.size();
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
      if (reply.chunked) {
        out += "transfer-encoding: chunked\r\n";
      } else {
        // A reply to be cut short promises 10 bytes more than it has: a body of 200 goes out as
        // 210, and the client is left waiting for the rest when the connection closes.
        out += "content-length: " + std::to_string(total + (reply.cut_short ? 10 : 0)) + "\r\n";
      }
      if (reply.close) out += "connection: close\r\n";
      out += "\r\n";
      auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
      (void)written;
      if (write_error) co_return;
      int sent = 0;
      // A HEAD request gets the same head, length included, but no body.
      if (!head_request) {
        for (const auto& chunk : reply.chunks) {
          // Counts pieces, not bytes: with reset_after 2 two pieces go out. A number above the
          // pieces there are lets all of them through, and the reset below still follows.
          if (reply.reset_after >= 0 && sent == reply.reset_after) break;
          if (chunk.delay_ms > 0 && !co_await pause(socket, chunk.delay_ms)) {
            closed(index, since);
            co_return;
          }
          std::string piece = chunk.data;
          if (reply.chunked) {
            char size[32];
            // The size goes in front in hexadecimal, so 26 bytes are announced as "1a".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            piece = size + piece + "\r\n";
          }
          auto [chunk_error, n] = co_await asio::async_write(stream, asio::buffer(piece), kTuple);
          (void)n;
          if (chunk_error) {
            closed(index, since);
            co_return;
          }
          ++sent;
        }
      }
      // Resets instead of closing in order, so the client sees a broken connection rather than an
      // end of stream. It comes before the closing chunk, which is therefore not sent.
      if (reply.reset_after >= 0) {
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return;
      }
      // Leaving here closes the connection with the body unfinished: short of its promised length,
      // or without the chunk that ends it.
      if (reply.cut_short) co_return;
      if (reply.chunked && !head_request) {
        auto [end_error, n] = co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), kTuple);
        (void)n;
        if (end_error) co_return;
      }
      // Otherwise the loop goes on and the connection serves the next request.
      if (reply.close) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    // A head and a body written apart must not wait for the peer's delayed
    // acknowledgement (about 40 ms a reply), as no real provider's would.
    boost::system::error_code nodelay_error;
    socket.set_option(tcp::no_delay(true), nodelay_error);
    if (tls) {
      // Wraps the socket by reference, and serve gets both: it reads and writes through the
      // stream, but watches for a close and resets on the socket itself.
      ssl::stream<tcp::socket&> stream(socket, *tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
      if (!ec) co_await serve(stream, socket);
    } else {
      co_await serve(socket, socket);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An error ends the loop for good; after that no new connection is accepted.
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard guard(lock);
        // Counts the connection before its TLS handshake, so one that fails there is included.
        ++accepted;
      }
      // The connection runs as a coroutine of its own on the same thread, so a delayed or silent
      // reply does not hold up the others.
      asio::co_spawn(context, connection(std::move(socket)), asio::detached);
    }
  }
};

// Sets everything up before starting the thread, so a failure such as a port in use or an
// unreadable certificate reaches the caller as an exception.
FakeProvider::FakeProvider(FakeProviderOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.bodies_dir.empty()) std::filesystem::create_directories(impl_->options.bodies_dir);
  if (!impl_->options.cert_file.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_file);
    impl_->tls->use_private_key_file(impl_->options.key_file, ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // From here on the system queues connections, so a client may connect as soon as the constructor
  // returns, even if the thread has not begun to accept.
  impl_->acceptor.listen();
  // Asked of the socket because with port 0 in the options the system picks a free one.
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  // The pending accept gives run() work to wait for; without the coroutine spawned before it,
  // run() would return at once.
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

// stop() makes run() return without finishing open connections, and the join must come before
// `impl_` is freed, since the thread works on it to the end.
FakeProvider::~FakeProvider() {
  impl_->context.stop();
  impl_->thread.join();
}

std::uint16_t FakeProvider::port() const { return impl_->port; }

std::string FakeProvider::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Queues a reply for one request, first come first served, whichever request arrives next and is
// not refused.
void FakeProvider::script(FakeReply reply) {
  std::lock_guard guard(impl_->lock);
  impl_->queue.push_back(std::move(reply));
}

// Replaces the earlier responder. It is asked only when the queue is empty, and an empty one turns
// this off.
void FakeProvider::respond(Responder responder) {
  std::lock_guard guard(impl_->lock);
  impl_->responder = std::move(responder);
}

void FakeProvider::script_websocket(FakeWebSocket session) {
  std::lock_guard guard(impl_->lock);
  impl_->ws_queue.push_back(std::move(session));
}

std::vector<std::string> FakeProvider::websocket_messages() const {
  std::lock_guard guard(impl_->lock);
  return impl_->ws_messages;
}

// Holds what the scripted conversation made of the messages it answered, with the session's
// earlier input in front. Messages answered by a scripted step or a canned reply are not in it.
std::vector<RecordedRequest> FakeProvider::websocket_requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->ws_requests;
}

// The count covers all messages since the provider started, not those since this call. False means
// the time ran out.
bool FakeProvider::wait_for_messages(std::size_t count, int timeout_ms) const {
  std::unique_lock guard(impl_->lock);
  return impl_->arrived.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->ws_messages.size() >= count; });
}

// Holds 1005 for a close without a code and 1006 for a connection that broke off, besides the
// codes clients sent.
std::vector<int> FakeProvider::websocket_close_codes() const {
  std::lock_guard guard(impl_->lock);
  return impl_->ws_client_closes;
}

bool FakeProvider::wait_for_client_closes(std::size_t count, int timeout_ms) const {
  std::unique_lock guard(impl_->lock);
  return impl_->arrived.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->ws_client_closes.size() >= count; });
}

// Drops only the queued HTTP replies; the responder, the queued WebSocket sessions and the records
// stay as they are.
void FakeProvider::clear_script() {
  std::lock_guard guard(impl_->lock);
  impl_->queue.clear();
}

// Returns a copy, so the caller can go through it while the server keeps recording.
std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->log;
}

std::size_t FakeProvider::connections() const {
  std::lock_guard guard(impl_->lock);
  return impl_->accepted;
}

std::size_t FakeProvider::main_turns() const {
  std::lock_guard guard(impl_->lock);
  return impl_->main_count;
}

// Takes a position in requests() and also waits for that request to arrive. The result is the
// milliseconds until the client was seen to leave, or nothing if that did not happen in time.
std::optional<long> FakeProvider::wait_for_close(std::size_t index, int timeout_ms) const {
  std::unique_lock guard(impl_->lock);
  impl_->arrived.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [&] { return index < impl_->log.size() && impl_->log[index].closed_after_ms; });
  // The index is checked again because the wait may have timed out before the request came.
  return index < impl_->log.size() ? impl_->log[index].closed_after_ms : std::nullopt;
}

// Like the other waits it counts from the provider's start, and WebSocket upgrades count as
// requests too.
bool FakeProvider::wait_for_requests(std::size_t count, int timeout_ms) const {
  std::unique_lock guard(impl_->lock);
  return impl_->arrived.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->log.size() >= count; });
}

}  // namespace test_support
