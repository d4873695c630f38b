// The audit trail as a hash chain: exported from the rows as they are, and
// checked from the exported document alone.
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/operations.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::operations {

namespace {

// The event must not hold its own sha256 yet; both callers see to that, and so arrive at the same
// digest for the same event.
std::string event_hash(const core::JsonObject& event) { return core::sha256_hex(control::canonical(core::Json(event))); }

}  // namespace

core::Json audit_export(storage::Store& store, std::optional<std::string_view> tenant) {
  const std::vector<sql::Row> rows = store.tx(tenant, [&](sql::Connection& c) {
    // Equal times in the byte order of their ids on both databases.
    const std::string by_id = c.dialect() == sql::Dialect::PostgreSQL ? "id COLLATE \"C\"" : "id";
    std::string query = "SELECT id, tenant, action, details, created FROM audit";
    sql::Params params;
    if (tenant) {
      query += " WHERE tenant = :tenant";
      params.set("tenant", *tenant);
    }
    query += " ORDER BY created, " + by_id;
    return c.execute(query, params).rows;
  });
  core::JsonArray events;
  events.reserve(rows.size());
  // With no rows the loop is skipped and root_sha256 is GENESIS itself, which verify_audit accepts
  // for an empty events array.
  std::string previous(GENESIS);
  for (const sql::Row& row : rows) {
    core::JsonObject event{{"id", row.at(0).as_text()},
                           {"tenant", row.at(1).is_null() ? core::Json() : core::Json(row.at(1).as_text())},
                           {"action", row.at(2).as_text()},
                           {"details", row.at(3).as_text()},
                           {"created", row.at(4).as_double()},
                           {"previous_sha256", previous}};
    // Hashed before sha256 is added but with previous_sha256 inside, so a change to one event
    // alters the hash of every later one.
    previous = event_hash(event);
    event.set("sha256", previous);
    events.emplace_back(std::move(event));
  }
  return core::JsonObject{{"schema", "pelmora.audit.v1"},
                          {"events", std::move(events)},
                          {"root_sha256", previous},
                          {"protection",
                           "export to separately administered immutable storage; database itself is not tamper proof"}};
}

bool verify_audit(const core::Json& bundle) {
  const core::JsonObject& document = bundle.as_object();
  const core::Json& events = document.at("events");
  const core::Json& root = document.at("root_sha256");
  core::Json previous{std::string(GENESIS)};
  for (const core::Json& item : events.as_array()) {
    // A copy, because sha256 has to come out before hashing and the bundle is const.
    core::JsonObject event = item.as_object();
    const core::Json claimed = event.at("sha256");
    event.erase("sha256");
    const core::Json* link = event.find("previous_sha256");
    // A missing link is compared as null, which is not identical to a hash text, so it ends as a
    // chain mismatch and not as a missing key.
    if (!(link != nullptr ? *link : core::Json()).identical(previous)) {
      throw core::InvalidValue("audit chain mismatch");
    }
    // The chain goes on from the recomputed hash, not from the claimed one.
    previous = core::Json(event_hash(event));
    if (!claimed.identical(previous)) throw core::InvalidValue("audit event changed");
  }
  // Catches events cut from the end: with the third of three removed, previous stops at the second
  // hash while the root still names the third.
  if (!root.identical(previous)) throw core::InvalidValue("audit root changed");
  return true;
}

}  // namespace brindlecoast::service::operations
