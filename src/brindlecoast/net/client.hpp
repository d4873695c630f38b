#pragma once
// The upstream HTTP client: HTTP/1.1 over plain TCP or TLS with a pool of
// kept-alive connections.
//
// - TLS verifies the peer against the CA file or folder named in the
//   options (the system bundle by default), sends SNI and checks the host
//   name. Nothing is taken from the environment (no proxy variables, no
//   certificate locations, no credentials) unless the options were made by
//   environment_options().
// - A proxy in the options carries every request whose host it does not
//   exempt through a CONNECT tunnel; TLS and the host-name check then run
//   end to end with the origin, through the tunnel.
// - Redirects are never followed: a 3xx reply is handed back as it is.
// - Reply bodies come back as the raw chunks read from the connection (no
//   content decoding), one read at a time, so a caller can relay each one as
//   it arrives. A HEAD reply has no body.
// - A connection goes back to the pool only when its reply was read to the
//   end and the server keeps it alive; a reply closed early closes its
//   connection.
// - Limits: `max_connections` open at once (waiting at most `pool_timeout`
//   for one, else UpstreamError::PoolTimeout), of which `max_idle` may stay
//   open while idle for at most `keep_alive` seconds (closed when the pool
//   is next used, or by close_expired()).
// - Time-outs: connecting (with the TLS handshake) `connect_timeout`; every
//   single write and read `write_timeout` / `read_timeout`.
//
// A Transport can replace the network (tests, other carriers): the client
// then hands every request to it unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/net/task.hpp"

namespace brindlecoast::net {

class BodyStream;

class UpstreamError : public core::Error {
 public:
  enum class Kind { Connect, ConnectTimeout, Write, WriteTimeout, Read, ReadTimeout, PoolTimeout, Protocol, Closed };
  UpstreamError(Kind kind, const std::string& message) : core::Error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  bool is_timeout() const noexcept {
    return kind_ == Kind::ConnectTimeout || kind_ == Kind::WriteTimeout || kind_ == Kind::ReadTimeout ||
           kind_ == Kind::PoolTimeout;
  }

 private:
  Kind kind_;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;  // sent as given; "host" and "content-length" are the client's
  std::string body;
  // When set, the body is sent from it with chunked framing as its chunks
  // come (`body` is then ignored); a failure it raises ends the request with
  // that failure.
  std::shared_ptr<BodyStream> stream;
  // Overrides the client's read time-out for this request.
  std::optional<Duration> timeout;
};

// A reply whose body is read chunk by chunk.
class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  std::string reason;
  Headers headers;
  // The next raw chunk of the body; nothing at its end.
  virtual Task<std::optional<std::string>> next() = 0;
  // Stops reading; the connection is dropped unless the body was complete.
  virtual void close() noexcept = 0;
  // True when next() completes without reading (a piece of the body, or
  // its end, is already buffered); false when unknown.
  virtual bool ready() const noexcept { return false; }
  // True when the body has been read to its end: next() gives nothing.
  virtual bool at_end() const noexcept { return false; }
  // The rest of the body; UpstreamError Kind::Protocol when it exceeds
  // `limit` bytes (the reply is then closed).
  Task<std::string> read_all(std::size_t limit = SIZE_MAX);
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Task<std::unique_ptr<ClientResponse>> send(ClientRequest request) = 0;
  // Releases what the transport holds (idle connections).
  virtual void close() noexcept {}
  // Closes the idle connections kept longer than their keep-alive.
  virtual void close_expired() noexcept {}
};

// The certificate authorities TLS peers are verified against, loaded once;
// clients given the same one share it (it is safe to use from any thread).
struct TlsContext;

// Loads the CA file and folder (each when not empty); throws UpstreamError
// Kind::Connect when it cannot. Loading a system bundle of some hundred
// certificates takes tens of milliseconds, which is why a caller that makes
// a client per exchange makes this once and passes it as ClientOptions::tls.
std::shared_ptr<TlsContext> make_tls_context(const std::string& ca_file, const std::string& ca_dir = "");

// The authorities of a CA file, loaded at first use and shared by the
// clients made per exchange; loaded again when another file is named or the
// file's modification time changes. Safe from any thread.
class TlsTrust {
 public:
  // The authorities of `ca_file` (empty: ClientOptions' default bundle);
  // what make_tls_context raises when they cannot be read.
  std::shared_ptr<TlsContext> get(const std::string& ca_file);

 private:
  std::mutex lock_;
  std::string file_;
  std::filesystem::file_time_type modified_;
  std::shared_ptr<TlsContext> context_;
};

struct ClientOptions {
  Duration connect_timeout = std::chrono::seconds(10);
  Duration read_timeout = std::chrono::seconds(120);
  Duration write_timeout = std::chrono::seconds(120);
  Duration pool_timeout = std::chrono::seconds(120);
  std::size_t max_connections = 32;
  std::size_t max_idle = 20;
  Duration keep_alive = std::chrono::seconds(5);
  // Certificate authorities that TLS peers must chain to: a file of PEM
  // certificates and a folder of them in OpenSSL's hashed form (either may
  // be empty).
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
  std::string ca_dir;
  // When set, TLS peers are verified with it and ca_file and ca_dir are not
  // read.
  std::shared_ptr<TlsContext> tls;
  // When set (and `tls` is not), each new TLS connection is verified with
  // the authorities it holds for ca_file (ca_dir is not read), loaded again
  // when the file changes; an idle connection opened under authorities since
  // replaced is closed instead of used again. For a long-lived client whose
  // authorities may be renewed while it runs.
  std::shared_ptr<TlsTrust> trust;
  // HTTP proxies ("http://[user:password@]host[:port]", port 80 when
  // absent) for http and https URLs; empty: none. `no_proxy` lists hosts
  // reached directly, comma-separated: a name also exempts its subdomains
  // (a leading "." is allowed), "host:port" only that port, "*" every host.
  // Credentials in a proxy URL go in a Basic Proxy-Authorization header of
  // the CONNECT request only.
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // Replaces the network when set.
  std::shared_ptr<Transport> transport;
};

class HttpClient {
 public:
  // Must be built and used on one event loop's thread.
  HttpClient(Executor executor, ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the reply's head has arrived.
  // Throws UpstreamError for transport failures (an HTTP error status is a
  // reply, not a failure) and core::InvalidValue for a URL it cannot use.
  Task<std::unique_ptr<ClientResponse>> send(ClientRequest request);

  // Closes idle connections; the client may not be used afterwards.
  void close() noexcept;

  // Closes the idle connections kept past `keep_alive`. The pool closes
  // them only when it is next used: an owner whose traffic may stop calls
  // this now and then, or they stay open until then.
  void close_expired() noexcept;

  const ClientOptions& options() const noexcept { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<Transport> transport_;
};

// `base` with what the process environment says about certificates and
// proxies, for the clients that are to follow it as other programs on the
// machine do (the gateway's upstream sessions): SSL_CERT_FILE, else
// SSL_CERT_DIR, else the system bundle; HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY, the lower-case names first. Every other client takes nothing
// from the environment.
ClientOptions environment_options(ClientOptions base = {});

// The network transport on its own (the client's default).
std::shared_ptr<Transport> network_transport(Executor executor, const ClientOptions& options);

}  // namespace brindlecoast::net
