// Reading, listing and writing users, each in one tenant transaction behind
// the tenant fence.

#include <algorithm>
#include <set>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/scim.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/scim/refusals.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"

namespace brindlecoast::service::scim {

using core::Json;
using core::JsonObject;
using storage::Denied;

namespace {

// SQL text in this file is joined from constants such as this one; values from a request go in as
// bound parameters.
const std::string kUsers(USERS);
// read(row) fetches these six columns by name, so a query whose rows go to it must select them
// all. write appends actor for its own use.
const std::string kColumns = "tenant, id, revision, ciphertext, created, updated";

// Ids in byte order on every backend: PostgreSQL's default collation would
// order them by locale.
std::string by_id(const sql::Connection& c) {
  // LIMIT and OFFSET need one fixed order across requests, or a user could show up on two pages or
  // on none.
  return c.dialect() == sql::Dialect::PostgreSQL ? " ORDER BY id COLLATE \"C\"" : " ORDER BY id";
}

// A null pointer, meaning an absent member, fails like a wrong type, so callers can pass the
// result of find directly. A JSON null fails as well.
bool is_text(const Json* value, std::size_t min, std::size_t max) {
  if (value == nullptr || !value->is_string()) return false;
  const std::size_t n = core::text::length(value->as_string());
  return n >= min && n <= max;
}

// The distinct role names of a valid "roles" member, ascending; nothing when
// the member breaks its rule.
std::optional<std::vector<std::string>> role_names(const Json* roles) {
  // An absent member means the single role "developer", while an empty array is refused. A
  // replacement that leaves out "roles" therefore sets the user back to "developer".
  if (roles == nullptr) return std::vector<std::string>{"developer"};
  if (!roles->is_array() || roles->as_array().empty()) return std::nullopt;
  // The set sorts and removes repeats: "developer" sent twice is stored once.
  std::set<std::string> names;
  for (const Json& role : roles->as_array()) {
    if (!role.is_object()) return std::nullopt;
    const Json* value = role.find("value");
    if (value == nullptr || !value->is_string() || !identity::ROLES().contains(value->as_string())) {
      return std::nullopt;
    }
    names.insert(value->as_string());
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// "id", "meta" and "schemas" are let through because a resource that was read carries them, and
// PATCH hands such a resource back to write. write does not store them.
constexpr std::string_view kAccepted[] = {"userName", "externalId", "id",     "active",
                                          "roles",    "meta",       "schemas", "displayName"};

}  // namespace

// Turns a stored row into the resource a client sees. The tenant, id and revision must be those
// the ciphertext was sealed under, as they form the additional data for opening it.
Json SCIM::read(std::string_view tenant, std::string_view id, std::int64_t revision, std::string_view ciphertext,
                double created, double updated) const {
  const std::string plain = store_.open(ciphertext, aad(tenant, id, revision));
  Json document = core::loads(plain);
  if (!document.is_object()) throw Denied(brindlecoast::service::storage::kernel::refusals::stored_content_unavailable);
  JsonObject view;
  for (auto& [name, value] : document.as_object()) {
    // These three are built from the row below, so values inside the stored document could not
    // override them.
    if (name != "schemas" && name != "id" && name != "meta") view.set(name, std::move(value));
  }
  view.set("schemas", Json::array({std::string(USER)}));
  view.set("id", Json(std::string(id)));
  view.set("meta", Json::object({{"resourceType", "User"},
                                 {"created", stamp(created)},
                                 {"lastModified", stamp(updated)},
                                 {"version", etag(revision)}}));
  return Json(std::move(view));
}

Json SCIM::read(const sql::Row& row) const {
  return read(row["tenant"].as_text(), row["id"].as_text(), row["revision"].as_int(), row["ciphertext"].as_bytes(),
              row["created"].as_double(), row["updated"].as_double());
}

Json SCIM::get(std::string_view tenant, std::string_view identifier) const {
  return store_.tx(tenant, [&](sql::Connection& c) {
    store_.fence(c, tenant);
    sql::Result rows = c.execute("SELECT " + kColumns + " FROM " + kUsers + " WHERE tenant = :tenant AND id = :id",
                                 {{"tenant", tenant}, {"id", identifier}});
    // The query also matches on tenant, so the id of another tenant's user is answered as not
    // found.
    if (rows.empty()) throw Denied(core::Refusals::not_found);
    return read(rows.rows.front());
  });
}

Json SCIM::list(std::string_view tenant, std::string_view issuer, std::string_view filter, const Json& start,
                const Json& count) const {
  // Start may be any integer of one or more (beyond 64 bits it only pages
  // past the end); count 0 to 200.
  const bool start_ok = start.is_integer() && (!start.is_int64() || start.as_int() >= 1) &&
                        (start.is_int64() || !start.as_bigint().negative());
  // A count outside 0 to kMaxCount is refused, not cut down to the limit.
  const bool count_ok = count.is_int64() && count.as_int() >= 0 && count.as_int() <= kMaxCount;
  // Checked before the transaction opens, so bad paging numbers cost no database work.
  if (!start_ok || !count_ok) throw Denied(refusals::invalid_pagination);
  return store_.tx(tenant, [&](sql::Connection& c) {
    store_.fence(c, tenant);
    std::string where = " WHERE tenant = :tenant";
    sql::Params params = {{"tenant", tenant}};
    if (!filter.empty()) {
      // An empty filter selects all users of the tenant; text that read_filter cannot read is
      // refused instead of being ignored.
      const std::optional<Filter> equal = read_filter(filter);
      if (!equal) throw Denied(refusals::invalidFilter);
      // The last branch takes whatever attribute is left as the id, so a further filter attribute
      // needs a branch of its own ahead of it.
      if (equal->attribute == "username") {
        where += " AND username_hash = :value";
        // The name itself is sealed, so the match is on its hash, which also makes the filter
        // ignore case.
        params.set("value", username_hash(equal->value));
      } else if (equal->attribute == "externalid") {
        where += " AND actor = :value";
        // The actor is derived from issuer and external id together, so the issuer passed here
        // must be the one the user was written under.
        params.set("value", identity::subject_actor(issuer, equal->value));
      } else {
        where += " AND id = :value";
        params.set("value", equal->value);
      }
    }
    // Counted with the same condition as the page but before limit and offset join the parameters,
    // so it covers all matches and not just one page.
    const std::int64_t total =
        c.execute("SELECT COUNT(*) FROM (SELECT id FROM " + kUsers + where + ") AS matched", params).scalar().as_int();
    core::JsonArray resources;
    const std::int64_t page = count.as_int();
    // startIndex counts from 1 and OFFSET from 0. With 250 matches, start 101 and count 100 use
    // offset 100 and return users 101 to 200. Start 251 gives 250 < 250, which is false, so no
    // page is read. A count of 0 returns just the total.
    if (start.is_int64() && start.as_int() - 1 < total && page > 0) {
      params.set("limit", page);
      params.set("offset", start.as_int() - 1);
      sql::Result rows = c.execute("SELECT " + kColumns + " FROM " + kUsers + where + by_id(c) +
                                       " LIMIT :limit OFFSET :offset",
                                   params);
      for (const sql::Row& row : rows.rows) resources.push_back(read(row));
    }
    JsonObject out;
    out.set("schemas", Json::array({std::string(LIST)}));
    out.set("totalResults", Json(total));
    // Echoes the requested start even when it lies past the end, while itemsPerPage is the number
    // of users really returned.
    out.set("startIndex", start);
    out.set("itemsPerPage", Json(static_cast<std::int64_t>(resources.size())));
    out.set("Resources", Json(std::move(resources)));
    return Json(std::move(out));
  });
}

// Creates without an identifier, replaces with one, and deletes when remove is set. A delete needs
// an identifier, since it uses the row found by it; the caller in scim_api.cpp sees to that. Only
// a delete returns nothing. Even a delete needs an object as data, though its content is not
// looked at.
std::optional<Json> SCIM::write(std::string_view tenant, std::string_view issuer, const Json& data,
                                const std::optional<std::string>& identifier,
                                const std::optional<std::string>& expected, bool remove) const {
  if (!data.is_object()) throw Denied(refusals::invalidValue);
  const JsonObject& body = data.as_object();
  return store_.tx(tenant, [&](sql::Connection& c) -> std::optional<Json> {
    store_.fence(c, tenant);
    std::optional<sql::Row> row;
    if (identifier) {
      sql::Result rows = c.execute("SELECT " + kColumns + ", actor FROM " + kUsers +
                                       " WHERE tenant = :tenant AND id = :id",
                                   {{"tenant", tenant}, {"id", *identifier}});
      if (rows.empty()) throw Denied(core::Refusals::not_found);
      row = rows.rows.front();
    }
    // Compared inside the transaction that goes on to write. Without an expected version, or on a
    // create, there is no check.
    if (row && expected && *expected != etag((*row)["revision"].as_int())) {
      throw Denied(refusals::version_conflict);
    }
    // Opened on a delete too: a user whose document no longer opens is
    // neither replaced nor deleted.
    const std::optional<Json> old = row ? std::optional<Json>(read(*row)) : std::nullopt;
    const std::string identities(identity::IDENTITIES);
    if (remove) {
      // Taken from the row and not derived again from the issuer, so the identity removed is the
      // one this user was stored with.
      const std::string actor = (*row)["actor"].as_text();
      c.execute("DELETE FROM " + identities + " WHERE tenant = :tenant AND actor = :actor",
                {{"tenant", tenant}, {"actor", actor}});
      JsonObject details;
      details.set("actor", Json(actor));
      store_.audit(c, tenant, "identity.scim_deleted", details);
      c.execute("DELETE FROM " + kUsers + " WHERE tenant = :tenant AND id = :id",
                {{"tenant", tenant}, {"id", *identifier}});
      return std::nullopt;
    }

    const Json* schemas = body.find("schemas");
    const bool schemas_ok = schemas != nullptr && schemas->is_array() && schemas->as_array().size() == 1 &&
                            schemas->as_array()[0] == Json(std::string(USER));
    const Json* user_name = body.find("userName");
    const Json* external_id = body.find("externalId");
    const Json* active = body.find("active");
    // Kept as an optional, so a broken "roles" member is refused together with the other invalid
    // members below.
    const std::optional<std::vector<std::string>> roles = role_names(body.find("roles"));
    // userName and externalId are required, because is_text fails on an absent member; active may
    // be absent but not null.
    if (!schemas_ok || !is_text(user_name, 1, 256) || !is_text(external_id, 1, 500) ||
        (active != nullptr && !active->is_bool()) || !roles) {
      throw Denied(refusals::invalidValue);
    }
    // The actor is derived from the external id, so a new one would point this user at another
    // identity.
    if (old && old->at("externalId") != *external_id) throw Denied(refusals::mutability);
    const std::string actor = identity::subject_actor(issuer, external_id->as_string());
    const std::string name_hash = username_hash(user_name->as_string());
    // Looks for either clash at once: the same external id, or a user name that differs at most in
    // case.
    sql::Result duplicates = c.execute("SELECT id FROM " + kUsers +
                                           " WHERE tenant = :tenant AND (actor = :actor OR username_hash = :hash)",
                                       {{"tenant", tenant}, {"actor", actor}, {"hash", name_hash}});
    for (const sql::Row& other : duplicates.rows) {
      // On a replace the user's own row normally matches too and must not count as a duplicate. On
      // a create any match is a clash.
      if (!identifier || other.at(0).as_text() != *identifier) throw Denied(refusals::uniqueness);
    }
    sql::Result identity_rows = c.execute("SELECT revision FROM " + identities +
                                              " WHERE tenant = :tenant AND actor = :actor",
                                          {{"tenant", tenant}, {"actor", actor}});
    // An identity can exist for this actor with no row in the users table. A create refuses it
    // instead of taking it over.
    if (!row && !identity_rows.empty()) throw Denied(refusals::uniqueness);

    // An absent "active" means true, so a replacement without it makes an inactive user active
    // again.
    const bool is_active = active == nullptr || active->as_bool();
    // The roles are needed in two shapes: objects with a "value" for the stored document, plain
    // names for the identity.
    core::JsonArray role_values;
    core::JsonArray role_list;
    for (const std::string& role : *roles) {
      role_values.push_back(Json::object({{"value", role}}));
      role_list.emplace_back(role);
    }
    // Built member by member from checked values, so nothing from the body is stored without a
    // check.
    JsonObject document;
    document.set("userName", *user_name);
    document.set("externalId", *external_id);
    document.set("active", Json(is_active));
    document.set("roles", Json(std::move(role_values)));
    // Names must match exactly, case included, so "username" is refused. The loop runs before
    // provision and the row statements, so an unknown member stops the write before either.
    for (const auto& [name, value] : body) {
      const std::string_view member = name;
      if (std::find(std::begin(kAccepted), std::end(kAccepted), member) == std::end(kAccepted)) {
        throw Denied(refusals::invalidValue);
      }
    }
    // May be an empty string but not null. Leaving it out of a replacement drops the stored one.
    if (const Json* display = body.find("displayName")) {
      if (!is_text(display, 0, 256)) throw Denied(refusals::invalidValue);
      document.set("displayName", *display);
    }

    // An "id" in the body has no effect: a new user gets a fresh one and an existing user keeps
    // the one from the path.
    const std::string id = row ? *identifier : core::uuid4();
    const double now = store_.now();
    const double created = row ? (*row)["created"].as_double() : now;
    // Replacing revision 4 gives 5. The document is sealed under this new number, the one read
    // will later take from the row.
    const std::int64_t revision = row ? (*row)["revision"].as_int() + 1 : 1;
    const std::string sealed = store_.seal(core::dumps(Json(std::move(document))), aad(tenant, id, revision));
    // Zero means no identity row was found for the actor; otherwise this is the revision just read
    // in this transaction.
    const std::int64_t identity_revision = identity_rows.empty() ? 0 : identity_rows.rows.front().at(0).as_int();
    identity::of(store_).provision(tenant, issuer, *external_id, Json(std::move(role_list)), Json(is_active),
                                   Json(identity_revision), "scim");
    // One parameter set serves both statements below, so their placeholder names have to stay the
    // same.
    const sql::Params values = {{"tenant", tenant},          {"id", id},
                                {"actor", actor},            {"username_hash", name_hash},
                                {"ciphertext", sql::Bytes{sealed}}, {"revision", revision},
                                {"created", created},        {"updated", now}};
    if (row) {
      c.execute("UPDATE " + kUsers +
                    " SET actor = :actor, username_hash = :username_hash, ciphertext = :ciphertext,"
                    " revision = :revision, created = :created, updated = :updated"
                    " WHERE tenant = :tenant AND id = :id",
                values);
    } else {
      c.execute("INSERT INTO " + kUsers +
                    " (tenant, id, actor, username_hash, ciphertext, revision, created, updated)"
                    " VALUES (:tenant, :id, :actor, :username_hash, :ciphertext, :revision, :created, :updated)",
                values);
    }
    // Opens the text just sealed, so the answer has the same form as one from get and carries the
    // new version.
    return read(tenant, id, revision, sealed, created, now);
  });
}

}  // namespace brindlecoast::service::scim
