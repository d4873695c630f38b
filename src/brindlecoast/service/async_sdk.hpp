#pragma once
// The asynchronous client of the hosted service, for programs on an event
// loop: compress a text, call a component action, and stream a provider
// request through the optimizing gateway, handing the reply's raw bytes on
// as they arrive. The caller owns the provider credentials (sent as provider
// headers) and the retry policy: nothing is retried.
//
// Base URLs are checked as the synchronous client checks them (the same
// rule, the same messages). Every request carries the client's headers,
// follows no redirect and needs a status from 200 to 299 before its reply
// is used; any other status is sdk::StatusError.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/sdk.hpp"

namespace brindlecoast::service::async_sdk {

using sdk::StatusError;

class AsyncPelmoraClient;

// The raw chunks of one streamed provider reply, in order. Nothing is sent
// until the first next(); the reply is closed at its end, on close(), when
// the sequence is destroyed, and when next() fails or is cancelled, so no
// connection outlives the consumer. One consumer at a time.
class Stream {
 public:
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { close(); }

  // The next chunk; nothing once the body has ended (or after close()).
  // The first call checks the path (core::InvalidValue "Invalid provider
  // path"), sends the request and checks the status.
  net::Task<std::optional<std::string>> next();
  // Closes the reply now; later calls of next() give nothing.
  void close() noexcept;

 private:
  friend class AsyncPelmoraClient;
  Stream(std::shared_ptr<net::HttpClient> client, std::string url, std::string path, core::Json body,
         net::Headers headers)
      : client_(std::move(client)),
        url_(std::move(url)),
        path_(std::move(path)),
        body_(std::move(body)),
        headers_(std::move(headers)) {}

  std::shared_ptr<net::HttpClient> client_;
  std::string url_;
  std::string path_;
  core::Json body_;
  net::Headers headers_;
  std::unique_ptr<net::ClientResponse> reply_;
  bool started_ = false;
  bool ended_ = false;
};

class AsyncPelmoraClient {
 public:
  struct Options {
    // Performs the requests when given, with its own settings; it stays the
    // caller's to close.
    std::shared_ptr<net::HttpClient> client;
    // Seconds, for connecting, every read and write and the wait for a
    // pooled connection of a client built here.
    double timeout = 120;
  };

  // Checks `base_url` (core::InvalidValue "A valid gateway origin is
  // required" or "Remote gateways must use HTTPS"); sends nothing. A client
  // built here runs on `executor`, the caller's loop, and reads nothing
  // from the environment.
  AsyncPelmoraClient(net::Executor executor, std::string_view base_url, std::string api_key = "");
  AsyncPelmoraClient(net::Executor executor, std::string_view base_url, std::string api_key, Options options);
  AsyncPelmoraClient(const AsyncPelmoraClient&) = delete;
  AsyncPelmoraClient& operator=(const AsyncPelmoraClient&) = delete;

  // Closes the HTTP client when this client built it.
  net::Task<void> close();

  // POST /pelmora/compress {"text", "fidelity"}: the reply, whole.
  net::Task<core::Json> compress(core::Json text, core::Json fidelity = "value_preserving");
  // POST /pelmora/v1/<action> with `members` as the body; core::InvalidValue
  // "Invalid component action" unless the action is of [a-z-]+.
  net::Task<core::Json> component(std::string action, core::JsonObject members = {});
  // A streamed POST of `body` to `path` ("/v1/responses", "/v1/messages" or
  // "/v1/chat/completions"), with `provider_headers` and then the client's
  // own headers (its key wins over a provider header of the same name).
  Stream stream(std::string path, core::Json body, std::optional<net::Headers> provider_headers = std::nullopt);

  // Runs `body` with this client and closes it on every way out, the
  // failure of `body` passing on.
  template <class F>
  net::Task<void> scoped(F body) {
    std::exception_ptr failure;
    try {
      co_await body(*this);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await net::continue_after_cancellation();
    co_await close();
    if (failure) std::rethrow_exception(failure);
  }

  std::string base_url;
  net::Headers headers;
  std::shared_ptr<net::HttpClient> client;
  bool owned = false;

 private:
  net::Task<core::Json> post(std::string path, core::Json body);
};

}  // namespace brindlecoast::service::async_sdk
