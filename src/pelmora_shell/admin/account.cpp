// One account in full: its row, plans row, timeline, notices, disputes,
// desktop builds and usage by UTC day.

#include <cmath>
#include <map>
#include <unordered_map>

#include "brindlecoast/net/task.hpp"
#include "pelmora_shell/admin/console.hpp"
#include "pelmora_shell/disputes.hpp"

namespace pelmora_shell::admin {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// Answers one account's detail as a single JSON object. The handler takes the tenant from the
// route and runs gather() through net::run_blocking, because the store reads block. gather()
// checks that the account exists, reads its stored rows in one transaction, and only then asks the
// disputes, plans and clients objects, so those parts can be slightly newer than the rest. Usage
// goes from outbox windows to sums by day number, then to named days, of which the latest kDays
// are kept.
constexpr std::size_t kDays = 60;
constexpr std::int64_t kDaySeconds = 86400;

// An unknown tenant fails with NotFound in require_account, before anything else is read.
Json gather(const Shared& shared, const std::string& tenant) {
  storage::Store& store = shared.console.store;
  require_account(store, tenant);
  Json created;
  JsonArray audit, notices;
  std::map<std::string, std::array<std::int64_t, 5>> days;
  store.tx([&](sql::Connection& c) {
    const sql::Params id{{"tenant", tenant}};
    const sql::Result row = c.execute("SELECT created FROM tenants WHERE id = :tenant", id);
    // The account can vanish between the check and this transaction; created is then null instead
    // of an access to a missing row.
    created = row.empty() ? Json(nullptr) : json_of(row.rows.front().at(0), true);
    for (const sql::Row& r : c.execute("SELECT action, details, created FROM audit WHERE tenant = :tenant "
                                       "ORDER BY created DESC LIMIT 100",
                                       id)
                                 .rows) {
      audit.push_back(Json::object({{"action", json_of(r.at(0))}, {"details", json_of(r.at(1))},
                                    {"at", json_of(r.at(2), true)}}));
    }
    for (const sql::Row& r :
         c.execute("SELECT kind, sent FROM pelmora_notices WHERE tenant = :tenant ORDER BY sent DESC", id).rows) {
      notices.push_back(Json::object({{"kind", json_of(r.at(0))}, {"at", json_of(r.at(1), true)}}));
    }
    // Summed by day number first, named once per day: a start in [0, 2^53)
    // falls on UTC day floor(start) / 86400.
    std::unordered_map<std::int64_t, std::array<std::int64_t, 5>> by_number;
    for (const sql::Row& r : c.execute("SELECT payload FROM pelmora_billing_outbox WHERE tenant = :tenant", id).rows) {
      // A payload that is not text, or that window_of() rejects, is passed over, so one bad row
      // does not fail the whole answer.
      if (r.at(0).kind() != sql::Value::Kind::Text) continue;
      const auto window = window_of(r.at(0).as_text());
      if (!window) continue;
      // Division truncates, which equals floor here because window_of() admits no negative start:
      // 172799.9 becomes 172799 and day 1, while 172800 is day 2.
      auto& bucket = by_number[static_cast<std::int64_t>(std::floor(window->start)) / kDaySeconds];
      for (std::size_t k = 0; k < USAGE_KEYS.size(); ++k) {
        bucket[k] = add_saturating(bucket[k], window->counters[k]);
      }
    }
    for (const auto& [number, counters] : by_number) {
      // Adding instead of assigning keeps the sums whole should two day numbers get the same name.
      auto& bucket = days[utc_day(static_cast<double>(number * kDaySeconds))];
      for (std::size_t k = 0; k < USAGE_KEYS.size(); ++k) bucket[k] = add_saturating(bucket[k], counters[k]);
    }
  });
  JsonArray disputed = shared.console.disputes.for_tenant(tenant);
  Json plan_row = shared.console.plans.row(tenant);
  JsonArray clients;
  // Without a clients registry the answer still carries "clients", as an empty array.
  if (shared.console.clients != nullptr) {
    for (JsonObject& c : shared.console.clients->of(tenant)) clients.push_back(Json(std::move(c)));
  }
  JsonObject usage;
  // The map sorts its "%Y-%m-%d" keys as text, so the oldest days come first and are the ones
  // dropped: with 75 days of usage, skip is 15. Days without a window have no entry and use up
  // none of the 60.
  std::size_t skip = days.size() > kDays ? days.size() - kDays : 0;
  for (const auto& [day, counters] : days) {
    if (skip > 0) {
      --skip;
      continue;
    }
    JsonObject bucket;
    for (std::size_t k = 0; k < USAGE_KEYS.size(); ++k) bucket.set(std::string(USAGE_KEYS[k]), counters[k]);
    usage.set(day, Json(std::move(bucket)));
  }
  JsonObject out;
  out.set("tenant", tenant);
  out.set("created", std::move(created));
  out.set("plan_row", std::move(plan_row));
  out.set("audit", Json(std::move(audit)));
  out.set("notices", Json(std::move(notices)));
  out.set("disputes", Json(std::move(disputed)));
  out.set("clients", Json(std::move(clients)));
  out.set("usage_by_day", Json(std::move(usage)));
  return Json(std::move(out));
}

}  // namespace

net::Task<Json> account(Context context, net::Request& request, std::string) {
  const auto found = request.params.find("tenant");
  // A missing route parameter becomes an empty id and goes through the same account check as any
  // other.
  const std::string tenant = found == request.params.end() ? std::string() : found->second;
  const Shared& shared = *context;
  // The lambda captures locals by reference; they live in the coroutine frame, which stays until
  // the awaited work is done, and context keeps Shared alive.
  co_return co_await net::run_blocking([&] { return gather(shared, tenant); });
}

}  // namespace pelmora_shell::admin
