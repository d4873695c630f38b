#pragma once
// An MCP client over streamable HTTP, on net::HttpClient: what the relay
// (and the upstream gateway) speak to another MCP server with.
//
// Each request is one POST of one JSON-RPC message, accepting either a JSON
// answer or an event stream. An event stream is read as it arrives, event
// by event, up to the answer to our request; the server's notifications and
// requests on the way are passed over (we offer no sampling, elicitation or
// roots), and the stream is closed once our answer is in. A notification is
// acknowledged by 202 (or any 2xx) without a body to read.
//
// The session: "initialize" first, then "notifications/initialized". The
// server's Mcp-Session-Id, when it gives one, goes with every later request,
// as does MCP-Protocol-Version with the version the server chose; close()
// ends a session that has an id with a DELETE.
//
// Limits: every request has one deadline for its whole exchange (sending,
// the head and every byte of the answer), and an answer's bytes are counted
// as they arrive: past the cap the reply is dropped, however it is framed.
// Redirects are failures unless the caller allows them; even then only a
// 307 or 308 to the same origin (scheme, host and port) is followed, at most
// five times, so a body and its credentials never go to another host.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/net/task.hpp"

namespace brindlecoast::service::mcp_client {

// The exchange failed below the protocol: an HTTP status other than 2xx
// (a redirect not followed included), an answer that is not JSON-RPC, one
// over the cap, a deadline passed, the connection lost.
class TransportError : public core::Error {
 public:
  explicit TransportError(const std::string& message, int status = 0) : core::Error(message), status_(status) {}
  // The HTTP status when one came, else 0.
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// An answer grew past its byte cap (counted as the bytes arrived).
class AnswerLimit : public TransportError {
 public:
  explicit AnswerLimit(std::size_t limit)
      : TransportError("MCP answer exceeds " + std::to_string(limit) + " bytes") {}
};

// The server answered our request with a JSON-RPC error.
class RpcError : public core::Error {
 public:
  RpcError(int code, const std::string& message, core::Json data = core::Json())
      : core::Error(message), code_(code), data_(std::move(data)) {}
  int code() const noexcept { return code_; }
  const core::Json& data() const noexcept { return data_; }

 private:
  int code_;
  core::Json data_;
};

// ---- Event streams ---------------------------------------------------------------

// One server-sent event: its type ("message" unless the stream named
// another), its data lines joined by "\n", its id.
struct Event {
  std::string type = "message";
  std::string data;
  std::string id;
};

// Splits a text/event-stream body into events as its bytes come: lines end
// in "\n", "\r\n" or "\r"; a blank line ends an event; "data", "event" and
// "id" fields are kept, comments and other fields dropped. An event with no
// data line is dropped. Holds at most `limit` bytes of an unfinished event
// and its line (a comment is dropped as it comes and counts nothing, nor
// does the stream's byte-order mark); beyond that feed() throws
// TransportError. Where the bytes are cut between reads changes nothing.
class EventReader {
 public:
  explicit EventReader(std::size_t limit) : limit_(limit) {}
  std::vector<Event> feed(std::string_view bytes);

 private:
  void line(std::string_view text, std::vector<Event>& out);
  void hold(std::string_view bytes);
  std::size_t limit_;
  std::string partial_;
  bool in_comment_ = false;
  bool after_cr_ = false;
  bool first_line_ = true;
  Event event_;
  bool has_data_ = false;
  std::size_t held_ = 0;
};

// ---- The client --------------------------------------------------------------------

struct Options {
  // The endpoint, an absolute http or https URL.
  std::string url;
  // Sent with every request (credentials, for one).
  net::Headers headers;
  // The deadline of one request's whole exchange.
  net::Duration timeout = std::chrono::seconds(120);
  // The most bytes one answer may take, JSON or event stream.
  std::size_t max_answer = 16 * 1024 * 1024;
  // Follow a 307 or 308 to the same origin (never another).
  bool same_origin_redirects = false;
  // Who we are in "initialize".
  std::string client_name = "pelmora";
  std::string client_version = "1";
  // The protocol version we ask for.
  std::string protocol_version = "2025-06-18";
};

class Client {
 public:
  // `http` must outlive the client and be used on the same loop.
  Client(net::HttpClient& http, Options options);

  // The handshake: "initialize", then "notifications/initialized". Returns
  // the server's initialize result.
  net::Task<core::Json> initialize();

  // One request; its result, or RpcError with the server's error. A
  // non-zero `max_answer` caps this answer instead of the session's cap.
  net::Task<core::Json> request(std::string_view method, core::Json params = core::Json::object(),
                                std::size_t max_answer = 0);
  // One notification.
  net::Task<void> notify(std::string_view method, core::Json params = core::Json::object());

  // Every tool of the server, following "nextCursor" for at most
  // `max_pages` answers (an empty cursor ends the list); a catalogue still
  // going on after them fails with core::InvalidValue "Catalog pagination
  // limit".
  net::Task<core::JsonArray> list_tools(std::size_t max_pages = 20);

  // Ends the session: a DELETE when the server gave a session id (its
  // answer, whatever it is, is not an error). The client is done then.
  net::Task<void> close();

  const std::string& session_id() const noexcept { return session_id_; }
  // The version the server chose; empty before initialize().
  const std::string& protocol_version() const noexcept { return negotiated_; }

 private:
  struct Exchange;
  net::Task<std::optional<core::Json>> post(core::Json message, std::optional<core::Json> id, std::size_t limit);
  net::Task<std::unique_ptr<net::ClientResponse>> send(std::string method, std::string body);
  net::Task<core::Json> read_answer(net::ClientResponse& response, const core::Json& id, std::size_t limit);
  net::Headers request_headers() const;

  net::HttpClient& http_;
  Options options_;
  std::string session_id_;
  std::string negotiated_;
  std::int64_t next_id_ = 1;
  bool closed_ = false;
};

// The origin check for redirects: same scheme, host and port (an absent
// port is the scheme's default).
bool same_origin(std::string_view a, std::string_view b);

// The target of a redirect's Location from `base`: an absolute URL as it
// stands, a path-absolute one ("/x") on `base`'s origin; nothing otherwise.
std::optional<std::string> redirect_target(std::string_view base, std::string_view location);

}  // namespace brindlecoast::service::mcp_client
