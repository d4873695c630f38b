// The payment provider's REST API: a blocking client bounded in time and
// size, and the read of one current object.

#include <exception>
#include <memory>
#include <optional>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/net/blocking_client.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/commerce/refusals.hpp"

namespace brindlecoast::service::commerce {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and a negative char is simply
// false.
bool alnum(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// stripe_fetch() puts the resource into the URL path unescaped, so a name outside this list is
// refused there before a request is made.
constexpr std::string_view RESOURCES[] = {"subscriptions", "invoices", "refunds", "charges"};

}  // namespace

// Accepts the prefix, an underscore and 1 to 180 ASCII letters or digits: with "sub", "sub_1a"
// passes while "sub_" and "sub_a-b" are refused. The result refers to the argument itself, so a
// caller that passes a temporary must copy the text within the same expression.
const core::Json& stripe_id(const core::Json& value, std::string_view prefix) {
  auto bad = [] { return core::Refusal(refusals::invalid_billing_identifier); };
  if (!value.is_string()) throw bad();
  const std::string& text = value.as_string();
  // The length test comes first because it keeps the underscore lookup in range and leaves at
  // least one character of body: for "in" the shortest accepted text has four characters, such as
  // "in_x".
  if (text.size() < prefix.size() + 2 || text.compare(0, prefix.size(), prefix) != 0 || text[prefix.size()] != '_') {
    throw bad();
  }
  const std::size_t body = text.size() - prefix.size() - 1;
  if (body > 180) throw bad();
  for (std::size_t i = prefix.size() + 1; i < text.size(); ++i) {
    if (!alnum(text[i])) throw bad();
  }
  return value;
}

ProviderStatusError::ProviderStatusError(int status)
    : core::Error("payment provider answered HTTP " + std::to_string(status)), status_(status) {}

namespace {

// PROVIDER_TIMEOUT for every step, `connections` open and as many kept.
net::ClientOptions provider_client_options(const ProviderOptions& options, std::size_t connections) {
  net::ClientOptions client;
  client.connect_timeout = PROVIDER_TIMEOUT;
  client.read_timeout = PROVIDER_TIMEOUT;
  client.write_timeout = PROVIDER_TIMEOUT;
  client.pool_timeout = PROVIDER_TIMEOUT;
  client.max_connections = connections;
  client.max_idle = connections;
  // An empty path keeps the default of ClientOptions instead of overwriting it.
  if (!options.ca_file.empty()) client.ca_file = options.ca_file;
  client.transport = options.transport;
  client.tls = options.tls;
  return client;
}

}  // namespace

// Only the CA file is passed on, so transport and tls keep their defaults. Unlike the client
// exchange() makes for itself, this one is given a TlsTrust of its own.
std::shared_ptr<net::BlockingClient> shared_provider_client(const std::string& ca_file, std::size_t connections) {
  ProviderOptions options;
  options.ca_file = ca_file;
  net::ClientOptions client = provider_client_options(options, connections);
  client.trust = std::make_shared<net::TlsTrust>();
  return std::make_shared<net::BlockingClient>(std::move(client));
}

struct ProviderClient::Impl {
  ProviderOptions options;
  // A client of this object's own runs each exchange on the calling thread,
  // on a loop made at the first one; its pool lives on the loop's context,
  // which runs only while an exchange does.
  std::unique_ptr<net::EventLoop> loop;
  // Declared after the loop whose executor it uses, so that it is also destroyed before it.
  std::unique_ptr<net::HttpClient> http;
  bool closed = false;
};

// The URL is the base followed by the path, and paths such as the one from stripe_fetch() begin
// with a slash, so trailing slashes of the base are dropped to avoid a doubled one.
ProviderClient::ProviderClient(ProviderOptions options) : impl_(std::make_unique<Impl>()) {
  while (!options.base.empty() && options.base.back() == '/') options.base.pop_back();
  impl_->options = std::move(options);
}

ProviderClient::~ProviderClient() { close(); }

// A second call, such as the destructor's after an explicit close, finds no HTTP client and merely
// sets the flag again. From then on exchange() throws, also when a shared client is configured.
void ProviderClient::close() noexcept {
  // A shared client serves others: only this object's own is closed.
  if (impl_->http) {
    // The HTTP client belongs to the loop's thread: close it there.
    try {
      net::HttpClient& http = *impl_->http;
      impl_->loop->run([&]() -> net::Task<void> {
        http.close();
        co_return;
      }());
    } catch (...) {
      // Nothing is left to release that reset() below does not.
    }
  }
  // The HTTP client goes before the loop because it was built on that loop's executor.
  impl_->http.reset();
  impl_->loop.reset();
  impl_->closed = true;
}

bool ProviderClient::closed() const noexcept { return impl_->closed; }

const ProviderOptions& ProviderClient::options() const noexcept { return impl_->options; }

// Returns the reply whatever its status; judging the status is left to get_json() and post_form().
// It throws when the client is closed or the answer exceeds PROVIDER_MAX_BODY.
ProviderClient::Reply ProviderClient::exchange(const std::string& method, const std::string& path,
                                               const net::Headers& headers, const std::string& body) {
  if (impl_->closed) throw net::UpstreamError(net::UpstreamError::Kind::Closed, "the payment client is closed");
  net::ClientRequest request;
  request.method = method;
  request.url = impl_->options.base + path;
  request.headers = headers;
  request.body = body;
  net::BlockingClient::Reply answer;
  // A shared client takes precedence: the CA file, transport and TLS settings held here are then
  // not used, and no loop is ever made.
  if (impl_->options.client) {
    answer = impl_->options.client->exchange(std::move(request), PROVIDER_MAX_BODY);
  } else {
    if (!impl_->loop) {
      impl_->loop = std::make_unique<net::EventLoop>(1);
      impl_->http = std::make_unique<net::HttpClient>(impl_->loop->executor(), provider_client_options(impl_->options, 1));
    }
    impl_->loop->run(net::read_reply(*impl_->http, std::move(request), PROVIDER_MAX_BODY, answer));
  }
  // Tested before the reply is handed on, so an over-long answer is refused whatever its status
  // and its body never reaches the JSON reader.
  if (answer.over_limit) throw core::Refusal(refusals::billing_response_limit);
  return Reply{answer.status, std::move(answer.headers), std::move(answer.body)};
}

// Anything outside 200 to 299 throws before the body is parsed, so a 304 fails just as a 500 does.
core::Json ProviderClient::get_json(const std::string& path, const net::Headers& headers) {
  Reply reply = exchange("GET", path, headers);
  if (reply.status < 200 || reply.status > 299) throw ProviderStatusError(reply.status);
  return core::loads(reply.body);
}

core::Json ProviderClient::post_form(const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& fields,
                                     const net::Headers& headers) {
  // The caller's headers are const, so the content type that form_body() output needs is set on a
  // copy.
  net::Headers sent = headers;
  sent.set("content-type", "application/x-www-form-urlencoded");
  Reply reply = exchange("POST", path, sent, form_body(fields));
  if (reply.status < 200 || reply.status > 299) throw ProviderStatusError(reply.status);
  return core::loads(reply.body);
}

// Pairs keep their order and repeated names stay repeated. For example, the name "a b" with the
// value "c&d" becomes "a+b=c%26d".
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (char c : text) {
      if (alnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        // Made unsigned first because char may be signed, and a negative value would index outside
        // HEX. Byte 0xE9 splits into 14 and 9 and gives "%E9".
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // Every pair writes at least its "=", so a non-empty output means a pair came before, even one
    // with an empty name.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

// The key is the user name and the password is empty, hence the colon at the end: the key "k"
// encodes "k:" and gives "Basic azo=".
std::string basic_authorization(std::string_view api_key) {
  return "Basic " + core::base64_encode(std::string(api_key) + ":");
}

// Resource, key and id are checked in that order before any client is made, so a refused call
// opens no connection.
core::Json stripe_fetch(std::string_view api_key, std::string_view resource, std::string_view object_id,
                        ProviderClient* client, const ProviderOptions& options) {
  bool known = false;
  for (std::string_view name : RESOURCES) known = known || name == resource;
  if (!known) throw core::Refusal(refusals::invalid_billing_resource);
  if (api_key.empty()) throw core::Refusal(refusals::billing_api_not_configured);
  // An empty id is refused too. Allowing only letters, digits and underscores means the id cannot
  // add a path segment or a query to the URL built below.
  bool plain = !object_id.empty();
  for (char c : object_id) plain = plain && (alnum(c) || c == '_');
  if (!plain) throw core::Refusal(refusals::invalid_billing_identifier);
  // Declared at function level because `client` may point into it until get_json() has returned.
  std::optional<ProviderClient> own;
  if (client == nullptr) client = &own.emplace(options);
  net::Headers headers;
  headers.add("authorization", "Bearer " + std::string(api_key));
  // The client made here closes when `own` goes, whatever the outcome.
  return client->get_json("/v1/" + std::string(resource) + "/" + std::string(object_id), headers);
}

}  // namespace brindlecoast::service::commerce
