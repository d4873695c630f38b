// Read-only listings: a tenant's recent request rows, and every tenant.
#include <algorithm>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/convert.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::storage {

namespace {

// The cap that requests() clamps its limit to. finished_requests() does not apply it.
constexpr std::int64_t kMaxRequests = 1000;

// A column's value as the column's type reads it: SQLite keeps booleans as
// 0 and 1.
core::Json json_of(const sql::Value& value, sql::Type type) {
  // A NULL becomes JSON null whatever the column's declared type, so the typed reads below only
  // meet values that are present.
  if (value.is_null()) return core::Json();
  switch (type) {
    case sql::Type::Boolean:
      return core::Json(value.as_bool());
    case sql::Type::Integer:
    case sql::Type::BigInt:
      return core::Json(value.as_int());
    case sql::Type::Double:
      return core::Json(value.as_double());
    case sql::Type::Bytes:
      // No listed table has one; the hex form keeps it readable.
      return core::Json(core::hex_lower(value.as_bytes()));
    // A decimal leaves as its text, like the strings, so its digits are not rounded through a
    // double.
    case sql::Type::String:
    case sql::Type::Text:
    case sql::Type::Decimal:
      break;
  }
  return core::Json(value.as_text());
}

// "SELECT a, b, ... FROM table", every column in the table's order.
std::string select_all(const sql::Table& table) {
  std::string sql = "SELECT ";
  // The columns are named one by one because records_of() reads each row by position: the order
  // here must stay the order of table.columns().
  for (std::size_t i = 0; i < table.columns().size(); ++i) {
    if (i > 0) sql += ", ";
    sql += sql::quote_identifier(table.columns()[i].name);
  }
  return sql + " FROM " + sql::quote_identifier(table.name());
}

// Every row of a select_all() result as a record of the table's columns.
std::vector<core::JsonObject> records_of(const sql::Table& table, const sql::Result& rows) {
  std::vector<core::JsonObject> records;
  records.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    core::JsonObject record;
    record.reserve(table.columns().size());
    for (std::size_t i = 0; i < table.columns().size(); ++i) {
      const sql::Column& column = table.columns()[i];
      record.set(column.name, json_of(row.at(i), column.type));
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

std::vector<core::JsonObject> Store::requests(std::string_view tenant, const core::Json& limit) {
  // A limit that is no integer is refused, while one out of range is pulled in: 0 or -5 becomes 1,
  // and 5000 becomes 1000.
  const std::optional<std::int64_t> asked = integer_of(limit);
  if (!asked) throw core::InvalidValue("Invalid limit");
  const std::int64_t clamped = std::min(std::max<std::int64_t>(*asked, 1), kMaxRequests);
  const sql::Table& table = meta().table(REQUESTS);
  // Built at the first call and reused by all later ones, so only bound parameters may vary
  // between calls.
  static const std::string query =
      select_all(meta().table(REQUESTS)) + " WHERE tenant = :tenant ORDER BY started DESC LIMIT :limit";
  return tx(tenant, [&](sql::Connection& c) {
    return records_of(table, c.execute(query, {{"tenant", tenant}, {"limit", clamped}}));
  });
}

// Lists the tenant's requests that are no longer pending, oldest finish first. A limit of zero or
// less returns the whole window.
std::vector<core::JsonObject> Store::finished_requests(std::string_view tenant, double after, double floor,
                                                       double until, std::int64_t limit) {
  const sql::Table& table = meta().table(REQUESTS);
  // The window leaves out `after` and includes `until`: a row finished at 200 falls in (100, 200]
  // and not in (200, 300], so adjoining windows neither repeat nor lose it. A row without a finish
  // time counts at its start. The floor tests the start alone, so a request begun before it is
  // left out even when it finished inside the window. The id settles ties, which keeps the order
  // fixed.
  static const std::string where =
      " WHERE tenant = :tenant AND state <> 'pending' AND started >= :floor"
      " AND coalesce(finished, started) > :after AND coalesce(finished, started) <= :until"
      " ORDER BY coalesce(finished, started), started, id";
  static const std::string all = select_all(meta().table(REQUESTS)) + where;
  static const std::string page = all + " LIMIT :limit";
  return tx(tenant, [&](sql::Connection& c) {
    sql::Params params{{"tenant", tenant}, {"floor", floor}, {"after", after}, {"until", until}};
    // Bound only when the chosen text is `page`, the one that has a :limit placeholder.
    if (limit > 0) params.set("limit", limit);
    return records_of(table, c.execute(limit > 0 ? page : all, params));
  });
}

std::vector<core::JsonObject> Store::tenants() {
  // An operator read: the login role sees every tenant's row.
  return tx([&](sql::Connection& c) {
    sql::Result rows = c.execute("SELECT id, enabled, subscription, policy FROM tenants");
    std::vector<core::JsonObject> entries;
    entries.reserve(rows.rows.size());
    for (const sql::Row& row : rows.rows) {
      // The policy column holds JSON text; parsing it nests the policy as a value instead of a
      // quoted string.
      entries.push_back(core::JsonObject{{"id", row["id"].as_text()},
                                         {"enabled", row["enabled"].as_bool()},
                                         {"subscription", row["subscription"].as_text()},
                                         {"policy", core::loads(row["policy"].as_text())}});
    }
    return entries;
  });
}

}  // namespace brindlecoast::service::storage
