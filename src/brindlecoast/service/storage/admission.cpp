// Admission: the quota and budget gate in front of every request, and the
// release of reservations that were never settled.
#include <cmath>
#include <ctime>
#include <limits>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/money.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::storage {

namespace {

// A positive integer limit of the policy. A limit beyond 64 bits can never be
// reached.
std::int64_t limit_of(const core::JsonObject& policy, std::string_view key) {
  const core::Json& value = policy.at(key);
  if (value.is_int64()) return value.as_int();
  if (value.is_integer()) return std::numeric_limits<std::int64_t>::max();
  throw core::WrongType("policy field " + std::string(key) + " is not an integer");
}

std::optional<std::int64_t> budget_of(const core::JsonObject& policy, std::string_view key) {
  const core::Json* value = policy.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return limit_of(policy, key);
}

bool listed(const core::JsonObject& policy, std::string_view key, std::string_view name) {
  const core::Json* list = policy.find(key);
  if (list == nullptr || !list->is_array()) return false;
  for (const core::Json& item : list->as_array()) {
    if (item.is_string() && item.as_string() == name) return true;
  }
  return false;
}

bool empty_list(const core::JsonObject& policy, std::string_view key) {
  const core::Json* list = policy.find(key);
  return list == nullptr || !list->is_array() || list->as_array().empty();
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

// What admission counts of the tenant's rows, in one statement: pending
// rows (of any age), rows in the rate window, and their accounted tokens:
// the settled input and output when the usage is complete, else the
// estimate.
struct Counts {
  std::int64_t pending = 0;
  std::int64_t rate_rows = 0;
  std::int64_t tokens = 0;
};

Counts counts(sql::Connection& c, std::string_view tenant, double now) {
  // Two subqueries, so each runs on its own index: (tenant, state) and
  // (tenant, started).
  sql::Result result = c.execute(
      "SELECT (SELECT COUNT(*) FROM requests WHERE tenant = :tenant AND state = 'pending') AS pending, "
      "w.rate_rows, w.tokens FROM (SELECT COUNT(*) AS rate_rows, CAST(COALESCE(SUM(CASE WHEN usage_complete "
      "THEN COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0) ELSE estimated_tokens END), 0) AS BIGINT) "
      "AS tokens FROM requests WHERE tenant = :tenant AND started > :since) w",
      {{"tenant", tenant}, {"since", now - 60}});
  const sql::Row& row = result.rows.at(0);
  return Counts{row["pending"].as_int(), row["rate_rows"].as_int(), row["tokens"].as_int()};
}

}  // namespace

void Store::preflight(std::string_view tenant) {
  tx(tenant, [&](sql::Connection& c) {
    TenantRecord record = this->tenant(tenant, &c, false);
    Counts rows = counts(c, tenant, now());
    if (rows.rate_rows >= limit_of(record.policy, "requests_per_minute")) throw Denied("request_rate_limit");
    if (rows.pending >= limit_of(record.policy, "max_inflight")) throw Denied("tenant_concurrency_limit");
  });
}

void Store::admit(std::string_view tenant, std::string_view request, std::string_view provider, std::string_view model,
                  std::int64_t estimated_tokens, std::optional<std::int64_t> reserved_cost) {
  // Negative amounts would lower the counted use of the tenant.
  if (estimated_tokens < 0) throw core::InvalidValue("Invalid token estimate");
  if (reserved_cost && *reserved_cost < 0) throw core::InvalidValue("Invalid reserved cost");
  const double moment = now();
  const bool service = provider == "service";
  const bool read_only_control = service && model == "usage";
  tx(tenant, [&](sql::Connection& c) {
    TenantRecord record = this->tenant(tenant, &c, true);
    const core::JsonObject& policy = record.policy;
    if (!record.enabled) throw Denied("tenant_inactive", 403);
    if (!service) {
      if (!listed(policy, "allowed_providers", provider) ||
          (!empty_list(policy, "allowed_models") && !listed(policy, "allowed_models", model))) {
        throw Denied("model_or_provider_denied", 403);
      }
    }
    // Counted after the tenant row is locked, so every admission committed
    // before is in the counts.
    Counts rows = counts(c, tenant, moment);
    if (rows.pending >= limit_of(policy, "max_inflight")) throw Denied("tenant_concurrency_limit");
    if (rows.rate_rows >= limit_of(policy, "requests_per_minute")) throw Denied("request_rate_limit");
    if (!read_only_control &&
        checked_add(rows.tokens, estimated_tokens, "token count") > limit_of(policy, "tokens_per_minute")) {
      throw Denied("token_rate_limit");
    }
    const std::pair<const char*, double> periods[] = {
        {"hourly", moment - std::fmod(moment, 3600.0)},
        {"daily", moment - std::fmod(moment, 86400.0)},
        {"monthly", month_start(moment)},
    };
    for (const auto& [period, since] : periods) {
      std::optional<std::int64_t> limit = budget_of(policy, std::string(period) + "_budget_microusd");
      if (service || !limit) continue;
      if (!reserved_cost) throw Denied("price_required_for_budget", 422);
      sql::Result spend = c.execute(
          "SELECT COUNT(CASE WHEN cost_microusd IS NULL AND reserved_cost = 0 AND "
          "(provider IS NULL OR provider <> 'service') THEN 1 END) AS unknown, "
          "CAST(COALESCE(SUM(COALESCE(cost_microusd, reserved_cost)), 0) AS BIGINT) AS spend "
          "FROM requests WHERE tenant = :tenant AND started >= :since",
          {{"tenant", tenant}, {"since", since}});
      if (spend.rows[0]["unknown"].as_int() > 0) throw Denied("unreconciled_spend", 402);
      if (checked_add(spend.rows[0]["spend"].as_int(), *reserved_cost, "spend") > *limit) {
        throw Denied(std::string(period) + "_budget_limit", 402);
      }
    }
    // The last write rides with the COMMIT; a repeated id fails there.
    c.defer(
        "INSERT INTO requests (id, tenant, started, state, provider, model, estimated_tokens, reserved_cost, "
        "usage_complete, transforms, cache_hit) VALUES (:id, :tenant, :started, 'pending', :provider, :model, "
        ":estimated, :reserved, :complete, '[]', :cache_hit)",
        {{"id", request},
         {"tenant", tenant},
         {"started", moment},
         {"provider", provider},
         {"model", model},
         {"estimated", estimated_tokens},
         {"reserved", reserved_cost.value_or(0)},
         {"complete", false},
         {"cache_hit", false}});
  });
}

std::int64_t Store::stale_requests(double older_than) {
  return tx([&](sql::Connection& c) {
    double moment = now();
    return c
        .execute(
            "UPDATE requests SET state = 'unknown', finished = :now, usage_complete = :complete "
            "WHERE state = 'pending' AND started < :cutoff",
            {{"now", moment}, {"complete", false}, {"cutoff", moment - older_than}})
        .affected;
  });
}

}  // namespace brindlecoast::service::storage
