#include "brindlecoast/net/client.hpp"

#include <array>
#include <deque>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/net/chunk_framing.hpp"
#include "brindlecoast/net/client_internal.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/semaphore.hpp"

namespace brindlecoast::net {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool plain_target(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

Origin origin_of(const std::string& url) {
  if (!plain_target(url)) throw core::InvalidValue("Invalid upstream URL");
  core::url::SplitUrl split = core::url::split(url);
  Origin origin;
  if (split.scheme == "https") {
    origin.tls = true;
  } else if (split.scheme != "http") {
    throw core::InvalidValue("Invalid upstream URL");
  }
  if (split.hostname.empty()) throw core::InvalidValue("Invalid upstream URL");
  origin.host = split.hostname;
  origin.port = origin.tls ? 443 : 80;
  // The port follows the host (after the closing bracket of an IP literal).
  std::string_view netloc = split.netloc;
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  std::size_t host_end = netloc.front() == '[' ? netloc.find(']') + 1 : netloc.find(':');
  if (host_end != std::string_view::npos && host_end < netloc.size() && netloc[host_end] == ':') {
    std::string_view digits = netloc.substr(host_end + 1);
    if (!digits.empty()) {
      unsigned long port = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') throw core::InvalidValue("Invalid upstream URL");
        const std::optional<unsigned long> next = core::arith::append_digit<unsigned long>(port, c - '0', 65535);
        if (!next) throw core::InvalidValue("Invalid upstream URL");
        port = *next;
      }
      origin.port = static_cast<std::uint16_t>(port);
    }
  }
  const bool literal6 = origin.host.find(':') != std::string::npos;
  origin.host_header = literal6 ? "[" + origin.host + "]" : origin.host;
  if (origin.port != (origin.tls ? 443 : 80)) origin.host_header += ":" + std::to_string(origin.port);
  origin.target = split.path.empty() ? "/" : split.path;
  if (!split.query.empty()) origin.target += "?" + split.query;
  return origin;
}

namespace {

std::string request_head(const ClientRequest& request, const Origin& origin) {
  std::size_t size = request.method.size() + origin.target.size() + origin.host_header.size() + 64;
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head.append(request.method).append(" ").append(origin.target).append(" HTTP/1.1\r\nhost: ");
  head.append(origin.host_header).append("\r\n");
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "host") || iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      throw core::InvalidValue("Invalid upstream header");
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  const bool expects_body = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.stream) {
    head += "transfer-encoding: chunked\r\n";
  } else if (!request.body.empty() || expects_body) {
    head += "content-length: " + std::to_string(request.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

struct Idle {
  std::string key;
  std::unique_ptr<Connection> connection;
  Semaphore::Permit permit;
  std::chrono::steady_clock::time_point since;
  // The authorities the connection's peer was verified with (TLS only).
  std::shared_ptr<TlsContext> tls;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Executor executor, ClientOptions options)
      : executor_(std::move(executor)), options_(std::move(options)),
        slots_(options_.max_connections == 0 ? 1 : options_.max_connections) {}

  struct Lease {
    std::unique_ptr<Connection> connection;
    Semaphore::Permit permit;
    bool reused = false;
    std::shared_ptr<TlsContext> tls;
  };

  Task<Lease> lease(const Origin& origin) {
    const std::string key = origin.key();
    const auto deadline = std::chrono::steady_clock::now() + options_.pool_timeout;
    for (;;) {
      if (closed_) throw UpstreamError(UpstreamError::Kind::Closed, "the client is closed");
      std::shared_ptr<TlsContext> tls = origin.tls ? authorities() : nullptr;
      if (std::optional<Lease> kept = take_idle(key, tls)) co_return std::move(*kept);
      auto permit = slots_.try_acquire();
      if (!permit && !idle_.empty()) {
        // Make room by closing the longest-idle connection of another origin.
        idle_.front().connection->close();
        idle_.pop_front();
        permit = slots_.try_acquire();
      }
      if (!permit) {
        // Every slot is taken: wait for one to come free, or for a
        // connection to come back idle (this origin's to reuse, another's
        // to close), whichever is first.
        const auto now = std::chrono::steady_clock::now();
        if (now < deadline) {
          Waiting waiting(*this);
          auto woken = co_await (slots_.acquire(deadline - now) || returned_->wait());
          if (woken.index() == 1) continue;
          permit = std::move(std::get<0>(woken));
        }
        if (!permit) throw UpstreamError(UpstreamError::Kind::PoolTimeout, "no upstream connection became free in time");
        if (closed_) throw UpstreamError(UpstreamError::Kind::Closed, "the client is closed");
      }
      std::unique_ptr<Connection> connection =
          origin.tls ? make_tls_connection(executor_, tls) : make_plain_connection(executor_);
      const std::optional<Tunnel> tunnel = tunnel_for(options_, origin);
      co_await connection->connect(origin.host, origin.port, options_.connect_timeout, tunnel ? &*tunnel : nullptr);
      co_return Lease{std::move(connection), std::move(*permit), false, std::move(tls)};
    }
  }

  void give_back(const std::string& key, Lease lease) {
    if (closed_ || options_.max_idle == 0) {
      lease.connection->close();
      return;
    }
    idle_.push_back({key, std::move(lease.connection), std::move(lease.permit), std::chrono::steady_clock::now(),
                     std::move(lease.tls)});
    while (idle_.size() > options_.max_idle) {
      idle_.front().connection->close();
      idle_.pop_front();
    }
    // An idle connection holds its slot: whoever waits for one looks again.
    if (returned_) returned_->notify();
  }

  void close() noexcept {
    closed_ = true;
    for (auto& entry : idle_) entry.connection->close();
    idle_.clear();
    if (returned_) returned_->notify();
  }

  // The idle connections are in the order they came back: the longest idle
  // first.
  void close_expired() noexcept {
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && now - idle_.front().since >= options_.keep_alive) {
      idle_.front().connection->close();
      idle_.pop_front();
    }
  }

  const ClientOptions& options() const noexcept { return options_; }

 private:
  // The newest idle connection of `key` when it is still fit to use: within
  // its keep-alive, verified with the authorities `tls`, not closed by the
  // peer. An unfit one is closed.
  std::optional<Lease> take_idle(const std::string& key, const std::shared_ptr<TlsContext>& tls) {
    const auto now = std::chrono::steady_clock::now();
    // Newest first: the most recently used connection is the likeliest alive.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key != key) continue;
      Idle entry = std::move(*it);
      idle_.erase(std::next(it).base());
      if (now - entry.since < options_.keep_alive && entry.tls == tls && entry.connection->usable_idle()) {
        return Lease{std::move(entry.connection), std::move(entry.permit), true, std::move(entry.tls)};
      }
      entry.connection->close();
      break;
    }
    return std::nullopt;
  }

  // What TLS peers are verified with now.
  std::shared_ptr<TlsContext> authorities() {
    if (options_.tls) return options_.tls;
    if (options_.trust) return options_.trust->get(options_.ca_file);
    if (!tls_) tls_ = make_tls_context(options_.ca_file, options_.ca_dir);
    return tls_;
  }

  Executor executor_;
  ClientOptions options_;
  Semaphore slots_;
  std::deque<Idle> idle_;
  // Wakes the leases waiting for a slot when a connection comes back idle.
  // It exists only while one waits: a pool may be closed and destroyed
  // after its loop has gone, when no timer of the loop may be touched.
  std::unique_ptr<Event> returned_;
  std::size_t waiting_ = 0;
  struct Waiting {
    explicit Waiting(Pool& owner) : pool(owner) {
      if (pool.waiting_++ == 0) pool.returned_ = std::make_unique<Event>(pool.executor_);
    }
    ~Waiting() {
      if (--pool.waiting_ == 0) pool.returned_.reset();
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    Pool& pool;
  };
  std::shared_ptr<TlsContext> tls_;
  bool closed_ = false;
};

class PooledResponse : public ClientResponse {
 public:
  PooledResponse(std::shared_ptr<Pool> pool, std::string key, Pool::Lease lease, Duration timeout)
      : pool_(std::move(pool)), key_(std::move(key)), lease_(std::move(lease)), timeout_(timeout) {}
  ~PooledResponse() override { close(); }

  Task<std::optional<std::string>> next() override {
    if (!lease_.connection) co_return std::nullopt;
    std::optional<std::string> chunk;
    std::exception_ptr error;
    try {
      chunk = co_await lease_.connection->read_chunk(timeout_);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      drop();
      std::rethrow_exception(error);
    }
    if (!chunk) finish();
    co_return chunk;
  }

  void close() noexcept override {
    if (!lease_.connection) return;
    if (lease_.connection->body_done() && lease_.connection->keep_alive()) {
      finish();
    } else {
      drop();
    }
  }

  bool ready() const noexcept override { return !lease_.connection || lease_.connection->body_ready(); }
  bool at_end() const noexcept override { return !lease_.connection || lease_.connection->body_done(); }

  void settle_if_empty() {
    if (lease_.connection && lease_.connection->body_done()) finish();
  }

 private:
  void finish() noexcept {
    if (!lease_.connection) return;
    if (lease_.connection->keep_alive()) {
      pool_->give_back(key_, std::move(lease_));
    } else {
      drop();
    }
  }
  void drop() noexcept {
    if (lease_.connection) lease_.connection->close();
    lease_.connection.reset();
    lease_.permit.release();
  }

  std::shared_ptr<Pool> pool_;
  std::string key_;
  Pool::Lease lease_;
  Duration timeout_;
};

// The head, then the chunks of a streamed request body with chunked
// framing, then its end. Each chunk leaves with the framing around it (the
// first with the head, unless `head_alone`), and the end with the last
// chunk when the stream already knows it has ended; a chunk is sent as soon
// as it is pulled. `pulled` is set once the stream has been pulled.
Task<void> send_chunks(Connection& connection, std::string_view head, bool head_alone, BodyStream& stream,
                       Duration timeout, bool& pulled) {
  if (head_alone) co_await connection.write(head, timeout);
  std::string_view unsent = head_alone ? std::string_view() : head;
  detail::ChunkSizeLine line;
  bool ended = false;
  for (;;) {
    std::optional<std::string> chunk = co_await stream.next();
    pulled = true;
    if (!chunk) break;
    if (chunk->empty()) continue;
    // The CRLF after the chunk, with the end when nothing follows it.
    ended = stream.finished();
    const std::array<std::string_view, 4> parts{unsent, line.of(chunk->size()), *chunk,
                                                ended ? detail::kChunkEndThenLast : detail::kChunkEnd};
    co_await connection.write(parts, timeout);
    unsent = {};
    if (ended) break;
  }
  if (ended) {
    // The stream said it had ended: the pull that confirms it reads nothing.
    if (std::optional<std::string> rest = co_await stream.next(); rest && !rest->empty()) {
      throw UpstreamError(UpstreamError::Kind::Write, "the request body went on after its end");
    }
    co_return;
  }
  const std::array<std::string_view, 2> parts{unsent, detail::kLastChunk};
  co_await connection.write(parts, timeout);
}

// Methods whose repetition has the effect of one request.
bool idempotent(std::string_view method) noexcept {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

class NetworkTransport : public Transport {
 public:
  NetworkTransport(Executor executor, const ClientOptions& options)
      : pool_(std::make_shared<Pool>(std::move(executor), options)) {}
  ~NetworkTransport() override { pool_->close(); }

  Task<std::unique_ptr<ClientResponse>> send(ClientRequest request) override {
    const Origin origin = origin_of(request.url);
    const std::string head = request_head(request, origin);
    const Duration read_timeout = request.timeout.value_or(pool_->options().read_timeout);
    for (int attempt = 0;; ++attempt) {
      Pool::Lease lease = co_await pool_->lease(origin);
      const bool reused = lease.reused;
      std::exception_ptr error;
      ReplyHead reply;
      bool pulled = false;  // a chunk of a streamed body was taken: no second try
      try {
        const Duration write_timeout = pool_->options().write_timeout;
        if (request.stream) {
          // On a reused connection the head goes first, alone: the peer
          // may have closed it meanwhile, and a failed write that took no
          // chunk yet can still go again on another connection.
          co_await send_chunks(*lease.connection, head, reused, *request.stream, write_timeout, pulled);
        } else {
          const std::array<std::string_view, 2> parts{head, request.body};
          co_await lease.connection->write(parts, write_timeout);
        }
        reply = co_await lease.connection->read_head(request.method == "HEAD", read_timeout);
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        lease.connection->close();
        // A kept-alive connection that the server closed just as we reused
        // it: send the request again once. A failed write means the server
        // never had the whole request. A close after the request was written
        // cannot tell "never read" from "acted on, then gone", so only a
        // method that may be repeated goes again: a second POST could charge
        // or refund twice.
        bool stale = false;
        try {
          std::rethrow_exception(error);
        } catch (const UpstreamError& failure) {
          stale = reused && attempt == 0 && !pulled &&
                  (failure.kind() == UpstreamError::Kind::Write ||
                   (failure.kind() == UpstreamError::Kind::Closed && idempotent(request.method)));
        } catch (...) {
        }
        if (stale) continue;
        std::rethrow_exception(error);
      }
      auto response = std::make_unique<PooledResponse>(pool_, origin.key(), std::move(lease), read_timeout);
      response->status = reply.status;
      response->reason = std::move(reply.reason);
      response->headers = std::move(reply.headers);
      response->settle_if_empty();
      co_return response;
    }
  }

  void close() noexcept override { pool_->close(); }
  void close_expired() noexcept override { pool_->close_expired(); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

Task<std::string> ClientResponse::read_all(std::size_t limit) {
  std::string body;
  while (auto chunk = co_await next()) {
    if (chunk->size() > limit - body.size()) {
      close();
      throw UpstreamError(UpstreamError::Kind::Protocol, "upstream body exceeds the limit");
    }
    body += *chunk;
  }
  co_return body;
}

std::shared_ptr<Transport> network_transport(Executor executor, const ClientOptions& options) {
  return std::make_shared<NetworkTransport>(std::move(executor), options);
}

HttpClient::HttpClient(Executor executor, ClientOptions options) : options_(std::move(options)) {
  transport_ = options_.transport ? options_.transport : network_transport(std::move(executor), options_);
}

HttpClient::~HttpClient() { close(); }

Task<std::unique_ptr<ClientResponse>> HttpClient::send(ClientRequest request) {
  co_return co_await transport_->send(std::move(request));
}

void HttpClient::close() noexcept {
  if (transport_) transport_->close();
}

void HttpClient::close_expired() noexcept {
  if (transport_) transport_->close_expired();
}

}  // namespace brindlecoast::net
