#pragma once
// Account mail: one plain-text e-mail per call through the mail provider's
// HTTP API (Resend), and the organisation invitation mail built on it.
//
// A sender makes one POST of "/emails" on the API base per mail, with the
// key as bearer token and a JSON body {from, to: [address], subject, text,
// reply_to}. Each phase of the exchange (connecting with the TLS handshake,
// writing the request, reading the reply's head) has its own time-out; no
// redirect is followed, nothing is retried, the reply's body is not read.
// The key goes into the authorization header and nowhere else: no failure
// message, log line or printed form carries it.
//
// Callers that must not mail twice tell the failures apart by kind: a
// refusal with a status and a connection that never carried the whole
// request left the mail untaken; a lost answer may have followed a mail the
// provider took.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/secret.hpp"
#include "brindlecoast/net/task.hpp"

namespace pelmora_shell::notices {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;

// The provider's public API base.
inline constexpr std::string_view DEFAULT_API_BASE = "https://api.resend.com";
// Seconds each phase of one exchange may take.
inline constexpr double SEND_TIMEOUT = 20;

// The product's own sending identity and support address (the deployment's
// values, CMake cache values).
extern const char* const DEFAULT_MAIL_FROM;
extern const char* const DEFAULT_MAIL_REPLY_TO;

// A mail that did not go out.
class MailFailed : public core::Error {
 public:
  enum class Kind {
    // The provider answered with a status outside 200-299 (a redirect too):
    // it did not take the mail.
    Refused,
    // No connection carried the whole request (unreachable, refused, a TLS
    // failure, a stalled write, a text that cannot be sent): the provider
    // cannot have taken the mail.
    Unsent,
    // The request went out but no usable answer came back (a time-out, a
    // closed or garbled reply): the provider may have taken the mail.
    Lost,
  };

  MailFailed(Kind kind, const std::string& message, int status = 0);

  Kind kind() const noexcept { return kind_; }
  // The provider's status of a refusal; 0 otherwise.
  int status() const noexcept { return status_; }
  // False only when the provider certainly did not take the mail.
  bool maybe_taken() const noexcept { return kind_ == Kind::Lost; }

 private:
  Kind kind_;
  int status_;
};

// Where and how a sender reaches the provider.
struct MailOptions {
  // https, or http to a loopback host only; a path prefix is kept, a
  // trailing "/" dropped. No user information, query or fragment.
  std::string api_base = std::string(DEFAULT_API_BASE);
  // The certificate authorities the provider must chain to (a PEM file);
  // empty: the system's bundle.
  std::string ca_file;
  double timeout = SEND_TIMEOUT;
};

class ResendSender {
 public:
  // core::InvalidValue when the options' API base is not one a sender may
  // use (the message names PELMORA_RESEND_API_BASE).
  ResendSender(std::string api_key, std::string sender, std::string reply_to, MailOptions options = {});

  const core::Secret& api_key() const noexcept { return api_key_; }
  const std::string& sender() const noexcept { return sender_; }
  const std::string& reply_to() const noexcept { return reply_to_; }
  const MailOptions& options() const noexcept { return options_; }

  // Sends one mail to `to`; returns once the provider answered 200-299,
  // raises MailFailed otherwise. Blocking (one exchange on a loop of its
  // own), safe on any thread; what one call does never depends on another.
  void send(std::string_view to, std::string_view subject, std::string_view text) const;

  // The certificate authorities, read at the first https send and again
  // when the file changes, shared by the sender's copies: reading a system
  // bundle takes tens of milliseconds of CPU, more than the rest of a mail.
  struct Trust;

 private:
  core::Secret api_key_;
  std::string sender_;
  std::string reply_to_;
  MailOptions options_;
  std::string url_;
  std::shared_ptr<Trust> trust_;
};

// A sender when PELMORA_RESEND_API_KEY is set and not empty, else none (the
// other variables are then not read). PELMORA_MAIL_FROM and
// PELMORA_MAIL_REPLY_TO are taken as they are, empty included, with the
// defaults above when unset; PELMORA_RESEND_API_BASE (default the public
// base) and PELMORA_CA_FILE (default the system bundle) when set and not
// empty. Read at every call; core::InvalidValue for an unusable base.
std::optional<ResendSender> sender_from_env();

// ---- The organisation invitation mail ----------------------------------------------

struct Mail {
  std::string subject;
  std::string text;
};

// The console page that takes up invitation `token`: the product's public
// site (the built-in default of PELMORA_SITE_ORIGIN, never the variable),
// "/app.html?invite=", the token as it is.
std::string invitation_link(std::string_view token);

// The invitation of `to` (the normalised address) to `org_name` by
// `inviter` (the inviting session's e-mail; "A teammate" when empty).
Mail invitation_mail(std::string_view to, std::string_view inviter, std::string_view org_name,
                     std::string_view link);

// Mails the invitation through `sender` on a worker thread of the current
// loop: true when the provider took it; false without a sender and on any
// failure, which is neither retried nor logged.
net::Task<bool> send_invitation(const ResendSender* sender, std::string to, std::string inviter,
                                std::string org_name, std::string link);

}  // namespace pelmora_shell::notices
