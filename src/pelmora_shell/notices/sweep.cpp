// The notice sweep and its claim table.

#include "pelmora_shell/notices/sweep.hpp"

#include <iostream>
#include <memory>
#include <unordered_map>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/service/sql/json.hpp"
#include "pelmora_shell/notices/mail.hpp"

namespace pelmora_shell::notices {

namespace {

using core::Json;
using core::JsonObject;

constexpr std::string_view NAME = "notices";

// _claim() needs the primary key on "key": its ON CONFLICT (key) has to have a unique key to
// conflict with. The column holds the tenant id, ":" and the rule's key together, so all three
// must fit its 220 characters.
const sql::Table declared(
    "pelmora_notices", {sql::Column("key", sql::Type::String, 220).primary_key(),
                        sql::Column("tenant", sql::Type::String, 100).not_null().indexed(),
                        sql::Column("kind", sql::Type::String, 40).not_null(),
                        sql::Column("sent", sql::Type::Double).not_null()});

void bump(JsonObject& counts, std::string_view name) {
  Json& n = counts[name];
  n = (n.is_int64() ? n.as_int() : 0) + 1;
}

}  // namespace

const sql::Table& SENT() { return declared; }

storage::kernel::Module module() {
  return storage::kernel::Module{std::string(NAME), 1, [](sql::MetaData& meta) { meta.add(declared); }, {}};
}

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

Send send_through(std::optional<ResendSender> sender) {
  // The empty function returned here is what _send() tests: with it, notices are counted instead
  // of mailed.
  if (!sender) return {};
  // std::function copies its target, so the sender sits behind a shared pointer: copies of the
  // returned Send use this one object, which lives as long as the last of them.
  auto kept = std::make_shared<const ResendSender>(std::move(*sender));
  return [kept](const std::string& to, const std::string& subject, const std::string& text) {
    kept->send(to, subject, text);
  };
}

Notices::Notices(storage::Store& s, const plans::Plans& p, Send send, Log log)
    : store(s), plans(p), sender(std::move(send)), log_(std::move(log)) {
  // Processes starting together on one empty database take turns under the
  // kernel's migration lock, so none fails on the table another has just
  // made.
  store.attach(module());
}

void Notices::log(std::string_view level, const std::string& message) const {
  if (log_) {
    log_(level, message);
    return;
  }
  std::cerr << (std::string(level) + ":pelmora.notices:" + message + "\n") << std::flush;
}

std::vector<Account> Notices::accounts() const {
  sql::Result tenants;
  sql::Result signups;
  // Both lists come from one transaction. The parsing below works on the results after it has
  // ended, so decoding many details does not hold it open.
  store.tx([&](sql::Connection& c) {
    tenants = c.execute("SELECT id, created, subscription FROM tenants");
    signups = c.execute("SELECT tenant, details FROM audit WHERE action = 'account.signup' ORDER BY created");
  });
  // The oldest signup event whose details read as an object decides, even
  // when it names no address.
  std::unordered_map<std::string, std::string> address;
  for (const sql::Row& row : signups.rows) {
    const sql::Value& tenant = row.at(0);
    const sql::Value& details = row.at(1);
    if (tenant.is_null() || details.kind() != sql::Value::Kind::Text) continue;
    // Rows come oldest first, so the first one entered decides and later ones are not even parsed.
    // A row skipped for unreadable details enters nothing, which leaves the decision to the
    // tenant's next event.
    if (address.count(tenant.as_text()) > 0) continue;
    Json parsed;
    try {
      parsed = core::loads(details.as_text());
    } catch (const core::Error&) {
      continue;
    }
    if (!parsed.is_object()) continue;
    const Json* email = parsed.as_object().find("email");
    // An empty address is entered too, and marks the tenant as decided. With {"email": 5} first
    // and a real address later, the tenant stays at "" and is dropped in the loop below.
    address.emplace(tenant.as_text(), email != nullptr && email->is_string() ? email->as_string() : std::string());
  }
  std::vector<Account> out;
  for (const sql::Row& row : tenants.rows) {
    const auto found = address.find(row.at(0).as_text());
    if (found == address.end() || found->second.empty()) continue;
    JsonObject record;
    record.set("id", sql::json_of(row.at(0)));
    record.set("created", sql::json_of(row.at(1)));
    record.set("subscription", sql::json_of(row.at(2)));
    out.push_back({std::move(record), found->second});
  }
  return out;
}

bool Notices::_claim(std::string_view key, std::string_view tenant, std::string_view kind, double now) const {
  // One statement: a racing claim of the same key waits for the first one's
  // commit and then inserts nothing, instead of failing on the key.
  return store.tx(tenant, [&](sql::Connection& c) {
    // The insert affects one row when the key was free and none when the conflict clause skipped
    // it, so the count alone tells winner from loser.
    return c
               .execute(
                   "INSERT INTO pelmora_notices (key, tenant, kind, sent) VALUES (:key, :tenant, :kind, :sent) "
                   "ON CONFLICT (key) DO NOTHING",
                   {{"key", key}, {"tenant", tenant}, {"kind", kind}, {"sent", now}})
               .affected == 1;
  });
}

void Notices::_release(std::string_view key) const {
  store.tx([&](sql::Connection& c) { c.execute("DELETE FROM pelmora_notices WHERE key = :key", {{"key", key}}); });
}

void Notices::_send(const std::string& to, const std::string& full_key, std::string_view tenant,
                    std::string_view kind, const JsonObject& facts, double now, JsonObject& counts) const {
  if (!sender) {
    const bool claimed = store.read(tenant, [&](sql::Connection& c) {
      return !c.execute("SELECT key FROM pelmora_notices WHERE key = :key", {{"key", full_key}}).empty();
    });
    if (!claimed) bump(counts, "pending");
    return;
  }
  // The text first: a notice whose text cannot be made is never claimed.
  const auto [subject, text] = render(kind, facts);
  // The claim is committed before the mail goes out. A process that dies between the two leaves a
  // claimed, unsent notice; the other order could mail it twice.
  if (!_claim(full_key, tenant, kind, now)) return;
  try {
    sender(to, subject, text);
  } catch (const std::exception& failure) {
    // Just a MailFailed that rules out delivery frees the key, and a later sweep that finds the
    // notice due tries it again. Any other exception says nothing certain about delivery, so the
    // claim stays.
    const auto* mail = dynamic_cast<const MailFailed*>(&failure);
    if (mail != nullptr && !mail->maybe_taken()) _release(full_key);
    bump(counts, "failed");
    log("WARNING", "notice " + std::string(kind) + " to " + std::string(tenant) + " failed: " + failure.what());
    return;
  }
  bump(counts, "sent");
}

JsonObject Notices::sweep(std::optional<double> now, const std::atomic<bool>* stop) const {
  const double at = now ? *now : core::system_clock().wall();
  JsonObject counts{{"sent", 0}, {"pending", 0}, {"failed", 0}};
  const std::vector<Account> listed = accounts();
  // Every plans row in one read rather than one transaction per account: a
  // sweep of 100,000 accounts would otherwise spend most of its time on
  // round trips.
  std::unordered_map<std::string, Json> rows;
  {
    const sql::Result result = store.read(std::nullopt, [](sql::Connection& c) {
      return c.execute(
          "SELECT tenant, plan, paid_until, allowance, used, credit, subscription, renewal FROM pelmora_plans");
    });
    for (const sql::Row& row : result.rows) {
      JsonObject fields;
      // Column 0 is the tenant, which becomes the map key below; the loop starts at 1 and stores
      // the rest under their column names.
      for (std::size_t i = 1; i < row.size(); ++i) fields.set(row.names()[i], sql::json_of(row.at(i)));
      rows.emplace(row.at(0).as_text(), Json(std::move(fields)));
    }
  }
  const Json none;
  for (const Account& account : listed) {
    if (stop != nullptr && stop->load()) break;
    const std::string& tenant = account.tenant.at("id").as_string();
    // One try spans all notices of an account: a text or claim that throws also skips the notices
    // after it in this sweep. An exception from the sender does not end up here, since _send()
    // catches it.
    try {
      const auto found = rows.find(tenant);
      const Json& row = found == rows.end() ? none : found->second;
      for (const Notice& notice : due(account.tenant, row, at)) {
        _send(account.email, tenant + ":" + notice.key, tenant, notice.kind, notice.facts, at, counts);
      }
    } catch (const std::exception& failure) {
      log("ERROR", "notices for " + tenant + " failed: " + failure.what());
    }
  }
  return counts;
}

}  // namespace pelmora_shell::notices
