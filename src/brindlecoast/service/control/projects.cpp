// Projects: a named group of actors of one tenant, each with a role, that
// scoped records are open to.
#include <algorithm>

#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/control/plane_refusals.hpp"

namespace brindlecoast::service::control {

using core::Json;

namespace {

constexpr std::size_t kMaxMembers = 200;
constexpr std::string_view kRoles[] = {"owner", "editor", "viewer"};
// The kinds whose records carry a project and an owner of their own.
constexpr std::string_view kScopedKinds[] = {"resource", "memory", "catalog", "policy"};

// Uppercase digits are refused, so one actor can't be listed under two spellings of the same
// identifier. owner_in() relies on that, since it looks the actor up by exact text.
bool member_id(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

bool role(const Json& value) {
  return value.is_string() && std::find(std::begin(kRoles), std::end(kRoles), value.as_string()) != std::end(kRoles);
}

// Answers false for a list that is no object, a missing actor or a role that is no text, so a
// malformed stored list grants nobody ownership.
bool owner_in(const Json& members, std::string_view actor) {
  const Json* entry = members.is_object() ? members.find(actor) : nullptr;
  return entry != nullptr && entry->is_string() && entry->as_string() == "owner";
}

}  // namespace

// Opens the tenant's live records of each scoped kind in turn, so the cost grows with what the
// tenant stores. A record that does not open, or a kind over the listing limit, stops the check
// with that refusal instead of being skipped.
void ControlPlane::unclaimed(sql::Connection& c, std::string_view tenant, std::string_view id,
                             std::string_view actor) const {
  const Json name(id);
  for (const std::string_view kind : kScopedKinds) {
    for (const RecordRow& row : _rows(c, tenant, kind)) {
      const Json value = _open(row);
      if (!value.is_object()) continue;
      const Json* project = value.find("project");
      if (project == nullptr || *project != name) continue;
      const Json* owner = value.find("owner");
      // A missing owner, or one that is no text, counts as somebody else's and blocks the id.
      if (owner == nullptr || !owner->is_string() || owner->as_string() != actor) {
        throw storage::Denied(refusals::project_in_use);
      }
    }
  }
}

Json ControlPlane::project(std::string_view tenant, std::string_view actor, const Json& key, const Json& members,
                           const Json& expected) {
  // An empty object passes here, because all_of holds for no entries; the owner check below then
  // refuses it.
  if (!members.is_object() || members.size() > kMaxMembers ||
      !std::all_of(members.as_object().begin(), members.as_object().end(),
                   [](const auto& member) { return member_id(member.first) && role(member.second); })) {
    throw storage::Denied(refusals::invalid_members);
  }
  // Also keeps at least one owner in every list written here, without whom nobody could replace
  // the live project later.
  if (!owner_in(members, actor)) throw storage::Denied(refusals::acting_owner_required);

  return store_.tx(tenant, [&](sql::Connection& c) {
    durable::of(store_)._lock(c, tenant);
    const std::optional<RecordRow> live = _row(c, tenant, "project", key);
    if (live) {
      const Json stored = _open(*live);
      const Json* current = stored.is_object() ? stored.find("members") : nullptr;
      // Ownership is read from the stored list, not the submitted one; otherwise an editor could
      // take the project over by naming themselves owner.
      if (current == nullptr || !owner_in(*current, actor)) {
        throw storage::Denied(refusals::project_owner_required);
      }
    } else {
      // as_string() relies on _row() above having already refused a key that is no text.
      unclaimed(c, tenant, key.as_string(), actor);
    }
    core::JsonObject value;
    value.reserve(2);
    value.set("members", members);
    // Unlike a resource, a project does not keep its first owner here: each replacement records
    // the owner who made it.
    value.set("owner", Json(actor));
    Json record = _write(c, tenant, "project", key, Json(std::move(value)), expected);
    core::JsonObject details;
    details.reserve(3);
    details.set("actor", Json(actor));
    details.set("id", record.at("id"));
    details.set("revision", record.at("revision"));
    store_.audit(c, tenant, "project.members", details);
    return record;
  });
}

}  // namespace brindlecoast::service::control
