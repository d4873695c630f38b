// The organisation invitation mail.

#include <utility>

#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/notices/mail.hpp"

namespace pelmora_shell::notices {

// The token is not percent-encoded, so it must already be fit for a query value.
std::string invitation_link(std::string_view token) {
  return std::string(billing::DEFAULT_SITE_URL) + "/app.html?invite=" + std::string(token);
}

Mail invitation_mail(std::string_view to, std::string_view inviter, std::string_view org_name,
                     std::string_view link) {
  Mail mail;
  mail.subject = "Join " + std::string(org_name) + " on Pelmora";
  mail.text = std::string(inviter.empty() ? std::string_view("A teammate") : inviter);
  mail.text += " invited you to the ";
  mail.text += org_name;
  mail.text += " organization on Pelmora.\n\nAccept: ";
  mail.text += link;
  mail.text += "\n\nSign in with Google as ";
  mail.text += to;
  mail.text += " to join. The link works once and expires in 7 days.\n";
  return mail;
}

// The strings are taken by value and live in the coroutine frame for as long as the task runs. The
// sender is a bare pointer, so it must outlive the task.
net::Task<bool> send_invitation(const ResendSender* sender, std::string to, std::string inviter,
                                std::string org_name, std::string link) {
  if (sender == nullptr) co_return false;
  const Mail mail = invitation_mail(to, inviter, org_name, link);
  // The inviter gets the link in the answer whatever happens here, so a
  // failed mail changes nothing but the answer's flag.
  co_return co_await net::run_blocking([&] {
    // Every exception ends here on the worker and becomes false. The lambda may capture by
    // reference because the coroutine stays suspended, with its locals alive, until the worker is
    // done.
    try {
      sender->send(to, mail.subject, mail.text);
      return true;
    } catch (...) {
      return false;
    }
  });
}

}  // namespace pelmora_shell::notices
