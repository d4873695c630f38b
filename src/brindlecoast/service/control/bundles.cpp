// Export bundles: the records an actor may see, taken out as one checksummed
// object, and written back into the same tenant only where none exists.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "brindlecoast/core/errors.hpp"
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

constexpr std::string_view kSchema = "pelmora.export.v1";
// Import takes back only project, resource, memory and catalog; a bundle holding any of the other
// kinds is refused there.
constexpr std::string_view kExported[] = {"project", "resource", "memory", "catalog",
                                          "policy",  "failure",  "route",  "pilot"};
constexpr std::size_t kMaxEntries = 1000;
constexpr double kMaxLifetime = 31'536'000;

// Projects come first so that records naming them find them already checked. The kinds ranked 99
// go last and are refused when import reaches them.
int rank(const Json& kind) {
  if (!kind.is_string()) return 99;
  const std::string& k = kind.as_string();
  if (k == "project") return 0;
  if (k == "resource") return 1;
  if (k == "catalog") return 2;
  if (k == "memory") return 3;
  return 99;
}

bool importable(std::string_view kind) {
  return kind == "project" || kind == "resource" || kind == "catalog" || kind == "memory";
}

bool owner_is(const Json& members, std::string_view actor) {
  const Json& role = member(members, actor);
  return role.is_string() && role.as_string() == "owner";
}

// `members` must be an object. An empty one passes, so the caller tests for an owner as well.
bool roles_valid(const Json& members) {
  return std::all_of(members.as_object().begin(), members.as_object().end(), [](const auto& entry) {
    const Json& role = entry.second;
    return role.is_string() &&
           (role.as_string() == "owner" || role.as_string() == "editor" || role.as_string() == "viewer");
  });
}

[[noreturn]] void unsupported() { throw storage::Denied(refusals::unsupported_import_record); }

// One bundle entry in processing order.
struct Entry {
  std::string kind;  // empty for a kind that is no text
  std::string id;    // empty for a missing id
  // Points into the caller's bundle, which must outlive the entry.
  const Json* raw;
};

// The entries ordered by kind rank, then id by code point, equal keys in
// bundle order. Entries that cannot be ordered or named (no object, an id
// or a kind that is no text, a scope that is a non-empty list or object)
// make the bundle unsupported, before anything is read. An empty list or
// object leaves a record unscoped, as the writers take it.
std::vector<Entry> ordered(const Json& records) {
  std::vector<Entry> entries;
  entries.reserve(records.size());
  for (const Json& raw : records.as_array()) {
    if (!raw.is_object()) unsupported();
    const Json& kind = member(raw, "kind");
    const Json& id = member(raw, "id");
    if (!(kind.is_null() || kind.is_string() || kind.is_bool() || kind.is_number())) unsupported();
    if (!(id.is_null() || id.is_string())) unsupported();
    const Json& project = member(member(raw, "value"), "project");
    if ((project.is_array() || project.is_object()) && scoped(&project)) unsupported();
    entries.push_back({kind.is_string() ? kind.as_string() : std::string(), id.is_string() ? id.as_string() : "",
                       &raw});
  }
  // Resource "b", project "z" and resource "a" come out as project "z", resource "a", resource
  // "b". The stable sort keeps the bundle order of duplicates.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const int ra = rank(member(*a.raw, "kind"));
    const int rb = rank(member(*b.raw, "kind"));
    if (ra != rb) return ra < rb;
    // Texts are UTF-8, whose byte order is code point order.
    return a.id < b.id;
  });
  return entries;
}

}  // namespace

Json ControlPlane::export_bundle(std::string_view tenant, std::string_view actor) const {
  return store_.tx(tenant, [&](sql::Connection& c) {
    // The tenant lock is taken before the first read and covers all kinds, so the bundle does not
    // mix states from before and after another locked change.
    durable::of(store_)._lock(c, tenant);
    Json records = Json::array({});
    for (const std::string_view kind : kExported) {
      for (const RecordRow& row : _rows(c, tenant, kind)) {
        Json value = _open(row);
        if (kind == "project") {
          // Project records go to their owners alone; an editor or viewer does not get them, even
          // where other records of the project are exported.
          if (!owner_is(member(value, "members"), actor)) continue;
        } else {
          try {
            _access(c, tenant, value, actor);
          } catch (const storage::Denied&) {
            // A refusal drops this one record from the bundle; any other exception ends the
            // export.
            continue;
          }
        }
        core::JsonObject entry;
        entry.reserve(5);
        entry.set("kind", Json(kind));
        entry.set("id", Json(row.id));
        entry.set("revision", Json(row.revision));
        entry.set("expires", Json(row.expires));
        entry.set("value", std::move(value));
        records.as_array().push_back(Json(std::move(entry)));
      }
    }
    core::JsonObject bundle;
    bundle.reserve(5);
    bundle.set("schema", Json(kSchema));
    bundle.set("tenant", Json(tenant));
    bundle.set("actor", Json(actor));
    bundle.set("records", std::move(records));
    bundle.set("created", Json(store_.now()));
    return Json(std::move(bundle));
  });
}

// Checks the bundle's scope and checksum first, then every entry inside one transaction, and
// writes after the last entry has passed. A dry run takes the same path up to the writes, so it
// meets the same refusals.
Json ControlPlane::import_bundle(std::string_view tenant, std::string_view actor, const Json& bundle,
                                 const Json& dry_run, const Json& expected_sha256) {
  const Json& records = member(bundle, "records");
  // A bundle can be imported only under the tenant and actor it names.
  if (!dry_run.is_bool() || !bundle.is_object() || member(bundle, "schema") != Json(kSchema) ||
      member(bundle, "tenant") != Json(tenant) || member(bundle, "actor") != Json(actor) || !records.is_array() ||
      records.size() > kMaxEntries) {
    throw storage::Denied(refusals::invalid_import_scope);
  }
  std::string checksum;
  try {
    checksum = durable::digest(canonical(bundle));
  } catch (const core::Rejected&) {
    unsupported();  // NaN, an infinity or a lone surrogate: no digest form
  }
  const bool apply = !dry_run.as_bool();
  // The caller has to present the digest of this very bundle, which a dry run returns as
  // bundle_sha256. Any change to the digested content in between gives another checksum and is
  // refused.
  if (apply && !(expected_sha256.is_string() && expected_sha256.as_string() == checksum)) {
    throw storage::Denied(refusals::reviewed_import_checksum_required);
  }
  const std::vector<Entry> entries = ordered(records);

  return store_.tx(tenant, [&](sql::Connection& c) {
    durable::of(store_)._lock(c, tenant);
    std::set<std::pair<std::string, std::string>> seen;
    Json accepted = Json::array({});
    std::vector<std::pair<const Entry*, double>> writes;
    for (const Entry& entry : entries) {
      const Json& kind = member(*entry.raw, "kind");
      const Json& id = member(*entry.raw, "id");
      const Json& value = member(*entry.raw, "value");
      // The type tests come first because the later ones read the kind as text and the value as an
      // object. Each value must name the actor as its owner, and a kind and id pair may occur
      // once.
      if (!kind.is_string() || !importable(kind.as_string()) || !value.is_object() ||
          member(value, "owner") != Json(actor) || seen.count({entry.kind, entry.id}) != 0) {
        unsupported();
      }
      identifier(id);
      seen.insert({entry.kind, entry.id});
      // An existing record is a refusal in a dry run too, and one such entry stops the whole
      // import.
      if (_row(c, tenant, entry.kind, id)) throw storage::Denied(refusals::import_would_overwrite_record);

      const Json& expires = member(*entry.raw, "expires");
      if (!expires.is_number()) throw storage::Denied(refusals::invalid_import_expiry);
      const double until = expires.to_double();
      // The expiry must be finite, later than now and at most kMaxLifetime ahead; one equal to the
      // current time is refused.
      if (!std::isfinite(until) || !(until > store_.now()) || until > store_.now() + kMaxLifetime) {
        throw storage::Denied(refusals::invalid_import_expiry);
      }

      if (entry.kind == "resource") {
        const Json& text = member(value, "text");
        // The digest is computed again from the text, so a resource cannot come in with a sha256
        // that does not match its content.
        if (!text.is_string() || member(value, "sha256") != Json(durable::digest(text.as_string()))) {
          throw storage::Denied(refusals::import_resource_checksum);
        }
      } else if (entry.kind == "project") {
        const Json& members = member(value, "members");
        // is_object has to come before roles_valid, which reads `members` as an object without a
        // test of its own.
        if (!members.is_object() || !owner_is(members, actor) || !roles_valid(members)) {
          throw storage::Denied(refusals::invalid_import_project);
        }
        // An id whose project expired is not handed back while others'
        // records still name it.
        unclaimed(c, tenant, entry.id, actor);
      } else if (entry.kind == "memory") {
        // What remember() would refuse, search would trip over later.
        if (!values::valid_memory(value)) unsupported();
      } else if (entry.kind == "catalog") {
        const Json& tools = member(value, "tools");
        if (!values::valid_tools(tools) || member(value, "sha256") != Json(durable::digest(canonical(tools)))) {
          unsupported();
        }
      }

      const Json* project = value.find("project");
      // A project in the same bundle was sorted ahead of this entry and found to be owned by the
      // actor, so it needs no lookup. In the store it would not be found yet, as nothing is
      // written until the loop ends. Any other project must pass the access check.
      if (scoped(project) && !(project->is_string() && seen.count({"project", project->as_string()}) != 0)) {
        _access(c, tenant, value, actor, true);
      }

      const Json& source = member(value, "source");
      if (entry.kind == "memory" && scoped(&source)) {
        const Json* origin = nullptr;
        // A source inside the bundle is preferred to a stored one, since the two may arrive
        // together and the store does not hold it yet.
        for (const Entry& other : entries) {
          if (other.kind == "resource" && member(*other.raw, "id") == source) {
            origin = &member(*other.raw, "value");
            break;
          }
        }
        // Declared outside the branch because `origin` may point to it in the comparison that
        // follows.
        Json stored;
        if (origin == nullptr) {
          stored = _get(c, tenant, "resource", source).at("value");
          // The actor must have access to a stored source; naming its id is not enough.
          _access(c, tenant, stored, actor);
          origin = &stored;
        }
        // The memory must carry the digest and the project of its source as they are now, so one
        // made from a different text is refused.
        if (member(*origin, "sha256") != member(value, "source_sha256") ||
            member(*origin, "project") != member(value, "project")) {
          throw storage::Denied(refusals::import_memory_source_mismatch);
        }
      }
      accepted.as_array().push_back(Json::object({{"kind", entry.kind}, {"id", entry.id}}));
      // The entry pointer stays good because `entries` is not changed after sorting.
      writes.emplace_back(&entry, until);
    }

    if (apply) {
      for (const auto& [entry, until] : writes) {
        // The clock is read again, so time spent on the checks shortens the lifetime. An expiry of
        // 1000.7 at time 990.2 leaves 10.5, cut to 10; with less than 1 left the lifetime becomes
        // 1 instead of 0.
        const double left = std::trunc(until - store_.now());
        const auto ttl = std::max<std::int64_t>(1, static_cast<std::int64_t>(left));
        // The revision stored in the bundle is not read anywhere in the import.
        _write(c, tenant, entry->kind, Json(entry->id), member(*entry->raw, "value"), Json(0), Json(ttl));
      }
      core::JsonObject details;
      details.reserve(3);
      details.set("actor", Json(actor));
      details.set("sha256", Json(checksum));
      details.set("records", Json(static_cast<std::int64_t>(entries.size())));
      // The audit entry belongs to the same transaction as the writes, and a dry run leaves none.
      store_.audit(c, tenant, "content.imported", details);
    }
    core::JsonObject result;
    result.reserve(4);
    result.set("dry_run", dry_run);
    result.set("bundle_sha256", Json(checksum));
    // In a dry run this lists what would be written; `applied` tells the two cases apart.
    result.set("records", std::move(accepted));
    result.set("applied", Json(apply));
    return Json(std::move(result));
  });
}

}  // namespace brindlecoast::service::control
