#pragma once
// The notice sweep: for every account that signed up with an e-mail
// address, the notices its plans row makes due (notices/rules.hpp), each
// mailed at most once. At-most-once rests on the claim table: a notice's
// full key (tenant id, ":", the rule's key) is inserted before the mail goes
// out and deleted again only when the provider certainly did not take it
// (a refusal with a status, or a request that never went out whole). A
// lost answer keeps the claim: the mail may have been taken.
//
// Two sweeping processes share nothing but the claim table: a claim is an
// insert-if-absent, so the loser of a race reads the key as claimed before.
// A failure in one account (a ledger read, a text, a claim) is logged with
// the account's tenant id and the sweep goes on with the next account.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/notices/mail.hpp"
#include "pelmora_shell/notices/rules.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::notices {

namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// pelmora_notices (key primary key, tenant indexed, kind, sent).
const sql::Table& SENT();

// The storage module "notices" (version 1: SENT()), and its registration
// line for the account service's module list. Notices attaches the module
// to the store it is given, so a store built without it gets it too.
storage::kernel::Module module();
void install(storage::kernel::Kernel& kernel);

// The pause of the account service's loop after each sweep.
inline constexpr double SWEEP_SECONDS = 900;

// Mails one plain-text message; returns when the provider took it, raises
// otherwise (MailFailed of notices/mail.hpp tells whether it may have been
// taken). Empty: the service holds no sender.
using Send = std::function<void(const std::string& to, const std::string& subject, const std::string& text)>;

// The Send of a mail provider's sender (it is kept by the function), or an
// empty one for none: `send_through(sender_from_env())`.
Send send_through(std::optional<ResendSender> sender);

// Where the notices' lines go: the level ("INFO", "WARNING", "ERROR") and
// the message, written as the logger "pelmora.notices". Empty: standard error.
using Log = std::function<void(std::string_view level, const std::string& message)>;

// An account as the sweep sees it: {id, created, subscription} of its tenant
// row, and the address of its oldest readable signup event.
struct Account {
  core::JsonObject tenant;
  std::string email;
};

class Notices {
 public:
  // Attaches the notices module to the store (Kernel::attach): its table is
  // made when the database lacks it, an existing one is left as it is and
  // recorded at version 1; needs the database.
  Notices(storage::Store& store, const plans::Plans& plans, Send sender = {}, Log log = {});

  // Every tenant, in the order the database gives them, whose oldest
  // signup event with an object for details names a non-empty "email".
  std::vector<Account> accounts() const;

  // True when this call inserted the claim of `key`; false when it was
  // claimed before (also by a racing claimer).
  bool _claim(std::string_view key, std::string_view tenant, std::string_view kind, double now) const;
  void _release(std::string_view key) const;
  // Renders, claims and mails one due notice, updating `counts`. A render
  // failure raises before anything is claimed; a failed send is counted and
  // logged, and releases the claim only when the mail was certainly not
  // taken.
  void _send(const std::string& to, const std::string& full_key, std::string_view tenant, std::string_view kind,
             const core::JsonObject& facts, double now, core::JsonObject& counts) const;

  // One sweep at `now` (the wall clock, read once, when absent), over the
  // plans rows as one read at its start finds them:
  // {"sent", "pending", "failed"}. Without a sender nothing is written and
  // the due notices not claimed yet count as pending. Returns early, between
  // accounts, once `stop` is set. A failure to list the accounts raises.
  core::JsonObject sweep(std::optional<double> now = std::nullopt, const std::atomic<bool>* stop = nullptr) const;

  bool has_sender() const noexcept { return static_cast<bool>(sender); }

  storage::Store& store;
  const plans::Plans& plans;
  const Send sender;

 private:
  void log(std::string_view level, const std::string& message) const;
  Log log_;
};

}  // namespace pelmora_shell::notices
