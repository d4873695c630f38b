// Account snapshots: signup e-mails, usage sums from the meter windows, one
// record per account, and the account list.

#include <algorithm>
#include <cmath>

#include "brindlecoast/net/task.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/admin/console.hpp"

namespace pelmora_shell::admin {

namespace {

using core::Json;
using core::JsonObject;

constexpr double kLimit = 9007199254740992.0;  // 2^53
constexpr std::size_t kPage = 5000;
constexpr std::size_t kListed = 500;

// A number a window may hold: blank reads 0; a finite number in [0, 2^53)
// reads as itself; anything else is nothing, and the window is skipped.
std::optional<double> meter_number(const Json* value) {
  if (value == nullptr || !core::truthy(*value)) return 0.0;
  if (!value->is_number()) return std::nullopt;
  const double d = value->to_double();
  if (!std::isfinite(d) || d < 0 || d >= kLimit) return std::nullopt;
  return d;
}

// Folds every outbox row, a page at a time so that a large outbox is never
// held whole, into one usage map per start time.
void fold_outbox(sql::Connection& conn, const std::vector<double>& since,
                 std::vector<std::unordered_map<std::string, Usage>>& out) {
  out.assign(since.size(), {});
  std::string after;
  bool first = true;
  while (true) {
    const sql::Result page =
        first ? conn.execute("SELECT id, tenant, payload FROM pelmora_billing_outbox ORDER BY id LIMIT :n",
                             {{"n", static_cast<std::int64_t>(kPage)}})
              : conn.execute(
                    "SELECT id, tenant, payload FROM pelmora_billing_outbox WHERE id > :after ORDER BY id LIMIT :n",
                    {{"after", after}, {"n", static_cast<std::int64_t>(kPage)}});
    first = false;
    for (const sql::Row& row : page.rows) {
      if (row.at(1).is_null() || row.at(2).kind() != sql::Value::Kind::Text) continue;
      const auto window = window_of(row.at(2).as_text());
      if (!window) continue;
      for (std::size_t i = 0; i < since.size(); ++i) {
        if (window->start < since[i]) continue;
        Usage& usage = out[i][row.at(1).as_text()];
        for (std::size_t k = 0; k < USAGE_KEYS.size(); ++k) {
          usage.counters[k] = add_saturating(usage.counters[k], window->counters[k]);
        }
        usage.last_seen = std::max(usage.last_seen, window->start);
      }
    }
    if (page.rows.size() < kPage) break;
    after = page.rows.back().at(0).as_text();
  }
}

std::int64_t new_input(const Usage* usage) {
  if (usage == nullptr) return 0;
  return std::max<std::int64_t>(0, usage->counters[1] - usage->counters[2]);  // both in [0, 2^63)
}

const Usage* find(const std::unordered_map<std::string, Usage>& sums, const std::string& tenant) {
  const auto it = sums.find(tenant);
  return it == sums.end() ? nullptr : &it->second;
}

}  // namespace

std::int64_t add_saturating(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

std::optional<Window> window_of(std::string_view payload) {
  Json parsed;
  try {
    parsed = core::loads(payload);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  const JsonObject& object = parsed.as_object();
  Window window;
  const auto start = meter_number(object.find("window_start"));
  if (!start) return std::nullopt;
  window.start = *start;
  for (std::size_t k = 0; k < USAGE_KEYS.size(); ++k) {
    const auto counter = meter_number(object.find(USAGE_KEYS[k]));
    if (!counter) return std::nullopt;
    window.counters[k] = static_cast<std::int64_t>(std::trunc(*counter));
  }
  return window;
}

std::unordered_map<std::string, Json> emails(sql::Connection& conn) {
  std::unordered_map<std::string, Json> out;
  const sql::Result rows =
      conn.execute("SELECT tenant, details FROM audit WHERE action = 'account.signup' ORDER BY created");
  for (const sql::Row& row : rows.rows) {
    if (row.at(0).is_null()) continue;
    const std::string& tenant = row.at(0).as_text();
    if (out.count(tenant) > 0) continue;
    const auto details = object_of(row.at(1));
    if (!details) continue;
    const Json* email = details->find("email");
    out.emplace(tenant, email == nullptr ? Json(nullptr) : *email);
  }
  return out;
}

std::unordered_map<std::string, Usage> usage_since(sql::Connection& conn, double since) {
  std::vector<std::unordered_map<std::string, Usage>> sums;
  fold_outbox(conn, {since}, sums);
  return std::move(sums.front());
}

std::vector<JsonObject> snapshot(storage::Store& store, double now) {
  sql::Result tenants;
  std::unordered_map<std::string, Json> signup;
  std::vector<std::unordered_map<std::string, Usage>> sums;
  store.tx([&](sql::Connection& c) {
    tenants = c.execute("SELECT id, created FROM tenants");
    signup = emails(c);
    fold_outbox(c, {now - 30.0 * plans::DAY, now - 7.0 * plans::DAY}, sums);
  });
  // Every plans row in one read, after the transaction above.
  std::unordered_map<std::string, sql::Row> plan_rows;
  {
    auto c = store.engine().connect();
    sql::Transaction tx(*c);
    const sql::Result rows =
        c->execute("SELECT tenant, plan, renewal, paid_until, allowance, used, credit FROM pelmora_plans");
    tx.commit();
    for (const sql::Row& row : rows.rows) plan_rows.emplace(row.at(0).as_text(), row);
  }
  std::vector<JsonObject> out;
  out.reserve(tenants.rows.size());
  for (const sql::Row& row : tenants.rows) {
    const std::string tenant = row.at(0).as_text();
    const auto email = signup.find(tenant);
    const auto plan = plan_rows.find(tenant);
    const sql::Row* p = plan == plan_rows.end() ? nullptr : &plan->second;
    const Usage* month = find(sums[0], tenant);
    const Usage* week = find(sums[1], tenant);
    JsonObject record;
    record.reserve(14);
    record.set("tenant", tenant);
    record.set("email", email == signup.end() ? Json(nullptr) : email->second);
    record.set("created", json_of(row.at(1), true));
    record.set("plan", p != nullptr ? json_of(p->at(1)) : Json(nullptr));
    record.set("renewal", p != nullptr ? json_of(p->at(2)) : Json(nullptr));
    record.set("paid_until", p != nullptr ? json_of(p->at(3), true) : Json(0));
    record.set("allowance", p != nullptr ? json_of(p->at(4)) : Json(0));
    record.set("used", p != nullptr ? json_of(p->at(5)) : Json(0));
    record.set("credit", p != nullptr ? json_of(p->at(6)) : Json(0));
    record.set("last_seen", month != nullptr ? Json(month->last_seen) : Json(0));
    record.set("requests_30d", month != nullptr ? month->counters[0] : 0);
    record.set("new_input_30d", new_input(month));
    record.set("new_input_7d", new_input(week));
    record.set("saved_30d", month != nullptr ? month->counters[4] : 0);
    out.push_back(std::move(record));
  }
  return out;
}

net::Task<Json> accounts(Context context, net::Request& request, std::string) {
  const double now = context->now();
  storage::Store& store = context->console.store;
  std::vector<JsonObject> records = co_await net::run_blocking([&] { return snapshot(store, now); });
  const std::string search = core::unicode::lower(core::pychars::strip(query_value(request, "q")));
  std::vector<const JsonObject*> kept;
  for (const JsonObject& record : records) {
    if (!search.empty()) {
      const Json& email = record.at("email");
      const std::string mail = email.is_string() ? core::unicode::lower(email.as_string()) : std::string();
      const std::string tenant = core::unicode::lower(record.at("tenant").as_string());
      if (mail.find(search) == std::string::npos && tenant.find(search) == std::string::npos) continue;
    }
    kept.push_back(&record);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const JsonObject* a, const JsonObject* b) {
    return a->at("created").to_double() > b->at("created").to_double();
  });
  core::JsonArray listed;
  for (std::size_t i = 0; i < kept.size() && i < kListed; ++i) listed.push_back(Json(*kept[i]));
  co_return Json::object({{"accounts", Json(std::move(listed))}});
}

}  // namespace pelmora_shell::admin
