// The organisation routes through build/service/pelmora-accounts as it runs,
// on an SQLite file and on the test PostgreSQL server: creation, invitations
// and their acceptance, membership changes and service accounts, and who may
// call what.

#include <regex>
#include <set>

#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "support/fake_mail/fake_mail.hpp"
#include "support/fake_provider/test_ca.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
using namespace accounts_testing;

// Drives the service over HTTP, makes tenants with the command-line program and looks into the
// database beside it for what the answers do not show. The whole route test is a member function,
// so that the SQLite and PostgreSQL fixtures run the same steps.
class OrgRoutes : public AccountService {
 protected:
  void SetUp() override {
    AccountService::SetUp();
    // A failed ASSERT or a skip inside the base SetUp returns from that function alone; without
    // this check the set-up would go on with no database behind it.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* tenant : {"g-alice", "g-bob", "g-carol", "g-dave", "g-erin", "g-ivy", "g-rem", "g-oth", "g-off"}) {
      auto made = test_support::run_process({cli(), "--config", (dir / "c.json").string(), "tenant-create", tenant});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    // SQLite keeps the flag as a number while PostgreSQL wants a boolean literal, so the text
    // differs. The tenant stays in place, disabled, for the test of callers.
    query("UPDATE tenants SET enabled = " + std::string(postgres ? "false" : "0") + " WHERE id = 'g-off'");
    ASSERT_TRUE(start()) << err();
    // The origin header of the service's own address. post() sends it unless told otherwise, and
    // it must be built anew whenever the service starts on another port.
    self = "origin: http://127.0.0.1:" + std::to_string(port);
  }
  static std::string cli() { return test_support::built_executable("service/pelmora"); }

  sql::Result query(const std::string& text) {
    sql::Engine engine(url);
    auto c = engine.connect();
    return c->execute(text);
  }
  std::int64_t number(const std::string& text) { return query(text).scalar().as_int(); }
  // Rows of the tables a refusal must leave alone.
  std::int64_t written() {
    // One sum over four tables, to be compared before and after a request. It counts rows, so it
    // shows rows added or deleted.
    return number("SELECT (SELECT count(*) FROM audit) + (SELECT count(*) FROM pelmora_org_members) + "
                  "(SELECT count(*) FROM pelmora_orgs) + (SELECT count(*) FROM api_keys)");
  }

  std::string cookie_of(const std::string& tenant, const std::string& email) const {
    // An empty address leaves the "e" claim out altogether rather than sending it empty, which
    // gives a session without an address.
    const std::string claims = R"({"t":")" + tenant + R"(",)" + (email.empty() ? "" : R"("e":")" + email + R"(",)") +
                               R"("exp":)" + exp_in(3600) + "}";
    return "cookie: pelmora_session=" + mint(secret, claims);
  }
  Reply get(const std::string& path, const std::string& who) {
    return http(port, "GET", path, who.empty() ? std::vector<std::string>{} : std::vector<std::string>{who});
  }
  // Both who and origin are whole header lines, not bare values. An empty who sends no cookie; an
  // empty origin stands for the service's own.
  Reply post(const std::string& path, const std::string& who, const std::string& body,
             const std::string& origin = "", int patience_seconds = 10) {
    std::vector<std::string> headers{origin.empty() ? self : origin, "content-type: application/json"};
    if (!who.empty()) headers.push_back(who);
    return http(port, "POST", path, headers, body, patience_seconds);
  }
  static core::JsonObject object(const Reply& reply) { return core::strict_loads(reply.body).as_object(); }
  static std::string error(const std::string& code) { return R"({"error":{"type":")" + code + R"("}})"; }

  void end_to_end();

  std::string self;
};

// Every answer carries no-store, success or refusal.
#define EXPECT_ANSWER(reply, status_code, body_text)            \
  do {                                                          \
    const Reply& answer_ = (reply);                             \
    EXPECT_EQ(answer_.status, status_code) << answer_.body;     \
    EXPECT_EQ(answer_.body, body_text);                         \
    EXPECT_EQ(answer_.header("cache-control"), "no-store");     \
  } while (0)

// The road of an organisation: creation, an invitation taken up, membership
// changes, a service account used and revoked; then neither the token nor
// the key rests anywhere the operator looks.
void OrgRoutes::end_to_end() {
  const std::string alice = cookie_of("g-alice", "alice@example.com");
  const std::string bob = cookie_of("g-bob", "bob@example.com");

  // Creation.
  const Reply created = post("/orgs", alice, R"({"name":"  Acme   Corp "})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header("cache-control"), "no-store");
  const std::string org = object(created).at("id").as_string();
  EXPECT_TRUE(std::regex_match(org, std::regex("o-[0-9a-f]{16}"))) << org;
  // Outer blanks are dropped and inner runs become one, so "  Acme   Corp " is stored as "Acme
  // Corp".
  EXPECT_EQ(object(created).at("name").as_string(), "Acme Corp");
  EXPECT_EQ(object(created).at("seats").as_int(), 1);
  // The text round the padding is 24 characters long, so this body has 513 bytes and the next one
  // 512. The longer is answered as though it held no name, which puts the limit at 512.
  const std::string big = R"({"name":"Acme","pad":")" + std::string(513 - 24, 'x') + R"("})";
  ASSERT_EQ(big.size(), 513u);
  EXPECT_ANSWER(post("/orgs", alice, big), 400, error("invalid_name"));
  const std::string fits = R"({"name":"Acme","pad":")" + std::string(512 - 24, 'x') + R"("})";
  EXPECT_EQ(post("/orgs", alice, fits).status, 200);
  EXPECT_ANSWER(post("/orgs", alice, "[1]"), 400, error("invalid_name"));
  // The cookie is good here; the foreign origin alone turns the request into a 401.
  EXPECT_ANSWER(post("/orgs", alice, R"({"name":"Acme"})", "origin: https://evil.example"), 401, error("unauthorized"));
  // Alice already has two, "Acme Corp" and the 512-byte "Acme". Three more make five, and the
  // sixth is refused.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post("/orgs", alice, R"({"name":"More"})").status, 200);
  EXPECT_ANSWER(post("/orgs", alice, R"({"name":"Sixth"})"), 409, error("too_many_orgs"));

  // Invitation and acceptance.
  const Reply invited = post("/orgs/" + org + "/invite", alice, R"({"email":" Bob@Example.COM "})");
  ASSERT_EQ(invited.status, 200) << invited.body;
  EXPECT_EQ(invited.header("cache-control"), "no-store");
  EXPECT_EQ(object(invited).at("invited").as_string(), "bob@example.com");
  // This service was started without mail settings, so the link in the answer is the one way the
  // invitation can reach bob.
  EXPECT_FALSE(object(invited).at("emailed").as_bool());
  const std::string link = object(invited).at("link").as_string();
  std::smatch found;
  ASSERT_TRUE(std::regex_search(link, found, std::regex("^https://[^/]+/app\\.html\\?invite=([A-Za-z0-9_-]{32})$")))
      << link;
  const std::string token = found[1];
  // Role names are compared exactly: the capital letter makes "Member" a role that may not be
  // given.
  EXPECT_ANSWER(post("/orgs/" + org + "/invite", alice, R"({"email":"x@y.com","role":"Member"})"), 403,
                error("forbidden"));
  // Lower-casing makes this address longer than the column holds: refused as
  // an address, not failed by the database.
  const std::string long_address = std::string(60, 'a') + "@" + std::string(160, 'b') + "\u0130\u0130\u0130" +
                                   std::string(95, 'c') + ".com";
  // U+0130 lower-cases to two characters, an i and a combining dot, so the three of them stretch
  // the address from 323 characters to 326.
  EXPECT_ANSWER(post("/orgs/" + org + "/invite", alice, R"({"email":")" + long_address + R"("})"), 400,
                error("invalid_email"));
  const Reply listed = get("/orgs", bob);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("cache-control"), "no-store");
  const core::JsonArray invites = object(listed).at("invites").as_array();
  ASSERT_EQ(invites.size(), 1u);
  std::set<std::string> keys;
  for (const auto& [key, value] : invites[0].as_object()) keys.insert(key);
  // The exact set matters: the listing must give neither the token nor the link, just the id by
  // which the invitee can accept.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "org", "role"}));
  EXPECT_TRUE(object(listed).at("orgs").as_array().empty());
  const Reply joined = post("/orgs/invite/accept", bob, R"({"token":")" + token + R"("})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(object(joined).at("seats").as_int(), 2);
  // The first acceptance used the token up, so even the person who took it is told the invitation
  // is invalid.
  EXPECT_ANSWER(post("/orgs/invite/accept", bob, R"({"token":")" + token + R"("})"), 404,
                error("invite_invalid_or_expired"));
  // Without an id there is no row to judge, and bob, still a plain member, gets no_such_member.
  // Naming another's row would give him forbidden.
  EXPECT_ANSWER(post("/orgs/" + org + "/members/remove", bob, "{}"), 404, error("no_such_member"));
  std::string alice_row;
  std::string bob_row;
  // The organisation has two rows by now, so whatever is not alice's must be bob's.
  for (const auto& row : query("SELECT id, tenant FROM pelmora_org_members WHERE org = '" + org + "'").rows) {
    (row.at(1).as_text() == "g-alice" ? alice_row : bob_row) = row.at(0).as_text();
  }
  EXPECT_ANSWER(post("/orgs/" + org + "/members/remove", alice, R"({"id":")" + alice_row + R"("})"), 409,
                error("last_owner"));
  // This promotion matters further down: as an admin bob reaches the duplicate-name check for
  // service accounts, where a member would be stopped with a 403.
  EXPECT_ANSWER(post("/orgs/" + org + "/members/role", alice, R"({"id":")" + bob_row + R"(","role":"admin"})"), 200,
                R"({"ok":true})");

  // Service accounts.
  const Reply made = post("/orgs/" + org + "/service-accounts", alice, R"({"name":"CI  bot"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.header("cache-control"), "no-store");
  const std::string key = object(made).at("key").as_string();
  EXPECT_EQ(key.size(), 46u);
  const core::JsonObject account = object(made).at("service_account").as_object();
  const std::string sid = account.at("id").as_string();
  // The account's id is the first 16 hex digits of the key's SHA-256, the same form in which
  // metered usage names its sender. That lets the console match usage to the account.
  EXPECT_EQ(sid, core::sha256_hex(key).substr(0, 16));
  EXPECT_EQ(account.at("name").as_string(), "CI bot");
  EXPECT_ANSWER(post("/orgs/" + org + "/service-accounts", bob, R"({"name":"CI bot"})"), 409,
                error("service_account_exists"));
  // The organisation acts as the tenant of the event, so the event's id must begin with the
  // organisation's id and a dot.
  const std::string meter = R"({"events":[{"id":")" + org + R"(.600.1","payload":{"window_start":600,)"
                            R"("input_tokens":10,"requests":3}}]})";
  EXPECT_EQ(http(port, "POST", "/meter", {"x-pelmora-key: " + key, "content-type: application/json"}, meter).status,
            200);
  // The console names usage after the service account; another key of the
  // organisation is "other key".
  const std::string plain = [&] {
    // Made by the command-line program while the service runs, this key belongs to the
    // organisation but to no service account.
    auto run = test_support::run_process({cli(), "--config", (dir / "c.json").string(), "key-create", org});
    EXPECT_EQ(run.status, 0) << run.err;
    return core::strict_loads(run.out).at("key").as_string();
  }();
  const std::string other_meter = R"({"events":[{"id":")" + org + R"(.600.2","payload":{"window_start":600,)"
                                  R"("input_tokens":5,"requests":1}}]})";
  EXPECT_EQ(
      http(port, "POST", "/meter", {"x-pelmora-key: " + plain, "content-type: application/json"}, other_meter).status,
      200);
  const Reply console = get("/orgs/" + org, bob);
  ASSERT_EQ(console.status, 200) << console.body;
  EXPECT_EQ(console.header("cache-control"), "no-store");
  const core::JsonObject view = object(console);
  // Walking the object gives the members in the order of the answer, so the last four names can be
  // checked for their places as well as their presence.
  std::vector<std::string> members_order;
  for (const auto& [name, value] : view) members_order.push_back(name);
  ASSERT_GE(members_order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(members_order.end() - 4, members_order.end()),
            (std::vector<std::string>{"org", "role", "members", "service_accounts"}));
  EXPECT_EQ(view.at("role").as_string(), "admin");
  EXPECT_EQ(view.at("org").as_object().at("seats").as_int(), 2);
  const auto& by_key = view.at("usage").as_object().at("by_key").as_array();
  ASSERT_EQ(by_key.size(), 2u);
  EXPECT_EQ(by_key[0].as_object().at("name").as_string(), "CI bot");
  EXPECT_EQ(by_key[0].as_object().at("key").as_string(), sid);
  EXPECT_EQ(by_key[1].as_object().at("name").as_string(), "other key");
  const auto& listed_members = view.at("members").as_array();
  ASSERT_EQ(listed_members.size(), 2u);
  // Bob asked, so the second row, his, is the one marked as the caller.
  EXPECT_TRUE(listed_members[1].as_object().at("you").as_bool());
  EXPECT_EQ(view.at("service_accounts").as_array()[0].as_object().at("id").as_string(), sid);
  // An organisation that does not exist and one that carol does not belong to get the same answer,
  // so a stranger cannot learn which ids are in use.
  EXPECT_ANSWER(get("/orgs/o-0000000000000000", alice), 404, error("not_a_member"));
  EXPECT_ANSWER(get("/orgs/" + org, cookie_of("g-carol", "carol@example.com")), 404, error("not_a_member"));

  // One id is a digit short and the other is made of percent signs, which an SQL LIKE would match
  // to any text. Neither may reach the real account.
  for (const std::string& wrong : {sid.substr(0, 15), std::string(16, '%')}) {
    EXPECT_ANSWER(post("/orgs/" + org + "/service-accounts/revoke", alice, R"({"id":")" + wrong + R"("})"), 404,
                  error("no_such_service_account"));
  }
  EXPECT_ANSWER(post("/orgs/" + org + "/service-accounts/revoke", alice, R"({"id":")" + sid + R"("})"), 200,
                R"({"revoked":true})");
  // A revoked service account still names its usage.
  EXPECT_EQ(object(get("/orgs/" + org, alice)).at("usage").as_object().at("by_key").as_array()[0].as_object().at("name").as_string(),
            "CI bot");
  std::set<std::string> actions;
  for (const auto& row : query("SELECT action FROM audit WHERE tenant = '" + org + "'").rows) {
    actions.insert(row.at(0).as_text());
  }
  // Looks for these actions among those recorded and allows others. Making and revoking a service
  // account each leave two entries, one for the key and one for the account.
  for (const char* action : {"org.created", "org.invited", "org.joined", "org.role", "key.created",
                             "org.service_account", "key.revoked", "org.service_account_revoked"}) {
    EXPECT_TRUE(actions.contains(action)) << action;
  }

  // The service is stopped before its traces are searched, so its log is complete and nothing more
  // is written to the database meanwhile.
  EXPECT_EQ(stop(), 0) << err();
  std::vector<std::string> places{err()};
  if (postgres) {
    auto dump = test_support::run_process({"/usr/bin/pg_dump", "--no-owner", "--schema", database->schema(),
                                           test_support::postgres_url().value()});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // Without this, an empty dump or one of the wrong schema would pass the searches below, which
    // look for absence.
    EXPECT_NE(dump.out.find(org), std::string::npos);  // the dump holds the organisation
    places.push_back(dump.out);
  } else {
    // In write-ahead mode recent changes may still rest in the -wal file, so searching the main
    // file alone could miss them.
    for (const char* suffix : {"", "-wal"}) places.push_back(test_support::read_file(dir / (std::string("a.db") + suffix)));
  }
  for (const auto& row : query("SELECT details FROM audit").rows) places.push_back(row.at(0).as_text());
  for (const std::string& bytes : places) {
    EXPECT_EQ(bytes.find(token), std::string::npos);
    // The key is searched for without its first three characters, so a copy stored without that
    // beginning is found too.
    EXPECT_EQ(bytes.find(key.substr(3)), std::string::npos);
  }
}

class OrgRoutesOnPostgres : public OrgRoutes {
 protected:
  // Set before SetUp runs, because SetUp already depends on it when it writes the disabled flag.
  OrgRoutesOnPostgres() { postgres = true; }
};

TEST_F(OrgRoutes, CreateInviteAcceptRemoveAndServiceAccountsEndToEnd) { end_to_end(); }

TEST_F(OrgRoutesOnPostgres, CreateInviteAcceptRemoveAndServiceAccountsEndToEnd) { end_to_end(); }

// The routes against each kind of caller: the status and code of each, and
// a refusal leaves every table as it was.
TEST_F(OrgRoutes, EachCallerGetsItsAnswerAndARefusalWritesNothing) {
  const std::string owner = cookie_of("g-alice", "alice@example.com");
  const std::string org = object(post("/orgs", owner, R"({"name":"Acme"})")).at("id").as_string();
  ASSERT_EQ(post("/orgs", cookie_of("g-oth", "oth@example.com"), R"({"name":"Other"})").status, 200);
  const auto member_of = [&](const std::string& tenant, const std::string& role) {
    const std::string email = tenant.substr(2) + "@example.com";
    const Reply invited = post("/orgs/" + org + "/invite", owner, R"({"email":")" + email + R"(","role":")" + role + R"("})");
    const std::string link = object(invited).at("link").as_string();
    EXPECT_EQ(post("/orgs/invite/accept", cookie_of(tenant, email), R"({"token":")" + link.substr(link.size() - 32) +
                                                                       R"("})")
                  .status,
              200);
  };
  member_of("g-bob", "member");
  member_of("g-carol", "admin");
  member_of("g-rem", "member");
  // Ivy is invited and does not accept, which makes her the "invitee" caller: an open invitation
  // alone must not let her see the organisation.
  ASSERT_EQ(post("/orgs/" + org + "/invite", owner, R"({"email":"ivy@example.com"})").status, 200);
  const std::string owner_row =
      query("SELECT id FROM pelmora_org_members WHERE tenant = 'g-alice' AND org = '" + org + "'").scalar().as_text();
  const std::string rem_row =
      query("SELECT id FROM pelmora_org_members WHERE tenant = 'g-rem'").scalar().as_text();
  EXPECT_EQ(post("/orgs/" + org + "/members/remove", owner, R"({"id":")" + rem_row + R"("})").status, 200);

  struct Caller {
    const char* name;
    std::string header;
    std::string origin;
  };
  // The order is binding, since the lists of expected answers below are matched to it by index. A
  // caller added here needs an entry at the same place in every route. The "foreign" caller holds
  // the owner's good cookie, so its refusals come from the origin.
  const Caller callers[] = {
      {"none", "", ""},
      {"foreign", owner, "origin: https://evil.example"},
      {"disabled", cookie_of("g-off", "off@example.com"), ""},
      {"stranger", cookie_of("g-erin", "erin@example.com"), ""},
      {"invitee", cookie_of("g-ivy", "ivy@example.com"), ""},
      {"removed", cookie_of("g-rem", "rem@example.com"), ""},
      {"member", cookie_of("g-bob", "bob@example.com"), ""},
      {"admin", cookie_of("g-carol", "carol@example.com"), ""},
      {"owner", owner, ""},
      {"other owner", cookie_of("g-oth", "oth@example.com"), ""},
  };
  struct Route {
    const char* method;
    std::string path;
    std::string body;
    // One expected answer per caller, in the callers' order: a status and
    // code, or a status alone for a success.
    std::vector<std::string> expected;
  };
  const std::string N = "404 not_a_member";
  const std::string U = "401 unauthorized";
  const std::string F = "403 forbidden";
  const std::string view = "/orgs/" + org;
  // A foreign origin is refused on the POST routes but not on the two GETs, which answer 200.
  // Creation comes last because it succeeds for most callers and gives them organisations of their
  // own, which would change what the routes before it start from.
  const Route routes[] = {
      {"GET", "/orgs", "", {U, "200", U, "200", "200", "200", "200", "200", "200", "200"}},
      {"GET", view, "", {U, "200", U, N, N, N, "200", "200", "200", N}},
      {"POST", "/orgs/invite/accept", "{}",
       {U, U, U, "404 invite_invalid_or_expired", "404 invite_invalid_or_expired", "404 invite_invalid_or_expired",
        "404 invite_invalid_or_expired", "404 invite_invalid_or_expired", "404 invite_invalid_or_expired",
        "404 invite_invalid_or_expired"}},
      {"POST", view + "/invite", R"({"email":"new@example.com"})", {U, U, U, N, N, N, F, "200", "200", N}},
      {"POST", view + "/members/remove", R"({"id":")" + owner_row + R"("})",
       {U, U, U, N, N, N, F, F, "409 last_owner", N}},
      {"POST", view + "/members/role", R"({"id":")" + owner_row + R"(","role":"member"})",
       {U, U, U, N, N, N, F, F, "409 last_owner", N}},
      {"POST", view + "/service-accounts", "{}", {U, U, U, N, N, N, F, "400 invalid_service_account_name",
                                                  "400 invalid_service_account_name", N}},
      {"POST", view + "/service-accounts/revoke", R"({"id":"0123456789abcdef"})",
       {U, U, U, N, N, N, F, "404 no_such_service_account", "404 no_such_service_account", N}},
      {"POST", "/orgs", R"({"name":"Yet another"})", {U, U, U, "200", "200", "200", "200", "200", "200", "200"}},
  };
  for (const Route& route : routes) {
    for (std::size_t i = 0; i < std::size(callers); ++i) {
      const Caller& caller = callers[i];
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " by " + caller.name);
      // Taken anew for each request, because the successful ones among them do write.
      const std::int64_t before = written();
      std::vector<std::string> headers{"content-type: application/json"};
      if (!caller.header.empty()) headers.push_back(caller.header);
      headers.push_back(caller.origin.empty() ? self : caller.origin);
      const Reply reply = http(port, route.method, route.path, headers, route.body);
      const std::string& want = route.expected[i];
      // "404 not_a_member" splits into the status, its first three characters, and the code from
      // the fifth on. A bare "200" has no code, so neither the body nor the row count is checked
      // for it.
      EXPECT_EQ(std::to_string(reply.status), want.substr(0, 3)) << reply.body;
      EXPECT_EQ(reply.header("cache-control"), "no-store");
      if (want.size() > 3) {
        EXPECT_EQ(reply.body, error(want.substr(4)));
        EXPECT_EQ(written(), before);
      }
    }
  }

  // A member removed while holding a valid cookie is refused at once.
  const std::string bob = cookie_of("g-bob", "bob@example.com");
  const std::string bob_row = query("SELECT id FROM pelmora_org_members WHERE tenant = 'g-bob'").scalar().as_text();
  ASSERT_EQ(post(view + "/members/remove", owner, R"({"id":")" + bob_row + R"("})").status, 200);
  EXPECT_ANSWER(get(view, bob), 404, error("not_a_member"));
  // Even his own row is out of reach: membership is checked before the row he names.
  EXPECT_ANSWER(post(view + "/members/remove", bob, R"({"id":")" + bob_row + R"("})"), 404, error("not_a_member"));
  EXPECT_EQ(object(get("/orgs", bob)).at("orgs").as_array().size(), 1u);  // only the one bob made
}

TEST_F(OrgRoutes, BodiesAreReadWithinTheirLimitsAndMembersTakenAsText) {
  const std::string owner = cookie_of("g-alice", "alice@example.com");
  const std::string org = object(post("/orgs", owner, R"({"name":"Acme"})")).at("id").as_string();
  const std::string invite = "/orgs/" + org + "/invite";
  // 1024 bytes are read; 1025 count as no body, hence no address.
  const std::string exact = R"({"email":"a@b.co","pad":")" + std::string(1024 - 27, 'x') + R"("})";
  // Everything but the padding takes 27 characters, so 1024 - 27 fills the body exactly to the
  // limit and 1025 - 27 goes one over.
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(post(invite, owner, exact).status, 200);
  EXPECT_ANSWER(post(invite, owner, R"({"email":"a@b.co","pad":")" + std::string(1025 - 27, 'x') + R"("})"), 400,
                error("invalid_email"));
  // Empty values take the default role; a number is taken in its decimal form.
  EXPECT_EQ(post(invite, owner, R"({"email":"c@d.co","role":""})").status, 200);
  EXPECT_EQ(number("SELECT count(*) FROM pelmora_org_members WHERE email = 'c@d.co' AND role = 'member'"), 1);
  // The number 12 becomes the text "12", which is then refused for being no address.
  EXPECT_ANSWER(post(invite, owner, R"({"email":12,"role":"member"})"), 400, error("invalid_email"));
  // An empty token and an id of 0 name no invitation and get the answer of an unknown one; so does
  // the 600-character token below.
  EXPECT_ANSWER(post("/orgs/invite/accept", owner, R"({"token":"","id":0})"), 404, error("invite_invalid_or_expired"));
  const std::string big = R"({"token":")" + std::string(600, 'x') + R"("})";
  EXPECT_ANSWER(post("/orgs/invite/accept", owner, big), 404, error("invite_invalid_or_expired"));
  // The role is judged before the row: with a good role the missing id is the complaint, with
  // neither it is the role.
  EXPECT_ANSWER(post("/orgs/" + org + "/members/role", owner, R"({"role":"admin"})"), 404, error("no_such_member"));
  EXPECT_ANSWER(post("/orgs/" + org + "/members/role", owner, "{}"), 400, error("invalid_role"));
  const Reply named = post("/orgs/" + org + "/service-accounts", owner, R"({"name":true})");
  ASSERT_EQ(named.status, 200) << named.body;
  // A boolean is turned into text with a capital, "True". The next request sends that text itself
  // and collides with it, so both forms are one name.
  EXPECT_EQ(object(named).at("service_account").as_object().at("name").as_string(), "True");
  EXPECT_ANSWER(post("/orgs/" + org + "/service-accounts", owner, R"({"name":"True"})"), 409,
                error("service_account_exists"));
}

TEST_F(OrgRoutes, ASessionWithoutAnAddressListsAndAcceptsNothing) {
  const std::string owner = cookie_of("g-alice", "alice@example.com");
  const std::string org = object(post("/orgs", owner, R"({"name":"Acme"})")).at("id").as_string();
  const Reply invited = post("/orgs/" + org + "/invite", owner, R"({"email":"bob@example.com"})");
  const std::string link = object(invited).at("link").as_string();
  const std::string anonymous = cookie_of("g-bob", "");
  // The invitation to bob's address is open, but the session carries no address to match it with,
  // so the list stays empty.
  EXPECT_ANSWER(get("/orgs", anonymous), 200, R"({"orgs":[],"invites":[]})");
  // The right token is not enough: the session must also carry the invited address. The 403
  // differs from the 404 for a token that is unknown.
  EXPECT_ANSWER(post("/orgs/invite/accept", anonymous, R"({"token":")" + link.substr(link.size() - 32) + R"("})"), 403,
                error("invite_for_another_email"));
  // Created without an address, the owner's row holds the empty text.
  EXPECT_EQ(post("/orgs", anonymous, R"({"name":"Bob's"})").status, 200);
  // Comparing with '' would not match a NULL, so this also shows that the column was filled.
  EXPECT_EQ(number("SELECT count(*) FROM pelmora_org_members WHERE tenant = 'g-bob' AND email = ''"), 1);
}

}  // namespace

namespace {

// The invitation mail through a mail API on loopback over TLS.
class OrgMail : public OrgRoutes {
 protected:
  void SetUp() override {
    OrgRoutes::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The base SetUp has started the service without mail. It is started again with the mail
    // settings, on the same database, so the tenants made before are still there.
    stop();
    ASSERT_TRUE(start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                       "PELMORA_RESEND_API_KEY=k", "PELMORA_RESEND_API_BASE=" + mail.url(),
                       "PELMORA_CA_FILE=" + certificates.ca_file.string()}))
        << err();
    // The port may have changed with the restart, and a stale origin would have the creation below
    // refused.
    self = "origin: http://127.0.0.1:" + std::to_string(port);
    owner = cookie_of("g-alice", "alice@example.com");
    org = object(post("/orgs", owner, R"({"name":"Acme Corp"})")).at("id").as_string();
  }
  // Invites bob; the answer's `emailed`, and bob's acceptance of its link.
  std::pair<bool, int> invite_bob() {
    // The answer waits for the mail API, at most the sender's time-out.
    const Reply invited = post("/orgs/" + org + "/invite", owner, R"({"email":" Bob@Example.COM "})", "", 60);
    EXPECT_EQ(invited.status, 200) << invited.body;
    const std::string link = object(invited).at("link").as_string();
    const int accepted = post("/orgs/invite/accept", cookie_of("g-bob", "bob@example.com"),
                              R"({"token":")" + link.substr(link.size() - 32) + R"("})")
                             .status;
    const bool emailed = object(invited).at("emailed").as_bool();
    // Removes bob again, so that the next call can invite and accept afresh. The status filter is
    // needed because rows from earlier rounds stay in the table, no longer active.
    post("/orgs/" + org + "/members/remove", owner,
         R"({"id":")" +
             query("SELECT id FROM pelmora_org_members WHERE tenant = 'g-bob' AND status = 'active'").scalar().as_text() +
             R"("})");
    return {emailed, accepted};
  }

  // These three are initialised in the order they are declared: the directory, the certificates
  // written into it, and the mail server that uses their files. Reordering them would hand a later
  // one's unready value to an earlier one.
  test_support::ScratchDir tls{"pelmora-org-mail-"};
  test_support::TestCertificates certificates = test_support::make_test_certificates(tls.path());
  test_support::FakeMail mail{{certificates.cert_file.string(), certificates.key_file.string(), "", "k", 0}};
  std::string owner;
  std::string org;
};

TEST_F(OrgMail, TheInvitationIsMailedAndAFailedMailLeavesItsLinkWorking) {
  EXPECT_EQ(invite_bob(), std::make_pair(true, 200));
  const auto mails = mail.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(core::dumps(mails[0].at("to")), R"(["bob@example.com"])");
  EXPECT_EQ(mails[0].at("subject").as_string(), "Join Acme Corp on Pelmora");
  const std::string text = mails[0].at("text").as_string();
  EXPECT_TRUE(text.starts_with("alice@example.com invited you to the Acme Corp organization on Pelmora.\n\nAccept: "))
      << text;
  EXPECT_TRUE(text.ends_with("\n\nSign in with Google as bob@example.com to join. The link works once and expires in "
                             "7 days.\n"))
      << text;
  // Whether the provider fails or rejects the mail, the invitation itself stands: emailed is false
  // and bob's acceptance still answers 200.
  for (const int status : {500, 422}) {
    SCOPED_TRACE(status);
    mail.script(test_support::MailAnswer::refuse(status));
    EXPECT_EQ(invite_bob(), std::make_pair(false, 200));
  }
  // The refused attempts are not among the recorded mails, so the one from the first invitation is
  // still alone.
  EXPECT_EQ(mail.mails().size(), 1u);
  EXPECT_EQ(err().find("k\""), std::string::npos);
}

// An answer later than the sender's time-out: the invitation answers once
// the sender gives up, unmailed, and its link works.
TEST_F(OrgMail, AMailApiThatDoesNotAnswerInTimeLeavesTheInvitationUnmailed) {
  mail.script(test_support::MailAnswer::wait());
  // The false comes from the sender's own time-out, as the mail API holds its answer back. The
  // link is then accepted with a 200, so the invitation was stored regardless of the mail.
  EXPECT_EQ(invite_bob(), std::make_pair(false, 200));
}

}  // namespace
