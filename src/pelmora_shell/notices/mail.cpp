// The mail provider's client: one exchange per mail on the kit's HTTP client.

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/net/client.hpp"
#include "pelmora_shell/notices/mail.hpp"

namespace pelmora_shell::notices {

// Both values are fixed at build time by the macros.
const char* const DEFAULT_MAIL_FROM = PELMORA_MAIL_FROM_DEFAULT;
const char* const DEFAULT_MAIL_REPLY_TO = PELMORA_MAIL_REPLY_TO_DEFAULT;

// Ties the loaded authorities to the path they come from. The sender's constructor sets the path
// before get() can run.
struct ResendSender::Trust {
  std::string file;
  net::TlsTrust authorities;

  // What make_tls_context raises when the file cannot be read.
  std::shared_ptr<net::TlsContext> get() { return authorities.get(file); }
};

namespace {

using core::Json;

constexpr const char* kBaseRule = "PELMORA_RESEND_API_BASE must be an https URL, or http to a loopback host";

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// The URL of "/emails" under `base`.
std::string emails_url(std::string base) {
  const core::url::SplitUrl split = core::url::split(base);
  const bool https = split.scheme == "https";
  // The raw text is searched as well as the split parts, because a bare "?", "#" or "@" can leave
  // the matching part empty.
  if ((!https && !(split.scheme == "http" && loopback_host(split.hostname))) || split.hostname.empty() ||
      !split.username.empty() || !split.password.empty() || base.find('@') != std::string::npos ||
      !split.query.empty() || !split.fragment.empty() || base.find_first_of("?#") != std::string::npos) {
    throw core::InvalidValue(kBaseRule);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/emails";
}

// Which side of the request's delivery a transport failure fell on. The
// request goes out in one write after the connection is made, so a failure
// while connecting or writing leaves the provider without a whole request.
MailFailed transport_failure(const net::UpstreamError& error) {
  using K = net::UpstreamError::Kind;
  // A kind that is not known to precede delivery ends as Lost, the answer that admits the mail may
  // have been taken.
  switch (error.kind()) {
    case K::Connect:
    case K::ConnectTimeout:
    case K::Write:
    case K::WriteTimeout:
    case K::PoolTimeout:
      return MailFailed(MailFailed::Kind::Unsent, std::string("mail not sent: ") + error.what());
    case K::Read:
    case K::ReadTimeout:
    case K::Protocol:
    case K::Closed:
      break;
  }
  return MailFailed(MailFailed::Kind::Lost, std::string("mail answer lost: ") + error.what());
}

// The code handed to the base error, so a caller that only sees a core::Error can still tell the
// kinds apart.
const char* kind_code(MailFailed::Kind kind) {
  switch (kind) {
    case MailFailed::Kind::Refused:
      return "mail_refused";
    case MailFailed::Kind::Unsent:
      return "mail_unsent";
    case MailFailed::Kind::Lost:
      break;
  }
  return "mail_lost";
}

}  // namespace

MailFailed::MailFailed(Kind kind, const std::string& message, int status)
    : core::Error(message, kind_code(kind)), kind_(kind), status_(status) {}

// url_ is built from options_, which works because the class declares options_ before url_ and
// members are initialised in that order. An unusable base throws here, so no sender exists with
// one.
ResendSender::ResendSender(std::string api_key, std::string sender, std::string reply_to, MailOptions options)
    : api_key_(std::move(api_key)), sender_(std::move(sender)), reply_to_(std::move(reply_to)),
      options_(std::move(options)), url_(emails_url(options_.api_base)), trust_(std::make_shared<Trust>()) {
  // An empty path is replaced by the HTTP client's own default bundle.
  trust_->file = options_.ca_file.empty() ? net::ClientOptions{}.ca_file : options_.ca_file;
}

void ResendSender::send(std::string_view to, std::string_view subject, std::string_view text) const {
  net::ClientRequest request;
  request.method = "POST";
  request.url = url_;
  try {
    // Building the body can fail on text that cannot be encoded. Nothing has been sent at this
    // point, so the failure is Unsent.
    request.body = core::dumps(Json::object({{"from", sender_},
                                             {"to", Json::array({std::string(to)})},
                                             {"subject", std::string(subject)},
                                             {"text", std::string(text)},
                                             {"reply_to", reply_to_}}));
  } catch (const core::Error& error) {
    throw MailFailed(MailFailed::Kind::Unsent, std::string("mail not sent: ") + error.what());
  }
  request.headers.add("authorization", "Bearer " + api_key_.reveal());
  request.headers.add("content-type", "application/json");

  // One limit serves all four phases. With the default of 20 seconds the loop below runs for at
  // most 3 * 20 + 5 = 65 seconds.
  const auto phase = std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(options_.timeout));
  net::ClientOptions client_options;
  client_options.connect_timeout = client_options.write_timeout = client_options.read_timeout =
      client_options.pool_timeout = phase;
  // The client lives for a single exchange, so it needs one connection and keeps none idle.
  client_options.max_connections = 1;
  client_options.max_idle = 0;
  // A plain http base on a loopback host never reads the bundle.
  if (core::url::split(url_).scheme == "https") {
    try {
      client_options.tls = trust_->get();
    } catch (const net::UpstreamError& error) {
      throw MailFailed(MailFailed::Kind::Unsent, std::string("mail not sent: ") + error.what());
    }
  }

  // Declared outside the loop's block because the coroutine writes both through references; they
  // must still exist when the io_context is destroyed with an exchange unfinished.
  std::optional<int> status;
  std::exception_ptr failure;
  {
    boost::asio::io_context io;
    net::spawn(
        io.get_executor(),
        [&]() -> net::Task<void> {
          net::HttpClient client(co_await net::current_executor(), client_options);
          auto reply = co_await client.send(std::move(request));
          status = reply->status;
          // The status is all that is needed, so the reply is closed with its body unread.
          reply->close();
          client.close();
        },
        [&](std::exception_ptr error) { failure = error; });
    // Every phase ends by its own time-out; this only bounds what none of
    // them covers (the name look-up), and an exchange cut short here may
    // already have delivered the request.
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(phase * 3 + std::chrono::seconds(5)));
  }
  // The failure is examined before the status, so an exchange that throws after its status arrived
  // still counts as failed.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const net::UpstreamError& error) {
      throw transport_failure(error);
    } catch (const core::InvalidValue& error) {
      throw MailFailed(MailFailed::Kind::Unsent, std::string("mail not sent: ") + error.what());
    } catch (const std::exception& error) {
      // An exception of unknown origin does not tell how far the request got, so it is reported as
      // Lost.
      throw MailFailed(MailFailed::Kind::Lost, std::string("mail answer lost: ") + error.what());
    }
  }
  // Neither a failure nor a status means that the loop's time ran out first.
  if (!status) throw MailFailed(MailFailed::Kind::Lost, "mail answer lost: the exchange did not end in time");
  if (*status < 200 || *status > 299) {
    throw MailFailed(MailFailed::Kind::Refused, "the mail API answered " + std::to_string(*status), *status);
  }
}

std::optional<ResendSender> sender_from_env() {
  // Keeps "unset" apart from "empty". The sender and reply addresses use their defaults only when
  // unset, while the base and the bundle path treat both alike.
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  std::string key = variable("PELMORA_RESEND_API_KEY").value_or("");
  if (key.empty()) return std::nullopt;
  std::string from = variable("PELMORA_MAIL_FROM").value_or(DEFAULT_MAIL_FROM);
  std::string reply_to = variable("PELMORA_MAIL_REPLY_TO").value_or(DEFAULT_MAIL_REPLY_TO);
  MailOptions options;
  if (auto base = variable("PELMORA_RESEND_API_BASE"); base && !base->empty()) options.api_base = std::move(*base);
  if (auto ca = variable("PELMORA_CA_FILE"); ca && !ca->empty()) options.ca_file = std::move(*ca);
  return ResendSender(std::move(key), std::move(from), std::move(reply_to), std::move(options));
}

}  // namespace pelmora_shell::notices
