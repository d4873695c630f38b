// SCIM users over the sealed table: documents, listing and filters, writes
// and the identities they provision, on every backend.
#include "brindlecoast/service/scim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::scim {
namespace {

using core::Json;
using durable::testing::kNow;

// RefusalsChangeNothing passes the same host under http to have the identity write refused, so
// this one has to stay https.
const std::string kIssuer = "https://idp.example";

// Stamps are rounded to whole microseconds, and the fraction is left out when it comes to zero.
TEST(ScimFunctions, StampsTagsHashesAndAssociatedData) {
  EXPECT_EQ(stamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(stamp(1.5), "1970-01-01T00:00:01.500000Z");
  EXPECT_EQ(stamp(1700000000.25), "2023-11-14T22:13:20.250000Z");
  // Rounding carries into the seconds: the fraction becomes a full second, so :20 turns into :21
  // with no fraction left.
  EXPECT_EQ(stamp(1700000000.9999995), "2023-11-14T22:13:21Z");
  EXPECT_EQ(stamp(0.0000005), "1970-01-01T00:00:00Z");  // half to even
  // 1.5 microseconds lies between 1 and 2 and goes to the even 2, just as 0.5 above went to 0.
  EXPECT_EQ(stamp(0.0000015), "1970-01-01T00:00:00.000002Z");
  // A time before the epoch counts down to second -1 and then adds 750000 microseconds, so the
  // fraction stays positive.
  EXPECT_EQ(stamp(-0.25), "1969-12-31T23:59:59.750000Z");
  EXPECT_EQ(etag(1), "W/\"1\"");
  EXPECT_EQ(etag(12), "W/\"12\"");
  // Id and revision are part of the associated data, so a sealed row stops opening when either
  // column is altered. SealedRowsOpenOnlyWhereTheyWereWritten depends on this.
  EXPECT_EQ(aad("t1", "u1", 2), R"(["scim.v1","t1","u1",2])");
  EXPECT_EQ(username_hash("Alice"), username_hash("ALICE"));
  EXPECT_EQ(username_hash("alice"), username_hash("ALICE"));
  // Full case folding turns ß into ss; plain lowercasing would keep these two names apart.
  EXPECT_EQ(username_hash("Straße"), username_hash("STRASSE"));
  // Spaces count: the name is folded but not trimmed before hashing.
  EXPECT_NE(username_hash("alice "), username_hash("alice"));
  EXPECT_EQ(username_hash("alice").size(), 64u);
}

TEST(ScimFilter, OnlyTheEqualityGrammarIsRead) {
  struct Case {
    std::string text;
    // The attribute in lower case with the decoded value, or nullopt when the text does not follow
    // the grammar.
    std::optional<std::pair<std::string, std::string>> read;
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<Case> cases = {
      {R"(userName eq "Alice")", P{"username", "Alice"}},
      {R"(USERNAME EQ "ALICE")", P{"username", "ALICE"}},
      {"externalId\t eQ\u00a0\"sub-1\"", P{"externalid", "sub-1"}},
      {R"(id eq "a\"b\u00e9")", P{"id", "a\"b\xc3\xa9"}},
      {R"(id eq "")", P{"id", ""}},
      {R"(id eq "\ud83d\ude00")", P{"id", "\xf0\x9f\x98\x80"}},
      {R"(id eq "a" )", std::nullopt},
      {R"( id eq "a")", std::nullopt},
      {R"(id eq a)", std::nullopt},
      {R"(ideq "a")", std::nullopt},
      {R"(id  eq"a")", std::nullopt},
      {R"(displayName eq "a")", std::nullopt},
      {R"(userName co "a")", std::nullopt},
      {R"(userName eq "a" and id eq "b")", std::nullopt},
      {R"(userName eq "a"b")", std::nullopt},
      {"userName eq \"a\\\n\"", std::nullopt},
      {R"(userName eq "a\")", std::nullopt},
      {"   ", std::nullopt},
      {"\xff", std::nullopt},
      // The Kelvin sign folds to k only under Unicode rules.
      {"userName \xe2\x84\xaaq \"a\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Filter> read = read_filter(c.text);
    // This must be an ASSERT: with an EXPECT, a filter read against expectation would go on to
    // dereference an empty c.read below.
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (read) {
      EXPECT_EQ(P(read->attribute, read->value), *c.read);
    }
  }
  // In the grammar, but no JSON string of a text: an invalid value.
  for (const std::string text : {R"(id eq "\x")", R"(id eq "\u12")", "id eq \"a\tb\"", R"(id eq "\ud800")"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_filter(text), core::InvalidValue);
  }
}

TEST(ScimDocuments, DiscoveryDocumentsInTheirOrder) {
  // Comparing the dumped text pins the order of the members as well as their values. The
  // maxResults of 200 has to agree with the paging limit, where the listing test accepts a count
  // of 200 and refuses 201.
  EXPECT_EQ(core::dumps(service_provider_config()),
            R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"],"patch":{"supported":true},"bulk":{"supported":false,"maxOperations":0,"maxPayloadSize":0},"filter":{"supported":true,"maxResults":200},"changePassword":{"supported":false},"sort":{"supported":false},"etag":{"supported":true},"authenticationSchemes":[{"type":"oauthbearertoken","name":"Tenant management token","description":"Manage-scoped tenant credential","primary":true}]})");
  EXPECT_EQ(core::dumps(resource_type()),
            R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:ResourceType"],"id":"User","name":"User","endpoint":"/Users","schema":"urn:ietf:params:scim:schemas:core:2.0:User"})");
  // The attribute flags describe behaviour tested below: userName is found in any case, externalId
  // only in its exact case, and a replace that changes externalId is refused with "mutability". A
  // change to either side needs the other changed too.
  EXPECT_EQ(core::dumps(user_schema()),
            R"({"id":"urn:ietf:params:scim:schemas:core:2.0:User","name":"User","description":"Pelmora managed OIDC subject","attributes":[)"
            R"({"name":"userName","type":"string","multiValued":false,"required":true,"caseExact":false,"mutability":"readWrite","returned":"default","uniqueness":"server"},)"
            R"({"name":"externalId","type":"string","multiValued":false,"required":true,"caseExact":true,"mutability":"immutable","returned":"default","uniqueness":"server"},)"
            R"({"name":"active","type":"boolean","multiValued":false,"required":false,"mutability":"readWrite","returned":"default"},)"
            R"({"name":"displayName","type":"string","multiValued":false,"required":false,"mutability":"readWrite","returned":"default"},)"
            R"({"name":"roles","type":"complex","multiValued":true,"required":false,"mutability":"readWrite","returned":"default","subAttributes":[{"name":"value","type":"string","multiValued":false,"canonicalValues":["billing","developer","owner","viewer"],"required":true}]}]})");
}

// Runs every test once for each storage variant, with tenants t1 and t2 in place. Tests act
// through the service and then query the tables directly, so they compare what it answers with
// what is stored.
class ScimTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    // Without a store there is nowhere to create the tenants, so the set-up ends here.
    if (!store_) return;
    tenant("t1");
    tenant("t2");
  }
  SCIM& scim() { return of(store()); }
  // Name and subject go in unescaped, so a quote or backslash in them would break the JSON. The
  // extra text must be empty or begin with a comma.
  static Json user(const std::string& name, const std::string& subject, const std::string& extra = "") {
    return core::loads(R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":")" + name +
                       R"(","externalId":")" + subject + "\"" + extra + "}");
  }
  // Without an identifier, write creates a user. The dereference relies on a document coming back,
  // which holds for creates and replaces but not for deletes, whose result is nullopt.
  Json create(const Json& data, const std::string& tenant = "t1") { return *scim().write(tenant, kIssuer, data); }
  // With no expected version the replace goes through whatever revision is stored.
  Json replace(const std::string& id, const Json& data, const std::optional<std::string>& expected = std::nullopt) {
    return *scim().write("t1", kIssuer, data, id, expected);
  }
  // Start and count are Json rather than integers so that tests can also pass booleans, fractions,
  // strings and numbers beyond 64 bits.
  Json list(const std::string& filter, const Json& start = Json(1), const Json& count = Json(100)) {
    return scim().list("t1", kIssuer, filter, start, count);
  }
  // Users, identities and audit rows: what a refusal must leave alone.
  std::vector<std::string> state() {
    std::vector<std::string> out;
    // The fixed order makes two snapshots comparable element by element. A user becomes
    // id@revision, so even a rewrite with the same content would show.
    for (const auto& row : rows("SELECT id, revision, actor FROM pelmora_scim_users ORDER BY id")) {
      out.push_back(row.at(0).as_text() + "@" + std::to_string(row.at(1).as_int()));
    }
    // An identity becomes actor@revision, its roles as stored, then + when active or - when not.
    for (const auto& row : rows("SELECT actor, revision, roles, active FROM pelmora_identities ORDER BY actor")) {
      out.push_back(row.at(0).as_text() + "@" + std::to_string(row.at(1).as_int()) + row.at(2).as_text() +
                    (row.at(3).as_bool() ? "+" : "-"));
    }
    // Audit rows are only counted, which is enough to notice one left behind by a refused write.
    out.push_back("audit " + std::to_string(count("audit")));
    return out;
  }
};

// The steps build on each other: the create gives revision 1 and three replaces raise it to 4. A
// write added in between shifts every version expected after it.
TEST_P(ScimTest, CreateReadReplaceAndDeleteKeepTheIdentityInStep) {
  // The client's id and meta are accepted but give way to the server's own. The repeated viewer
  // collapses into one, the stray x is dropped and the roles come back sorted.
  const Json created = create(user("Alice", "sub-1", R"(,"roles":[{"value":"viewer"},{"value":"owner","x":1},{"value":"viewer"}],"id":"mine","meta":{"a":1})"));
  const std::string id = created.at("id").as_string();
  // Thirty-six characters is the length of a UUID written with hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, "mine");
  EXPECT_EQ(core::dumps(created),
            R"({"userName":"Alice","externalId":"sub-1","active":true,"roles":[{"value":"owner"},{"value":"viewer"}],"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"id":")" +
                id + R"(","meta":{"resourceType":"User","created":")" + stamp(kNow) + R"(","lastModified":")" +
                stamp(kNow) + R"(","version":"W/\"1\""}})");
  EXPECT_EQ(scim().get("t1", id), created);
  const std::string actor = identity::subject_actor(kIssuer, "sub-1");
  // A refused check throws, so the bare call is the assertion: the new user may manage at once,
  // with no separate provisioning.
  identity::of(store()).check("t1", actor, "manage", true);
  const std::vector<sql::Row> provisioned =
      rows("SELECT details FROM audit WHERE action = 'identity.provisioned'");
  ASSERT_EQ(provisioned.size(), 1u);
  // The audit names the service as the one acting, not the user who was provisioned.
  EXPECT_EQ(core::loads(provisioned[0].at(0).as_text()).at("actor"), Json("scim"));

  // A replace keeps created, moves updated, resets what it leaves out and
  // raises both revisions, also when nothing changed.
  clock_.set_wall(kNow + 10);
  const Json replaced = replace(id, user("alice", "sub-1", R"(,"displayName":"","active":false)"), "W/\"1\"");
  // Leaving roles out does not keep owner and viewer; the user falls back to developer.
  EXPECT_EQ(core::dumps(replaced.at("roles")), R"([{"value":"developer"}])");
  // An empty display name is a value and is kept, unlike one left out, which disappears from the
  // document further down.
  EXPECT_EQ(replaced.at("displayName"), Json(""));
  EXPECT_EQ(replaced.at("meta").at("created"), Json(stamp(kNow)));
  EXPECT_EQ(replaced.at("meta").at("lastModified"), Json(stamp(kNow + 10)));
  EXPECT_EQ(replaced.at("meta").at("version"), Json("W/\"2\""));
  // An inactive user keeps the identity row, so the refusal is about the role. After the delete
  // below the code is identity_not_provisioned instead.
  EXPECT_DENIED(identity::of(store()).check("t1", actor, "usage", true), "identity_role_denied", 403);
  EXPECT_EQ(replace(id, user("alice", "sub-1")).at("meta").at("version"), Json("W/\"3\""));
  EXPECT_EQ(rows("SELECT revision FROM pelmora_identities")[0].at(0).as_int(), 3);
  // This call also raises the user to revision 4, which the stale versions and the delete below
  // count on.
  EXPECT_EQ(replace(id, user("alice", "sub-1")).find("displayName"), nullptr);

  // Versions compare exactly.
  for (const std::string stale : {"W/\"1\"", "\"4\"", "*", "W/\"4\" "}) {
    // The tags are an old revision, the current one without its weak prefix, the wildcard and the
    // current one with a trailing space. None is normalised or treated as a match.
    EXPECT_DENIED(replace(id, user("alice", "sub-1"), stale), "version_conflict", 412);
    // The last argument turns the write into a delete. The empty object would be refused as user
    // data, so a delete evidently does not validate it.
    EXPECT_DENIED(scim().write("t1", kIssuer, Json::object(), id, stale, true), "version_conflict", 412);
  }
  EXPECT_DENIED(scim().write("t1", kIssuer, Json::object(), "nobody", std::nullopt, true), "not_found", 404);

  EXPECT_EQ(scim().write("t1", kIssuer, Json::object(), id, "W/\"4\"", true), std::nullopt);
  EXPECT_DENIED(scim().get("t1", id), "not_found", 404);
  EXPECT_EQ(count("pelmora_identities"), 0);
  const std::vector<sql::Row> deleted = rows("SELECT details FROM audit WHERE action = 'identity.scim_deleted'");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].at(0).as_text(), R"({"actor": ")" + actor + "\"}");
  EXPECT_DENIED(identity::of(store()).check("t1", actor, "usage", true), "identity_not_provisioned", 403);
  // Subject and name are free again: a new id at revision 1.
  const Json again = create(user("Alice", "sub-1"));
  EXPECT_NE(again.at("id"), Json(id));
  EXPECT_EQ(again.at("meta").at("version"), Json("W/\"1\""));
}

TEST_P(ScimTest, RefusalsChangeNothing) {
  const Json first = create(user("Alice", "sub-1"));
  const std::string id = first.at("id").as_string();
  // Provisioned directly and not through SCIM, so an identity exists for sub-9 without a user row.
  // The "identity of another path" case must not take it over.
  identity::of(store()).provision("t1", kIssuer, Json("sub-9"), Json::array({"owner"}));
  // Taken after the set-up writes, so any difference later comes from a refused call.
  const std::vector<std::string> before = state();
  struct Case {
    const char* name;
    // Empty for a create; otherwise the id of the user to replace.
    std::optional<std::string> identifier;
    Json data;
    const char* code;
    int status;
  };
  // One character more than the limit of 256.
  const std::string long_name(257, 'n');
  std::string wide_name;
  // Each é takes two bytes, giving 256 characters in 512 bytes. The name is accepted at the end of
  // the test, which shows that the limit counts characters.
  for (int i = 0; i < 256; ++i) wide_name += "\xc3\xa9";
  // Where a request breaks two rules, the expected code fixes the order of the checks: "uniqueness
  // before members" has both a taken name and an unknown member, and the taken name is reported.
  const std::vector<Case> cases = {
      {"not an object", std::nullopt, Json::array(), "invalidValue", 400},
      {"no schemas", std::nullopt, core::loads(R"({"userName":"b","externalId":"s2"})"), "invalidValue", 400},
      {"extension schema", std::nullopt,
       core::loads(R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User","urn:x"],"userName":"b","externalId":"s2"})"),
       "invalidValue", 400},
      {"empty name", std::nullopt, user("", "s2"), "invalidValue", 400},
      {"257 characters", std::nullopt, user(long_name, "s2"), "invalidValue", 400},
      {"501 subject", std::nullopt, user("b", std::string(501, 's')), "invalidValue", 400},
      {"null active", std::nullopt, user("b", "s2", R"(,"active":null)"), "invalidValue", 400},
      {"string active", std::nullopt, user("b", "s2", R"(,"active":"true")"), "invalidValue", 400},
      {"empty roles", std::nullopt, user("b", "s2", R"(,"roles":[])"), "invalidValue", 400},
      {"role in capitals", std::nullopt, user("b", "s2", R"(,"roles":[{"value":"Owner"}])"), "invalidValue", 400},
      {"role not an object", std::nullopt, user("b", "s2", R"(,"roles":["owner"])"), "invalidValue", 400},
      {"role number", std::nullopt, user("b", "s2", R"(,"roles":[{"value":1}])"), "invalidValue", 400},
      {"null roles", std::nullopt, user("b", "s2", R"(,"roles":null)"), "invalidValue", 400},
      {"unknown member", std::nullopt, user("b", "s2", R"(,"emails":[])"), "invalidValue", 400},
      {"long display name", std::nullopt, user("b", "s2", R"(,"displayName":")" + long_name + "\""), "invalidValue", 400},
      {"same name in other case", std::nullopt, user("ALICE", "s2"), "uniqueness", 409},
      {"same subject", std::nullopt, user("b", "sub-1"), "uniqueness", 409},
      {"uniqueness before members", std::nullopt, user("alice", "s2", R"(,"emails":[])"), "uniqueness", 409},
      {"identity of another path", std::nullopt, user("b", "sub-9"), "uniqueness", 409},
      {"subject changed", id, user("Alice", "sub-2"), "mutability", 400},
      {"unknown id", "nobody", user("b", "s2"), "not_found", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DENIED(scim().write("t1", kIssuer, c.data, c.identifier), c.code, c.status);
  }
  // The identity write happens late: an issuer it refuses rolls back the
  // user row written with it.
  EXPECT_DENIED(scim().write("t1", "http://idp.example", user("b", "s2")), "invalid_identity", 400);
  // The replace takes the same late path as the create: name and subject are unchanged, so the
  // refusal comes from the issuer.
  EXPECT_DENIED(scim().write("t1", "http://idp.example", user("Alice", "sub-1"), id), "invalid_identity", 400);
  EXPECT_EQ(state(), before);
  // Limits that pass; the same data in another tenant is no duplicate.
  EXPECT_EQ(create(user(wide_name, "s3", R"(,"displayName":")" + std::string(256, 'd') + "\"")).at("userName"),
            Json(wide_name));
  EXPECT_EQ(create(user("Alice", "sub-1"), "t2").at("userName"), Json("Alice"));
}

// The user row is written after the identity and its audit row: a failure
// there takes all three back.
TEST_P(ScimTest, AFailureAfterTheIdentityWriteRollsBackUserIdentityAndAudit) {
  // Both branches make the database refuse any user row named "doomed" and let others through.
  // PostgreSQL needs a function but covers insert and update with one trigger; SQLite raises
  // inline and takes one trigger per event.
  if (postgres()) {
    exec("CREATE FUNCTION refuse_user() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql");
    exec("CREATE TRIGGER refuse_user BEFORE INSERT OR UPDATE ON pelmora_scim_users FOR EACH ROW "
         "WHEN (NEW.username_hash = '" + username_hash("doomed") + "') EXECUTE FUNCTION refuse_user()");
  } else {
    exec("CREATE TRIGGER refuse_user BEFORE INSERT ON pelmora_scim_users WHEN NEW.username_hash = '" +
         username_hash("doomed") + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    exec("CREATE TRIGGER refuse_user_update BEFORE UPDATE ON pelmora_scim_users WHEN NEW.username_hash = '" +
         username_hash("doomed") + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  const std::string id = create(user("Alice", "sub-1")).at("id").as_string();
  const std::vector<std::string> before = state();
  // The error comes from the database and not from a rule of the service, so its type is left
  // open; what matters is the state afterwards.
  EXPECT_ANY_THROW(create(user("doomed", "sub-2")));
  EXPECT_ANY_THROW(replace(id, user("doomed", "sub-1", R"(,"active":false)")));
  EXPECT_EQ(state(), before);
  // The failed replace asked for active to be false. The identity still passing shows that its
  // deactivation was undone along with the user row.
  identity::of(store()).check("t1", identity::subject_actor(kIssuer, "sub-1"), "proxy", true);
}

TEST_P(ScimTest, ListingPagesByIdAndFiltersOnTheHashes) {
  EXPECT_EQ(core::dumps(list("")),
            R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],"totalResults":0,"startIndex":1,"itemsPerPage":0,"Resources":[]})");
  std::vector<std::string> ids;
  for (const char* name : {"alice", "bob", "carol"}) {
    ids.push_back(create(user(name, std::string("sub-") + name)).at("id").as_string());
  }
  // A user in the other tenant, who must not appear in any total or page of t1.
  create(user("dave", "sub-dave"), "t2");
  // Ids do not follow the order of creation, while pages are ordered by id.
  std::sort(ids.begin(), ids.end());
  auto page_of = [](const Json& listing) {
    std::vector<std::string> out;
    for (const Json& r : listing.at("Resources").as_array()) out.push_back(r.at("id").as_string());
    return out;
  };
  auto shape = [](const Json& listing) {
    return core::dumps(Json::array({listing.at("totalResults"), listing.at("startIndex"), listing.at("itemsPerPage")}));
  };
  EXPECT_EQ(page_of(list("")), ids);
  const Json second = list("", Json(2), Json(1));
  EXPECT_EQ(shape(second), "[3,2,1]");
  EXPECT_EQ(page_of(second), std::vector<std::string>{ids[1]});
  // A count of zero is valid and returns just the total.
  EXPECT_EQ(shape(list("", Json(1), Json(0))), "[3,1,0]");
  EXPECT_EQ(shape(list("", Json(9))), "[3,9,0]");
  // A start past the end is echoed back with an empty page, even when it does not fit in 64 bits;
  // it must be neither truncated nor refused.
  EXPECT_EQ(shape(list("", core::loads("123456789012345678901234567890"))), "[3,123456789012345678901234567890,0]");
  EXPECT_EQ(shape(list("", Json(1), Json(200))), "[3,1,3]");

  EXPECT_EQ(shape(list(R"(USERNAME EQ "ALICE")")), "[1,1,1]");
  // The match goes through the folded hash, but the document shows the name as it was stored.
  EXPECT_EQ(list(R"(userName eq "Bob")").at("Resources").at(0).at("userName"), Json("bob"));
  EXPECT_EQ(shape(list(R"(externalId eq "sub-carol")")), "[1,1,1]");
  EXPECT_EQ(shape(list(R"(externalId eq "SUB-carol")")), "[0,1,0]");
  EXPECT_EQ(shape(list(R"(id eq ")" + ids[0] + "\"")), "[1,1,1]");
  EXPECT_EQ(shape(list(R"(userName eq "dave")")), "[0,1,0]");  // another tenant's
  // An id that exists in t2 looks to t1 just like one that does not exist.
  EXPECT_DENIED(scim().get("t1", scim().list("t2", kIssuer).at("Resources").at(0).at("id").as_string()), "not_found",
                404);

  // The start is counted from 1. The types are strict: true and 1.0 are refused although they
  // could be converted to 1.
  for (const Json& bad : {Json(0), Json(-1), Json(true), Json(1.0), Json("1")}) {
    EXPECT_DENIED(list("", bad), "invalid_pagination", 400);
  }
  for (const Json& bad : {Json(201), Json(-1), Json(false)}) EXPECT_DENIED(list("", Json(1), bad), "invalid_pagination", 400);
  EXPECT_DENIED(list(R"(displayName eq "a")"), "invalidFilter", 400);
  // A malformed string inside a well-formed filter passes through as InvalidValue and is not
  // turned into invalidFilter.
  EXPECT_THROW(list(R"(id eq "\x")"), core::InvalidValue);

  // A disabled tenant is refused before its filter is read; paging before
  // the tenant is looked at.
  admin().update_policy("t1", durable::testing::all_flags(), false);
  // With an active tenant this text would give invalidFilter, so the code shows which check ran
  // first.
  EXPECT_DENIED(list("nonsense"), "tenant_inactive", 403);
  EXPECT_DENIED(list("nonsense", Json(0)), "invalid_pagination", 400);
}

TEST_P(ScimTest, SealedRowsOpenOnlyWhereTheyWereWritten) {
  const std::string id = create(user("Alice", "sub-1")).at("id").as_string();
  const std::vector<std::string> before = state();
  // Only the plain column changes; the row was sealed with revision 1 in its associated data and
  // no longer opens.
  exec("UPDATE pelmora_scim_users SET revision = 2 WHERE id = :id", {{"id", id}});
  EXPECT_DENIED(scim().get("t1", id), "stored_content_unavailable", 503);
  // One row that cannot be opened fails the whole listing instead of being left out silently.
  EXPECT_DENIED(list(""), "stored_content_unavailable", 503);
  // A delete has to open the row as well, so it fails here and the identity stays, as the next
  // line checks.
  EXPECT_DENIED(scim().write("t1", kIssuer, Json::object(), id, std::nullopt, true), "stored_content_unavailable", 503);
  EXPECT_EQ(count("pelmora_identities"), 1);
  // The revision is put back to 1, so the changed id alone now keeps the row from opening.
  exec("UPDATE pelmora_scim_users SET revision = 1, id = 'other' WHERE id = :id", {{"id", id}});
  EXPECT_DENIED(scim().get("t1", "other"), "stored_content_unavailable", 503);
  (void)before;
}

// Two processes write one user at once: a PATCH-like replace at the version
// it read, and a plain replace. The versioned one either wins first or
// fails; no write is lost.
TEST_P(ScimTest, ConcurrentVersionedReplaceNeverLosesAWrite) {
  // The test needs two stores open on the same data, each with its own connection.
  if (memory()) GTEST_SKIP() << "one connection only";
  const std::string id = create(user("Alice", "sub-1")).at("id").as_string();
  // The same user is written in every round, so its revision keeps growing and is compared with
  // the one seen at the start of the round.
  for (int round = 0; round < 10; ++round) {
    std::unique_ptr<storage::Store> a = open_store();
    std::unique_ptr<storage::Store> b = open_store();
    // Read before either thread starts, so the versioned replace passes only if it gets in before
    // the plain one.
    const std::string seen = scim().get("t1", id).at("meta").at("version").as_string();
    std::atomic<int> conflicts{0};
    std::thread patch([&] {
      try {
        of(*a).write("t1", kIssuer, user("Alice", "sub-1", R"(,"displayName":"patched")"), id, seen);
      } catch (const storage::Denied& denied) {
        // A refusal with another code is not counted. The revision check below then fails, since
        // it expects two steps and only the plain replace made one.
        if (std::string_view(denied.code()) == "version_conflict") ++conflicts;
      }
    });
    // It names no version, so it must succeed in either order. An exception would leave the thread
    // uncaught and end the process.
    std::thread put([&] { of(*b).write("t1", kIssuer, user("Alice", "sub-1", R"(,"displayName":"put")"), id); });
    patch.join();
    put.join();
    const Json now = scim().get("t1", id);
    // The version has the form W/"12": skipping three characters leaves 12", and stoll stops at
    // the closing quote.
    const std::int64_t revision = std::stoll(now.at("meta").at("version").as_string().substr(3));
    const std::int64_t before = std::stoll(seen.substr(3));
    // Both writes counted when the versioned one passed; one when it failed.
    EXPECT_EQ(revision, before + (conflicts.load() == 1 ? 1 : 2));
    if (conflicts.load() == 0) {
      // It went first, so the plain replace came last.
      EXPECT_EQ(now.at("displayName"), Json("put"));
    }
  }
}

// Each backend variant becomes its own named test, so a failure shows which storage it belongs to.
INSTANTIATE_TEST_SUITE_P(Backends, ScimTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::scim
