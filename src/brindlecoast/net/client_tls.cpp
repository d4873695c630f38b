// TLS upstream connections: SNI, peer verification against the configured
// CA file and a host-name check.

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "brindlecoast/net/client_connection.hpp"

namespace brindlecoast::net {

namespace ssl = boost::asio::ssl;

struct TlsContext {
  TlsContext() : context(ssl::context::tls_client) {}
  ssl::context context;
};

namespace {

using TlsStream = detail::beast::ssl_stream<detail::beast::tcp_stream>;

// The time-outs belong to the TCP layer under the TLS stream, so deadlines are set there.
struct Lowest {
  detail::beast::tcp_stream& operator()(TlsStream& stream) const noexcept { return stream.next_layer(); }
};

class TlsConnection : public detail::BasicConnection<TlsStream, Lowest> {
 public:
  // The base is initialised before context_, so the pointer is still set when its context is read
  // for the stream, and is moved from only afterwards.
  TlsConnection(const Executor& executor, std::shared_ptr<TlsContext> context)
      : BasicConnection(Lowest{}, executor, context->context), context_(std::move(context)) {}

  Task<void> connect(const std::string& host, std::uint16_t port, Duration timeout, const Tunnel* tunnel) override {
    // Taken before connecting, so the handshake gets only what is left: with a timeout of 10 s and
    // 4 s spent on connecting, it has 6 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (tunnel != nullptr) {
      co_await detail::open_tunnel(stream_.next_layer(), *tunnel, host, port, timeout);
    } else {
      co_await detail::connect_tcp(stream_.next_layer(), host, port, timeout);
    }
    // The parse serves as a test: `literal` holds an error when `host` is not an IP address, so
    // the condition below sets SNI for names and skips it for addresses.
    boost::system::error_code literal;
    boost::asio::ip::make_address(host, literal);
    // SNI names a host, never an address.
    if (literal && !SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str())) {
      throw UpstreamError(UpstreamError::Kind::Connect, "cannot set the TLS server name");
    }
    // Both settings must precede the handshake, which applies them. The certificate is checked
    // against the origin's `host`, also when a proxy carries the bytes.
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification(host));
    stream_.next_layer().expires_at(deadline);
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::client, detail::kTuple);
    stream_.next_layer().expires_never();
    detail::throw_if_cancelled(ec);
    if (ec) {
      throw detail::failure(UpstreamError::Kind::Connect, UpstreamError::Kind::ConnectTimeout, ec,
                            "TLS handshake with " + host);
    }
  }

 private:
  // Holds a share of the context, so TlsTrust can replace its own while this connection keeps the
  // one it began with.
  std::shared_ptr<TlsContext> context_;
};

}  // namespace

std::shared_ptr<TlsContext> make_tls_context(const std::string& ca_file, const std::string& ca_dir) {
  auto context = std::make_shared<TlsContext>();
  boost::system::error_code ec;
  // With these versions excluded, TLS 1.2 is the oldest that can be negotiated.
  context->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                               ec);
  if (!ca_file.empty()) {
    context->context.load_verify_file(ca_file, ec);
    if (ec) throw UpstreamError(UpstreamError::Kind::Connect, "cannot load the CA file " + ca_file + ": " + ec.message());
  }
  if (!ca_dir.empty()) {
    context->context.add_verify_path(ca_dir, ec);
    if (ec) throw UpstreamError(UpstreamError::Kind::Connect, "cannot use the CA folder " + ca_dir + ": " + ec.message());
  }
  context->context.set_verify_mode(ssl::verify_peer);
  return context;
}

// Keeps one context and reloads it when the file name or its modification time differs, or when
// that time cannot be read. The time is read before the load, so a file changed meanwhile shows a
// mismatch on the next call. The lock is held through the load, so concurrent callers wait and
// share the result.
std::shared_ptr<TlsContext> TlsTrust::get(const std::string& ca_file) {
  const std::string file = ca_file.empty() ? ClientOptions().ca_file : ca_file;
  std::error_code ec;
  const std::filesystem::file_time_type modified = std::filesystem::last_write_time(file, ec);
  std::lock_guard guard(lock_);
  if (!context_ || file != file_ || ec || modified != modified_) {
    // If this throws, the earlier context, name and time all stay in place, and the next call
    // tries again.
    context_ = make_tls_context(file);
    file_ = file;
    modified_ = modified;
  }
  return context_;
}

ssl::context& native_context(TlsContext& context) { return context.context; }

// `context` must not be null, because the constructor dereferences it.
std::unique_ptr<Connection> make_tls_connection(const Executor& executor, std::shared_ptr<TlsContext> context) {
  return std::make_unique<TlsConnection>(executor, std::move(context));
}

}  // namespace brindlecoast::net
