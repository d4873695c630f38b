// The associated data of every sealed table, built from a row's own columns.
#include "brindlecoast/core/canonical.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::storage::kernel {

namespace {

using Column = std::function<const sql::Value&(std::string_view)>;

core::Json text(const Column& column, std::string_view name) { return core::Json(column(name).as_text()); }
core::Json integer(const Column& column, std::string_view name) { return core::Json(column(name).as_int()); }
// A double column is written by the writers' number text, so an integer that
// a database hands back for a whole value still yields the stored text.
core::Json real(const Column& column, std::string_view name) { return core::Json(column(name).as_double()); }

// Both aad_for overloads end here, so a fetched row and a list of pairs with equal column values
// yield the same bytes. Tags, column order and number types are all part of those bytes: change
// one and rows already sealed under the old form no longer open.
std::string build(std::string_view table, const Column& c) {
  if (table == "pelmora_originals") {
    return tagged_aad("original.v1", {text(c, "tenant"), text(c, "principal"), text(c, "handle"), text(c, "sha256"),
                                      real(c, "expires")});
  }
  if (table == "pelmora_sessions") {
    return tagged_aad("session.v1", {text(c, "tenant"), text(c, "scope"), integer(c, "revision")});
  }
  if (table == "pelmora_compression_cache") return tagged_aad("compression.v1", {text(c, "tenant"), text(c, "key")});
  if (table == "pelmora_elisions") return tagged_aad("elision.v1", {text(c, "tenant"), text(c, "handle")});
  if (table == "pelmora_recovered_state") return tagged_aad("recovered.v1", {text(c, "tenant"), text(c, "scope")});
  if (table == "pelmora_oauth_credentials") {
    return tagged_aad("oauth.v1", {text(c, "tenant"), text(c, "server"), integer(c, "revision")});
  }
  if (table == "pelmora_scim_users") {
    return tagged_aad("scim.v1", {text(c, "tenant"), text(c, "id"), integer(c, "revision")});
  }
  if (table == "pelmora_records") {
    // Unlike its neighbours, this array carries no tag and starts directly with the tenant.
    return core::canonical(core::Json::array(
        {text(c, "tenant"), text(c, "kind"), text(c, "id"), integer(c, "revision"), real(c, "expires")}));
  }
  if (table == "memories") {
    std::string aad = c("tenant").as_text();
    // The NUL keeps the boundary between the two columns: tenant "a" with id "bc" differs from
    // "ab" with "c", though both would otherwise join to "abc".
    aad.push_back('\0');
    aad.append(c("id").as_text());
    return aad;
  }
  // An unlisted table throws instead of yielding empty associated data.
  throw core::InvalidValue("No sealed table " + std::string(table));
}

}  // namespace

// The tag goes in as element zero, so a compression row and an elision row with the same tenant
// and equal key and handle still get different bytes.
std::string tagged_aad(std::string_view tag, std::initializer_list<core::Json> elements) {
  core::JsonArray items;
  items.reserve(elements.size() + 1);
  items.emplace_back(tag);
  items.insert(items.end(), elements.begin(), elements.end());
  return core::dumps(core::Json(std::move(items)));
}

std::string aad_for(std::string_view table, const sql::Row& row) {
  // The explicit reference return type matters: a deduced one would copy the value and leave
  // Column returning a dangling reference.
  return build(table, [&](std::string_view name) -> const sql::Value& { return row[name]; });
}

std::string aad_for(std::string_view table, std::initializer_list<std::pair<std::string_view, sql::Value>> row) {
  return build(table, [&](std::string_view name) -> const sql::Value& {
    // A linear scan, so the first of any duplicate names wins; a needed column that is absent
    // throws MissingKey.
    for (const auto& [column, value] : row) {
      if (column == name) return value;
    }
    throw core::MissingKey(std::string(name));
  });
}

}  // namespace brindlecoast::service::storage::kernel
