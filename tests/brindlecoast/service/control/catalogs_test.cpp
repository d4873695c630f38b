// Tool catalogs and their discovery, on every backend.
#include "brindlecoast/service/control/catalogs.hpp"

#include <gtest/gtest.h>

#include "brindlecoast/service/control/records_testing.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::control {
namespace {

using core::Json;
using namespace control::testing;

// An empty description leaves the member out altogether, so tool("") is an entry with an empty
// name and no description.
Json tool(const std::string& name, const std::string& description = "") {
  Json out = Json::object({{"name", name}, {"inputSchema", Json::object({{"type", "object"}})}});
  if (!description.empty()) out.as_object().set("description", Json(description));
  return out;
}

// Keeps the order of the result, so comparing with a list of names checks the ranking as well as
// the selection.
std::vector<std::string> names_of(const Json& found) {
  std::vector<std::string> out;
  for (const Json& entry : found.at("tools").as_array()) out.push_back(entry.at("name").as_string());
  return out;
}

class CatalogsTest : public ControlTest {
 protected:
  std::int64_t records() { return count("pelmora_records"); }
};

// The cases run first and the table is counted afterwards, so a refusal that still left a record
// behind would show up.
TEST_P(CatalogsTest, EveryEntryIsCheckedBeforeAnythingIsWritten) {
  if (!store_) return;
  Json many = Json::array();
  // Names t0 to t1000, one entry over the limit of 1,000. The same array is cut back further down
  // to build the largest list that is accepted.
  for (int i = 0; i < 1001; ++i) many.as_array().push_back(tool("t" + std::to_string(i)));
  // Dropping one entry leaves exactly 1,000, so the size check passes. The 999 entries before the
  // last are valid, and the refusal can come only from the last schema, whose $ref points into
  // another document.
  Json bad_last = many;
  bad_last.as_array().pop_back();
  bad_last.as_array().back().as_object().set("inputSchema", Json::object({{"$ref", "other.json#/a"}}));
  const Json no_name = Json::object({{"inputSchema", Json::object()}});
  const Json number_name = Json::object({{"name", 7}, {"inputSchema", Json::object()}});
  const Json no_schema = Json::object({{"name", "a"}});
  struct Case {
    const char* what;
    Json tools;
    const char* refusal;
  };
  // A list of the wrong type or size is invalid_catalog, while a fault within an entry is
  // invalid_tool_schema. The repeat without a schema shows that an entry's own checks win over the
  // duplicate check: it repeats "a" but is not reported as duplicate_tool_name.
  const std::vector<Case> cases = {
      {"an object", Json::object(), "invalid_catalog"},
      {"1,001 entries", many, "invalid_catalog"},
      {"129 characters", Json::array({tool(std::string(129, 'n'))}), "invalid_tool_schema"},
      {"a space", Json::array({tool("a b")}), "invalid_tool_schema"},
      {"a colon", Json::array({tool("a:b")}), "invalid_tool_schema"},
      {"a non-ASCII letter", Json::array({tool("caf\xc3\xa9")}), "invalid_tool_schema"},
      {"an empty name", Json::array({tool("")}), "invalid_tool_schema"},
      {"no name", Json::array({no_name}), "invalid_tool_schema"},
      {"a number", Json::array({number_name}), "invalid_tool_schema"},
      {"an entry that is no object", Json::array({Json("a")}), "invalid_tool_schema"},
      {"a repeat without a schema", Json::array({tool("a"), no_schema}), "invalid_tool_schema"},
      {"a repeat", Json::array({tool("a"), tool("a")}), "duplicate_tool_name"},
      {"a schema refused in the last of 1,000", bad_last, "invalid_tool_schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DENIED(catalog(plane(), "t", A, Json("c"), c.tools), c.refusal, 400);
  }
  EXPECT_EQ(records(), 0);

  const Json empty = catalog(plane(), "t", A, Json("c"), Json::array());
  // The digest is a literal, so a change in the form that gets hashed fails here even when writer
  // and reader still agree with each other.
  EXPECT_EQ(empty.at("value").at("sha256"), Json("4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"));
  // The digest was checked above and is copied in, so this comparison pins the other members: the
  // writer as owner, a null project and the empty list.
  EXPECT_EQ(empty.at("value"), Json::object({{"owner", A}, {"project", Json()}, {"tools", Json::array()},
                                             {"sha256", empty.at("value").at("sha256")}}));
  // 1,000 entries; "Read" and "read" are two names.
  many.as_array().erase(many.as_array().begin(), many.as_array().begin() + 3);
  // The erase left 1,001 - 3 = 998 entries, and the two added here bring the list to exactly
  // 1,000.
  many.as_array().push_back(tool("Read"));
  many.as_array().push_back(Json::object({{"name", "read"}, {"inputSchema", Json::object()}, {"x-extra", 1}}));
  // The empty list saved above is revision 1 of "c", so this write names 1 and produces 2.
  const Json full = catalog(plane(), "t", A, Json("c"), many, Json(1));
  EXPECT_EQ(full.at("revision"), Json(2));
  EXPECT_EQ(full.at("value").at("tools"), many);  // exactly as sent
  EXPECT_DENIED(catalog(plane(), "t", A, Json("c"), many, Json(0)), "revision_conflict", 409);
  // The list is valid here, so the space in the key is the cause of the refusal.
  EXPECT_DENIED(catalog(plane(), "t", A, Json("bad key"), many), "invalid_identifier", 400);
}

// A project's roles decide who may read or replace its catalog; without a project the owner alone
// decides.
TEST_P(CatalogsTest, OwnerAndProjectStayAndAccessFollowsTheProjectsRoles) {
  if (!store_) return;
  make_project("p1", {{B, "editor"}, {C, "viewer"}});
  catalog(plane(), "t", A, Json("c"), Json::array({tool("a")}), Json(0), Json("p1"));
  // B is an editor and names the current revision, so the null project in place of "p1" is what
  // gets refused. The stored catalog stays at revision 1, which the next write relies on.
  EXPECT_DENIED(catalog(plane(), "t", B, Json("c"), Json::array({tool("b")}), Json(1), Json()), "catalog_scope_change",
                409);
  const Json replaced = catalog(plane(), "t", B, Json("c"), Json::array({tool("b")}), Json(1), Json("p1"));
  EXPECT_EQ(replaced.at("value").at("owner"), Json(A));
  // A viewer discovers but may not replace.
  EXPECT_DENIED(catalog(plane(), "t", C, Json("c"), Json::array(), Json(2), Json("p1")), "record_not_found", 404);
  // Finds "b", the list B wrote as revision 2.
  EXPECT_EQ(names_of(discover(plane(), "t", C, Json("c"))), std::vector<std::string>{"b"});
  // Without a project a catalog is its owner's alone.
  catalog(plane(), "t", A, Json("mine"), Json::array({tool("a")}));
  // B gets the same code and status as for the key "none" below, so the answer does not reveal
  // that A's catalog exists.
  EXPECT_DENIED(discover(plane(), "t", B, Json("mine")), "record_not_found", 404);
  EXPECT_DENIED(catalog(plane(), "t", B, Json("mine"), Json::array(), Json(1)), "record_not_found", 404);
  EXPECT_DENIED(discover(plane(), "t", A, Json("none")), "record_not_found", 404);
}

TEST_P(CatalogsTest, AnUnscopedCatalogComesBackFromItsExport) {
  if (!store_) return;
  // Null, an empty array and an empty object each leave the catalog without a project, and each
  // must survive the round trip. The table is emptied at the start of every round so that expected
  // revision 0 holds again.
  for (const Json& project : {Json(), Json::array(), Json::object()}) {
    SCOPED_TRACE(core::dumps(project));
    exec("DELETE FROM pelmora_records");
    catalog(plane(), "t", A, Json("c"), Json::array({tool("a")}), Json(0), project);
    const Json taken = plane().export_bundle("t", A);
    // With the record gone, the discovery at the end can succeed only if the import brought it
    // back.
    exec("DELETE FROM pelmora_records");
    const Json reviewed = plane().import_bundle("t", A, taken);
    EXPECT_EQ(core::dumps(reviewed.at("records")), R"([{"kind":"catalog","id":"c"}])");
    // The second call passes back the hash that the first one returned for the same bundle.
    plane().import_bundle("t", A, taken, Json(false), reviewed.at("bundle_sha256"));
    EXPECT_EQ(names_of(discover(plane(), "t", A, Json("c"))), std::vector<std::string>{"a"});
  }
}

TEST_P(CatalogsTest, DiscoveryRanksByQueryTermsThenName) {
  if (!store_) return;
  catalog(plane(), "t", A, Json("c"),
          Json::array({tool("b"), tool("A"), tool("a"), tool("get_weather"), tool("now", "Current WEATHER!"),
                       tool("forecast", "weather forecast for a city"), tool("get-weather")}));
  // An empty query ranks by name alone, and upper case sorts before lower case. Two of the seven
  // entries are returned, so 5 remain.
  Json found = discover(plane(), "t", A, Json("c"), Json(""), Json(), Json(2));
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"A", "a"}));
  EXPECT_EQ(found.at("remaining_count"), Json(5));
  EXPECT_EQ(found.at("catalog_revision"), Json(1));
  EXPECT_EQ(found.at("execution"), Json("client_must_implement_advertised_tools"));
  std::vector<std::string> order;
  // Collects the keys by walking the object, which checks the order of the members and not just
  // their presence.
  for (const auto& [key, value] : found.as_object()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"catalog_revision", "catalog_sha256", "tools", "remaining_count",
                                             "execution"}));
  // "get_weather" is one term and scores nothing; "get-weather" is two.
  found = discover(plane(), "t", A, Json("c"), Json("Weather forecast"));
  // "forecast" matches both terms and comes first. The other two match "weather" only and fall
  // back to name order. The remaining count is 7 - 3 = 4, so it includes entries that do not match
  // at all.
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"forecast", "get-weather", "now"}));
  EXPECT_EQ(found.at("remaining_count"), Json(4));
  // A query of nothing but punctuation has no terms and behaves like the empty one.
  EXPECT_EQ(names_of(discover(plane(), "t", A, Json("c"), Json("!!, ..."), Json(), Json(1))),
            std::vector<std::string>{"A"});
  // Names restrict the candidates; unknown and repeated ones change nothing.
  found = discover(plane(), "t", A, Json("c"), Json(""), Json::array({"now", "zz", "now", "b"}));
  // The remaining count is taken over the two named candidates and not over the whole catalog,
  // hence 0.
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"b", "now"}));
  EXPECT_EQ(found.at("remaining_count"), Json(0));
  // An empty list of names differs from null: it leaves no candidates, while null leaves all of
  // them.
  found = discover(plane(), "t", A, Json("c"), Json("weather"), Json::array());
  EXPECT_TRUE(names_of(found).empty());
  EXPECT_EQ(found.at("remaining_count"), Json(0));
  // Case folding, beyond ASCII too.
  catalog(plane(), "t", A, Json("d"), Json::array({tool("s", "Straße"), tool("t", "other")}));
  // Folding turns the sharp s into "ss", which a plain lower-casing of the text would not do.
  EXPECT_EQ(names_of(discover(plane(), "t", A, Json("d"), Json("STRASSE"))), std::vector<std::string>{"s"});

  // 0 and 101 lie just outside the range of 1 to 100. The others are refused for their type, even
  // though true, 2.0 and "2" could be converted to a number in range.
  for (const Json& limit : {Json(0), Json(101), Json(true), Json(2.0), Json("2")}) {
    EXPECT_DENIED(discover(plane(), "t", A, Json("c"), Json(""), Json(), limit), "invalid_limit", 400);
  }
  // The longest accepted query together with the highest accepted limit.
  EXPECT_NO_THROW(discover(plane(), "t", A, Json("c"), Json(std::string(4000, 'q')), Json(), Json(100)));
  // In turn: a query one character too long, a query that is no string, a name that is no string,
  // and names given as a bare string in place of a list.
  for (const auto& [query, names] : std::vector<std::pair<Json, Json>>{{Json(std::string(4001, 'q')), Json()},
                                                                       {Json(1), Json()},
                                                                       {Json(""), Json::array({1})},
                                                                       {Json(""), Json("now")}}) {
    EXPECT_DENIED(discover(plane(), "t", A, Json("c"), query, names), "invalid_discovery", 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CatalogsTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::control
