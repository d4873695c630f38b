/*
 * Fixes the formats and documents that user provisioning rests on: the users table, the text forms
 * of revisions and times, the lookup hash of a user name, and the discovery answers. The SCIM
 * class in users.cpp leans on the format functions for both reading and writing, so a change to
 * one of them has to suit rows already stored. The discovery functions take no input and build
 * their document anew on each call. At start-up install registers the module and keeps one SCIM
 * object under NAME, which of later fetches by that same name.
 */
#include "brindlecoast/service/scim.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::scim {

using core::Json;

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Type;
  // The user name and external id are not columns: they stay inside ciphertext, and lookups go
  // through username_hash and actor, which are derived from them.
  meta.add(sql::Table(std::string(USERS),
                      {Column("tenant", Type::String, 100).primary_key(), Column("id", Type::String, 36).primary_key(),
                       Column("actor", Type::String, 64).not_null(), Column("username_hash", Type::String, 64).not_null(),
                       Column("ciphertext", Type::Bytes).not_null(), Column("revision", Type::Integer).not_null(),
                       Column("created", Type::Double).not_null(), Column("updated", Type::Double).not_null()},
                      {}, {{"tenant", "actor"}, {"tenant", "username_hash"}}));
}

// Sealing and opening must build this from the same three values. That is why write seals under
// the new revision and stores that same number in the row.
std::string aad(std::string_view tenant, std::string_view id, std::int64_t revision) {
  return storage::kernel::aad_for(USERS, {{"tenant", tenant}, {"id", id}, {"revision", revision}});
}

std::string stamp(double value) {
  // Whole seconds and the rounded microseconds; a fraction that rounds to a
  // full second carries into the seconds.
  double whole = 0;
  // modf cuts toward zero and gives both parts the sign of the value, so a time before 1970 has a
  // fraction of zero or less; the branches below bring micros back into 0 to 999999.
  const double fraction = std::modf(value, &whole);
  auto micros = static_cast<std::int64_t>(std::nearbyint(fraction * 1e6));
  auto seconds = static_cast<std::int64_t>(whole);
  // For example 1.9999999 gives 1000000 microseconds, which become second 2 with no fraction left.
  if (micros >= 1'000'000) {
    ++seconds;
    micros -= 1'000'000;
  } else if (micros < 0) {
    // For example -0.25 gives second 0 and -250000 microseconds, which become second -1 and
    // 750000, printed as 1969-12-31T23:59:59.750000Z.
    --seconds;
    micros += 1'000'000;
  }
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // floor rounds down for negative times too, so the time of day below is never negative.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string out = text;
  // A whole second is written without a fraction, so the text has two lengths: "...:05Z" or
  // "...:05.250000Z".
  if (micros != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micros));
    out += text;
  }
  return out + "Z";
}

// Revision 3 gives W/"3". Callers compare this text as a whole, so the prefix and quotes count as
// much as the number.
std::string etag(std::int64_t revision) { return "W/\"" + std::to_string(revision) + "\""; }

// Folding case before hashing makes "Alice" and "ALICE" the same user name, both for the
// uniqueness check in write and for the filter in list.
std::string username_hash(std::string_view value) { return core::sha256_hex(core::unicode::casefold(value)); }

// ---- Discovery documents ------------------------------------------------------------

Json service_provider_config() {
  return Json::object(
      {{"schemas", Json::array({"urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"})},
       {"patch", Json::object({{"supported", true}})},
       {"bulk", Json::object({{"supported", false}, {"maxOperations", 0}, {"maxPayloadSize", 0}})},
       {"filter", Json::object({{"supported", true}, {"maxResults", kMaxCount}})},
       {"changePassword", Json::object({{"supported", false}})},
       {"sort", Json::object({{"supported", false}})},
       {"etag", Json::object({{"supported", true}})},
       {"authenticationSchemes", Json::array({Json::object({{"type", "oauthbearertoken"},
                                                             {"name", "Tenant management token"},
                                                             {"description", "Manage-scoped tenant credential"},
                                                             {"primary", true}})})}});
}

Json resource_type() {
  return Json::object({{"schemas", Json::array({"urn:ietf:params:scim:schemas:core:2.0:ResourceType"})},
                       {"id", "User"},
                       {"name", "User"},
                       {"endpoint", "/Users"},
                       {"schema", std::string(USER)}});
}

namespace {

// One attribute definition; `case_exact` and `uniqueness` absent when null.
Json attribute(const char* name, const char* type, bool multi, bool required, const Json& case_exact,
               const char* uniqueness) {
  core::JsonObject out;
  out.set("name", Json(name));
  out.set("type", Json(type));
  out.set("multiValued", Json(multi));
  out.set("required", Json(required));
  // A null Json has to mean "absent" here, because false is a real value for caseExact.
  if (!case_exact.is_null()) out.set("caseExact", case_exact);
  // Matches write, which refuses a changed externalId with "mutability".
  out.set("mutability", Json(std::string_view(name) == "externalId" ? "immutable" : "readWrite"));
  out.set("returned", Json("default"));
  if (uniqueness != nullptr) out.set("uniqueness", Json(uniqueness));
  return Json(std::move(out));
}

}  // namespace

Json user_schema() {
  core::JsonArray role_names;
  // The same role table that role_names in users.cpp checks against, so the advertised values are
  // the accepted ones.
  for (const auto& [role, scopes] : identity::ROLES()) role_names.emplace_back(role);  // a sorted map
  // Built apart from the other attributes because a complex attribute also needs its
  // subAttributes, added next.
  Json roles = attribute("roles", "complex", true, false, Json(), nullptr);
  roles.as_object().set("subAttributes", Json::array({Json::object({{"name", "value"},
                                                                    {"type", "string"},
                                                                    {"multiValued", false},
                                                                    {"canonicalValues", Json(std::move(role_names))},
                                                                    {"required", true}})}));
  return Json::object({{"id", std::string(USER)},
                       {"name", "User"},
                       {"description", "Pelmora managed OIDC subject"},
                       {"attributes", Json::array({attribute("userName", "string", false, true, Json(false), "server"),
                                                   attribute("externalId", "string", false, true, Json(true), "server"),
                                                   attribute("active", "boolean", false, false, Json(), nullptr),
                                                   attribute("displayName", "string", false, false, Json(), nullptr),
                                                   std::move(roles)})}});
}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, declare_tables, {}}; }

void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<SCIM>(kernel));
}

SCIM& of(const storage::kernel::Kernel& kernel) { return kernel.get<SCIM>(NAME); }

}  // namespace brindlecoast::service::scim
