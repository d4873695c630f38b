// The operators' mail after an applying run.

#include "pelmora_shell/notices/mail.hpp"
#include "pelmora_shell/price_sync.hpp"

namespace pelmora_shell::price_sync {

void _notify(const Report& report) {
  const std::optional<notices::ResendSender> sender = notices::sender_from_env();
  const std::vector<std::string> recipients = admin_emails();
  if (!sender || recipients.empty() || (report.pending.empty() && report.errors.empty())) return;
  const std::string text = notice_text(report);
  for (const std::string& to : recipients) {
    try {
      sender->send(to, "Pelmora price sync needs a look", text);
    } catch (const std::exception&) {
      // One recipient's failure stops nobody else's mail; the run's outcome
      // never depends on the notice.
    }
  }
}

}  // namespace pelmora_shell::price_sync
