// Downloading a pricing page: one GET on a private event loop, redirects
// followed by hand (the kit's client never follows one), the whole exchange
// under one deadline, the body read up to its cap.

#include <chrono>
#include <memory>
#include <system_error>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "pelmora_shell/price_sync.hpp"

namespace pelmora_shell::price_sync {

namespace {

namespace net = brindlecoast::net;

// A page may come over https from anywhere, and over plain http only from
// this machine: a page in the clear across a network could be rewritten on
// its way.
bool may_fetch(const std::string& url) {
  try {
    const core::url::SplitUrl split = core::url::split(url);
    if (split.hostname.empty()) return false;
    if (split.scheme == "https") return true;
    if (split.scheme != "http") return false;
    return split.hostname == "127.0.0.1" || split.hostname == "localhost" || split.hostname == "::1";
  } catch (const core::InvalidValue&) {
    return false;
  }
}

// 300 and 304 are left out: they are not followed and end as a failed status in download.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const char* status_class(int status) {
  if (status < 200) return "Informational response";
  if (status < 400) return "Redirect response";
  if (status < 500) return "Client error";
  return "Server error";
}

// Fills `body` only after a complete 2xx answer, so a failure leaves it untouched. `url` is taken
// by value because the coroutine rewrites it at each redirect and needs it across suspensions.
net::Task<void> download(std::string url, double timeout, std::string& body) {
  net::ClientOptions options;
  const auto limit = std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(timeout));
  // Each phase may use the whole limit, so these alone would let a slow exchange add up to more.
  // The deadline in _fetch bounds the sum.
  options.connect_timeout = limit;
  options.read_timeout = limit;
  options.write_timeout = limit;
  options.pool_timeout = limit;
  options.max_connections = 1;
  options.max_idle = 0;
  net::HttpClient client(co_await boost::asio::this_coro::executor, options);
  try {
    for (int redirects = 0;; ++redirects) {
      // Checked on every pass, so a redirect target meets the same rule as the first URL.
      if (!may_fetch(url)) throw FetchError("ConnectError", "not fetched over plain http from another host: " + url);
      net::ClientRequest request;
      request.url = url;
      request.headers.add("User-Agent", std::string(USER_AGENT));
      std::unique_ptr<net::ClientResponse> response = co_await client.send(std::move(request));
      const int status = response->status;
      const std::optional<std::string_view> location = response->headers.find("location");
      // A redirect status without a Location header falls through to the status check and fails
      // there.
      if (is_redirect(status) && location) {
        response->close();
        // With a maximum of 10, ten redirects are followed and the eleventh answer must be final:
        // `redirects` is 0 at the first request and 10 at the last.
        if (redirects == MAX_REDIRECTS) throw FetchError("HTTPStatusError", "Exceeded maximum allowed redirects.");
        url = core::url::resolve(url, *location);
        continue;
      }
      if (status < 200 || status > 299) {
        response->close();
        throw FetchError("HTTPStatusError", std::string(status_class(status)) + " '" + std::to_string(status) + " " +
                                                response->reason + "' for url '" + url + "'");
      }
      std::string raw;
      while (std::optional<std::string> chunk = co_await response->next()) {
        // Tested before appending, so `raw` never grows past the cap; a body of exactly MAX_BODY
        // bytes is accepted.
        if (raw.size() + chunk->size() > MAX_BODY) {
          response->close();
          throw ReaderError("response body over " + std::to_string(MAX_BODY >> 20) + " MiB");
        }
        raw += *chunk;
      }
      // Decoded as a whole, since a chunk may end in the middle of a multibyte character.
      body = core::text::decode_utf8_replace(raw);
      break;
    }
  } catch (...) {
    client.close();
    throw;
  }
  client.close();
}

}  // namespace

std::string _fetch(std::string_view url, double timeout) {
  // Written as a negation so that NaN is caught along with zero and negative values; all become
  // one millisecond.
  if (!(timeout > 0)) timeout = 0.001;
  std::string body;
  bool finished = false;
  try {
    net::EventLoop loop(1);
    // The captures live in the closure, not in the coroutine. The temporary closure lasts to the
    // end of this full expression, so it has to be called in place, within the argument of run.
    loop.run([&]() -> net::Task<void> {
      const auto limit = std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(timeout));
      finished = co_await net::within(limit, download(std::string(url), timeout, body));
    }());
  } catch (const net::UpstreamError& e) {
    if (e.is_timeout()) throw FetchError("Timeout", e.what());
    throw FetchError("ConnectError", e.what());
  } catch (const core::InvalidValue& e) {
    throw FetchError("ConnectError", e.what());
  } catch (const std::system_error& e) {
    throw FetchError("ConnectError", e.what());
  }
  // `finished` stays false when the deadline cuts the download off, and `body` must not be
  // returned then.
  if (!finished) throw FetchError("Timeout", "no complete answer within " + core::format_double(timeout) + " s");
  return body;
}

}  // namespace pelmora_shell::price_sync
