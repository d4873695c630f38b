#pragma once
// The client SDK: PelmoraClient, the small synchronous client of the hosted
// service's bounded recovery contract (store an original, recover it by
// handle in verified chunks, delete it, compress a text, call a component
// action), and the one rule for acceptable service base URLs, which the
// relay and the installer apply by building a client from the URL alone.
//
// Every request carries the client's headers, follows no redirect and needs
// a 2xx answer before its body is read as JSON; any other status (a
// redirect included) is StatusError. The HTTP client reads nothing from the
// environment: no proxy, no certificate locations, no credentials.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/headers.hpp"

namespace brindlecoast::service::sdk {

// A failed check of the recovery contract.
class RecoveryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer outside 200 to 299.
class StatusError : public core::Error {
 public:
  StatusError(int status, const std::string& message) : core::Error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// A blocking HTTP client: each request runs on a private event loop under
// the time-out, which bounds connecting, every read and write, and the
// exchange as a whole. Redirects are never followed. A caller may hand one
// to several PelmoraClients; closing them leaves it open.
class Http {
 public:
  struct Reply {
    int status = 0;
    net::Headers headers;
    std::string body;
  };

  explicit Http(double timeout = 30);
  virtual ~Http() = default;
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // One exchange; net::UpstreamError for the network (a time-out included),
  // core::InvalidValue for a URL it cannot use, and an answer body over
  // `max_body` bytes is UpstreamError too. After close() every request fails.
  virtual Reply request(const std::string& method, const std::string& url, const net::Headers& headers,
                        const std::string& body, std::size_t max_body);
  void close() noexcept { closed_ = true; }
  bool closed() const noexcept { return closed_; }

 private:
  double timeout_;
  bool closed_ = false;
};

inline constexpr std::size_t kMaxOriginal = 4000000;
inline constexpr std::size_t kMaxChunk = 65536;
inline constexpr int kRecoveryRequests = 64;

class PelmoraClient {
 public:
  struct Options {
    // Performs the requests when given (its own time-outs then apply).
    std::shared_ptr<Http> client;
    double timeout = 30;
  };

  // Checks `base_url` (core::InvalidValue "A valid gateway origin is
  // required": not http or https, no host, a user name, a password, a query
  // or a fragment; "Remote gateways must use HTTPS": plain http to a host
  // other than localhost, 127.0.0.1 and ::1). Sends nothing.
  explicit PelmoraClient(std::string_view base_url, std::string api_key = "");
  PelmoraClient(std::string_view base_url, std::string api_key, Options options);
  ~PelmoraClient() { close(); }
  PelmoraClient(const PelmoraClient&) = delete;
  PelmoraClient& operator=(const PelmoraClient&) = delete;

  // POST /pelmora/originals; the original record, checked against `raw`.
  core::Json store_bytes(std::string_view raw, const core::Json& ttl = 3600);
  // The original's exact bytes, in verified chunks of at most 65,536 bytes,
  // in at most 64 requests.
  std::string recover_bytes(const core::Json& record);
  core::Json delete_original(const core::Json& handle);
  core::Json compress(const core::Json& text, const core::Json& fidelity = "value_preserving");
  // POST /pelmora/v1/<action> with `members` as the body.
  core::Json component(std::string_view action, const core::JsonObject& members = {});

  // Closes the HTTP client when this client built it.
  void close() noexcept;

  const std::string& base_url() const noexcept { return base_url_; }
  const net::Headers& headers() const noexcept { return headers_; }
  bool owned_client() const noexcept { return owned_; }

 private:
  core::Json call(const std::string& method, const std::string& path, const std::optional<core::Json>& body);

  std::string base_url_;
  net::Headers headers_;
  std::shared_ptr<Http> client_;
  bool owned_ = false;
};

// The origin check alone: the base URL without its trailing slashes.
std::string checked_origin(std::string_view base_url);

}  // namespace brindlecoast::service::sdk
