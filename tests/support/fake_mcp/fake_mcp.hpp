#pragma once
// A fake upstream MCP server and a fake OAuth token endpoint on loopback,
// for the gateway's tests and its shell checks (build/tests/fake-mcp,
// build/tests/fake-token).
//
// fake-mcp speaks streamable HTTP: "initialize" (with a session id),
// notifications (202), "tools/list" page by page (the cursor is the next
// page's index), "tools/call" (echoes the arguments as text unless a reply
// is scripted) and "resources/read" (from its resources), and the DELETE
// that ends a session. Every answer can be scripted per JSON-RPC method:
// any status, a JSON or an event-stream body, a result or an error, a
// delay, a redirect, a body of a chosen size, or an endless event stream.
//
// fake-token answers POST /token with a fresh token ("fake-access-<n>",
// refresh token "fake-refresh-<n>", expires_in 3600) unless a reply is
// scripted.
//
// Both record every request (method, path, authorization, body) and, given
// a log path, append each as one JSON line as it arrives.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace test_support {

// One scripted answer.
struct McpReply {
  int status = 200;
  // The JSON-RPC result, or with `error` set the error object; `raw` (when
  // not empty) is sent as the body as it is.
  brindlecoast::core::Json result;
  brindlecoast::core::Json error;
  std::string raw;
  // Framing: a JSON body, or an event stream of one message event.
  bool stream = false;
  // Seconds to wait before the head is sent.
  double delay = 0;
  // With a 3xx status: the Location sent.
  std::string location;
  // Padding added to the answer (an event-stream comment, or a "_pad"
  // member of the result), in bytes.
  std::size_t pad = 0;
  // An event stream that never brings the answer: chunks of `chunk` bytes
  // until the client leaves or `endless_limit` bytes went out.
  bool endless = false;
  std::size_t chunk = 65'536;
  std::size_t endless_limit = std::size_t{3} << 30;

  // {"status", "result", "error", "raw", "stream", "delay", "location",
  // "pad", "endless", "chunk"}, every member optional.
  static McpReply from_json(const brindlecoast::core::Json& spec);
};

struct LoggedRequest {
  std::string method;        // HTTP method
  std::string path;
  std::string rpc_method;    // the JSON-RPC method, when the body is one
  std::string authorization;
  std::string session;       // mcp-session-id
  std::string body;
  std::string line() const;  // the JSON log line
};

struct FakeServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string log_path;
};

class FakeMcp {
 public:
  explicit FakeMcp(FakeServerOptions options = {});
  ~FakeMcp();
  FakeMcp(const FakeMcp&) = delete;
  FakeMcp& operator=(const FakeMcp&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<host>:<port>/mcp".
  std::string url() const;

  // The tools listed, one array per page; one page of echo and other by
  // default (echo requires "x").
  void set_pages(std::vector<brindlecoast::core::Json> pages);
  void set_resource(const std::string& uri, const std::string& text);
  // Queues a reply for a JSON-RPC method ("tools/call", ...): queued
  // replies answer that method's requests in order, then the default does.
  void script(const std::string& method, McpReply reply);
  // {"pages": [[tool...]...], "resources": {uri: text}, "replies":
  // {method: [reply...]}}, every member optional.
  void script_json(const brindlecoast::core::Json& script);

  std::vector<LoggedRequest> requests() const;
  // How many requests carried this JSON-RPC method.
  std::size_t count(const std::string& rpc_method) const;
  // True once `count` requests arrived, waiting at most `timeout_ms`.
  bool wait_for(std::size_t count, int timeout_ms = 60000) const;
  void clear();
  // The bytes of endless streams produced so far (the socket took them).
  std::size_t streamed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// One scripted token endpoint answer: status and JSON body (or raw text).
struct TokenReply {
  int status = 200;
  brindlecoast::core::Json body;
  std::string raw;
  double delay = 0;
  static TokenReply from_json(const brindlecoast::core::Json& spec);
};

class FakeToken {
 public:
  explicit FakeToken(FakeServerOptions options = {});
  ~FakeToken();
  FakeToken(const FakeToken&) = delete;
  FakeToken& operator=(const FakeToken&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<host>:<port>/token".
  std::string url() const;
  void script(TokenReply reply);
  // While held, every answer waits (after its request is logged) until
  // release(); the destructor releases too.
  void hold();
  void release();
  // {"replies": [reply...]}.
  void script_json(const brindlecoast::core::Json& script);
  std::vector<LoggedRequest> requests() const;
  bool wait_for(std::size_t count, int timeout_ms = 60000) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
