#pragma once
// The upstream WebSocket client: ws:// over TCP, wss:// over TLS with SNI,
// peer verification against the CA file and a host-name check.
//
// One connection carries at most one receive, one send and one close at a
// time, and they may overlap. A receive or send is never cancelled: a task
// that must stop one ends the connection with close(), after which the
// pending receive ends with WebSocketError Kind::Closed. Keep-alive pings go
// out after `ping_interval` without traffic; a peer silent for twice that
// long fails the receive with Kind::Timeout.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/task.hpp"

namespace brindlecoast::net {

class WebSocketError : public core::Error {
 public:
  // Closed: the connection ended (code: the peer's close code, 1005 for a
  // close frame without one, 1006 without a close frame); Handshake: the
  // opening handshake was refused or malformed (status: the HTTP status, 0
  // when none); Network: a transport failure; Timeout: opening, closing or
  // keep-alive took too long.
  enum class Kind { Closed, Handshake, Network, Timeout };
  WebSocketError(Kind kind, const std::string& message, int code = 1006, int status = 0)
      : core::Error(message), kind_(kind), code_(code), status_(status) {}
  Kind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  int status() const noexcept { return status_; }

 private:
  Kind kind_;
  int code_;
  int status_;
};

struct WebSocketClientOptions {
  // Extra headers of the opening handshake ("host", "upgrade", "connection"
  // and "sec-websocket-*" are the client's own and are skipped).
  Headers headers;
  std::vector<std::string> subprotocols;
  std::size_t max_message = 1024 * 1024;
  Duration open_timeout = std::chrono::seconds(10);
  Duration close_timeout = std::chrono::seconds(10);
  Duration ping_interval = std::chrono::seconds(20);
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
  std::string user_agent = "pelmora";
};

class UpstreamWebSocket {
 public:
  virtual ~UpstreamWebSocket() = default;
  // The subprotocol the server chose.
  virtual const std::optional<std::string>& subprotocol() const noexcept = 0;
  // The next message; WebSocketError when the connection ends or fails.
  virtual Task<WebSocketMessage> receive() = 0;
  virtual Task<void> send(WebSocketMessage message) = 0;
  // The closing handshake with `code`, within the close time-out; never
  // fails. A second call while one runs returns at once.
  virtual Task<void> close(int code = 1000) = 0;
  virtual bool is_open() const noexcept = 0;
};

// Opens a connection to a ws:// or wss:// URL within the open time-out.
// Throws WebSocketError (Handshake for a URL it cannot use).
Task<std::unique_ptr<UpstreamWebSocket>> connect_websocket(const std::string& url, WebSocketClientOptions options);

}  // namespace brindlecoast::net
