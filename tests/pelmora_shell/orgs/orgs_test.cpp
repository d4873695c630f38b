/*
 * Checks organisations, memberships, invitations and service accounts from the text rules up to
 * races between threads. Plain tables of input and expected output cover the text helpers;
 * everything else runs through one fixture that opens a database for the chosen backend, builds
 * the model on a store and gives it a hand-driven clock. Tests act through the model's own calls
 * and then read the tables with SQL, so that a refusal can be shown to have written nothing. A
 * refused call throws storage::Denied, whose text is the code compared in the expectations. The
 * racing tests reuse the fixture and judge the state left once all threads have joined.
 */
#include "pelmora_shell/orgs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/database/test_database.hpp"
#include "pelmora_shell/orgs/refusals.hpp"

namespace {

namespace core = brindlecoast::core;
namespace storage = brindlecoast::service::storage;
namespace orgs = pelmora_shell::orgs;
using orgs::Orgs;
using test_support::Backend;

// The refusal's code, or "" when the call passes.
template <typename F>
std::string refusal(F&& call) {
  // Only Denied is turned into text. Another exception, such as a database error, passes through
  // and fails the test, so "" proves that the call returned. Its return value is dropped.
  try {
    call();
    return "";
  } catch (const storage::Denied& denied) {
    return denied.what();
  }
}

// The literal that ends in \x1f is split before the a because a hex escape takes in every hex
// digit that follows it. The Greek case needs context and not a letter-by-letter map: a capital
// sigma at the end of a word lowers to ς, elsewhere to σ.
TEST(OrgsText, NormStripsPythonWhiteSpaceAndLowerCasesFully) {
  const struct {
    std::string given;
    std::string normalised;
  } cases[] = {
      {" Bob@Example.COM ", "bob@example.com"},
      {"\x1c\x1d\x1e\x1f" "a@b.cd\u0085\u3000", "a@b.cd"},
      // Python's lower() maps İ to i and a combining dot: two code points.
      {"\u0130X@b.cd", "i\u0307x@b.cd"},
      {"ΟΔΟΣ@b.cd", "οδος@b.cd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(orgs::norm(c.given), c.normalised) << c.given;
  // A JSON null and a null pointer both count as no address and give "", while a number is first
  // turned into its text.
  const core::Json absent;
  EXPECT_EQ(orgs::norm(&absent), "");
  EXPECT_EQ(orgs::norm(nullptr), "");
  const core::Json number(12);
  EXPECT_EQ(orgs::norm(&number), "12");
}

// The limits are 64 characters before the @, 250 before the last dot, 2 to 24 lower-case letters
// after it, and 320 in all. Capitals in the ending are refused here, so an address has to go
// through norm first.
TEST(OrgsText, InvitableIsTheFullAddressPatternWithPythonsWhiteSpace) {
  // These two sit exactly on their limits, so one character more tips the case over. For the
  // total, 64 + 1 + 230 + 1 + 24 = 320 passes and 231 in the middle makes 321, which is refused
  // though each part alone is short enough.
  const std::string local64(64, 'a');
  const std::string domain250(250, 'd');
  const struct {
    std::string address;
    bool invitable;
  } cases[] = {
      {"bob@example.com", true},
      {"a.b+c@mail.example.co", true},
      {"x@y.zz", true},
      {"x@y." + std::string(24, 'z'), true},
      {"x@y." + std::string(25, 'z'), false},
      {"x@y.z", false},
      {"x@y.c0m", false},
      {"x@y.COM", false},
      {"x@..com", true},  // what precedes the last dot may be a dot
      {"x@.com", false},
      {"x@com", false},
      {"@y.com", false},
      {"x@@y.com", false},
      {"x@y@z.com", false},
      {"x y@z.com", false},
      {"x\u0085y@z.com", false},
      {"x\x1cy@z.com", false},
      {"x\u00a0y@z.com", false},
      {"x@y\u2028z.com", false},
      {"x\u200by@z.com", true},  // not white space in Python
      {"ü@ß.de", true},
      {local64 + "@y.com", true},
      {local64 + "a@y.com", false},
      {"x@" + domain250 + ".com", true},
      {"x@" + domain250 + "d.com", false},
      // The pattern admits up to 340 characters; the column holds 320.
      {local64 + "@" + std::string(230, 'd') + "." + std::string(24, 'z'), true},
      {local64 + "@" + std::string(231, 'd') + "." + std::string(24, 'z'), false},
      {local64 + "@" + std::string(250, 'd') + "." + std::string(24, 'z'), false},
      {"x\xed\xa0\x80@y.com", false},  // a lone surrogate from a \u escape
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orgs::invitable(c.address), c.invitable) << c.address;
}

// The length is measured after collapsing: 40 + 3 + 39 characters with a space at each end are 84
// raw but 80 once collapsed, and pass, while 40 + 1 + 40 = 81 is refused. Values that Python holds
// to be false (false, 0, 0.0, null) are refused as if empty, but true and 42 become text. The
// array fails as well.
TEST(OrgsText, NameCollapsesWhiteSpaceAndAcceptsOnlyItsCharacterSet) {
  const struct {
    core::Json given;
    std::string name;  // "" when refused
  } cases[] = {
      {"  Acme   Corp ", "Acme Corp"},
      {"a\tb\nc\u2028d\u0085e\x1f" "f", "a b c d e f"},
      {"R&D (EU) / ops: a.b, c+d - x@y's_1", "R&D (EU) / ops: a.b, c+d - x@y's_1"},
      {"Société 株式会社 ٣٤", "Société 株式会社 ٣٤"},
      {"Acme!", ""},
      {"#1", ""},
      {"a*b", ""},
      {"say \"hi\"", ""},
      {"[x]", ""},
      {"   \t ", ""},
      {"", ""},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), ""},
      {" " + std::string(40, 'x') + "   " + std::string(39, 'y') + " ", std::string(40, 'x') + " " + std::string(39, 'y')},
      {std::string(40, 'x') + "   " + std::string(40, 'y'), ""},
      {true, "True"},
      {false, ""},
      {0, ""},
      {0.0, ""},
      {42, "42"},
      {1.5, "1.5"},
      {core::Json::array({1}), ""},
      {core::Json(), ""},
  };
  for (const auto& c : cases) {
    // The lambda is called on the spot so that got can be const. A refusal is mapped to "", which
    // no accepted name can be, and its code and status are checked on the way.
    const std::string got = [&] {
      try {
        return orgs::name(&c.given);
      } catch (const storage::Denied& denied) {
        EXPECT_STREQ(denied.what(), "invalid_name");
        EXPECT_EQ(denied.status(), 400);
        return std::string();
      }
    }();
    EXPECT_EQ(got, c.name) << core::dumps(c.given);
  }
  // The second argument picks the refusal to throw, so the same name rules serve service accounts
  // under a code of their own.
  EXPECT_EQ(refusal([] { orgs::name(nullptr, pelmora_shell::orgs::refusals::invalid_service_account_name); }),
            "invalid_service_account_name");
}

// A string by itself comes out bare, but inside a list it is quoted, as Python prints elements
// with repr. The float shows Python's switch to exponent form at 1e16.
TEST(OrgsText, TextOfIsPythonsStr) {
  EXPECT_EQ(orgs::text_of(core::Json(true)), "True");
  EXPECT_EQ(orgs::text_of(core::Json()), "None");
  EXPECT_EQ(orgs::text_of(core::Json(7)), "7");
  EXPECT_EQ(orgs::text_of(core::Json(1e16)), "1e+16");
  EXPECT_EQ(orgs::text_of(core::Json("it's")), "it's");
  EXPECT_EQ(orgs::text_of(core::Json::array({"a", 1, core::Json()})), "['a', 1, None]");
  // An empty list counts as false in Python, so text_or_empty gives "" and not "[]".
  const core::Json empty_list = core::Json::array({});
  EXPECT_EQ(orgs::text_or_empty(&empty_list), "");
}

// Every test gets its own database, store and model. The model reads time from the fixture's
// clock, so moving that clock between calls is how tests reach deadlines and put rows in a known
// order.
class OrgsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    store = std::make_shared<storage::Store>(db->url(), "", true, "", brindlecoast::service::storage_modules());
    // Created up front so that each person a test names has a tenant before the first call to the
    // model.
    for (const char* tenant : {kAlice, kBob, kCarol, kDave, kErin}) store->create_tenant(tenant);
    model = std::make_unique<Orgs>(store, clock);
  }
  void TearDown() override {
    // The model goes first, while the store and clock it was built on still exist. Left to the
    // destructor it would outlive the clock, which is declared after it and so destroyed before
    // it.
    model.reset();
    // GoogleTest calls TearDown even when SetUp ended early, and then there may be no store to
    // close.
    if (store) store->close();
  }

  // The statement must yield a single integer. Callers paste ids into the text, which works
  // because those ids hold no quotes.
  std::int64_t count(const std::string& sql) {
    return store->tx([&](auto& c) { return c.execute(sql).scalar().as_int(); });
  }
  std::int64_t audits(const std::string& org) {
    return count("SELECT count(*) FROM audit WHERE tenant = '" + org + "'");
  }
  // Reads the audit actions of one organisation, oldest first, so a test can compare the whole
  // sequence and notice a row too many as well as one missing.
  std::vector<std::string> actions(const std::string& org) {
    return store->tx([&](auto& c) {
      std::vector<std::string> out;
      for (const auto& row :
           c.execute("SELECT action FROM audit WHERE tenant = :org ORDER BY created", {{"org", org}}).rows) {
        out.push_back(row.at(0).as_text());
      }
      return out;
    });
  }
  // The address defaults to alice's. A test that creates for someone else and later looks that
  // person up by address has to pass the right one.
  std::string create(const char* owner, const char* email = "alice@example.com") {
    const core::Json name("Acme");
    return model->create(owner, email, &name).at("id").as_string();
  }
  // A member of `org` with `role`, through an accepted invitation by alice.
  std::string join(const std::string& org, const char* tenant, const std::string& email, const std::string& role) {
    clock.advance(1);  // rows list in the order they were written
    // The invitation is made as alice, so she must already belong to org with a rank that may
    // offer this role: an owner's seat can be offered only by an owner. Accepting needs the same
    // address that was invited.
    const std::string token = model->invite(org, kAlice, email, role);
    model->accept(token, tenant, email);
    return member_id(org, email);
  }
  std::string member_id(const std::string& org, const std::string& email) {
    // The listing leaves out removed rows, so someone who was removed yields "", and someone
    // removed and invited again yields the id of the new row.
    for (const auto& m : model->members(org)) {
      if (m.as_object().at("email").as_string() == email) return m.as_object().at("id").as_string();
    }
    return "";
  }
  // Goes to the table itself because a removed row no longer shows up in members(), yet tests must
  // see that it was kept and marked.
  std::string status_of(const std::string& id) {
    return store->tx([&](auto& c) {
      return c.execute("SELECT status FROM pelmora_org_members WHERE id = :id", {{"id", id}}).scalar().as_text();
    });
  }

  static constexpr const char* kAlice = "g-alice";
  static constexpr const char* kBob = "g-bob";
  static constexpr const char* kCarol = "g-carol";
  static constexpr const char* kDave = "g-dave";
  static constexpr const char* kErin = "g-erin";
  std::optional<test_support::TestDatabase> db;
  std::shared_ptr<storage::Store> store;
  std::unique_ptr<Orgs> model;
  // The start has a fraction on purpose: created must come out as 1700000000, cut down to whole
  // seconds, where rounding would give 1700000001.
  core::ManualClock clock{1'700'000'000.75};
};

// One call has to leave a tenant, an organisation, an owner and one audit row, all under the same
// id.
TEST_P(OrgsTest, CreateMakesTheTenantTheOrganisationAndItsOwnerInOneStep) {
  const core::Json name("  Acme   Corp ");
  const core::JsonObject made = model->create(kAlice, " Alice@Example.COM ", &name);
  const std::string id = made.at("id").as_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("o-[0-9a-f]{16}"))) << id;
  // Comparing the dumped text pins the order of the fields and the whole-number form of created,
  // which a field-by-field check would miss.
  EXPECT_EQ(core::dumps(core::Json(made)),
            R"({"id":")" + id + R"(","name":"Acme Corp","created":1700000000,"seats":1})");
  const storage::TenantRecord tenant = store->tenant(id);
  EXPECT_TRUE(tenant.enabled);
  EXPECT_EQ(tenant.subscription, "incomplete");
  // The policy must equal what the configuration code makes of a null document, so a new
  // organisation starts with the defaults whatever those are.
  EXPECT_EQ(core::dumps(core::Json(tenant.policy)),
            core::dumps(core::Json(brindlecoast::service::config::policy(core::Json()))));
  // The second argument names the viewer and decides which row carries "you".
  const auto members = model->members(id, kAlice);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(core::dumps(members[0].as_object().at("email")), R"("alice@example.com")");
  EXPECT_TRUE(members[0].as_object().at("you").as_bool());
  // The founder joins without an invitation, so the columns that belong to invitations must be
  // null. The table holds just this one row at this point.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_org_members WHERE invite_hash IS NOT NULL OR expires IS NOT NULL "
                  "OR invited_by IS NOT NULL"),
            0);
  // The log has a single entry for the whole step; the separate tenant.created entry must not
  // appear beside it.
  EXPECT_EQ(actions(id), std::vector<std::string>{"org.created"});
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'tenant.created' AND tenant = '" + id + "'"), 0);
  // Two organisations may share a name.
  EXPECT_NE(model->create(kAlice, "", &name).at("id").as_string(), id);
}

TEST_P(OrgsTest, CreateRefusesBadNamesAndASixthOwnedOrganisationWritingNothing) {
  const core::Json bad("Acme!");
  // Counted first, so that a tenant written before the name was checked would show up as a
  // difference.
  const std::int64_t tenants = count("SELECT count(*) FROM tenants");
  EXPECT_EQ(refusal([&] { model->create(kAlice, "", &bad); }), "invalid_name");
  EXPECT_EQ(refusal([&] { model->create(kAlice, "", nullptr); }), "invalid_name");
  EXPECT_EQ(count("SELECT count(*) FROM tenants"), tenants);
  // Bob owns one and is admin in alice's five: only owned ones count.
  create(kBob, "bob@example.com");
  std::vector<std::string> owned;
  for (int i = 0; i < 5; ++i) {
    owned.push_back(create(kAlice));
    join(owned.back(), kBob, "bob@example.com", "admin");
  }
  const std::int64_t audit_rows = count("SELECT count(*) FROM audit");
  // Alice owns five by now, which is the limit. The audit count taken just before proves that the
  // refused attempt left no trace.
  EXPECT_EQ(refusal([&] { create(kAlice); }), "too_many_orgs");
  EXPECT_EQ(count("SELECT count(*) FROM audit"), audit_rows);
  // Bob's one and alice's five.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_orgs"), 6);
  EXPECT_EQ(model->for_person(kBob).size(), 6u);
  // Bob is in six organisations but owns one, so he may create another. A limit on memberships
  // would refuse him here.
  EXPECT_EQ(refusal([&] { create(kBob, "bob@example.com"); }), "");
  // Giving up ownership of one makes room again.
  join(owned[0], kCarol, "carol@example.com", "owner");
  // Carol has to be an owner before this call, or demoting alice would end in last_owner. Alice
  // then owns four, and the next creation fits.
  model->set_role(owned[0], kCarol, member_id(owned[0], "alice@example.com"), "admin");
  EXPECT_EQ(refusal([&] { create(kAlice); }), "");
}

TEST_P(OrgsTest, ReadsRoleRequireForPersonSeatsInfoAndMembers) {
  const std::string first = create(kAlice);
  // The gap fixes the order of the listing below. Bob joins the first organisation at 11 seconds,
  // after founding his own at 10, yet the first is still listed first: the order does not follow
  // when he joined.
  clock.advance(10);
  const std::string second = create(kBob, "bob@example.com");
  join(first, kBob, "bob@example.com", "admin");
  const std::string carol = join(first, kCarol, "carol@example.com", "member");
  clock.advance(1);
  model->invite(first, kAlice, "dave@example.com", "member");
  model->remove(first, kAlice, carol);
  EXPECT_EQ(model->role(first, kBob), "admin");
  EXPECT_EQ(model->role(first, kCarol), std::nullopt);
  EXPECT_EQ(model->role("o-0000000000000000", kAlice), std::nullopt);
  // require returns the role the person holds and not the one asked for, so alice asking for
  // member gets "owner". Someone removed (carol) and someone merely invited (dave) are both told
  // not_a_member.
  const struct {
    const char* tenant;
    const char* at_least;
    std::string outcome;
  } checks[] = {
      {kAlice, "member", "owner"}, {kBob, "admin", "admin"},    {kBob, "owner", "forbidden"},
      {kCarol, "member", "not_a_member"}, {kDave, "member", "not_a_member"},
  };
  for (const auto& r : checks) {
    // Holds either the role or the refusal code; the two sets of words do not overlap, so one
    // column of the table can check both.
    std::string got;
    try {
      got = model->require(first, r.tenant, r.at_least);
    } catch (const storage::Denied& denied) {
      got = denied.what();
    }
    EXPECT_EQ(got, r.outcome) << r.tenant << " " << r.at_least;
  }
  // Alice and bob. Carol's seat came free when she was removed, and dave's open invitation takes
  // none.
  EXPECT_EQ(model->seats(first), 2);
  EXPECT_EQ(model->seats("o-0000000000000000"), 0);
  // An organisation that does not exist gives the same code as one the caller is not in.
  EXPECT_EQ(refusal([&] { model->info("o-0000000000000000"); }), "not_a_member");
  const auto list = model->for_person(kBob);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(core::dumps(list[0]), R"({"id":")" + first + R"(","name":"Acme","role":"admin","seats":2})");
  EXPECT_EQ(list[1].as_object().at("id").as_string(), second);
  EXPECT_TRUE(model->for_person(kErin).empty());

  // The deadline passes: invited at the instant, expired one second later.
  const auto members_at = [&](double now) {
    clock.set_wall(now);
    std::string shown;
    for (const auto& m : model->members(first, kBob)) {
      const auto& o = m.as_object();
      shown += o.at("email").as_string() + ":" + o.at("status").as_string() + ":" +
               (o.at("joined").as_bool() ? "j" : "-") + (o.at("you").as_bool() ? "y" : "-") + " ";
    }
    return shown;
  };
  // Taken from the row itself, so the two checks below sit exactly on the stored deadline. Between
  // them only the clock moves.
  const double expires = store->tx([&](auto& c) {
    return c.execute("SELECT expires FROM pelmora_org_members WHERE email = 'dave@example.com'").scalar().as_double();
  });
  EXPECT_EQ(members_at(expires),
            "alice@example.com:active:j- bob@example.com:active:jy dave@example.com:invited:-- ");
  EXPECT_EQ(members_at(expires + 1),
            "alice@example.com:active:j- bob@example.com:active:jy dave@example.com:expired:-- ");
  // An empty viewer is nobody and must not match any row, including dave's invitation, which no
  // tenant has taken up yet.
  for (const auto& m : model->members(first, "")) EXPECT_FALSE(m.as_object().at("you").as_bool());
  EXPECT_TRUE(model->members("o-0000000000000000").empty());
}

// Where a case breaks several rules at once, the code it gets shows which check runs first.
TEST_P(OrgsTest, InviteRefusesInTheirOrderAndWritesNothingWhenRefused) {
  const std::string org = create(kAlice);
  join(org, kBob, "bob@example.com", "admin");
  join(org, kCarol, "carol@example.com", "member");
  const std::int64_t before = audits(org);
  // Membership is checked first, then the caller's rank, then the address, then the role offered.
  // Carol's bad address and bad role still give forbidden, while bob, who has the rank, gets
  // invalid_email for the same input. An unknown or empty role is forbidden too, with no code of
  // its own. The last address has 64 + 1 + 250 + 1 + 24 = 340 characters, each part within its
  // limit but the whole beyond 320.
  const struct {
    const char* by;
    std::string email;
    std::string role;
    std::string outcome;
  } cases[] = {
      {kDave, "x@y.com", "member", "not_a_member"},
      {kCarol, "not an address", "nope", "forbidden"},
      {kBob, "not an address", "nope", "invalid_email"},
      {kBob, "x@y.com", "Member", "forbidden"},
      {kBob, "x@y.com", "owner", "forbidden"},
      {kBob, "x@y.com", "", "forbidden"},
      {kBob, " Carol@Example.com", "member", "already_a_member"},
      {kAlice, std::string(64, 'a') + "@" + std::string(250, 'b') + "." + std::string(24, 'c'), "member",
       "invalid_email"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { model->invite(org, c.by, c.email, c.role); }), c.outcome) << c.by << " " << c.email;
  }
  EXPECT_EQ(audits(org), before);
  // The two invitations made by join have become active rows, so any row still marked invited
  // would come from a refused call.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_org_members WHERE status = 'invited'"), 0);
  // An owner may offer ownership; an admin another admin seat.
  EXPECT_EQ(refusal([&] { model->invite(org, kAlice, "o@y.com", "owner"); }), "");
  EXPECT_EQ(refusal([&] { model->invite(org, kBob, "a@y.com", "admin"); }), "");
}

TEST_P(OrgsTest, InviteStopsAtTheSeatLimitAndCountsOnlyActiveMembers) {
  const std::string org = create(kAlice);
  // Fills the seats straight through SQL in one transaction, which spares hundreds of invitations.
  // The loop writes MAX_SEATS - 2 rows, 498 for a limit of 500, and alice makes it 499.
  store->tx([&](auto& c) {
    for (int i = 1; i < orgs::MAX_SEATS - 1; ++i) {
      c.execute("INSERT INTO pelmora_org_members (id, org, tenant, email, role, status, created) VALUES "
                "(:id, :org, :tenant, :email, 'member', 'active', 1)",
                {{"id", "seat" + std::to_string(i)}, {"org", org}, {"tenant", "t" + std::to_string(i)},
                 {"email", "m" + std::to_string(i) + "@y.com"}});
    }
  });
  // Three open invitations would go past the limit if they counted as seats; the figure stays at
  // 499.
  for (int i = 0; i < 3; ++i) model->invite(org, kAlice, "open" + std::to_string(i) + "@y.com", "member");
  EXPECT_EQ(model->seats(org), 499);
  // With 499 taken an invitation is still allowed, and accepting it fills the last seat, so the
  // next invitation is refused.
  model->accept(model->invite(org, kAlice, "bob@example.com", "member"), kBob, "bob@example.com");
  EXPECT_EQ(refusal([&] { model->invite(org, kAlice, "late@y.com", "member"); }), "too_many_seats");
}

TEST_P(OrgsTest, InvitationsAreKeptAsDigestsRenewedInPlaceAndTakenUpOnce) {
  const std::string org = create(kAlice);
  const std::string first = model->invite(org, kAlice, " Bob@Example.COM ", "admin");
  // The token is 32 characters of the URL-safe alphabet. It is returned from this call, and the
  // row keeps just its SHA-256 digest, as the next query shows.
  EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9_-]{32}"))) << first;
  const std::string id = member_id(org, "bob@example.com");
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_org_members WHERE invite_hash = '" + core::sha256_hex(first) + "'"),
            1);
  // Moves time on so that the renewed deadline differs from the first one. Without it the check on
  // expires could not tell a renewal from an untouched row.
  clock.advance(100);
  const std::string second = model->invite(org, kAlice, "bob@example.com", "member");
  EXPECT_EQ(member_id(org, "bob@example.com"), id);  // the same row, renewed
  EXPECT_EQ(store->tx([&](auto& c) {
    return c.execute("SELECT expires FROM pelmora_org_members WHERE id = :id AND role = 'member'", {{"id", id}})
        .scalar()
        .as_double();
  }),
            clock.wall() + orgs::INVITE_TTL);
  // Renewing replaced the digest in the row, so the earlier token no longer finds anything.
  EXPECT_EQ(refusal([&] { model->accept(first, kBob, "bob@example.com"); }), "invite_invalid_or_expired");
  // Another address holding the token: refused, and the invitation stays.
  EXPECT_EQ(refusal([&] { model->accept(second, kCarol, "carol@example.com"); }), "invite_for_another_email");
  EXPECT_EQ(refusal([&] { model->accept(second, kBob, ""); }), "invite_for_another_email");
  // The address is normalised before it is compared, so case and spaces do not matter. That this
  // passes also shows that the refused attempts above did not use the token up.
  const core::JsonObject joined = model->accept(second, kBob, " BOB@example.com");
  EXPECT_EQ(joined.at("seats").as_int(), 2);
  EXPECT_EQ(model->role(org, kBob), "member");
  // Accepting binds the row to the tenant and clears digest and deadline, which is why the same
  // token fails straight afterwards.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_org_members WHERE id = '" + id +
                  "' AND status = 'active' AND tenant = 'g-bob' AND invite_hash IS NULL AND expires IS NULL"),
            1);
  EXPECT_EQ(refusal([&] { model->accept(second, kBob, "bob@example.com"); }), "invite_invalid_or_expired");
  EXPECT_EQ(refusal([&] { model->accept("", kBob, "bob@example.com"); }), "invite_invalid_or_expired");
  // Two invitations and one joining: the refused acceptances left no audit rows.
  EXPECT_EQ(actions(org), (std::vector<std::string>{"org.created", "org.invited", "org.invited", "org.joined"}));

  // An active member taking up a further invitation keeps their role; the
  // invitation closes and is still audited.
  model->remove(org, kAlice, id);
  const std::string again = model->invite(org, kAlice, "bob@example.com", "admin");
  EXPECT_NE(member_id(org, "bob@example.com"), id);  // a removed row is history: a new one
  model->accept(again, kBob, "bob@example.com");
  // Bob's session now carries a second address that was invited too.
  const std::string extra = model->invite(org, kAlice, "bob2@example.com", "member");
  const std::int64_t seats = model->seats(org);
  // Bob is active already, so no seat is added, and the member role of this invitation does not
  // replace his admin role.
  EXPECT_EQ(model->accept(extra, kBob, "bob2@example.com").at("seats").as_int(), seats);
  EXPECT_EQ(member_id(org, "bob2@example.com"), "");  // closed, as removed
  EXPECT_EQ(model->role(org, kBob), "admin");
  EXPECT_EQ(actions(org).back(), "org.joined");
}

TEST_P(OrgsTest, InvitationsLapseAtTheirDeadline) {
  const std::string org = create(kAlice);
  const std::string token = model->invite(org, kAlice, "bob@example.com", "member");
  const double expires = clock.wall() + orgs::INVITE_TTL;
  clock.set_wall(expires);
  // Listed and taken up by id only while the deadline lies ahead; by token
  // also at the very instant.
  EXPECT_TRUE(model->invites_for("bob@example.com").empty());
  // Acceptance by id uses a strict comparison: at the deadline itself it is refused, in step with
  // the listing above.
  EXPECT_EQ(refusal([&] { model->accept_by_id(member_id(org, "bob@example.com"), kBob, "bob@example.com"); }),
            "invite_invalid_or_expired");
  clock.set_wall(expires + 0.5);
  EXPECT_EQ(refusal([&] { model->accept(token, kBob, "bob@example.com"); }), "invite_invalid_or_expired");
  // The late attempt half a second past the deadline changed nothing, so with the clock set back
  // the same token still works.
  clock.set_wall(expires);
  EXPECT_EQ(refusal([&] { model->accept(token, kBob, "bob@example.com"); }), "");
}

TEST_P(OrgsTest, InvitesForListsOpenInvitationsAndAcceptByIdReKeysThem) {
  const std::string one = create(kAlice);
  const std::string two = create(kCarol, "carol@example.com");
  // The token is kept so that it can be tried again once the invitation has been taken up by id.
  const std::string mailed = model->invite(one, kAlice, "bob@example.com", "admin");
  model->invite(two, kCarol, "bob@example.com", "member");
  const std::string revoked_org = create(kDave, "dave@example.com");
  model->invite(revoked_org, kDave, "bob@example.com", "member");
  model->remove(revoked_org, kDave, member_id(revoked_org, "bob@example.com"));

  const auto listed = model->invites_for(" BOB@example.com ");
  ASSERT_EQ(listed.size(), 2u);
  std::string first_id;
  // Both invitations were written at the same clock time, so the entry is found by its
  // organisation and not by its place in the list.
  for (const auto& entry : listed) {
    const auto& o = entry.as_object();
    if (o.at("org").as_string() == one) {
      first_id = o.at("id").as_string();
      EXPECT_EQ(core::dumps(entry), R"({"id":")" + first_id + R"(","org":")" + one +
                                        R"(","name":"Acme","role":"admin"})");
    }
  }
  EXPECT_TRUE(model->invites_for("").empty());
  // By id, a session with another address gets the general refusal, unlike by token, where the
  // code says that the invitation is for another address.
  EXPECT_EQ(refusal([&] { model->accept_by_id(first_id, kCarol, "carol@example.com"); }),
            "invite_invalid_or_expired");
  EXPECT_EQ(refusal([&] { model->accept_by_id(member_id(revoked_org, "bob@example.com"), kBob, "bob@example.com"); }),
            "invite_invalid_or_expired");
  EXPECT_EQ(model->accept_by_id(first_id, kBob, "Bob@Example.com").at("id").as_string(), one);
  EXPECT_EQ(model->role(one, kBob), "admin");
  // Accepting by id uses up the invitation as a whole, so the token that went out with it is dead
  // as well.
  EXPECT_EQ(refusal([&] { model->accept(mailed, kBob, "bob@example.com"); }), "invite_invalid_or_expired");
  // Two were open, one has been taken up, and the other organisation's invitation is untouched.
  EXPECT_EQ(model->invites_for("bob@example.com").size(), 1u);
}

// The rank rules of removal and role changes, from one organisation holding
// an owner, two admins, a member and two invitations.
TEST_P(OrgsTest, RemovalAndRoleChangesFollowTheRanks) {
  // One attempt by one person on one target. An empty outcome means that the call must pass.
  struct Case {
    const char* action;  // "remove" or a role to set
    const char* by;
    const char* target;  // an e-mail, or "" for no id
    std::string outcome;
  };
  // Removal looks the target up before it weighs ranks: dave with no id gets no_such_member. A
  // role change asks for the caller's rank first, then a known role, then an active target, so
  // dave with no id is forbidden and an invitation is no_such_member. Anyone may remove themselves
  // except the last owner. An admin may remove another admin but not change that admin's role, nor
  // their own, nor raise a member to admin.
  const Case cases[] = {
      {"remove", kErin, "carol@example.com", "not_a_member"},
      {"remove", kDave, "", "no_such_member"},
      {"remove", kDave, "carol@example.com", "forbidden"},
      {"remove", kDave, "dave@example.com", ""},
      {"remove", kBob, "alice@example.com", "forbidden"},
      {"remove", kBob, "owner-invite@y.com", "forbidden"},
      {"remove", kBob, "admin-invite@y.com", ""},
      {"remove", kBob, "carol@example.com", ""},
      {"remove", kAlice, "alice@example.com", "last_owner"},
      {"remove", kAlice, "owner-invite@y.com", ""},
      {"admin", kDave, "", "forbidden"},
      {"Owner", kDave, "carol@example.com", "forbidden"},
      {"Owner", kBob, "carol@example.com", "invalid_role"},
      {"", kBob, "dave@example.com", "invalid_role"},
      {"member", kBob, "", "no_such_member"},
      {"member", kBob, "admin-invite@y.com", "no_such_member"},
      {"member", kBob, "dave@example.com", ""},
      {"admin", kBob, "dave@example.com", "forbidden"},
      {"member", kBob, "bob@example.com", "forbidden"},
      {"member", kBob, "carol@example.com", "forbidden"},
      {"admin", kAlice, "alice@example.com", "last_owner"},
      {"owner", kAlice, "alice@example.com", ""},
      {"owner", kAlice, "dave@example.com", ""},
      {"admin", kBob, "alice@example.com", "forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " by " + c.by + " on " + c.target);
    // A fresh organisation per case: alice owns it, bob and carol are
    // admins, dave a member; two invitations offer owner and admin.
    const std::string org = create(kAlice);
    join(org, kBob, "bob@example.com", "admin");
    join(org, kCarol, "carol@example.com", "admin");
    join(org, kDave, "dave@example.com", "member");
    model->invite(org, kAlice, "owner-invite@y.com", "owner");
    model->invite(org, kAlice, "admin-invite@y.com", "admin");
    // Tests the first character, so a target of "" passes an empty id on without a lookup.
    const std::string id = *c.target ? member_id(org, c.target) : std::string();
    const std::int64_t before = audits(org);
    const std::string got = refusal([&] {
      if (std::string(c.action) == "remove") {
        model->remove(org, c.by, id);
      } else {
        model->set_role(org, c.by, id, c.action);
      }
    });
    EXPECT_EQ(got, c.outcome);
    // Each change that passes writes exactly one audit row, even alice setting herself to the
    // owner role she already holds, and a refusal writes none.
    EXPECT_EQ(audits(org), before + (got.empty() ? 1 : 0));
    if (got.empty() && std::string(c.action) == "remove") {
      EXPECT_EQ(status_of(id), "removed");
    }
    // Alice may own only so many at once: this one is done with.
    store->tx([&](auto& conn) {
      // Written in SQL because the model would refuse to remove the last owner. Without it alice
      // would reach her limit of five, and the sixth case would fail in create.
      conn.execute("UPDATE pelmora_org_members SET status = 'removed' WHERE org = :org", {{"org", org}});
    });
  }
}

TEST_P(OrgsTest, RemovedRowsAreFinalAndRevokedInvitationsStopTheirToken) {
  const std::string org = create(kAlice);
  const std::string other = create(kCarol, "carol@example.com");
  const std::string token = model->invite(org, kAlice, "bob@example.com", "member");
  const std::string id = member_id(org, "bob@example.com");
  // Carol owns the other organisation, but an id is looked up only within the organisation named
  // in the call, so her rank there gives no hold on this row.
  EXPECT_EQ(refusal([&] { model->remove(other, kCarol, id); }), "no_such_member");
  clock.advance(orgs::INVITE_TTL + 10);  // a lapsed invitation is still removable
  model->remove(org, kAlice, id);
  EXPECT_EQ(refusal([&] { model->remove(org, kAlice, id); }), "no_such_member");
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_org_members WHERE id = '" + id + "' AND invite_hash IS NULL"), 1);
  // Back to 10 seconds after the invitation, well before its deadline. The token can now fail only
  // because the invitation was removed, not because it lapsed.
  clock.set_wall(clock.wall() - orgs::INVITE_TTL);
  EXPECT_EQ(refusal([&] { model->accept(token, kBob, "bob@example.com"); }), "invite_invalid_or_expired");
  // A member removed is refused at once.
  const std::string carol = join(org, kCarol, "carol@example.com", "member");
  model->remove(org, kAlice, carol);
  EXPECT_EQ(refusal([&] { model->require(org, kCarol); }), "not_a_member");
  // With a second owner, either may step down, not both.
  const std::string dave = join(org, kDave, "dave@example.com", "owner");
  // Dave steps down while alice is still an owner, which passes. That leaves alice as the last
  // one, so her own step down is refused.
  model->set_role(org, kDave, dave, "admin");
  EXPECT_EQ(refusal([&] { model->set_role(org, kAlice, member_id(org, "alice@example.com"), "member"); }),
            "last_owner");
}

TEST_P(OrgsTest, ServiceAccountsAreKeysOfTheOrganisationNamedAfterTheirLabel) {
  const std::string org = create(kAlice);
  const std::string other = create(kCarol, "carol@example.com");
  join(org, kBob, "bob@example.com", "member");
  const core::Json name("  CI   bot ");
  // The name is missing here as well, so forbidden shows that rank is checked before the name.
  EXPECT_EQ(refusal([&] { model->create_service_account(org, kBob, nullptr); }), "forbidden");
  EXPECT_EQ(refusal([&] { model->create_service_account(org, kDave, &name); }), "not_a_member");
  EXPECT_EQ(refusal([&] { model->create_service_account(org, kAlice, nullptr); }), "invalid_service_account_name");
  clock.advance(1);
  const core::JsonObject made = model->create_service_account(org, kAlice, &name);
  const std::string key = made.at("key").as_string();
  EXPECT_TRUE(std::regex_match(key, std::regex("mg_[A-Za-z0-9_-]{43}"))) << key;
  // The id shown to people is the first 16 characters of the key's digest, so it can be listed and
  // passed around without giving the key away.
  const std::string digest = storage::key_digest(key);
  const auto& record = made.at("service_account").as_object();
  EXPECT_EQ(record.at("id").as_string(), digest.substr(0, 16));
  EXPECT_EQ(record.at("name").as_string(), "CI bot");
  EXPECT_FALSE(record.at("revoked").as_bool());
  // The key acts as the organisation itself and not as alice, and opens the usage scope but not
  // memory.
  EXPECT_EQ(store->authenticate(key, "usage").id, org);
  EXPECT_EQ(refusal([&] { store->authenticate(key, "memory"); }), "invalid_api_key_or_scope");
  // The duplicate is found on the collapsed name, "CI bot". Case does count, so "ci bot" just
  // below is a different name.
  EXPECT_EQ(refusal([&] { model->create_service_account(org, kAlice, &name); }), "service_account_exists");
  const core::Json cased("ci bot");
  EXPECT_EQ(refusal([&] { model->create_service_account(org, kAlice, &cased); }), "");
  // Keys without the prefix are no service accounts, here or anywhere.
  const std::string plain = store->create_key(org, "desktop").digest.substr(0, 16);
  // Makes this key the newest, which puts it first in the list. The fraction in the shift checks
  // that created is cut down to whole seconds.
  store->tx([&](auto& c) {
    c.execute("UPDATE api_keys SET created = created + 5.9 WHERE digest = :d", {{"d", storage::key_digest(key)}});
  });
  const auto listed = model->service_accounts(org);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].as_object().at("id").as_string(), digest.substr(0, 16));
  EXPECT_EQ(listed[0].as_object().at("created").as_int(),
            static_cast<std::int64_t>(store->tx([&](auto& c) {
              return c.execute("SELECT created FROM api_keys WHERE digest = :d", {{"d", digest}}).scalar().as_double();
            })));

  const std::int64_t before = audits(org);
  // Ids one character short or long, strings of SQL wildcards, the plain key's id and an empty id.
  // If the lookup matched by prefix or by an unescaped LIKE pattern, several of these would hit a
  // real key.
  for (const std::string& sid : {digest.substr(0, 15), digest.substr(0, 17), std::string(16, '%'),
                                 std::string(16, '_'), plain, std::string()}) {
    EXPECT_EQ(refusal([&] { model->revoke_service_account(org, kAlice, sid); }), "no_such_service_account") << sid;
  }
  EXPECT_EQ(refusal([&] { model->revoke_service_account(other, kCarol, digest.substr(0, 16)); }),
            "no_such_service_account");
  EXPECT_EQ(refusal([&] { model->revoke_service_account(org, kBob, "%"); }), "forbidden");
  EXPECT_EQ(audits(org), before);
  model->revoke_service_account(org, kAlice, digest.substr(0, 16));
  // Revoking a second time passes and does not count as an unknown id. The two calls together
  // leave four audit rows.
  model->revoke_service_account(org, kAlice, digest.substr(0, 16));
  EXPECT_EQ(refusal([&] { store->authenticate(key, "usage"); }), "invalid_api_key_or_scope");
  EXPECT_EQ(audits(org), before + 4);
  // The name is free again; the new record comes first, the revoked after.
  clock.advance(1);
  const std::string renewed = model->create_service_account(org, kAlice, &name).at("service_account").as_object().at("id").as_string();
  std::string shown;
  for (const auto& r : model->service_accounts(org)) {
    shown += r.as_object().at("name").as_string() + (r.as_object().at("revoked").as_bool() ? "(r) " : " ");
  }
  // A new key has a new digest and therefore a new id, even under the old name.
  EXPECT_NE(renewed, record.at("id").as_string());
  // The renewed account, the revoked one and "ci bot"; revoked accounts stay in the list with
  // their mark.
  EXPECT_EQ(model->service_accounts(org).size(), 3u);
  EXPECT_NE(shown.find("CI bot(r)"), std::string::npos) << shown;
  const auto audit_actions = actions(org);
  for (const char* action : {"key.created", "org.service_account", "key.revoked", "org.service_account_revoked"}) {
    EXPECT_NE(std::find(audit_actions.begin(), audit_actions.end(), action), audit_actions.end()) << action;
  }
  // Searches the details of every audit row for the part of the key after "mg_", so a copy stored
  // without the prefix would be found too.
  store->tx([&](auto& c) {
    for (const auto& row : c.execute("SELECT details FROM audit").rows) {
      EXPECT_EQ(row.at(0).as_text().find(key.substr(3)), std::string::npos);
    }
  });
}

// The raw invitation tokens and keys rest nowhere: not in the database file,
// not in its write-ahead log, not in an audit row.
TEST_P(OrgsTest, NoTokenOrKeyInTheDatabaseFiles) {
  // Only this backend leaves a database file whose bytes the test can read.
  if (GetParam() != Backend::SqliteFile) GTEST_SKIP() << "a database file of its own";
  const std::string org = create(kAlice);
  // One invitation stays open and one is accepted, so both states of a row are covered by the
  // search.
  const std::string open = model->invite(org, kAlice, "bob@example.com", "member");
  const std::string used = model->invite(org, kAlice, "carol@example.com", "member");
  model->accept(used, kCarol, "carol@example.com");
  const core::Json name("CI");
  const std::string key = model->create_service_account(org, kAlice, &name).at("key").as_string();
  const std::string path = db->url().substr(db->url().find(":///") + 3);
  // The store is still open, so recent pages may sit only in SQLite's log or journal beside the
  // main file. Which of these exist depends on the journal mode, hence the check below.
  for (const std::string& file : {path, path + "-wal", path + "-journal"}) {
    if (!std::filesystem::exists(file)) continue;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The key is looked for with and without its prefix, as above.
    for (const std::string& secret : {open, used, key, key.substr(3)}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << file;
    }
  }
}

// Runs each fixture test once per backend, so SQL that behaves differently between SQLite and
// PostgreSQL shows up here.
INSTANTIATE_TEST_SUITE_P(Backends, OrgsTest,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

// ---- Races on PostgreSQL, where transactions run side by side ------------------------------

class OrgsConcurrent : public OrgsTest {};

// The jthreads join when the vector is destroyed at the end, so body may be captured by reference
// and callers may read their results as soon as this returns. The index is copied, since i changes
// while threads run. An exception that leaves body would end the process, so each body has to
// catch what it expects.
template <typename F>
void in_parallel(int n, F&& body) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
}

TEST_P(OrgsConcurrent, TwoOwnersDemotingAndRemovingEachOtherLeaveAnOwner) {
  // Alice may stay an owner after each round, and five is the most she can own, so a sixth round
  // could be refused in create.
  for (int round = 0; round < 5; ++round) {
    const std::string org = create(kAlice);
    const std::string bob = join(org, kBob, "bob@example.com", "owner");
    const std::string alice = member_id(org, "alice@example.com");
    std::atomic<int> other_failures{0};
    // The index picks both caller and action: 0 is alice removing bob, 1 bob removing alice, 2
    // alice demoting bob, 3 bob demoting alice, and then over again.
    in_parallel(50, [&](int i) {
      const bool by_alice = i % 2 == 0;
      const char* by = by_alice ? kAlice : kBob;
      const std::string& target = by_alice ? bob : alice;
      try {
        if (i % 4 < 2) {
          model->remove(org, by, target);
        } else {
          model->set_role(org, by, target, "admin");
        }
      } catch (const storage::Denied&) {
      } catch (const std::exception& failure) {
        // A Denied is the normal fate of the calls that come too late. Anything else, such as a
        // database error under load, counts as a failure.
        ADD_FAILURE() << failure.what();
        ++other_failures;
      }
    });
    EXPECT_EQ(other_failures.load(), 0);
    // The first change to go through costs the other owner their rank, and the later calls must
    // then be refused. Zero owners would mean that two transactions each saw the other owner still
    // in place.
    EXPECT_EQ(count("SELECT count(*) FROM pelmora_org_members WHERE org = '" + org +
                    "' AND role = 'owner' AND status = 'active'"),
              1)
        << "round " << round;
  }
}

TEST_P(OrgsConcurrent, AcceptAgainstRevokeNeverMakesAMemberOfARevokedInvitation) {
  const std::string org = create(kAlice);
  int accepted = 0;
  for (int round = 0; round < 1000; ++round) {
    // The same address serves every round, because each round ends with its row removed and the
    // next invitation starts a new one.
    const std::string token = model->invite(org, kAlice, "bob@example.com", "member");
    const std::string id = member_id(org, "bob@example.com");
    std::atomic<bool> joined{false};
    std::atomic<bool> revoked{false};
    in_parallel(2, [&](int i) {
      if (i == 0) {
        // An empty refusal means that the call passed, so joined records whether the acceptance
        // won its place before the removal.
        joined = refusal([&] { model->accept(token, kBob, "bob@example.com"); }).empty();
      } else {
        revoked = refusal([&] { model->remove(org, kAlice, id); }).empty();
      }
    });
    // The revocation always goes through: before the acceptance it closes
    // the invitation, after it it removes the new member. Either way nothing
    // of the row is left active.
    EXPECT_TRUE(revoked.load()) << round;
    EXPECT_EQ(status_of(id), "removed") << round;
    if (joined.load()) ++accepted;
    // Stops at the first bad round, which would otherwise be repeated up to a thousand times in
    // the output.
    if (HasFailure()) break;
  }
  // Each acceptance that reported success has its audit row, and those that were refused left
  // none.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE tenant = '" + org + "' AND action = 'org.joined'"), accepted);
}

TEST_P(OrgsConcurrent, TwoAcceptancesOfOneTokenMakeOneMembership) {
  const std::string org = create(kCarol, "carol@example.com");
  for (int round = 0; round < 20; ++round) {
    // A new person each round, so that nobody is already a member. These tenants are not among
    // those made in SetUp, and accepting works all the same.
    const std::string person = "g-p" + std::to_string(round);
    const std::string email = "p" + std::to_string(round) + "@example.com";
    const std::string token = model->invite(org, kCarol, email, "member");
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};
    in_parallel(2, [&](int) {
      const std::string got = refusal([&] { model->accept(token, person, email); });
      // The two counters take the loser only under its proper code; another refusal would leave
      // refused at 0 and fail the round.
      if (got.empty()) ++ok;
      if (got == "invite_invalid_or_expired") ++refused;
    });
    EXPECT_EQ(ok.load(), 1) << round;
    EXPECT_EQ(refused.load(), 1) << round;
    EXPECT_EQ(model->role(org, person), "member");
    EXPECT_EQ(status_of(member_id(org, email)), "active");
  }
  // Carol and the twenty who joined. A token that counted twice would raise this figure or the
  // audit count below.
  EXPECT_EQ(model->seats(org), 21);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE tenant = '" + org + "' AND action = 'org.joined'"), 20);
}

TEST_P(OrgsConcurrent, ParallelCreationsOfOneServiceAccountNameIssueOneKey) {
  // The organisation has no other keys, so the count of api_keys below is exactly the number
  // issued in the race.
  const std::string org = create(kAlice);
  const core::Json name("deploy");
  std::atomic<int> made{0};
  std::atomic<int> exists{0};
  in_parallel(10, [&](int) {
    const std::string got = refusal([&] { model->create_service_account(org, kAlice, &name); });
    if (got.empty()) ++made;
    if (got == "service_account_exists") ++exists;
  });
  // One caller wins and the other nine must be told that the name exists. A check of the name and
  // an insert that were not one step could let two through.
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(exists.load(), 9);
  EXPECT_EQ(count("SELECT count(*) FROM api_keys WHERE tenant = '" + org + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE tenant = '" + org + "' AND action = 'org.service_account'"), 1);
}

// The in-memory backend is left out here. SQLite admits one writer at a time, so on the file
// backend these calls largely take turns, while PostgreSQL lets the transactions truly overlap.
INSTANTIATE_TEST_SUITE_P(Backends, OrgsConcurrent, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
