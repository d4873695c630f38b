// Account snapshots: signup e-mails, usage sums from the meter windows, one
// record per account, and the account list.

#include <algorithm>
#include <cmath>
#include <future>
#include <span>

#include "brindlecoast/net/task.hpp"
#include "brindlecoast/core/json_pick.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/admin/console.hpp"

namespace pelmora_shell::admin {

namespace {

using core::Json;
using core::JsonObject;

constexpr double kLimit = 9007199254740992.0;  // 2^53
// Outbox rows per round trip: large enough that the round trips cost little
// beside the rows, small enough that a page stays a few megabytes.
constexpr std::size_t kPage = 20000;
constexpr std::size_t kListed = 500;

// The payload members a window is read by: its start, then USAGE_KEYS.
constexpr std::array<std::string_view, 6> kWindowMembers{"window_start",  "requests",      "input_tokens",
                                                         "cached_tokens", "output_tokens", "saved_tokens"};
static_assert([] {
  for (std::size_t k = 0; k < USAGE_KEYS.size(); ++k) {
    if (kWindowMembers[k + 1] != USAGE_KEYS[k]) return false;
  }
  return true;
}());

// A number a window may hold: blank reads 0; a finite number in [0, 2^53)
// reads as itself; anything else is nothing, and the window is skipped.
std::optional<double> meter_number(const std::optional<Json>& value) {
  if (!value || !core::truthy(*value)) return 0.0;
  if (!value->is_number()) return std::nullopt;
  const double d = value->to_double();
  if (!std::isfinite(d) || d < 0 || d >= kLimit) return std::nullopt;
  return d;
}

// The windows of one page of outbox rows that start at or after `from`, with
// their rows' tenants. The thread that reads the rows also frees them: what
// it hands on is a few large blocks, not a small allocation per row, which
// threads freeing each other's rows contend for.
struct Page {
  std::size_t rows = 0;
  std::string tenants;  // the tenants of the windows, one after the other
  struct Entry {
    std::uint32_t at, size;  // in `tenants`
    Window window;
  };
  std::vector<Entry> windows;
  std::string last;  // the last row's id, for the next page by key
};

Page read_page(sql::Result rows, double from, std::size_t id_column = 0) {
  Page page;
  page.rows = rows.rows.size();
  page.windows.reserve(page.rows);
  for (const sql::Row& row : rows.rows) {
    if (row.at(0).kind() != sql::Value::Kind::Text || row.at(1).kind() != sql::Value::Kind::Text) continue;
    const auto window = window_of(row.at(1).as_text());
    if (!window || window->start < from) continue;
    const std::string& tenant = row.at(0).as_text();
    page.windows.push_back(Page::Entry{static_cast<std::uint32_t>(page.tenants.size()),
                                       static_cast<std::uint32_t>(tenant.size()), *window});
    page.tenants += tenant;
  }
  if (id_column != 0 && !rows.rows.empty()) page.last = rows.rows.back().at(id_column).as_text();
  return page;
}

// Calls visit(tenant, window) for every window of the outbox that starts at
// or after `from`, a page at a time so that a large outbox is never held
// whole. On PostgreSQL a cursor walks the table in its own order (pages by
// key would each cost an index walk over rows scattered through the table),
// and the work is staged: while one page is visited, the next is read on a
// thread of its own and the one after is fetched on another. The connection
// is only used by the fetching thread while it runs; pages are handed on
// through futures.
template <typename Visit>
void each_window(sql::Connection& conn, double from, Visit&& visit) {
  const auto visit_page = [&](const Page& page) {
    const std::string_view tenants = page.tenants;
    for (const Page::Entry& entry : page.windows) visit(tenants.substr(entry.at, entry.size), entry.window);
  };
  const std::string page_size = std::to_string(kPage);
  if (conn.dialect() == sql::Dialect::PostgreSQL) {
    conn.execute("DECLARE pelmora_admin_windows NO SCROLL CURSOR FOR SELECT tenant, payload FROM "
                 "pelmora_billing_outbox");
    const std::string fetch = "FETCH " + page_size + " FROM pelmora_admin_windows";
    const auto ask = [&] { return std::async(std::launch::async, [&conn, &fetch] { return conn.execute(fetch); }); };
    // A future of std::async waits for its thread when it goes, so a visit
    // that fails never leaves a fetch running on the connection.
    std::future<sql::Result> fetching = ask();
    std::future<Page> reading;
    while (true) {
      sql::Result rows = fetching.get();
      const bool more = rows.rows.size() == kPage;
      if (more) fetching = ask();
      std::future<Page> read = std::async(
          std::launch::async, [from, r = std::move(rows)]() mutable { return read_page(std::move(r), from); });
      if (reading.valid()) visit_page(reading.get());
      reading = std::move(read);
      if (!more) break;
    }
    visit_page(reading.get());
    conn.execute("CLOSE pelmora_admin_windows");
    return;
  }
  std::string after;
  bool first = true;
  while (true) {
    const Page page = read_page(
        first ? conn.execute("SELECT tenant, payload, id FROM pelmora_billing_outbox ORDER BY id LIMIT " + page_size)
              : conn.execute("SELECT tenant, payload, id FROM pelmora_billing_outbox WHERE id > :after ORDER BY id "
                             "LIMIT " + page_size,
                             {{"after", after}}),
        from, 2);
    first = false;
    visit_page(page);
    if (page.rows < kPage) break;
    after = page.last;
  }
}

// Usage sums of one tenant over up to two start times.
struct Sums {
  std::array<Usage, 2> usage;
  std::array<bool, 2> counted{};
};

// Folds every outbox row into one Sums per tenant, slot i over the windows
// starting at or after since[i].
// Tenant ids hashed and compared as views, so that a lookup builds no string.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using SumsMap = std::unordered_map<std::string, Sums, ViewHash, std::equal_to<>>;

SumsMap fold_outbox(sql::Connection& conn, std::span<const double> since,
                                                  std::size_t tenants = 0) {
  SumsMap out;
  out.reserve(tenants);
  // A tenant's windows tend to come together: the last one found is tried
  // before the map.
  const std::string* last_tenant = nullptr;
  Sums* last = nullptr;
  const double from = since.empty() ? 0.0 : *std::min_element(since.begin(), since.end());
  each_window(conn, from, [&](std::string_view tenant, const Window& window) {
    Sums* sums = nullptr;
    for (std::size_t i = 0; i < since.size(); ++i) {
      if (window.start < since[i]) continue;
      if (sums == nullptr) {
        if (last == nullptr || *last_tenant != tenant) {
          auto it = out.find(tenant);
          if (it == out.end()) it = out.emplace(std::string(tenant), Sums{}).first;
          last_tenant = &it->first;
          last = &it->second;
        }
        sums = last;
      }
      Usage& usage = sums->usage[i];
      sums->counted[i] = true;
      for (std::size_t k = 0; k < USAGE_KEYS.size(); ++k) {
        usage.counters[k] = add_saturating(usage.counters[k], window.counters[k]);
      }
      usage.last_seen = std::max(usage.last_seen, window.start);
    }
  });
  return out;
}

std::int64_t new_input(const Usage& usage) {
  return std::max<std::int64_t>(0, usage.counters[1] - usage.counters[2]);  // both in [0, 2^63)
}

constexpr const char* kSignups = "SELECT tenant, details FROM audit WHERE action = 'account.signup' ORDER BY created";

sql::Result signup_rows(sql::Connection& conn) { return conn.execute(kSignups); }

// The signup e-mail map of the signup events, oldest first.
std::unordered_map<std::string, Json> signup_emails(const sql::Result& rows) {
  static constexpr std::array<std::string_view, 1> kEmail{"email"};
  std::unordered_map<std::string, Json> out;
  out.reserve(rows.rows.size());
  std::array<std::optional<Json>, 1> email;
  for (const sql::Row& row : rows.rows) {
    if (row.at(0).is_null() || row.at(1).kind() != sql::Value::Kind::Text) continue;
    const std::string& tenant = row.at(0).as_text();
    if (out.count(tenant) > 0) continue;
    if (!core::pick_members(row.at(1).as_text(), kEmail, email)) continue;
    out.emplace(tenant, email[0] ? std::move(*email[0]) : Json(nullptr));
  }
  return out;
}

}  // namespace

std::int64_t add_saturating(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

std::optional<Window> window_of(std::string_view payload) {
  std::array<std::optional<Json>, kWindowMembers.size()> members;
  if (!core::pick_members(payload, kWindowMembers, members)) return std::nullopt;
  Window window;
  const auto start = meter_number(members[0]);
  if (!start) return std::nullopt;
  window.start = *start;
  for (std::size_t k = 0; k < USAGE_KEYS.size(); ++k) {
    const auto counter = meter_number(members[k + 1]);
    if (!counter) return std::nullopt;
    window.counters[k] = static_cast<std::int64_t>(std::trunc(*counter));
  }
  return window;
}

std::unordered_map<std::string, Json> emails(sql::Connection& conn) { return signup_emails(signup_rows(conn)); }

std::unordered_map<std::string, Usage> usage_since(sql::Connection& conn, double since) {
  const std::array<double, 1> bounds{since};
  std::unordered_map<std::string, Usage> out;
  for (auto& [tenant, sums] : fold_outbox(conn, bounds)) out.emplace(tenant, sums.usage[0]);
  return out;
}

std::vector<Record> records(storage::Store& store, double now) {
  sql::Result tenants;
  std::unordered_map<std::string, Json> signup;
  SumsMap sums;
  const std::array<double, 2> since{now - 30.0 * plans::DAY, now - 7.0 * plans::DAY};
  store.tx([&](sql::Connection& c) {
    tenants = c.execute("SELECT id, created FROM tenants");
    // The e-mails are picked out of their rows on a thread of their own
    // while the windows are read.
    const sql::Result signups = signup_rows(c);
    std::future<std::unordered_map<std::string, Json>> picking =
        std::async(std::launch::async, [&signups] { return signup_emails(signups); });
    sums = fold_outbox(c, since, tenants.rows.size());
    signup = picking.get();
  });
  // Every plans row in one read, after the transaction above.
  const sql::Result plan_rows = store.read(std::nullopt, [](sql::Connection& c) {
    return c.execute("SELECT tenant, plan, renewal, paid_until, allowance, used, credit FROM pelmora_plans");
  });
  std::unordered_map<std::string_view, const sql::Row*> plan_of;
  plan_of.reserve(plan_rows.rows.size());
  for (const sql::Row& row : plan_rows.rows) plan_of.emplace(row.at(0).as_text(), &row);
  std::vector<Record> out;
  out.reserve(tenants.rows.size());
  for (const sql::Row& row : tenants.rows) {
    Record record;
    record.tenant = row.at(0).as_text();
    if (const auto email = signup.find(record.tenant); email != signup.end()) record.email = std::move(email->second);
    record.created = json_of(row.at(1), true);
    if (const auto plan = plan_of.find(record.tenant); plan != plan_of.end()) {
      const sql::Row& p = *plan->second;
      record.plan = json_of(p.at(1));
      record.renewal = json_of(p.at(2));
      record.paid_until = json_of(p.at(3), true);
      record.allowance = json_of(p.at(4));
      record.used = json_of(p.at(5));
      record.credit = json_of(p.at(6));
    }
    if (const auto found = sums.find(record.tenant); found != sums.end()) {
      const Sums& s = found->second;
      if (s.counted[0]) {
        record.last_seen = s.usage[0].last_seen;
        record.requests_30d = s.usage[0].counters[0];
        record.new_input_30d = new_input(s.usage[0]);
        record.saved_30d = s.usage[0].counters[4];
      }
      if (s.counted[1]) record.new_input_7d = new_input(s.usage[1]);
    }
    out.push_back(std::move(record));
  }
  return out;
}

JsonObject Record::object() const {
  JsonObject out;
  out.reserve(14);
  out.set("tenant", tenant);
  out.set("email", email);
  out.set("created", created);
  out.set("plan", plan);
  out.set("renewal", renewal);
  out.set("paid_until", paid_until);
  out.set("allowance", allowance);
  out.set("used", used);
  out.set("credit", credit);
  out.set("last_seen", last_seen ? Json(*last_seen) : Json(0));
  out.set("requests_30d", requests_30d);
  out.set("new_input_30d", new_input_30d);
  out.set("new_input_7d", new_input_7d);
  out.set("saved_30d", saved_30d);
  return out;
}

std::vector<JsonObject> snapshot(storage::Store& store, double now) {
  std::vector<JsonObject> out;
  for (const Record& record : records(store, now)) out.push_back(record.object());
  return out;
}

net::Task<Json> accounts(Context context, net::Request& request, std::string) {
  const double now = context->now();
  storage::Store& store = context->console.store;
  std::vector<Record> all = co_await net::run_blocking([&] { return records(store, now); });
  const std::string search = core::unicode::lower(core::pychars::strip(query_value(request, "q")));
  struct Kept {
    double created;
    const Record* record;
  };
  std::vector<Kept> kept;
  kept.reserve(all.size());
  for (const Record& record : all) {
    if (!search.empty()) {
      const std::string mail =
          record.email.is_string() ? core::unicode::lower(record.email.as_string()) : std::string();
      const std::string tenant = core::unicode::lower(record.tenant);
      if (mail.find(search) == std::string::npos && tenant.find(search) == std::string::npos) continue;
    }
    kept.push_back(Kept{record.created.to_double(), &record});
  }
  // Newest first, equal times in the snapshot's order: only the listed ones
  // need to be in order.
  const std::size_t listed_count = std::min(kept.size(), kListed);
  const auto newer = [](const Kept& a, const Kept& b) {
    return a.created > b.created || (a.created == b.created && a.record < b.record);
  };
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(listed_count), kept.end(), newer);
  core::JsonArray listed;
  listed.reserve(listed_count);
  for (std::size_t i = 0; i < listed_count; ++i) listed.push_back(Json(kept[i].record->object()));
  co_return Json::object({{"accounts", Json(std::move(listed))}});
}

}  // namespace pelmora_shell::admin
