#include "brindlecoast/service/storage/tallies.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "brindlecoast/core/local_time.hpp"
#include "brindlecoast/service/storage/schema.hpp"

namespace brindlecoast::service::storage::tallies {

namespace {

using sql::Column;
using sql::Table;
using sql::Type;

// The columns of requests whose change can move a tally.
constexpr const char* kWatched =
    "tenant, started, state, provider, estimated_tokens, reserved_cost, input_tokens, output_tokens, "
    "cost_microusd, usage_complete, local_saved_tokens";

// The largest multiple of `span` (span > 0) at or below the integer `s`,
// in SQL: the remainder taken towards minus infinity.
std::string multiple_below(const std::string& s, std::int64_t span) {
  const std::string n = std::to_string(span);
  return "(" + s + " - (((" + s + " % " + n + ") + " + n + ") % " + n + "))";
}

struct Row {
  sql::Dialect dialect;
  std::string prefix;  // "NEW.", "OLD." or ""

  std::string col(std::string_view name) const { return prefix + std::string(name); }

  // floor(x) as an integer.
  std::string floor_of(const std::string& x) const {
    if (dialect == sql::Dialect::PostgreSQL) return "CAST(floor(" + x + ") AS BIGINT)";
    return "(CAST(" + x + " AS INTEGER) - (" + x + " < CAST(" + x + " AS INTEGER)))";
  }
  std::string second() const { return floor_of(col("started")); }
  // The bucket's start: the largest multiple of `span` at or below the
  // second (the remainder taken towards minus infinity); for a fraction
  // of a second, floor(started * n), exact as a product by a power of two.
  std::string start(std::int64_t span) const {
    if (span == kSecond) return second();
    if (span < 0) return floor_of("(" + col("started") + " * " + std::to_string(-span) + ")");
    return multiple_below(second(), span);
  }
  std::string tokens() const {
    return "(CASE WHEN " + col("usage_complete") + " THEN COALESCE(" + col("input_tokens") + ", 0) + COALESCE(" +
           col("output_tokens") + ", 0) ELSE " + col("estimated_tokens") + " END)";
  }
  std::string unknown() const {
    return "(CASE WHEN " + col("cost_microusd") + " IS NULL AND " + col("reserved_cost") + " = 0 AND (" +
           col("provider") + " IS NULL OR " + col("provider") + " <> 'service') THEN 1 ELSE 0 END)";
  }
  std::string spend() const { return "COALESCE(" + col("cost_microusd") + ", " + col("reserved_cost") + ")"; }
  std::string pending() const { return "(CASE WHEN " + col("state") + " = 'pending' THEN 1 ELSE 0 END)"; }
  std::string saved() const { return "COALESCE(" + col("local_saved_tokens") + ", 0)"; }
};

constexpr std::int64_t kSpans[] = {kSixteenSeconds, kSecond, kThirtySecond, kMillisecond, kHour, kDay};

// The rate window's buckets (16 seconds and shorter) count rows and tokens;
// the budgets' buckets rows, unknown-spend rows and spend; the second and
// hour buckets also the saved tokens, for today's savings.
bool rate_span(std::int64_t span) { return span <= kSecond || span == kSixteenSeconds; }
bool keeps_saved(std::int64_t span) { return span == kSecond || span == kHour; }

// What one span's bucket takes of a row: rows, tokens, unknown, spend, saved.
std::string contribution(const Row& r, std::int64_t span) {
  const std::string saved = keeps_saved(span) ? r.saved() : "0";
  if (rate_span(span)) return "1, " + r.tokens() + ", 0, 0, " + saved;
  return "1, 0, " + r.unknown() + ", " + r.spend() + ", " + saved;
}

std::string bucket_of(const Row& r, std::int64_t span) {
  return "tenant = " + r.col("tenant") + " AND span = " + std::to_string(span) + " AND start = " + r.start(span);
}

// The statements that add a row's weight to the tallies.
std::string add(const Row& r) {
  std::string values;
  for (std::int64_t span : kSpans) {
    if (!values.empty()) values += ", ";
    values += "(" + r.col("tenant") + ", " + std::to_string(span) + ", " + r.start(span) + ", " +
              contribution(r, span) + ")";
  }
  return "INSERT INTO request_tallies (tenant, span, start, requests, tokens, unknown_spend, spend, saved) VALUES " +
         values +
         " ON CONFLICT (tenant, span, start) DO UPDATE SET requests = request_tallies.requests + excluded.requests, "
         "tokens = request_tallies.tokens + excluded.tokens, "
         "unknown_spend = request_tallies.unknown_spend + excluded.unknown_spend, "
         "spend = request_tallies.spend + excluded.spend, saved = request_tallies.saved + excluded.saved; "
         "INSERT INTO tenant_tallies (tenant, pending) VALUES (" +
         r.col("tenant") + ", " + r.pending() +
         ") ON CONFLICT (tenant) DO UPDATE SET pending = tenant_tallies.pending + excluded.pending; ";
}

// The statements that take it away again; a bucket left without rows goes.
std::string subtract(const Row& r) {
  std::string out;
  for (std::int64_t span : kSpans) {
    const std::string where = bucket_of(r, span);
    const std::string saved = keeps_saved(span) ? ", saved = saved - " + r.saved() : "";
    if (rate_span(span)) {
      out += "UPDATE request_tallies SET requests = requests - 1, tokens = tokens - " + r.tokens() + saved +
             " WHERE " + where + "; ";
    } else {
      out += "UPDATE request_tallies SET requests = requests - 1, unknown_spend = unknown_spend - " + r.unknown() +
             ", spend = spend - " + r.spend() + saved + " WHERE " + where + "; ";
    }
    out += "DELETE FROM request_tallies WHERE " + where + " AND requests = 0; ";
  }
  out += "UPDATE tenant_tallies SET pending = pending - " + r.pending() + " WHERE tenant = " + r.col("tenant") + "; ";
  return out;
}

// The statements of a change that keeps the row's tenant and start: the
// differences, in the buckets that hold the row.
std::string shift(const Row& before, const Row& after) {
  std::string out;
  // The saved tokens move in the update a bucket gets anyway.
  const std::string saved = ", saved = saved + (" + after.saved() + " - " + before.saved() + ")";
  const std::string saved_moved = " OR " + after.saved() + " <> " + before.saved();
  for (std::int64_t span : kSpans) {
    if (!rate_span(span)) continue;
    const bool keeps = keeps_saved(span);
    out += "UPDATE request_tallies SET tokens = tokens + (" + after.tokens() + " - " + before.tokens() + ")" +
           (keeps ? saved : "") + " WHERE " + bucket_of(after, span) + " AND (" + after.tokens() + " <> " +
           before.tokens() + (keeps ? saved_moved : "") + "); ";
  }
  const std::string moved = after.unknown() + " <> " + before.unknown() + " OR " + after.spend() + " <> " +
                            before.spend();
  for (std::int64_t span : {kHour, kDay}) {
    const bool keeps = keeps_saved(span);
    out += "UPDATE request_tallies SET unknown_spend = unknown_spend + (" + after.unknown() + " - " +
           before.unknown() + "), spend = spend + (" + after.spend() + " - " + before.spend() + ")" +
           (keeps ? saved : "") + " WHERE " + bucket_of(after, span) + " AND (" + moved +
           (keeps ? saved_moved : "") + "); ";
  }
  out += "UPDATE tenant_tallies SET pending = pending + (" + after.pending() + " - " + before.pending() +
         ") WHERE tenant = " + after.col("tenant") + " AND " + after.pending() + " <> " + before.pending() + "; ";
  return out;
}

// A request that leaves "pending" has no owner any more.
std::string disown(const Row& after) {
  return "DELETE FROM request_owners WHERE request = " + after.col("id") + " AND " + after.col("state") +
         " <> 'pending'; ";
}


// PostgreSQL: the tallies of a whole statement at once, from its transition
// tables. A bucket row updated once per row of a statement that touches many
// rows of one bucket (the purge's batches, the release of many rows) would
// leave as many versions of that row in one transaction, each visited by the
// next update: a statement-level sum updates it once.
std::string weights(const std::string& source, const std::string& sign) {
  const Row t{sql::Dialect::PostgreSQL, "t."};
  std::string out;
  for (std::int64_t span : kSpans) {
    if (!out.empty()) out += " UNION ALL ";
    out += "SELECT t.tenant, " + std::to_string(span) + " AS span, " + t.start(span) + " AS start, " + sign +
           " AS requests, ";
    out += rate_span(span) ? sign + " * " + t.tokens() + " AS tokens, 0 AS unknown_spend, 0 AS spend"
                           : "0 AS tokens, " + sign + " * " + t.unknown() + " AS unknown_spend, " + sign + " * " +
                                 t.spend() + " AS spend";
    out += keeps_saved(span) ? ", " + sign + " * " + t.saved() + " AS saved" : ", 0 AS saved";
    out += " FROM " + source + " t";
  }
  return out;
}

std::string pending_weights(const std::string& source, const std::string& sign) {
  const Row t{sql::Dialect::PostgreSQL, "t."};
  return "SELECT t.tenant, " + sign + " * " + t.pending() + " AS pending FROM " + source + " t";
}

// The statements that move the tallies by the rows of `added` and `removed`
// (sources of request rows, either may be empty), then drop the buckets
// left without rows among those of `emptied` (the removed rows that may
// have left one: all of them, or none when no row changed its bucket).
//
// Every writer of a tenant's tallies goes through these statements, and
// they take the tally rows' locks in one order, the buckets by key and then
// the tenant's pending count: two transactions that touch the same rows
// (an admission under its tenant's lock, a settlement under its request's)
// wait for each other at most one way round, never in a circle.
std::string move_tallies(const std::string& added, const std::string& removed, const std::string& emptied) {
  std::string parts, pendings;
  if (!added.empty()) {
    parts = weights(added, "1");
    pendings = pending_weights(added, "1");
  }
  if (!removed.empty()) {
    parts += (parts.empty() ? "" : " UNION ALL ") + weights(removed, "-1");
    pendings += (pendings.empty() ? "" : " UNION ALL ") + pending_weights(removed, "-1");
  }
  std::string out =
      "INSERT INTO request_tallies (tenant, span, start, requests, tokens, unknown_spend, spend, saved) "
      "SELECT tenant, span, start, SUM(requests), SUM(tokens), SUM(unknown_spend), SUM(spend), SUM(saved) FROM (" +
      parts +
      ") w GROUP BY tenant, span, start HAVING SUM(requests) <> 0 OR SUM(tokens) <> 0 OR SUM(unknown_spend) <> 0 "
      "OR SUM(spend) <> 0 OR SUM(saved) <> 0 ORDER BY tenant, span, start ON CONFLICT (tenant, span, start) DO "
      "UPDATE SET "
      "requests = request_tallies.requests + excluded.requests, tokens = request_tallies.tokens + excluded.tokens, "
      "unknown_spend = request_tallies.unknown_spend + excluded.unknown_spend, "
      "spend = request_tallies.spend + excluded.spend, saved = request_tallies.saved + excluded.saved; "
      "INSERT INTO tenant_tallies (tenant, pending) SELECT tenant, SUM(pending) FROM (" +
      pendings +
      ") p GROUP BY tenant HAVING SUM(pending) <> 0 ORDER BY tenant ON CONFLICT (tenant) DO UPDATE SET "
      "pending = tenant_tallies.pending + excluded.pending; ";
  if (!emptied.empty()) {
    out += "DELETE FROM request_tallies WHERE requests = 0 AND (tenant, span, start) IN (SELECT tenant, span, start "
           "FROM (" +
           weights(emptied, "-1") + ") k); ";
  }
  return out;
}

}  // namespace

void declare(sql::MetaData& meta) {
  meta.add(Table(std::string(TENANT_TALLIES), {Column("tenant", Type::String, 100).primary_key(),
                                               Column("pending", Type::BigInt).not_null(),
                                               Column("pruned", Type::BigInt)}));
  meta.add(Table(std::string(REQUEST_TALLIES),
                 {Column("tenant", Type::String, 100).primary_key(), Column("span", Type::Integer).primary_key(),
                  Column("start", Type::BigInt).primary_key(), Column("requests", Type::BigInt).not_null(),
                  Column("tokens", Type::Decimal).not_null(), Column("unknown_spend", Type::BigInt).not_null(),
                  Column("spend", Type::Decimal).not_null(), Column("saved", Type::Decimal).not_null()})
                 // The rate window sums up to about a hundred buckets a
                 // read, and a read a minute into a steady load finds them
                 // all: kept in the key's order, each bucket's sums lie in
                 // the key's own tree, without a lookup of its row.
                 .without_rowid());
  meta.add(Table(std::string(OWNERS), {Column("request", Type::String, 36).primary_key(),
                                       Column("tenant", Type::String, 100).not_null(),
                                       Column("instance", Type::String, 36).not_null().indexed()}));
}

namespace {

// The leases of the processes that admit requests: no tenant's data, so no
// table of the registry (the tenant role never reads it).
const Table& instances_table() {
  static const Table table(std::string(INSTANCES),
                           {Column("id", Type::String, 36).primary_key(), Column("host", Type::String, 200).not_null(),
                            Column("pid", Type::BigInt).not_null(), Column("birth", Type::BigInt).not_null(),
                            Column("expires", Type::Double).not_null()});
  return table;
}

bool has_column(sql::Connection& c, std::string_view table, std::string_view column) {
  const std::string t(table), n(column);
  return !c.execute(c.dialect() == sql::Dialect::PostgreSQL
                        ? "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND "
                          "table_name = '" + t + "' AND column_name = '" + n + "'"
                        : "SELECT 1 FROM pragma_table_info('" + t + "') WHERE name = '" + n + "'")
              .empty();
}

}  // namespace

void install(sql::Connection& c) {
  const std::vector<std::string> present = c.table_names();
  if (std::find(present.begin(), present.end(), INSTANCES) == present.end()) {
    c.execute(instances_table().create_statement(c.dialect()));
  }
  const sql::Dialect d = c.dialect();
  // The saved tokens came after the other tallies: a table made before
  // them gains the column, zero until the upgrade step counts the rows.
  if (!has_column(c, REQUEST_TALLIES, "saved")) {
    c.execute("ALTER TABLE request_tallies ADD COLUMN saved NUMERIC NOT NULL DEFAULT 0");
  }
  // So did the pruning's boundary: NULL, nothing pruned yet.
  if (!has_column(c, TENANT_TALLIES, "pruned")) c.execute("ALTER TABLE tenant_tallies ADD COLUMN pruned BIGINT");
  const Row fresh{d, "NEW."}, old{d, "OLD."};
  if (d == sql::Dialect::PostgreSQL) {
    // Only the rows an update changed in a way the tallies see.
    const std::string changed_pair =
        "old_rows o JOIN new_rows n ON n.id = o.id WHERE (o.tenant, o.started, o.state, o.provider, "
        "o.estimated_tokens, o.reserved_cost, o.input_tokens, o.output_tokens, o.cost_microusd, o.usage_complete, "
        "o.local_saved_tokens) IS DISTINCT FROM (n.tenant, n.started, n.state, n.provider, n.estimated_tokens, "
        "n.reserved_cost, n.input_tokens, n.output_tokens, n.cost_microusd, n.usage_complete, n.local_saved_tokens)";
    // A change that keeps a row's tenant and start keeps its buckets.
    const std::string moved_pair =
        "old_rows o JOIN new_rows n ON n.id = o.id WHERE (o.tenant, o.started) IS DISTINCT FROM (n.tenant, "
        "n.started)";
    // The owners first: the tallies' row locks, which other transactions
    // of the tenant wait for, come last, with nothing after them but the
    // rest of the statement and its COMMIT.
    c.execute(
        "CREATE OR REPLACE FUNCTION pelmora_request_tallies() RETURNS trigger LANGUAGE plpgsql AS $body$ BEGIN "
        "IF TG_OP = 'INSERT' THEN " +
        move_tallies("new_rows", "", "") +
        "ELSIF TG_OP = 'UPDATE' THEN "
        "DELETE FROM request_owners WHERE request IN (SELECT id FROM new_rows WHERE state <> 'pending'); " +
        move_tallies("(SELECT n.* FROM " + changed_pair + ")", "(SELECT o.* FROM " + changed_pair + ")",
                     "(SELECT o.* FROM " + moved_pair + ")") +
        "ELSE "
        "DELETE FROM request_owners WHERE request IN (SELECT id FROM old_rows); " +
        move_tallies("", "old_rows", "old_rows") +
        "END IF; RETURN NULL; END $body$");
    c.execute("DROP TRIGGER IF EXISTS requests_tallies ON requests");
    const char* events[][3] = {{"insert", "INSERT", "NEW TABLE AS new_rows"},
                               {"update", "UPDATE", "OLD TABLE AS old_rows NEW TABLE AS new_rows"},
                               {"delete", "DELETE", "OLD TABLE AS old_rows"}};
    for (const auto& [name, event, tables] : events) {
      c.execute(std::string("CREATE OR REPLACE TRIGGER requests_tallies_") + name + " AFTER " + event +
                " ON requests REFERENCING " + tables +
                " FOR EACH STATEMENT EXECUTE FUNCTION pelmora_request_tallies()");
    }
    return;
  }
  for (const char* name : {"requests_tallies_insert", "requests_tallies_update", "requests_tallies_move",
                           "requests_tallies_delete"}) {
    c.execute(std::string("DROP TRIGGER IF EXISTS ") + name);
  }
  const std::string same = "OLD.tenant = NEW.tenant AND OLD.started = NEW.started";
  c.execute("CREATE TRIGGER requests_tallies_insert AFTER INSERT ON requests BEGIN " + add(fresh) + "END");
  c.execute(std::string("CREATE TRIGGER requests_tallies_update AFTER UPDATE OF ") + kWatched +
            " ON requests WHEN " + same + " BEGIN " + shift(old, fresh) + disown(fresh) + "END");
  c.execute(std::string("CREATE TRIGGER requests_tallies_move AFTER UPDATE OF ") + kWatched +
            " ON requests WHEN NOT (" + same + ") BEGIN " + subtract(old) + add(fresh) + disown(fresh) + "END");
  c.execute("CREATE TRIGGER requests_tallies_delete AFTER DELETE ON requests BEGIN " + subtract(old) +
            "DELETE FROM request_owners WHERE request = OLD.id; END");
}

void rebuild(sql::Connection& c) {
  const Row r{c.dialect(), ""};
  c.execute("DELETE FROM request_tallies");
  c.execute("DELETE FROM tenant_tallies");
  for (std::int64_t span : kSpans) {
    const std::string saved = keeps_saved(span) ? "SUM(" + r.saved() + ")" : "0";
    const std::string sums = rate_span(span) ? "SUM(" + r.tokens() + "), 0, 0, " + saved
                                             : "0, CAST(SUM(" + r.unknown() + ") AS BIGINT), SUM(" + r.spend() +
                                                   "), " + saved;
    c.execute("INSERT INTO request_tallies (tenant, span, start, requests, tokens, unknown_spend, spend, saved) "
              "SELECT tenant, " +
              std::to_string(span) + ", " + r.start(span) + ", COUNT(*), " + sums +
              " FROM requests GROUP BY tenant, " + r.start(span));
  }
  c.execute("INSERT INTO tenant_tallies (tenant, pending) SELECT tenant, CAST(SUM(" + r.pending() +
            ") AS BIGINT) FROM requests GROUP BY tenant");
}

void add_sixteen_seconds(sql::Connection& c) {
  const std::string n = std::to_string(kSixteenSeconds);
  const std::string start = multiple_below("start", kSixteenSeconds);
  c.execute("DELETE FROM request_tallies WHERE span = " + n);
  c.execute("INSERT INTO request_tallies (tenant, span, start, requests, tokens, unknown_spend, spend, saved) "
            "SELECT tenant, " +
            n + ", " + start + ", SUM(requests), SUM(tokens), 0, 0, 0 FROM request_tallies WHERE span = " +
            std::to_string(kSecond) + " GROUP BY tenant, " + start);
}

void share_policies(sql::Connection& c) {
  if (c.dialect() != sql::Dialect::PostgreSQL) return;
  const sql::Result policies = c.execute(
      "SELECT policyname, array_to_string(roles, ',') AS roles, qual, with_check FROM pg_policies "
      "WHERE schemaname = current_schema() AND tablename = 'requests'");
  for (const sql::Row& policy : policies.rows) {
    std::string roles;
    std::string list = policy["roles"].as_text();
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) roles += (roles.empty() ? "" : ", ") + sql::quote_identifier(list.substr(start, end - start));
      start = end + 1;
    }
    if (roles.empty()) continue;
    for (std::string_view table : {TENANT_TALLIES, REQUEST_TALLIES, OWNERS}) {
      const std::string quoted = sql::quote_identifier(std::string(table));
      c.execute("GRANT SELECT, INSERT, UPDATE, DELETE ON TABLE " + quoted + " TO " + roles);
      c.execute("ALTER TABLE " + quoted + " ENABLE ROW LEVEL SECURITY");
      const sql::Result found = c.execute(
          "SELECT 1 FROM pg_policies WHERE schemaname = current_schema() AND tablename = :table AND "
          "policyname = :policy",
          {{"table", std::string(table)}, {"policy", policy["policyname"].as_text()}});
      if (!found.empty()) continue;
      std::string statement = "CREATE POLICY " + sql::quote_identifier(policy["policyname"].as_text()) + " ON " +
                              quoted + " TO " + roles;
      if (!policy["qual"].is_null()) statement += " USING (" + policy["qual"].as_text() + ")";
      if (!policy["with_check"].is_null()) statement += " WITH CHECK (" + policy["with_check"].as_text() + ")";
      c.execute(statement);
    }
  }
}

std::string sum(sql::Dialect dialect, std::string_view column) {
  const std::string name(column);
  if (dialect == sql::Dialect::PostgreSQL) return "CAST(COALESCE(SUM(" + name + "), 0) AS BIGINT)";
  // SQLite keeps a sum that left 64 bits as a floating-point number; such
  // a bucket makes the sum fail as an integer sum of the rows would
  // (abs() of the smallest integer is SQLite's integer overflow error).
  return "CAST(COALESCE(SUM(CASE WHEN typeof(" + name + ") = 'integer' THEN " + name +
         " ELSE abs(-9223372036854775807 - 1 - 0 * length(tenant)) END), 0) AS BIGINT)";
}

std::int64_t floor_second(double x) { return static_cast<std::int64_t>(std::floor(x)); }

std::int64_t span_start(std::int64_t second, std::int64_t span) { return second - (((second % span) + span) % span); }

std::int64_t floor_fraction(double x, std::int64_t span) {
  return static_cast<std::int64_t>(std::floor(x * static_cast<double>(-span)));
}

std::int64_t window_floor(double since) { return span_start(floor_second(since), kSixteenSeconds); }

namespace {

// How far behind the clock a window may start and still find its buckets.
constexpr double kWindowSeconds = 60;
constexpr double kSlack = 16;

}  // namespace

std::int64_t prune_horizon(double now) { return window_floor(now - kWindowSeconds - kSlack); }

void prune(sql::Connection& c, std::string_view tenant, double now) {
  if (!std::isfinite(now)) return;
  const std::int64_t cut = prune_horizon(now);
  // Today's savings read the second buckets from local midnight to the end
  // of its hour (none when midnight falls on the hour).
  const double midnight = core::local_midnight(now - kSlack);
  std::int64_t keep_from = cut, keep_to = cut;
  if (std::isfinite(midnight) && midnight < static_cast<double>(cut)) {
    keep_from = floor_second(midnight);
    keep_to = std::min(cut, static_cast<std::int64_t>(hour_end(midnight)));
  }
  const std::string bucket = "DELETE FROM request_tallies WHERE tenant = :tenant AND span = ";
  const sql::Params params{{"tenant", tenant},       {"cut", cut},           {"keep_from", keep_from},
                           {"keep_to", keep_to},     {"cut32", cut * 32},    {"cut1024", cut * 1024}};
  c.execute(bucket + std::to_string(kSixteenSeconds) + " AND start < :cut", params);
  c.execute(bucket + std::to_string(kSecond) + " AND (start < :keep_from OR (start >= :keep_to AND start < :cut))",
            params);
  c.execute(bucket + std::to_string(kThirtySecond) + " AND start < :cut32", params);
  c.execute(bucket + std::to_string(kMillisecond) + " AND start < :cut1024", params);
  c.execute("UPDATE tenant_tallies SET pruned = :cut WHERE tenant = :tenant AND (pruned IS NULL OR pruned < :cut)",
            params);
}

std::string saved_since() {
  // One statement, so the buckets and the rows are read in one snapshot
  // while optimizers write: the hour buckets from ?3 on, the second
  // buckets from ?4 to ?3, and the rows of the fraction of a second from
  // ?2 to ?4 (none when ?2 is a whole second, as local midnight is).
  const std::string hours = "FROM request_tallies WHERE tenant = ?1 AND span = " + std::to_string(kHour) +
                            " AND start >= ?3";
  const std::string seconds = "FROM request_tallies WHERE tenant = ?1 AND span = " + std::to_string(kSecond) +
                              " AND start >= ?4 AND start < ?3";
  const std::string rows = "FROM requests WHERE tenant = ?1 AND started >= ?2 AND started < ?4";
  return "SELECT (SELECT COALESCE(SUM(requests), 0) " + hours + ") + (SELECT COALESCE(SUM(requests), 0) " + seconds +
         ") + (SELECT COUNT(*) " + rows + "), (SELECT COALESCE(SUM(saved), 0) " + hours +
         ") + (SELECT COALESCE(SUM(saved), 0) " + seconds + ") + (SELECT COALESCE(SUM(local_saved_tokens), 0) " +
         rows + "), (SELECT version FROM schema_modules WHERE module = 'store')";
}

double hour_end(double since) {
  if (!std::isfinite(since)) return since;
  // In integers: a quotient of doubles may round onto the hour a moment
  // after it.
  const std::int64_t second = floor_second(since);
  const std::int64_t start = span_start(second, kHour);
  return static_cast<double>(since == static_cast<double>(start) ? start : start + kHour);
}

double second_end(double since) {
  if (!std::isfinite(since)) return since;
  const std::int64_t second = floor_second(since);
  return static_cast<double>(since == static_cast<double>(second) ? second : second + 1);
}

std::string accounted_tokens(sql::Dialect dialect, std::string_view row) {
  return Row{dialect, row.empty() ? "" : std::string(row) + "."}.tokens();
}

}  // namespace brindlecoast::service::storage::tallies
