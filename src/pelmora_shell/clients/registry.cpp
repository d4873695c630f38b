// The account service's record of which builds each account runs.

#include <map>

#include "brindlecoast/core/clock.hpp"
#include "pelmora_shell/clients.hpp"

namespace pelmora_shell::clients {

namespace {

constexpr std::string_view NAME = "clients";

// The two primary-key columns form the unique pair that ON CONFLICT (tenant, client) in seen()
// needs; without it the statement is an error. The 120 of `client` equals the longest string
// well_formed() accepts, so the two limits change together.
const sql::Table declared(
    "pelmora_clients", {sql::Column("tenant", sql::Type::String, 100).primary_key(),
                        sql::Column("client", sql::Type::String, 120).primary_key(),
                        sql::Column("first_seen", sql::Type::Double).not_null(),
                        sql::Column("last_seen", sql::Type::Double).not_null()});

}  // namespace

const sql::Table& CLIENTS() { return declared; }

storage::kernel::Module module() {
  return storage::kernel::Module{std::string(NAME), 1, [](sql::MetaData& meta) { meta.add(declared); }, {}};
}

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

// Processes starting together on one empty database take turns under the
// kernel's migration lock, so none fails on the table another just made.
Clients::Clients(storage::kernel::Kernel& kernel) : kernel_(kernel) { kernel_.attach(module()); }

void Clients::seen(std::string_view tenant, std::string_view client, std::optional<double> now) const {
  if (!well_formed(client)) return;
  const double at = now ? *now : brindlecoast::core::system_clock().wall();
  // One statement, so that two first reports of one pair at the same moment
  // leave one row and both succeed.
  kernel_.tx(tenant, [&](sql::Connection& c) {
    // On a conflict only last_seen is assigned, from the row that was to be inserted, so
    // first_seen keeps its value. Reports at 100 and then 250 leave first_seen 100 and last_seen
    // 250; a further one given as 90 sets last_seen to 90.
    c.execute(
        "INSERT INTO pelmora_clients (tenant, client, first_seen, last_seen) VALUES (:tenant, :client, :now, :now) "
        "ON CONFLICT (tenant, client) DO UPDATE SET last_seen = excluded.last_seen",
        {{"tenant", tenant}, {"client", client}, {"now", at}});
  });
}

std::vector<core::JsonObject> Clients::of(std::string_view tenant) const {
  // The loop below reads the columns by position, so row.at(0) to row.at(3) must keep to the order
  // of this select list.
  const sql::Result found = kernel_.read(tenant, [&](sql::Connection& c) {
    return c.execute(
        "SELECT tenant, client, first_seen, last_seen FROM pelmora_clients WHERE tenant = :tenant "
        "ORDER BY last_seen DESC",
        {{"tenant", tenant}});
  });
  std::vector<core::JsonObject> out;
  for (const sql::Row& row : found.rows) {
    core::JsonObject record;
    record.set("tenant", core::Json(row.at(0).as_text()));
    record.set("client", core::Json(row.at(1).as_text()));
    record.set("first_seen", core::Json(row.at(2).as_double()));
    record.set("last_seen", core::Json(row.at(3).as_double()));
    out.push_back(std::move(record));
  }
  return out;
}

std::map<std::string, std::int64_t> Clients::active(double since) const {
  std::map<std::string, std::pair<std::string, double>> newest;
  {
    // No tenant is named here, unlike in of(), because the count runs across accounts.
    const sql::Result found = kernel_.read(std::nullopt, [&](sql::Connection& c) {
      return c.execute("SELECT tenant, client, last_seen FROM pelmora_clients WHERE last_seen >= :since",
                       {{"since", since}});
    });
    for (const sql::Row& row : found.rows) {
      const double at = row.at(2).as_double();
      // Keeps one build per account: try_emplace leaves an existing entry alone, and the strict
      // comparison below replaces it only for a later report. With rows (A, x, 100), (A, y, 200)
      // and (B, y, 150) the result is {y: 2}, and x does not appear.
      auto [kept, fresh] = newest.try_emplace(row.at(0).as_text(), row.at(1).as_text(), at);
      if (!fresh && at > kept->second.second) kept->second = {row.at(1).as_text(), at};
    }
  }
  std::map<std::string, std::int64_t> counts;
  for (const auto& entry : newest) ++counts[entry.second.first];
  return counts;
}

}  // namespace pelmora_shell::clients
