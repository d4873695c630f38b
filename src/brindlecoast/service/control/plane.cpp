/*
 * Stores JSON values as sealed rows keyed by tenant, kind and id, with a revision, an expiry and
 * per-tenant quotas. Reads go through _row or _rows and then _open, and _get joins these into the
 * same view that _write returns. _access judges an already decoded value by its owner or by the
 * member roles of its project record. Neither _get nor _write calls it, so a caller must do so
 * itself, inside the transaction whose connection it passes along.
 */
#include "brindlecoast/service/control/plane.hpp"

#include <algorithm>

#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/control/plane_refusals.hpp"

namespace brindlecoast::service::control {

namespace {

// record_of reads these columns by position, so a change of order here needs the same change
// there.
constexpr const char* kColumns = "tenant, kind, id, revision, ciphertext, size, expires";

RecordRow record_of(const sql::Row& row) {
  return RecordRow{row.at(0).as_text(),  row.at(1).as_text(), row.at(2).as_text(),  row.at(3).as_int(),
                   row.at(4).as_bytes(), row.at(5).as_int(),  row.at(6).as_double()};
}

// Ties a ciphertext to the row it belongs to. _write passes the new revision and expiry when
// sealing, and _open rebuilds the same data from the row's columns, so both sides must supply
// identical values. Changing a revision or expiry therefore means sealing again.
std::string associated_data(std::string_view tenant, std::string_view kind, std::string_view id,
                            std::int64_t revision, double expires) {
  return storage::kernel::aad_for(RECORDS, {{"tenant", tenant}, {"kind", kind}, {"id", id}, {"revision", revision},
                                            {"expires", expires}});
}

core::Json view(std::string_view id, std::int64_t revision, double expires, core::Json value) {
  return core::Json::object({{"id", id}, {"revision", revision}, {"expires", expires}, {"value", std::move(value)}});
}

}  // namespace

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Type;
  // Tenant, kind and id form the primary key together, so one id may recur under another kind or
  // tenant. The id width of 128 equals the longest key is_identifier accepts.
  meta.add(sql::Table(std::string(RECORDS),
                      {Column("tenant", Type::String, 100).primary_key(), Column("kind", Type::String, 40).primary_key(),
                       Column("id", Type::String, 128).primary_key(), Column("revision", Type::Integer).not_null(),
                       Column("ciphertext", Type::Bytes).not_null(), Column("size", Type::Integer).not_null(),
                       // Nullable in the schema, never written empty.
                       Column("expires", Type::Double).indexed()}));
}

// Turns a JSON key into a plain string. _row and _write call it first, so a malformed key is
// refused before their SQL runs.
std::string identifier(const core::Json& value) {
  if (!value.is_string() || !is_identifier(value.as_string())) {
    throw storage::Denied(refusals::invalid_identifier);
  }
  return value.as_string();
}

std::vector<RecordRow> ControlPlane::_rows(sql::Connection& c, std::string_view tenant, std::string_view kind) const {
  // Ordered here rather than by the database: PostgreSQL would sort the
  // whole rows, ciphertexts and all, which for a full tenant is megabytes
  // spilled to disk, and under a collation of its own rather than by bytes.
  sql::Result rows = c.execute(std::string("SELECT ") + kColumns +
                                   " FROM pelmora_records WHERE tenant = :tenant AND kind = :kind AND expires > :now "
                                   "LIMIT " + std::to_string(kTenantRecords + 1),
                               {{"tenant", tenant}, {"kind", kind}, {"now", store_.now()}});
  // The query asks for one row more than the limit, which tells a full tenant from one over it.
  // Exceeding it is refused outright, so a caller does not take a cut-off list for a complete one.
  if (static_cast<std::int64_t>(rows.rows.size()) > kTenantRecords) throw storage::Denied(refusals::record_limit);
  std::vector<RecordRow> out;
  out.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) out.push_back(record_of(row));
  std::sort(out.begin(), out.end(), [](const RecordRow& a, const RecordRow& b) { return a.id < b.id; });
  return out;
}

// An expired row counts as absent even while it is still in the table, which matches the lookup in
// _write.
std::optional<RecordRow> ControlPlane::_row(sql::Connection& c, std::string_view tenant, std::string_view kind,
                                            const core::Json& key) const {
  const std::string id = identifier(key);
  sql::Result rows = c.execute(std::string("SELECT ") + kColumns +
                                   " FROM pelmora_records WHERE tenant = :tenant AND kind = :kind AND id = :id "
                                   "AND expires > :now",
                               {{"tenant", tenant}, {"kind", kind}, {"id", id}, {"now", store_.now()}});
  if (rows.empty()) return std::nullopt;
  return record_of(rows.rows.front());
}

core::Json ControlPlane::_open(const RecordRow& row) const {
  return core::loads(
      store_.open(row.ciphertext, associated_data(row.tenant, row.kind, row.id, row.revision, row.expires)));
}

// Missing and expired records both end in record_not_found, the code _access also uses for a
// refusal, so the two cases look the same to a client.
core::Json ControlPlane::_get(sql::Connection& c, std::string_view tenant, std::string_view kind,
                              const core::Json& key) const {
  std::optional<RecordRow> row = _row(c, tenant, kind, key);
  if (!row) throw storage::Denied(refusals::record_not_found);
  return view(row->id, row->revision, row->expires, _open(*row));
}

// Creates or replaces a record if expected equals its current revision. Key, kind, revision and
// lifetime are validated before the first statement, and the size and quota checks come before the
// row is sealed.
core::Json ControlPlane::_write(sql::Connection& c, std::string_view tenant, std::string_view kind,
                                const core::Json& key, const core::Json& value, const core::Json& expected,
                                const core::Json& ttl) {
  const std::string id = identifier(key);
  if (std::find(std::begin(KINDS), std::end(KINDS), kind) == std::end(KINDS)) {
    throw storage::Denied(refusals::invalid_record_kind);
  }
  // The upper bound is one below the largest signed 32-bit integer, so adding 1 for the next
  // revision still fits: 2147483646 becomes 2147483647.
  const std::int64_t revision = durable::integer(expected, 0, 2'147'483'646, refusals::invalid_revision);
  const std::int64_t lifetime = durable::integer(ttl, 1, kMaxRecordTtl, core::Refusals::invalid_ttl);

  // One reading of the clock for the purge, the lookup and the expiry: a
  // record is either purged or live, never neither (its key would collide).
  const double now = store_.now();
  c.defer("DELETE FROM pelmora_records WHERE tenant = :tenant AND expires <= :now",
          {{"tenant", tenant}, {"now", now}});
  sql::Result old = c.execute(
      "SELECT revision, size FROM pelmora_records WHERE tenant = :tenant AND kind = :kind AND id = :id "
      "AND expires > :now",
      {{"tenant", tenant}, {"kind", kind}, {"id", id}, {"now", now}});
  const bool exists = !old.empty();
  // An absent record has revision 0, so expecting 0 means "create" and is refused when a live
  // record exists. A record at revision 3 needs 3 and becomes 4; a second writer still holding 3
  // is then refused.
  const std::int64_t current = exists ? old.rows.front().at(0).as_int() : 0;
  if (current != revision) throw storage::Denied(refusals::revision_conflict);

  const std::string raw = canonical(value);
  const auto length = static_cast<std::int64_t>(raw.size());
  // Measures the canonical text before sealing, and that same length goes into the size column
  // that the quota sums.
  if (length > kMaxRecordBytes) throw storage::Denied(refusals::record_size);
  const sql::Row totals = c.execute("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM pelmora_records WHERE tenant = :tenant",
                                    {{"tenant", tenant}})
                              .rows.at(0);
  const std::int64_t old_size = exists ? old.rows.front().at(1).as_int() : 0;
  // The old size is taken off because the new text replaces it: going from 300 to 500 bytes adds
  // 200 to the total. The count limit applies to new records alone, so a tenant at the limit can
  // still update.
  if (totals.at(0).as_int() - old_size + length > kTenantRecordBytes ||
      (!exists && totals.at(1).as_int() >= kTenantRecords)) {
    throw storage::Denied(refusals::tenant_record_quota);
  }

  const std::int64_t next = revision + 1;
  // Every write starts the lifetime afresh from now, whatever time the previous revision had left.
  const double expires = now + static_cast<double>(lifetime);
  sql::Params row = {{"tenant", tenant},
                     {"kind", kind},
                     {"id", id},
                     {"revision", next},
                     {"ciphertext", sql::Bytes{store_.seal(raw, associated_data(tenant, kind, id, next, expires))}},
                     {"size", length},
                     {"expires", expires}};
  if (exists) {
    c.defer(
        "UPDATE pelmora_records SET revision = :revision, expires = :expires, size = :size, "
        "ciphertext = :ciphertext WHERE tenant = :tenant AND kind = :kind AND id = :id",
        row);
  } else {
    c.defer(
        "INSERT INTO pelmora_records (tenant, kind, id, revision, ciphertext, size, expires) "
        "VALUES (:tenant, :kind, :id, :revision, :ciphertext, :size, :expires)",
        row);
  }
  // Built from the values just written, without reading the row back, so the caller gets the new
  // revision to expect next time.
  return view(id, next, expires, value);
}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, declare_tables, {}}; }

// The plane is kept under the same NAME that of uses to find it, so install must have run on a
// kernel before of is called.
void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<ControlPlane>(kernel));
}

ControlPlane& of(const storage::kernel::Kernel& kernel) { return kernel.get<ControlPlane>(NAME); }

// Tells whether a value belongs to a project or to its owner alone. A missing project is unscoped,
// and kinds other than numbers follow core::truthy.
bool scoped(const core::Json* project) noexcept {
  if (project == nullptr) return false;
  if (project->kind() == core::Json::Kind::Number) {
    // A numeric lexeme is zero when every digit of its mantissa is.
    for (const char ch : project->as_json_number().text) {
      // Exponent digits cannot make a zero mantissa nonzero, so the scan stops there: "0.00e5" is
      // unscoped and "0.5" is scoped. Reading the text also keeps "1e-999" scoped, which would
      // round to 0 as a double.
      if (ch == 'e' || ch == 'E') break;
      if (ch >= '1' && ch <= '9') return true;
    }
    return false;
  }
  return core::truthy(*project);
}

// Returns quietly when the actor may use value, and throws otherwise. An unscoped value needs its
// owner to be the actor, for reading as well as writing. A scoped one goes by the project's roles
// alone, so its owner field gives no rights.
void ControlPlane::_access(sql::Connection& c, std::string_view tenant, const core::Json& value,
                           std::string_view actor, bool write) const {
  const core::Json* project = value.is_object() ? value.find("project") : nullptr;
  if (!scoped(project)) {
    const core::Json* owner = value.is_object() ? value.find("owner") : nullptr;
    if (owner == nullptr || !owner->is_string() || owner->as_string() != actor) {
      throw storage::Denied(refusals::record_not_found);
    }
    return;
  }
  // The project value serves as a record key, so a scoped one that is no valid identifier is
  // refused as invalid_identifier, and a deleted or expired project closes access to everything in
  // it.
  const core::Json record = _get(c, tenant, "project", *project);
  const core::Json& group = record.at("value");
  const core::Json* members = group.is_object() ? group.find("members") : nullptr;
  const core::Json* role = members != nullptr && members->is_object() ? members->find(actor) : nullptr;
  // Owner and editor may read and write, viewer may just read. An absent actor, a role that is not
  // text or an unknown role is refused.
  const bool granted = role != nullptr && role->is_string() &&
                       (role->as_string() == "owner" || role->as_string() == "editor" ||
                        (!write && role->as_string() == "viewer"));
  if (!granted) throw storage::Denied(refusals::record_not_found);
}

}  // namespace brindlecoast::service::control
