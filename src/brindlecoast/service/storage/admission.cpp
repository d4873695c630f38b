// Admission: the quota and budget gate in front of every request, and the
// release of reservations that were never settled.
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/money.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage/tallies.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

namespace brindlecoast::service::storage {

namespace {

// A budget of the policy: none when absent or null, else a limit
// (config::Count::limit).
std::optional<std::int64_t> budget_of(const config::Count& budget, std::string_view key) {
  if (!budget.given()) return std::nullopt;
  return budget.limit(key);
}

// 00:00:00 UTC of day 1 of the month that holds `now`.
double month_start(double now) {
  std::time_t seconds = static_cast<std::time_t>(std::floor(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  utc.tm_mday = 1;
  utc.tm_hour = 0;
  utc.tm_min = 0;
  utc.tm_sec = 0;
  return static_cast<double>(timegm(&utc));
}

// What preflight counts of the tenant's rows, in one statement: pending
// rows (of any age), rows in the rate window, and their accounted tokens:
// the settled input and output when the usage is complete, else the
// estimate.
struct Counts {
  std::int64_t pending = 0;
  std::int64_t rate_rows = 0;
  std::int64_t tokens = 0;
  std::int64_t pruned = 0;  // the tenant's pruning boundary, read with the buckets
};

// Pending rows from the tenant's tally; the rate window from the buckets
// (see tallies.hpp), plus the rows of the last 1/1024 second after the
// window's start, read on the (tenant, started) index. Constant work however
// many rows the tenant has, and however fast they came.
constexpr const char* kPendingCount =
    "COALESCE((SELECT pending FROM tenant_tallies WHERE tenant = :tenant), 0) AS pending, "
    "COALESCE((SELECT pruned FROM tenant_tallies WHERE tenant = :tenant), -4611686018427387904) AS pruned";

// The parts of the rate window, each giving rows (n) and accounted tokens
// (t) to sum: a run of buckets of each length, from 16 seconds down to 1/1024
// second, each part added or taken away, and the rows.
struct WindowPart {
  std::string from;  // FROM and WHERE
  std::string rows;
  std::string tokens;
};

// The lengths of the window's buckets, longest first; each one's buckets
// lie whole within one of the one before.
constexpr std::int64_t kWindowSpans[] = {tallies::kSixteenSeconds, tallies::kSecond, tallies::kThirtySecond,
                                         tallies::kMillisecond};
constexpr std::size_t kLevels = std::size(kWindowSpans);

std::array<WindowPart, kLevels + 1> window_parts(sql::Dialect dialect) {
  std::array<WindowPart, kLevels + 1> parts;
  for (std::size_t k = 0; k < kLevels; ++k) {
    const std::string n = std::to_string(k);
    std::string from = "FROM request_tallies WHERE tenant = :tenant AND span = " + std::to_string(kWindowSpans[k]) +
                       " AND start >= :lo" + n;
    // The longest buckets run on to whatever started after now.
    if (k == 0) {
      parts[k] = WindowPart{from, "requests", "tokens"};
      continue;
    }
    parts[k] = WindowPart{from + " AND start < :hi" + n, ":sign" + n + " * requests", ":sign" + n + " * tokens"};
  }
  parts[kLevels] = WindowPart{"FROM requests WHERE tenant = :tenant AND started > :since AND started < :edge_end",
                              "1", tallies::accounted_tokens(dialect, "")};
  return parts;
}

// The rate window's columns rate_rows and tokens, and what they need after
// the query's FROM. PostgreSQL joins the parts' sums as one-row tables.
// SQLite would copy each such table into a temporary table of its own at
// every run (a page cache allocated and freed each time), and scalar
// subqueries, one a sum, would read each part twice; so there the parts'
// rows are one compound select, read once, as it is made, for both sums.
struct Window {
  std::string columns;
  std::string from;
};

// With `recount`, the rows of the window one by one: for a window that
// reaches below the tenant's pruned buckets.
Window rate_window(sql::Dialect dialect, bool recount) {
  std::vector<WindowPart> parts;
  if (recount) {
    parts.push_back(WindowPart{"FROM requests WHERE tenant = :tenant AND started > :since", "1",
                               tallies::accounted_tokens(dialect, "")});
  } else {
    const auto all = window_parts(dialect);
    parts.assign(all.begin(), all.end());
  }
  if (dialect == sql::Dialect::SQLite) {
    std::string rows;
    for (const WindowPart& part : parts) {
      rows += (rows.empty() ? "" : " UNION ALL ") + ("SELECT tenant, " + part.rows + " AS requests, " + part.tokens +
                                                     " AS tokens " + part.from);
    }
    return {"CAST(COALESCE(SUM(w.requests), 0) AS BIGINT) AS rate_rows, " + tallies::sum(dialect, "w.tokens") +
                " AS tokens",
            "(" + rows + ") w"};
  }
  std::string from, rows, tokens;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name = "p" + std::to_string(i);
    from += std::string(i ? ", " : "") + "(SELECT CAST(COALESCE(SUM(" + parts[i].rows + "), 0) AS BIGINT) AS n, " +
            tallies::sum(dialect, parts[i].tokens) + " AS t " + parts[i].from + ") " + name;
    rows += std::string(i ? " + " : "") + name + ".n";
    tokens += std::string(i ? " + " : "") + name + ".t";
  }
  return {"w.rate_rows, w.tokens", "(SELECT " + rows + " AS rate_rows, " + tokens + " AS tokens FROM " + from + ") w"};
}

// The rate window's parameters for a window that starts (exclusively) at
// `since`.
//
// The window is whatever started after the longest bucket that holds
// `since`, plus the part of that bucket after `since`. That part is either
// the sub-buckets after the one that holds `since` with that one's own part
// after `since`, or the whole bucket less the sub-buckets before that one
// and less that one's part up to `since`: whichever reads fewer
// sub-buckets, as `since` lies in the first or the second half. And so on
// down to 1/1024 second, whose part after `since` is its rows. A bucket
// that one length adds whole and the next takes away (or the reverse) is
// left out of both, so each length is one run of buckets, added or taken
// away: at most 4 buckets of 16 seconds, 8 of a second and 16 of each
// fraction, about 40 in all, a minute into a steady load. The ends are
// exact: multiples of 1/1024 well within a double's precision.
void window_params(sql::Params& params, double since) {
  std::int64_t edge[kLevels];
  const std::int64_t second = tallies::floor_second(since);
  edge[0] = tallies::span_start(second, tallies::kSixteenSeconds);
  edge[1] = second;
  edge[2] = tallies::floor_fraction(since, tallies::kThirtySecond);
  edge[3] = tallies::floor_fraction(since, tallies::kMillisecond);
  // The sub-buckets of each length's edge bucket, in the next length's units.
  const std::int64_t first[kLevels] = {0, edge[0], edge[1] * 32, edge[2] * 32};
  const std::int64_t count[kLevels] = {0, tallies::kSixteenSeconds, 32, 32};
  // Whether each length takes its part from the bucket above (the bucket
  // whole, less the sub-buckets up to the edge); the rows never do.
  bool less[kLevels + 1] = {false, false, false, false, false};
  for (std::size_t k = 1; k < kLevels; ++k) less[k] = 2 * (edge[k] - first[k]) < count[k] - 1;
  params.set("since", since);
  params.set("lo0", edge[0] + (less[1] ? 0 : 1));
  for (std::size_t k = 1; k < kLevels; ++k) {
    const std::string n = std::to_string(k);
    // The edge bucket itself is left to the next length when that length
    // takes its part from it.
    const std::int64_t after_edge = edge[k] + (less[k + 1] ? 0 : 1);
    params.set("lo" + n, less[k] ? first[k] : after_edge);
    params.set("hi" + n, less[k] ? after_edge : first[k] + count[k]);
    params.set("sign" + n, std::int64_t{less[k] ? -1 : 1});
  }
  params.set("edge_end", static_cast<double>(edge[3] + 1) / 1024.0);
  params.set("floor", tallies::window_floor(since));
}

// Whether the buckets a window from `since` reads may have been pruned.
bool reaches_pruned(std::int64_t pruned, double since) { return pruned > tallies::window_floor(since); }

// Queues the read of the counts on `c`, to run with its next statement (or
// the COMMIT) into `into`. On PostgreSQL with the generic plan, as admission
// reads them (see Store::admit).
void queue_counts(sql::Connection& c, std::string_view tenant, double now, sql::Result& into, bool recount) {
  sql::Params params{{"tenant", tenant}};
  window_params(params, now - 60);
  const Window window = rate_window(c.dialect(), recount);
  if (c.dialect() == sql::Dialect::PostgreSQL) c.defer("SET LOCAL plan_cache_mode = force_generic_plan");
  c.defer(std::string("SELECT ") + kPendingCount + ", " + window.columns +
              (window.from.empty() ? "" : " FROM " + window.from),
          params, &into);
}

Counts counts_of(const sql::Result& result) {
  const sql::Row& row = result.rows.at(0);
  return Counts{row["pending"].as_int(), row["rate_rows"].as_int(), row["tokens"].as_int(), row["pruned"].as_int()};
}

// The budget periods in the order they are checked.
constexpr const char* kPeriods[] = {"hourly", "daily", "monthly"};
// The refusal of each period's budget, in the order of kPeriods.
constexpr const core::RefusalCode* kBudgetLimits[] = {&refusals::hourly_budget_limit,
                                                      &refusals::daily_budget_limit,
                                                      &refusals::monthly_budget_limit};

// How admission decides, from the tenant's record read before the counts.
struct Gate {
  bool service = false;
  bool read_only_control = false;
  std::int64_t max_inflight = 0;
  std::int64_t requests_per_minute = 0;
  std::int64_t tokens_per_minute = 0;
  std::optional<std::int64_t> budgets[3];
  double since[3] = {0, 0, 0};  // the periods' window starts
  bool budgeted(std::size_t period) const { return !service && budgets[period].has_value(); }
};

// The counts admission checks, as one row read under the tenant's lock:
// `current`, 1 while the tenant's record is still the one the gate was made
// from; pending rows; rows and accounted tokens of the rate window; and for
// each budgeted period its rows of unknown spend and its spend.
struct Ledger {
  std::int64_t current = 1;
  Counts counts;
  std::int64_t unknown[3] = {0, 0, 0};
  std::int64_t spend[3] = {0, 0, 0};
};

// The bucket length whose buckets make up each period.
constexpr std::int64_t kPeriodSpans[] = {tallies::kHour, tallies::kDay, tallies::kDay};

std::string ledger_query(const Gate& gate, sql::Dialect dialect, bool recount) {
  const Window window = rate_window(dialect, recount);
  std::string columns =
      "SELECT (SELECT COUNT(*) FROM tenants WHERE id = :tenant AND enabled = :enabled AND policy = :policy) AS "
      "current, " +
      std::string(kPendingCount) + ", " + window.columns;
  std::string from = window.from;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!gate.budgeted(i)) continue;
    const std::string n = std::to_string(i);
    const std::string unknown = "CAST(COALESCE(SUM(unknown_spend), 0) AS BIGINT)";
    const std::string spend = tallies::sum(dialect, "spend");
    const std::string buckets = "FROM request_tallies WHERE tenant = :tenant AND span = " +
                                std::to_string(kPeriodSpans[i]) + " AND start >= :since" + n;
    if (dialect == sql::Dialect::SQLite) {
      columns += ", (SELECT " + unknown + " " + buckets + ") AS unknown" + n + ", (SELECT " + spend + " " + buckets +
                 ") AS spend" + n;
      continue;
    }
    columns += ", b" + n + ".unknown AS unknown" + n + ", b" + n + ".spend AS spend" + n;
    from += ", (SELECT " + unknown + " AS unknown, " + spend + " AS spend " + buckets + ") b" + n;
  }
  return from.empty() ? columns : columns + " FROM " + from;
}

Ledger ledger_of(const sql::Row& row, const Gate& gate) {
  Ledger ledger;
  ledger.current = row["current"].as_int();
  ledger.counts = Counts{row["pending"].as_int(), row["rate_rows"].as_int(), row["tokens"].as_int(),
                         row["pruned"].as_int()};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!gate.budgeted(i)) continue;
    const std::string n = std::to_string(i);
    ledger.unknown[i] = row["unknown" + n].as_int();
    ledger.spend[i] = row["spend" + n].as_int();
  }
  return ledger;
}

// The first refusal the counts call for, in the order of the checks;
// nothing when the request may be admitted.
void check(const Gate& gate, const Ledger& ledger, std::int64_t estimated_tokens,
           std::optional<std::int64_t> reserved_cost) {
  if (ledger.counts.pending >= gate.max_inflight) throw Denied(core::Refusals::tenant_concurrency_limit);
  if (ledger.counts.rate_rows >= gate.requests_per_minute) throw Denied(refusals::request_rate_limit);
  if (!gate.read_only_control &&
      checked_add(ledger.counts.tokens, estimated_tokens, "token count") > gate.tokens_per_minute) {
    throw Denied(refusals::token_rate_limit);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!gate.budgeted(i)) continue;
    if (!reserved_cost) throw Denied(refusals::price_required_for_budget);
    if (ledger.unknown[i] > 0) throw Denied(refusals::unreconciled_spend);
    if (checked_add(ledger.spend[i], *reserved_cost, "spend") > *gate.budgets[i]) {
      throw Denied(*kBudgetLimits[i]);
    }
  }
}

// limit - amount for a limit and an amount that are not negative, without
// leaving 64 bits: the most a count may hold and still pass.
std::int64_t room(std::int64_t limit, std::int64_t amount) {
  return core::arith::sub(limit, amount).value_or(std::numeric_limits<std::int64_t>::min());
}

}  // namespace

namespace {

void pre_check(const TenantRecord& record, const Counts& rows) {
  const std::shared_ptr<const config::TenantPolicy> typed = policy_of(record);
  const config::Policy& policy = typed->fields();
  if (rows.rate_rows >= policy.requests_per_minute.limit("requests_per_minute")) {
    throw Denied(refusals::request_rate_limit);
  }
  if (rows.pending >= policy.max_inflight.limit("max_inflight")) throw Denied(core::Refusals::tenant_concurrency_limit);
}

// The counts of a rate window at `moment`, read by `read_counts(recount,
// into)`; read again row by row when the window reaches below the tenant's
// pruned buckets (the clock set back).
template <class ReadCounts>
Counts window_counts(double moment, ReadCounts read_counts) {
  sql::Result counted;
  read_counts(false, counted);
  const Counts counts = counts_of(counted);
  if (!reaches_pruned(counts.pruned, moment - 60)) return counts;
  sql::Result recounted;
  read_counts(true, recounted);
  return counts_of(recounted);
}

}  // namespace

// Reads only: on an SQLite file beside the writer, not queued behind it. On
// PostgreSQL the counts travel with the read's COMMIT.
void Store::preflight(std::string_view tenant) {
  TenantRecord record;
  const double moment = now();
  const Counts counts = window_counts(moment, [&](bool recount, sql::Result& into) {
    read(tenant, [&](sql::Connection& c) {
      record = this->tenant(tenant, &c, false);
      queue_counts(c, tenant, moment, into, recount);
    });
  });
  pre_check(record, counts);
}

void Store::preflight(const TenantRecord& record) {
  const double moment = now();
  pre_check(record, window_counts(moment, [&](bool recount, sql::Result& into) {
              read(record.id, [&](sql::Connection& c) { queue_counts(c, record.id, moment, into, recount); });
            }));
}

// On PostgreSQL admission holds the tenant's row lock for no round trip:
// the record is read unlocked, and the lock, the counts with the insert they
// allow, and the COMMIT travel together, the counts (and the insert) made
// only while the record is unchanged. Should the record have changed in
// between, admission starts again with the record read under the lock. On
// SQLite the write transaction holds the database from its start.
void Store::admit(std::string_view tenant, std::string_view request, std::string_view provider, std::string_view model,
                  std::int64_t estimated_tokens, std::optional<std::int64_t> reserved_cost,
                  const TenantRecord* known) {
  // Negative amounts would lower the counted use of the tenant.
  if (estimated_tokens < 0) throw core::InvalidValue("Invalid token estimate");
  if (reserved_cost && *reserved_cost < 0) throw core::InvalidValue("Invalid reserved cost");
  const double moment = now();
  Gate gate;
  gate.service = provider == "service";
  gate.read_only_control = gate.service && model == "usage";
  gate.since[0] = moment - std::fmod(moment, 3600.0);
  gate.since[1] = moment - std::fmod(moment, 86400.0);
  gate.since[2] = month_start(moment);
  // A window that reaches below the tenant's pruned buckets (the clock set
  // back) is counted again from the rows.
  bool recount = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const bool locked = attempt > 0;
    sql::Result decided;  // PostgreSQL: the counts, and whether they admitted the row
    bool inserted = false;
    // The caller's record stands for the unlocked read.
    const bool seeded = !locked && known != nullptr && known->id == tenant && !known->policy_text.empty();
    bool stale = false;  // the caller's record refused, or is no longer the stored one
    tx(tenant, [&](sql::Connection& c) {
      const bool postgres = c.dialect() == sql::Dialect::PostgreSQL;
      std::string policy_text;
      bool enabled = false;
      if (seeded) {
        policy_text = known->policy_text;
        enabled = known->enabled;
      } else {
        sql::Result rows = c.execute(
            "SELECT policy, enabled FROM tenants WHERE id = :id" + std::string(locked ? c.for_update() : ""),
            {{"id", tenant}});
        if (rows.empty()) throw Denied(core::Refusals::unknown_tenant);
        policy_text = rows.rows[0]["policy"].as_text();
        enabled = rows.rows[0]["enabled"].as_bool();
      }
      const std::shared_ptr<const config::TenantPolicy> typed =
          seeded && known->typed_policy ? known->typed_policy : policies_->get(tenant, policy_text);
      const config::Policy& policy = typed->fields();
      const core::RefusalCode* refusal = nullptr;
      if (!enabled) {
        refusal = &brindlecoast::service::storage::kernel::refusals::tenant_inactive;
      } else if (!gate.service && (!policy.allowed_providers.contains(provider) ||
                                   (!policy.allowed_models.empty() && !policy.allowed_models.contains(model)))) {
        refusal = &refusals::model_or_provider_denied;
      }
      if (refusal != nullptr) {
        if (seeded) {
          stale = true;
          return;
        }
        throw Denied(*refusal);
      }
      gate.max_inflight = policy.max_inflight.limit("max_inflight");
      gate.requests_per_minute = policy.requests_per_minute.limit("requests_per_minute");
      gate.tokens_per_minute = policy.tokens_per_minute.limit("tokens_per_minute");
      const config::Count* const budgets[] = {&policy.hourly_budget_microusd, &policy.daily_budget_microusd,
                                              &policy.monthly_budget_microusd};
      for (std::size_t i = 0; i < 3; ++i) {
        gate.budgets[i] = budget_of(*budgets[i], std::string(kPeriods[i]) + "_budget_microusd");
      }

      sql::Params params{{"tenant", tenant}, {"enabled", enabled}, {"policy", policy_text}};
      window_params(params, moment - 60);
      for (std::size_t i = 0; i < 3; ++i) {
        // A period starts on a whole second: its buckets from there on.
        if (gate.budgeted(i)) params.set("since" + std::to_string(i), tallies::floor_second(gate.since[i]));
      }
      std::string ledger = ledger_query(gate, c.dialect(), recount);
      Ledger counted;
      if (!postgres) {
        counted = ledger_of(c.execute(ledger, params).rows.at(0), gate);
        if (!recount && reaches_pruned(counted.counts.pruned, moment - 60)) {
          recount = true;
          ledger = ledger_query(gate, c.dialect(), recount);
          counted = ledger_of(c.execute(ledger, params).rows.at(0), gate);
        }
        if (counted.current != 1) {
          stale = true;
          return;
        }
        check(gate, counted, estimated_tokens, reserved_cost);
      }
      // The row, and on PostgreSQL the conditions under which the counts
      // admit it, which check() below restates for the refusal.
      const std::string insert =
          "INSERT INTO requests (id, tenant, started, state, provider, model, estimated_tokens, reserved_cost, "
          "usage_complete, transforms, cache_hit) ";
      const std::string values =
          ":id, :tenant, :started, 'pending', :provider, :model, :estimated, :reserved, :complete, '[]', :cache_hit";
      params.set("id", request);
      params.set("started", moment);
      params.set("provider", provider);
      params.set("model", model);
      params.set("estimated", estimated_tokens);
      params.set("reserved", reserved_cost.value_or(0));
      params.set("complete", false);
      params.set("cache_hit", false);
      params.set("instance", instance_);
      // Which process holds the row while it is pending (see hold_lease).
      const std::string owner = "INSERT INTO request_owners (request, tenant, instance) ";
      if (!postgres) {
        c.execute(insert + "VALUES (" + values + ")", params);
        if (counted.counts.pruned < tallies::prune_horizon(moment)) tallies::prune(c, tenant, moment);
        // A repeated id fails with the COMMIT it rides with.
        c.defer(owner + "VALUES (:id, :tenant, :instance)", params);
        inserted = true;
        return;
      }
      // The buckets decide only while none of the window's were pruned.
      std::string conditions = std::string(recount ? "" : "c.pruned <= :floor AND ") +
                               "c.current = 1 AND c.pending < :max_inflight AND c.rate_rows < :rate_limit AND "
                               "c.tokens <= :token_room";
      params.set("max_inflight", gate.max_inflight);
      params.set("rate_limit", gate.requests_per_minute);
      params.set("token_room", gate.read_only_control ? std::numeric_limits<std::int64_t>::max()
                                                      : room(gate.tokens_per_minute, estimated_tokens));
      for (std::size_t i = 0; i < 3; ++i) {
        if (!gate.budgeted(i)) continue;
        if (!reserved_cost) {
          conditions += " AND FALSE";
          break;
        }
        const std::string n = std::to_string(i);
        conditions += " AND c.unknown" + n + " = 0 AND c.spend" + n + " <= :room" + n;
        params.set("room" + n, room(*gate.budgets[i], *reserved_cost));
      }
      // Planned once per connection rather than at every run, which would
      // happen after the lock is taken: the server's cost model prefers a
      // plan for each window start, and planning costs more than running.
      c.defer("SET LOCAL plan_cache_mode = force_generic_plan");
      // The lock admissions take of their tenant excludes every other
      // admission and whatever takes the tenant's row lock in full
      // (reconciliation, the purge, the release, a policy change), but not
      // the settlements, which take its key share (see settlement.cpp):
      // they only add to the tallies what their requests' rows move.
      c.defer("SELECT id FROM tenants WHERE id = :tenant FOR NO KEY UPDATE", {{"tenant", tenant}});
      c.defer("WITH c AS (" + ledger + "), admitted AS (" + insert + "SELECT " + values + " FROM c WHERE " +
                  conditions + " RETURNING 1), owned AS (" + owner +
                  "SELECT :id, :tenant, :instance FROM admitted) SELECT c.*, (SELECT COUNT(*) FROM admitted) AS "
                  "admitted FROM c",
              params, &decided);
    });
    if (inserted) return;
    if (stale) continue;
    const sql::Row& row = decided.rows.at(0);
    const Ledger counted = ledger_of(row, gate);
    if (row["admitted"].as_int() == 1) {
      // Pruning in a transaction of its own, the admission committed: one
      // that fails (a deadlock with a settlement of an old row, a pool
      // time-out) is left to the tenant's next admission, and the caller
      // learns that its request was admitted.
      if (counted.counts.pruned < tallies::prune_horizon(moment)) {
        try {
          tx(tenant, [&](sql::Connection& c) { tallies::prune(c, tenant, moment); });
        } catch (const core::Error&) {
        }
      }
      return;
    }
    if (counted.current != 1) continue;  // the record changed: again, under the lock
    if (!recount && reaches_pruned(counted.counts.pruned, moment - 60)) {
      recount = true;
      continue;
    }
    check(gate, counted, estimated_tokens, reserved_cost);
    break;
  }
  throw core::RuntimeFailure("Admission could not decide on the tenant's counts");
}

}  // namespace brindlecoast::service::storage
