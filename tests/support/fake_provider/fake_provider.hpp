#pragma once
// A fake model provider on loopback for tests: plain HTTP or TLS, scripted
// replies (status, headers, a body or chunks with delays, gzip, a reset
// after some chunks, a stream cut short, silence) and canned Anthropic
// Messages, OpenAI Chat and Responses and Gemini replies, streamed when the
// request asks for it, with usage and rate-limit headers. Every request is
// recorded (and, given a log path, appended as one JSON line: method, target,
// headers, body SHA-256), and so is a client that closes its connection
// while the reply is still due or under way (a line {"closed": target,
// "after_ms": n}).
//
// The server runs on its own thread; it speaks HTTP/1.1 written by hand so
// that it shares no code with the client under test.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace test_support {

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
  bool cut_short = false;         // close after the chunks, the body unfinished
  bool silence = false;           // read the request and never answer
  bool close = false;             // close the connection after the reply

  static FakeReply json(int status, const brindlecoast::core::Json& body);
  // Reads the script form: {"status", "headers": [[name, value]...],
  // "body" or "chunks": [{"data", "delay_ms"}...], "chunked", "gzip",
  // "head_delay_ms", "reset_after", "cut_short", "silence", "close"}.
  static FakeReply from_json(const brindlecoast::core::Json& script);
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
  std::string header(std::string_view name) const;  // first value, case-insensitive; empty when absent
};

struct FakeProviderOptions {
  std::string cert_file;  // with key_file: serve TLS
  std::string key_file;
  std::string log_path;   // JSON lines of requests
  std::uint16_t port = 0;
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
  // Drops the replies still queued.
  void clear_script();
  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Waits (at most `timeout_ms`) until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, int timeout_ms = 5000) const;
  // Waits (at most `timeout_ms`) until the client of request `index` closed
  // its connection before the reply ended; its closed_after_ms then.
  std::optional<long> wait_for_close(std::size_t index, int timeout_ms = 5000) const;

  // The canned reply for a request.
  static FakeReply canned(const std::string& method, const std::string& target, const std::string& body);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
