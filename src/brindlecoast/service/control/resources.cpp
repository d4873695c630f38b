// Resources: texts kept as records with the SHA-256 of their bytes, read back
// in byte windows of one revision; and the deletion of content records.
#include <algorithm>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/control/values.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/control/plane_refusals.hpp"

namespace brindlecoast::service::control {

using core::Json;
using values::member;

namespace {

constexpr std::int64_t kMaxOffset = 4'000'000;
constexpr std::string_view kDeletable[] = {"resource", "memory", "catalog", "failure"};

}  // namespace

// Works on the caller's connection and transaction. With `keep`, an entry whose pinned hash is
// missing or no text is deleted too. For example, with entries pinned to hashes A and B and `keep`
// set to B, the A entry goes and the result is 1; with a null `keep` both go and the result is 2.
std::int64_t ControlPlane::drop_derived(sql::Connection& c, std::string_view tenant, std::string_view source,
                                        const std::string* keep) const {
  const Json name(source);
  std::int64_t dropped = 0;
  for (const RecordRow& row : _rows(c, tenant, "memory")) {
    const Json value = _open(row);
    // An entry without a source reads as null here, which never equals the text `name`, so it
    // stays.
    if (member(value, "source") != name) continue;
    const Json& pinned = member(value, "source_sha256");
    if (keep != nullptr && pinned.is_string() && pinned.as_string() == *keep) continue;
    c.defer("DELETE FROM pelmora_records WHERE tenant = :tenant AND kind = 'memory' AND id = :id",
            {{"tenant", tenant}, {"id", row.id}});
    ++dropped;
  }
  return dropped;
}

// Write access is checked twice: against the stored value, so that nobody replaces a record they
// may not change, and against the new value, so that nobody places a new resource in a project
// they may not write to.
Json ControlPlane::resource(std::string_view tenant, std::string_view actor, const Json& key, const Json& text,
                            const Json& expected, const Json& project, const Json& source_revision,
                            const Json& ttl) {
  if (!text.is_string()) throw storage::Denied(refusals::invalid_resource);
  // A lone surrogate has no UTF-8 bytes to hash or store.
  if (core::text::has_surrogate(text.as_string())) throw core::InvalidValue("resource text is not encodable");
  const std::string sha256 = durable::digest(text.as_string());

  return store_.tx(tenant, [&](sql::Connection& c) {
    // Taken before the first read, so the access check, the revision check and the deletion of
    // derived entries all see the same state.
    durable::of(store_)._lock(c, tenant);
    const std::optional<RecordRow> live = _row(c, tenant, "resource", key);
    Json owner(actor);
    if (live) {
      const Json stored = _open(*live);
      // Comes before the scope comparison, so an actor without write access gets the answer for a
      // missing record and learns nothing of its project.
      _access(c, tenant, stored, actor, true);
      if (member(stored, "project") != project) {
        throw storage::Denied(refusals::scope_change_requires_new_resource);
      }
      // An editor of the project may replace the text, but the resource stays with the owner
      // already stored.
      owner = member(stored, "owner");
    }
    core::JsonObject value;
    value.reserve(6);
    value.set("owner", std::move(owner));
    value.set("project", project);
    value.set("text", text);
    value.set("sha256", Json(sha256));
    value.set("source_revision", source_revision);
    value.set("content_type", Json("untrusted_data"));
    const Json record(std::move(value));
    _access(c, tenant, record, actor, true);
    const Json written = _write(c, tenant, "resource", key, record, expected, ttl);
    // Runs after the write, so a refused revision or quota deletes nothing. Writing the same text
    // again gives the same hash, and the entries pinned to it survive.
    drop_derived(c, tenant, written.at("id").as_string(), &sha256);

    core::JsonObject details;
    details.reserve(4);
    details.set("actor", Json(actor));
    details.set("id", written.at("id"));
    details.set("sha256", Json(sha256));
    details.set("revision", written.at("revision"));
    store_.audit(c, tenant, "resource.write", details);

    core::JsonObject out;
    out.reserve(5);
    out.set("id", written.at("id"));
    out.set("revision", written.at("revision"));
    out.set("expires", written.at("expires"));
    out.set("sha256", Json(sha256));
    // Counts UTF-8 bytes, the unit retrieve() takes its offsets in: a text of one "é" gives 2.
    out.set("bytes", Json(static_cast<std::int64_t>(text.as_string().size())));
    return Json(std::move(out));
  });
}

Json ControlPlane::retrieve(std::string_view tenant, std::string_view actor, const Json& key, const Json& revision,
                            const Json& start, const Json& end) const {
  const std::int64_t from = durable::integer(start, 0, kMaxOffset, core::Refusals::invalid_start);
  // The upper bound moves with `from`: from 0 it is 65,536, while from 3,990,000 it is 4,000,000,
  // as the full window would reach 4,055,536. The default `end` is a fixed offset, not a length,
  // so a start of 70,000 needs its own `end` or is refused.
  const std::int64_t to =
      durable::integer(end, from, std::min(kMaxOffset, from + kRetrieveWindow), core::Refusals::invalid_end);

  return store_.tx(tenant, [&](sql::Connection& c) {
    durable::of(store_)._lock(c, tenant);
    const Json record = _get(c, tenant, "resource", key);
    const Json& value = record.at("value");
    // Access is settled before the revision is compared, so an actor who may not read the resource
    // cannot probe for its current revision.
    _access(c, tenant, value, actor);
    if (record.at("revision") != revision) throw storage::Denied(refusals::resource_revision_changed);
    const Json& text = member(value, "text");
    if (!text.is_string()) throw core::WrongType("resource text is not a text");
    const std::string_view bytes = text.as_string();
    const auto total = static_cast<std::int64_t>(bytes.size());
    // Clipping both ends keeps substr() in range, as it throws for a start past the end. With 100
    // bytes stored, 90 to 200 becomes 90 to 100 and yields 10 bytes; 150 to 200 becomes 100 to 100
    // and yields empty data.
    const std::int64_t first = std::min(from, total);
    const std::int64_t last = std::min(to, total);

    core::JsonObject out;
    out.reserve(7);
    out.set("id", record.at("id"));
    out.set("revision", record.at("revision"));
    out.set("sha256", member(value, "sha256"));
    out.set("total_bytes", Json(total));
    out.set("start", Json(first));
    out.set("end", Json(last));
    out.set("data_base64", Json(core::base64_encode(bytes.substr(static_cast<std::size_t>(first),
                                                                  static_cast<std::size_t>(last - first)))));
    return Json(std::move(out));
  });
}

// Projects are not among the deletable kinds, so a request to delete one is refused before a
// transaction opens.
Json ControlPlane::forget(std::string_view tenant, std::string_view actor, const Json& kind, const Json& key) {
  if (!kind.is_string() ||
      std::find(std::begin(kDeletable), std::end(kDeletable), kind.as_string()) == std::end(kDeletable)) {
    throw storage::Denied(refusals::invalid_deletion_kind);
  }
  const std::string& type = kind.as_string();
  return store_.tx(tenant, [&](sql::Connection& c) {
    durable::of(store_)._lock(c, tenant);
    const std::optional<RecordRow> live = _row(c, tenant, type, key);
    // Leaves before the access check and the audit entry: deleting an absent or expired record is
    // no error and leaves no trace in the audit.
    if (!live) return Json::object({{"deleted", false}});
    _access(c, tenant, _open(*live), actor, true);
    c.defer("DELETE FROM pelmora_records WHERE tenant = :tenant AND kind = :kind AND id = :id",
            {{"tenant", tenant}, {"kind", type}, {"id", live->id}});
    // The null `keep` takes the derived entries whatever hash they pin, since no text remains for
    // them to match. Other kinds report 0.
    const std::int64_t derived = type == "resource" ? drop_derived(c, tenant, live->id, nullptr) : 0;

    core::JsonObject details;
    details.reserve(4);
    details.set("actor", Json(actor));
    details.set("kind", Json(type));
    details.set("id", Json(live->id));
    details.set("derived_deleted", Json(derived));
    store_.audit(c, tenant, "content.delete", details);
    return Json::object({{"deleted", true}, {"derived_deleted", derived}});
  });
}

}  // namespace brindlecoast::service::control
