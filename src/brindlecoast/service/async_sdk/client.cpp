/*
 * Sends JSON POSTs to the gateway and hands back either one parsed reply or a sequence of raw
 * chunks. Both compress and component go through post, which reads the whole reply under a size
 * cap, while stream only prepares a Stream whose first next() does the sending. Both paths build
 * requests with json_post and check the status before they touch the body. A Stream shares the
 * HttpClient of the object that made it, so the connection pool has several holders.
 */
#include "brindlecoast/service/async_sdk.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::service::async_sdk {

using core::Json;
using net::Task;

namespace {

// A whole JSON reply is read into memory; more than this is no reply of
// the service's.
constexpr std::size_t kMaxReply = 16 * 1024 * 1024;

constexpr std::array<std::string_view, 3> kProviderPaths = {"/v1/responses", "/v1/messages", "/v1/chat/completions"};

// The action is appended to a URL path, so this also keeps out slashes, dots and query marks; an
// empty action is refused too.
bool action_form(std::string_view action) {
  if (action.empty()) return false;
  for (char c : action) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// Redirects are not followed, so a 302 ends up here as a StatusError just as a 500 does.
void require_success(int status, std::string_view path) {
  if (status < 200 || status > 299) {
    throw StatusError(status, "HTTP " + std::to_string(status) + " from POST " + std::string(path));
  }
}

// A POST of `body` as JSON to `url` with `headers`.
net::ClientRequest json_post(std::string url, const net::Headers& headers, const Json& body) {
  net::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = headers;
  request.headers.set("content-type", "application/json");
  request.body = core::dumps(body);
  return request;
}

// One number sets four separate limits, so a request that passes through several phases can last
// longer than timeout in total.
net::ClientOptions built_options(double timeout) {
  net::ClientOptions options;
  const auto limit = std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(timeout));
  options.connect_timeout = limit;
  options.read_timeout = limit;
  options.write_timeout = limit;
  options.pool_timeout = limit;
  return options;
}

}  // namespace

// ---- Stream -----------------------------------------------------------------

void Stream::close() noexcept {
  // Repeated calls are harmless, because reply_ is null after the first. A moved-from Stream has a
  // null reply_ as well, so its destructor closes nothing.
  ended_ = true;
  if (reply_) {
    reply_->close();
    reply_.reset();
  }
}

Task<std::optional<std::string>> Stream::next() {
  if (ended_) co_return std::nullopt;
  try {
    if (!started_) {
      // Set before anything can fail, so the request is sent at most once per Stream.
      started_ = true;
      bool known = false;
      // The whole path is compared, so a trailing slash or an added query is refused before
      // anything is sent.
      for (std::string_view accepted : kProviderPaths) known = known || accepted == path_;
      if (!known) throw core::InvalidValue("Invalid provider path");
      net::ClientRequest request = json_post(url_ + path_, headers_, body_);
      // Kept in the member before the status check, so that the handler below can close a reply
      // whose status is refused.
      reply_ = co_await client_->send(std::move(request));
      require_success(reply_->status, path_);
    }
    std::optional<std::string> chunk = co_await reply_->next();
    if (!chunk) close();
    co_return chunk;
  } catch (...) {
    // A failure, a refusal and a cancellation alike end the sequence with
    // its reply closed.
    close();
    // Rethrows the original exception; since close() has set ended_, a later next() returns
    // nothing instead of trying again.
    throw;
  }
}

// ---- AsyncPelmoraClient -------------------------------------------------------

AsyncPelmoraClient::AsyncPelmoraClient(net::Executor executor, std::string_view base_url, std::string api_key)
    : AsyncPelmoraClient(std::move(executor), base_url, std::move(api_key), Options{}) {}

AsyncPelmoraClient::AsyncPelmoraClient(net::Executor executor, std::string_view base_url, std::string api_key,
                                       Options options)
    : base_url(sdk::checked_origin(base_url)) {
  // With an empty key no header is added at all, rather than one with an empty value.
  if (!api_key.empty()) headers.add("x-pelmora-key", std::move(api_key));
  if (options.client) {
    // In this branch owned stays false, and neither the executor nor options.timeout is used.
    client = std::move(options.client);
  } else {
    client = std::make_shared<net::HttpClient>(std::move(executor), built_options(options.timeout));
    owned = true;
  }
}

Task<void> AsyncPelmoraClient::close() {
  if (owned && client) client->close();
  co_return;
}

Task<Json> AsyncPelmoraClient::post(std::string path, Json body) {
  net::ClientRequest request = json_post(base_url + path, headers, body);
  std::unique_ptr<net::ClientResponse> reply = co_await client->send(std::move(request));
  try {
    require_success(reply->status, path);
    const std::string text = co_await reply->read_all(kMaxReply);
    // Parsed inside the try, so text that is not valid JSON closes the reply in the same way as a
    // bad status or a failed read.
    co_return core::strict_loads(text);
  } catch (...) {
    reply->close();
    throw;
  }
}

Task<Json> AsyncPelmoraClient::compress(Json text, Json fidelity) {
  // Built before the await: GCC 12 cannot keep the literals of an
  // initializer list alive across one.
  core::JsonObject body;
  body.set("text", std::move(text));
  body.set("fidelity", std::move(fidelity));
  co_return co_await post("/pelmora/compress", Json(std::move(body)));
}

Task<Json> AsyncPelmoraClient::component(std::string action, core::JsonObject members) {
  // Checked before post is called, so a malformed action never reaches the network.
  if (!action_form(action)) throw core::InvalidValue("Invalid component action");
  co_return co_await post("/pelmora/v1/" + action, Json(std::move(members)));
}

Stream AsyncPelmoraClient::stream(std::string path, Json body, std::optional<net::Headers> provider_headers) {
  // A new map: the provider's headers, then ours over them.
  net::Headers merged = provider_headers ? *provider_headers : net::Headers{};
  for (const auto& [name, value] : headers.items()) merged.set(name, value);
  // The Stream gets its own merged headers and URL, so later changes to this object's headers or
  // base_url do not affect it.
  return Stream(client, base_url, std::move(path), std::move(body), std::move(merged));
}

}  // namespace brindlecoast::service::async_sdk
