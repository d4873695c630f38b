// The operator's actions: comp grants, support notes and Google re-bind
// allowances, each audited with the operator's e-mail.

#include <algorithm>
#include <cmath>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/pyformat.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "pelmora_shell/admin/console.hpp"

namespace pelmora_shell::admin {

namespace {

using core::Json;
using core::JsonObject;

// Comps take turns on PostgreSQL, so that each finds the ids the one before
// it used and a taken id moves on at once; SQLite's write transaction
// already excludes every other writer.
constexpr std::int64_t kCompLock = 7154298167;
// How many later milliseconds a comp tries when its own id is taken.
constexpr int kCompTries = 10;

std::string product_message() {
  std::string keys;
  for (const auto& p : plans::PRODUCTS) keys += (keys.empty() ? "" : ", ") + std::string(p.key);
  return "product must be one of " + keys;
}

std::int64_t millisecond(double now) { return static_cast<std::int64_t>(std::floor(now * 1000.0)); }

// Grants the comp and writes its audit event in one transaction, so that a
// grant never stands unaudited. The id is "comp-" and the millisecond, past
// the last comp of this console; an id the ledger has applied before (a comp
// of another process) moves to the next millisecond, or the clock's when
// that is later, up to kCompTries times.
std::string comp(const Shared& shared, const std::string& tenant, const std::string& product,
                 const std::string& remark, const std::string& who) {
  storage::Store& store = shared.console.store;
  require_account(store, tenant);
  return store.tx(tenant, [&](sql::Connection& c) -> std::string {
    storage::kernel::Kernel::lock(c, kCompLock);
    std::int64_t ms = std::max(millisecond(shared.now()), shared.last_comp.load() + 1);
    for (int attempt = 0; attempt < kCompTries; ++attempt) {
      const std::string id = "comp-" + std::to_string(ms);
      if (!shared.console.plans.grant(tenant, product, id, {}, &c).is_null()) {
        store.audit(c, tenant, "admin.grant",
                    JsonObject{{"product", product}, {"payment", id}, {"by", who}, {"note", remark}});
        std::int64_t last = shared.last_comp.load();
        while (last < ms && !shared.last_comp.compare_exchange_weak(last, ms)) {
        }
        return id;
      }
      ms = std::max(ms + 1, millisecond(shared.now()));
    }
    throw core::RuntimeFailure("no free comp id in " + std::to_string(kCompTries) + " milliseconds");
  });
}

}  // namespace

net::Task<Json> grant(Context context, net::Request& request, std::string who) {
  const JsonObject body = co_await body_object(request);
  const std::string tenant = member_text(body, "tenant");
  const std::string product = member_text(body, "product");
  const std::string remark = core::pyformat::head(member_text(body, "note"), 300);
  if (plans::find_product(product) == nullptr) throw Invalid(product_message());
  const Shared& shared = *context;
  const std::string payment = co_await net::run_blocking([&] { return comp(shared, tenant, product, remark, who); });
  co_return Json::object({{"tenant", tenant}, {"product", product}, {"payment", payment}});
}

net::Task<Json> note(Context context, net::Request& request, std::string who) {
  const JsonObject body = co_await body_object(request);
  const std::string tenant = member_text(body, "tenant");
  const std::string text = core::pyformat::head(core::pychars::strip(member_text(body, "note")), 2000);
  if (text.empty()) throw Invalid("note required");
  storage::Store& store = context->console.store;
  co_await net::run_blocking([&] {
    require_account(store, tenant);
    store.tx(tenant, [&](sql::Connection& c) {
      store.audit(c, tenant, "admin.note", JsonObject{{"note", text}, {"by", who}});
    });
  });
  co_return Json::object({{"tenant", tenant}});
}

net::Task<Json> allow_rebind(Context context, net::Request& request, std::string who) {
  const google_accounts::GoogleAccounts* google = context->console.google_accounts;
  if (google == nullptr) throw Invalid("google sign-in not configured");
  const JsonObject body = co_await body_object(request);
  const std::string tenant = member_text(body, "tenant");
  JsonObject allowed = co_await net::run_blocking([&] {
    try {
      return google->allow_rebind(tenant, who);
    } catch (const core::MissingKey&) {
      throw NotFound(tenant);
    } catch (const core::InvalidValue& refusal) {
      throw Invalid(refusal.what());
    }
  });
  co_return Json(std::move(allowed));
}

}  // namespace pelmora_shell::admin
