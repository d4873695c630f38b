#include <openssl/ssl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "pelmora_shell/account.hpp"

namespace pelmora_shell::account {
namespace fs = std::filesystem;
namespace core = brindlecoast::core;
namespace net = brindlecoast::net;

namespace {

constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// True when OpenSSL takes the file as a trust store.
bool loads(const std::string& file) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  return context && SSL_CTX_load_verify_locations(context.get(), file.c_str(), nullptr) == 1;
}

std::string shipped_bundle() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path() / "pelmora_shell" / "certs" / "ca-bundle.pem").string();
}

Json error_object(std::string_view kind) { return Json::object({{"error", Json::object({{"type", kind}})}}); }

net::Task<void> run_exchange(net::ClientRequest request, double timeout, Exchange& out) {
  net::ClientOptions options;
  const auto limit = std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(timeout));
  options.connect_timeout = limit;
  options.read_timeout = limit;
  options.write_timeout = limit;
  options.pool_timeout = limit;
  options.max_connections = 1;
  options.max_idle = 0;
  options.ca_file = ssl_context();
  net::HttpClient client(co_await boost::asio::this_coro::executor, options);
  try {
    auto response = co_await client.send(std::move(request));
    out.status = response->status;
    try {
      out.body = co_await response->read_all(MAX_BODY);
    } catch (const net::UpstreamError&) {
      out.body.reset();
    }
  } catch (const net::UpstreamError& error) {
    out.status.reset();
    out.failure = error.is_timeout() ? "Timeout" : "ConnectionError";
  } catch (const core::InvalidValue&) {
    out.status.reset();
    out.failure = "InvalidURL";
  } catch (const std::system_error&) {
    // An operating-system failure of the exchange, or its cancellation at
    // the deadline (which the caller reports as a time-out).
    out.status.reset();
    out.failure = "OSError";
  }
  client.close();
}

// Sends the request under one deadline for the whole exchange.
Exchange send(net::ClientRequest request, double timeout) {
  Exchange out;
  try {
    const core::url::SplitUrl split = core::url::split(request.url);
    if ((split.scheme != "http" && split.scheme != "https") || split.hostname.empty()) {
      out.failure = "InvalidURL";
      return out;
    }
  } catch (const core::InvalidValue&) {
    out.failure = "InvalidURL";
    return out;
  }
  if (!(timeout > 0)) timeout = 0.001;
  net::EventLoop loop(1);
  bool finished = false;
  loop.run([&]() -> net::Task<void> {
    const auto limit = std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(timeout));
    finished = co_await net::within(limit, run_exchange(std::move(request), timeout, out));
  }());
  if (!finished) {
    out = Exchange{};
    out.failure = "Timeout";
  }
  return out;
}

std::optional<Json> decode(const std::optional<std::string>& body) {
  if (!body || body->empty()) return std::nullopt;
  try {
    return core::loads_bytes(*body);
  } catch (const core::Rejected&) {
    return std::nullopt;
  }
}

Reply reply_of(const Exchange& out, const Json& without_status) {
  if (!out.status) return {std::nullopt, without_status};
  const std::optional<Json> body = decode(out.body);
  const bool success = *out.status >= 200 && *out.status <= 299;
  if (body) return {out.status, *body};
  if (success) return {std::nullopt, without_status};
  return {out.status, Json::object()};
}

}  // namespace

Exchange exchange(std::string_view method, std::string_view url,
                  const std::vector<std::pair<std::string, std::string>>& headers, std::string body, double timeout) {
  net::ClientRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  request.body = std::move(body);
  return send(std::move(request), timeout);
}

bool key_form(std::string_view key) noexcept {
  if (key.empty() || key.size() > 512) return false;
  for (const char c : key) {
    if (c < '\x21' || c > '\x7e') return false;
  }
  return true;
}

bool key_may_travel(std::string_view url) noexcept {
  try {
    const core::url::SplitUrl split = core::url::split(url);
    std::string scheme = split.scheme;
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (split.hostname.empty()) return false;
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const std::string& host = split.hostname;
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
  } catch (...) {
    return false;
  }
}

std::string ssl_context() {
  const char* named = std::getenv("PELMORA_CA_BUNDLE");
  const std::string candidate = named != nullptr && *named != '\0' ? std::string(named) : shipped_bundle();
  if (!candidate.empty() && loads(candidate)) return candidate;
  return SYSTEM_BUNDLE;
}

Reply fetch(std::string_view url, const std::optional<std::string>& key, double timeout) {
  net::ClientRequest request;
  request.method = "GET";
  request.url = std::string(url);
  if (key && !key->empty()) request.headers.add("x-pelmora-key", *key);
  const Exchange out = send(std::move(request), timeout);
  const Json failure = error_object(out.status ? "DecodeError" : out.failure);
  return reply_of(out, failure);
}

Reply post_json(std::string_view url, const Json& payload, double timeout) {
  net::ClientRequest request;
  request.method = "POST";
  request.url = std::string(url);
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  request.body = core::dumps(payload, options);
  request.headers.add("content-type", "application/json");
  return reply_of(send(std::move(request), timeout), Json::object());
}

}  // namespace pelmora_shell::account
