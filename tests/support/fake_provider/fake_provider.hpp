#pragma once
// A fake model provider on loopback for tests: plain HTTP or TLS, scripted
// replies (status, headers, a body or chunks with delays, gzip, a reset
// after some chunks, a stream cut short, silence) and canned Anthropic
// Messages, OpenAI Chat and Responses and Gemini replies, streamed when the
// request asks for it, with usage and rate-limit headers. A WebSocket
// upgrade (over plain HTTP or TLS) opens a Responses session: scripted events,
// close codes, a TCP drop or silence; every message is recorded (and
// logged as {"websocket": target, "message": text}). Every request is
// recorded (and, given a log path, appended as one JSON line: method, target,
// headers, body SHA-256), and so is a client that closes its connection
// while the reply is still due or under way (a line {"closed": target,
// "after_ms": n}).
//
// Slow main turns (FakeProviderOptions::turn_ms) stand for a model that
// reasons at length or writes a long patch. A main turn is a model request
// of the client's agent loop: a POST to Anthropic Messages (not its
// count_tokens), Chat Completions or Responses whose body offers at least
// one tool, or a WebSocket "response.create" that offers tools and is no
// warm-up ("generate": false). The clients' side requests (a title, a
// token count, a quota probe, a short summary) offer none and stay fast.
// Each main turn is recorded as one (main_turn(), and "main_turn": true on
// its log line), slow or not.
//
// A request body that the provider's API refuses is answered with its
// refusal, before any queued or canned reply: a Chat Completions body with
// "stream_options" that does not stream gets 400 "The 'stream_options'
// parameter is only allowed when 'stream' is enabled.".
//
// The server runs on its own thread; it speaks HTTP/1.1 written by hand so
// that it shares no code with the client under test.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/fake_provider/conversation.hpp"
#include "support/fake_provider/prompt_cache.hpp"

namespace test_support {

// One server-sent event: "event: <event>" (left out when empty) and one data
// line of `data`'s wire form.
std::string sse_event(const std::string& event, const brindlecoast::core::Json& data);

struct FakeChunk {
  std::string data;
  int delay_ms = 0;  // pause before this chunk is sent
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<FakeChunk> chunks;  // the body, piece by piece
  bool chunked = false;           // chunked framing, else content-length
  bool gzip = false;              // the body gzip-compressed, with content-encoding
  int head_delay_ms = 0;          // pause before the head
  int reset_after = -1;           // reset the connection after this many chunks
  bool reset_before_head = false; // reset the connection instead of answering
  bool cut_short = false;         // close after the chunks, the body unfinished
  bool silence = false;           // read the request and never answer
  bool close = false;             // close the connection after the reply

  static FakeReply json(int status, const brindlecoast::core::Json& body);
  // A 200 "text/event-stream" reply of these events, chunked, one chunk each;
  // `headers` come after the content type.
  static FakeReply event_stream(std::vector<std::string> events,
                                std::vector<std::pair<std::string, std::string>> headers);
  // Reads the script form: {"status", "headers": [[name, value]...],
  // "body" or "chunks": [{"data", "delay_ms"}...], "chunked", "gzip",
  // "head_delay_ms", "reset_after", "reset_before_head", "cut_short", "silence",
  // "close"}.
  static FakeReply from_json(const brindlecoast::core::Json& script);
};

// One scripted turn of a WebSocket session: text messages sent in order
// (each after its delay), then a close with `close_code` (0: none) or a TCP
// drop without a close frame. A step with nothing in it is silence.
struct FakeWsStep {
  std::vector<FakeChunk> events;
  int close_code = 0;
  bool drop = false;
  // {"events": [text | {"data", "delay_ms"}...], "close": code, "drop": bool}
  static FakeWsStep from_json(const brindlecoast::core::Json& script);
};

// A WebSocket session's script. Without one, each "response.create" is
// answered by the scripted conversations when there are any
// (Conversations::websocket_reply), else with a canned Responses event
// stream (created, a text delta, completed with usage).
struct FakeWebSocket {
  // The subprotocol chosen: absent means the first one offered.
  std::optional<std::string> subprotocol;
  // Refuse the upgrade with this HTTP status instead (0: accept).
  int refuse_status = 0;
  // Run right after the handshake.
  FakeWsStep on_open;
  // One per "response.create", in order; canned replies once they run out.
  std::vector<FakeWsStep> replies;
  // {"websocket": {"subprotocol", "refuse_status", "on_open": step, "replies": [step...]}}
  static FakeWebSocket from_json(const brindlecoast::core::Json& script);
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string body_sha256;
  // Milliseconds from the end of the request to the moment the client
  // closed the connection while the reply was still due or under way.
  std::optional<long> closed_after_ms;
  bool main_turn = false;  // a main turn of the agent loop (see the top of this file)
  std::string header(std::string_view name) const;  // first value, case-insensitive; empty when absent
};

struct FakeProviderOptions {
  std::string cert_file;  // with key_file: serve TLS
  std::string key_file;
  std::string log_path;   // JSON lines of requests
  // The log's request lines also hold the body ("body" when it is UTF-8
  // text, else its size as "body_bytes").
  bool log_bodies = false;
  // A folder (made when missing) that receives, per request in arrival order,
  // NNNN.body (the body's bytes) and NNNN.json ({"method", "target",
  // "headers": [[name, value]...]}, credentials left out).
  std::string bodies_dir;
  // Answers model requests that no queued reply answers, and the
  // "response.create" messages of WebSocket sessions that no session script
  // answers.
  std::optional<Conversations> conversations;
  std::uint16_t port = 0;
  // Bill model requests against a prompt cache (prompt_cache.hpp): the
  // canned replies' usage then reports the tokens read from it and written
  // to it. Off, they report none cached.
  bool prompt_cache = false;
  // With turn_ms > 0, every main turn that the scripted conversations or a
  // canned reply answer takes that long. Streamed (Messages, Chat
  // Completions or Responses events, over HTTP or a WebSocket), its head and
  // first event go out at once, then a keep-alive event every
  // event_every_ms until turn_ms have passed, then the rest of the usual
  // reply; the keep-alive is Messages' "ping" event, a Chat Completions
  // chunk with an empty delta (after an opening chunk that only names the
  // role), and Responses' "response.in_progress" event with the response as
  // "response.created" gave it. Not streamed, nothing is sent for turn_ms,
  // then the whole reply. Queued replies, refusals and what the responder
  // chooses keep their own timing.
  int turn_ms = 0;
  int event_every_ms = 5000;
};

class FakeProvider {
 public:
  explicit FakeProvider(FakeProviderOptions options = {});
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string url() const;

  // Queues a reply; queued replies answer requests in order, then canned
  // replies take over.
  void script(FakeReply reply);
  // Chooses the reply from the request itself when no queued reply answers
  // it, before the scripted conversations and the canned replies (nothing:
  // let those answer). For a reply that depends on what the client under
  // test really sent. Runs on the provider's thread under its lock, so it
  // must not call back into the provider.
  using Responder = std::function<std::optional<FakeReply>(const RecordedRequest& request)>;
  void respond(Responder responder);
  // Queues a WebSocket session script; upgrades take them in order.
  void script_websocket(FakeWebSocket session);
  // Every WebSocket message received, in order, as sent (binary ones too).
  std::vector<std::string> websocket_messages() const;
  // Per "response.create" that a scripted conversation answered (warm-ups
  // aside), in order: the request as the provider reads it, the session's
  // earlier input and output in front of the message's own input, as one
  // Responses body (ResponsesThread::request), with the session's target
  // and upgrade headers and the method "POST". What a provider bills each
  // such turn over.
  std::vector<RecordedRequest> websocket_requests() const;
  // Waits (at most `timeout_ms`) until `count` WebSocket messages arrived.
  bool wait_for_messages(std::size_t count, int timeout_ms = 60000) const;
  // The close code each WebSocket client ended its session with, in the
  // order the sessions ended (1006: the connection ended without a close
  // frame); only sessions the client ended count.
  std::vector<int> websocket_close_codes() const;
  // Waits (at most `timeout_ms`) until `count` sessions were ended by their
  // client.
  bool wait_for_client_closes(std::size_t count, int timeout_ms = 60000) const;
  // Drops the replies still queued.
  void clear_script();
  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Main turns received so far, over HTTP and WebSocket sessions.
  std::size_t main_turns() const;
  // Whether a request is a main turn; for a WebSocket, `body` is one text
  // message and `target` its session's.
  static bool is_main_turn(const std::string& method, const std::string& target, const std::string& body);
  static bool is_main_turn_message(const std::string& message);
  // Waits (at most `timeout_ms`) until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, int timeout_ms = 60000) const;
  // Waits (at most `timeout_ms`) until the client of request `index` closed
  // its connection before the reply ended; its closed_after_ms then.
  std::optional<long> wait_for_close(std::size_t index, int timeout_ms = 60000) const;

  // The canned reply for a request; with `cache`, its usage reports that
  // bill (Anthropic: cache read and creation tokens and none uncached;
  // Chat and Responses: all of it as input, the read part as cached).
  static FakeReply canned(const std::string& method, const std::string& target, const std::string& body,
                          const CacheBill* cache = nullptr);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
