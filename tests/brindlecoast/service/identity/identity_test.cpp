// Identity provisioning and the role check, on every backend.
#include "brindlecoast/service/identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::identity {
namespace {

using core::Json;

// Drives identity provisioning and the role check against a store, once per backend variant. The
// fixture creates tenant t1 and offers a helper whose defaults describe a valid first
// provisioning, so a test spells out just what it varies. Outcomes are checked in the returned
// object and also by SQL in the identity table and the audit log. Revisions tie the calls
// together: a caller names the revision it expects to replace, starting from 0, so the order of
// calls inside a test matters.
const std::string kIssuer = "https://idp.example";

class IdentityTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    // The base SetUp can leave store_ empty, and creating the tenant needs a store.
    if (store_) tenant("t1");
  }
  Identity& identity() { return of(store()); }
  // Expected 0 means that no row is stored yet. Subject, roles, active and expected travel as Json
  // so that a wrongly typed value can reach the service's own validation.
  core::JsonObject provision(const Json& roles, const Json& expected = Json(0), const Json& active = Json(true),
                             const Json& subject = Json("sub-1"), const std::string& issuer = kIssuer,
                             const std::string& tenant = "t1") {
    return identity().provision(tenant, issuer, subject, roles, active, expected, "op-1");
  }
  // Identity rows and audit rows: what a refusal must leave alone.
  std::pair<std::int64_t, std::int64_t> counts() {
    return {count(std::string(IDENTITIES)), count("audit", "action = 'identity.provisioned'")};
  }
};

TEST_P(IdentityTest, ProvisioningStoresSortedRolesAndAuditsTheRolesAsPassed) {
  const Json roles = Json::array({"viewer", "owner", "viewer"});
  const core::JsonObject first = provision(roles);
  const std::string actor = subject_actor(kIssuer, "sub-1");
  // The result echoes the roles in the order passed, with viewer twice, while the row read below
  // holds them sorted and without the repeat.
  EXPECT_EQ(core::dumps(Json(first)),
            R"({"actor":")" + actor + R"(","revision":1,"active":true,"roles":["viewer","owner","viewer"]})");
  std::vector<sql::Row> stored = rows("SELECT active, roles, revision FROM pelmora_identities WHERE tenant = 't1'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].at(0).as_bool());
  EXPECT_EQ(stored[0].at(1).as_text(), R"(["owner", "viewer"])");
  EXPECT_EQ(stored[0].at(2).as_int(), 1);
  const std::vector<sql::Row> audit = rows("SELECT details FROM audit WHERE action = 'identity.provisioned'");
  ASSERT_EQ(audit.size(), 1u);
  // Parsing and dumping again removes the spacing of the stored text from the comparison; the
  // member order still counts.
  EXPECT_EQ(core::dumps(core::loads(audit[0].at(0).as_text())),
            R"({"actor":"op-1","subject_actor":")" + actor +
                R"(","roles":["viewer","owner","viewer"],"active":true,"revision":1})");

  // Versions: 0 again conflicts, 1 moves on; a deactivated owner keeps its row.
  EXPECT_DENIED(provision(roles), "identity_revision_conflict", 409);
  // -1 is an integer, so it passes the argument check and fails as a mismatch with the stored
  // revision 1: 409, not 400.
  EXPECT_DENIED(provision(roles, Json(-1)), "identity_revision_conflict", 409);
  // The two refused calls did not advance the revision, so 1 is still the one to name. The
  // accepted calls run 0 to 1, 1 to 2 and 2 to 3.
  EXPECT_EQ(provision(Json::array({"owner"}), Json(1), Json(false)).at("revision"), Json(2));
  // The stored role is still owner here, so the refusal comes from the inactive flag alone.
  EXPECT_DENIED(identity().check("t1", actor, "usage", true), "identity_role_denied", 403);
  EXPECT_EQ(provision(Json::array({"owner"}), Json(2)).at("revision"), Json(3));
  identity().check("t1", actor, "manage", true);

  // The same subject in another tenant is its own row with the same actor.
  tenant("t2");
  EXPECT_EQ(provision(Json::array({"viewer"}), Json(0), Json(true), Json("sub-1"), kIssuer, "t2").at("actor"),
            Json(actor));
  // Both tenants share the actor string, so the tenant argument decides: viewer in t2 is refused
  // manage, owner in t1 passes by not throwing.
  EXPECT_DENIED(identity().check("t2", actor, "manage", true), "identity_role_denied", 403);
  identity().check("t1", actor, "manage", true);
}

TEST_P(IdentityTest, InvalidArgumentsAreRefusedBeforeAnythingIsRead) {
  // Each row spoils one argument and keeps the others valid, so a refusal can be pinned on that
  // argument.
  struct Case {
    const char* name;
    Json subject;
    std::string issuer;
    Json roles;
    Json active;
    Json expected;
  };
  const Json ok_roles = Json::array({"developer"});
  const std::vector<Case> cases = {
      {"empty subject", Json(""), kIssuer, ok_roles, Json(true), Json(0)},
      {"501 characters", Json(std::string(501, 'x')), kIssuer, ok_roles, Json(true), Json(0)},
      {"subject not text", Json(7), kIssuer, ok_roles, Json(true), Json(0)},
      {"plain http", Json("s"), "http://idp.example", ok_roles, Json(true), Json(0)},
      {"capital scheme", Json("s"), "HTTPS://idp.example", ok_roles, Json(true), Json(0)},
      {"no issuer", Json("s"), "", ok_roles, Json(true), Json(0)},
      {"no roles", Json("s"), kIssuer, Json::array(), Json(true), Json(0)},
      {"unknown role", Json("s"), kIssuer, Json::array({"owner", "Admin"}), Json(true), Json(0)},
      {"roles not a list", Json("s"), kIssuer, Json("owner"), Json(true), Json(0)},
      {"active as 1", Json("s"), kIssuer, ok_roles, Json(1), Json(0)},
      {"expected as true", Json("s"), kIssuer, ok_roles, Json(true), Json(true)},
      {"expected as 0.0", Json("s"), kIssuer, ok_roles, Json(true), Json(0.0)},
  };
  // Into a tenant that does not exist: the argument check comes first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DENIED(identity().provision("nobody", c.issuer, c.subject, c.roles, c.active, c.expected),
                  "invalid_identity", 400);
  }
  // Valid arguments for the same tenant give 401, which shows that the 400s above were decided
  // before the tenant was looked up.
  EXPECT_DENIED(provision(ok_roles, Json(0), Json(true), Json("s"), kIssuer, "nobody"), "unknown_tenant", 401);
  EXPECT_EQ(counts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  // Five hundred characters of several bytes each are within the limit.
  std::string wide;
  // One character takes two bytes here, so the subject is 1000 bytes long; a limit counted in
  // bytes would refuse it.
  for (int i = 0; i < 500; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(provision(ok_roles, Json(0), Json(true), Json(wide)).at("revision"), Json(1));
}

TEST_P(IdentityTest, ConcurrentFirstProvisionsLetOneWin) {
  if (memory()) GTEST_SKIP() << "one connection only";
  std::vector<std::unique_ptr<storage::Store>> stores;
  // One store per thread makes the two calls meet in the database and not in a shared store
  // object.
  for (int i = 0; i < 2; ++i) stores.push_back(open_store());
  std::atomic<int> won{0};
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is copied because the loop goes on changing it; the references hold because the
    // threads are joined before these locals end.
    threads.emplace_back([&, i] {
      try {
        of(*stores[static_cast<std::size_t>(i)])
            .provision("t1", kIssuer, Json("sub-1"), Json::array({"owner"}), Json(true), Json(0));
        ++won;
      } catch (const storage::Denied& denied) {
        // A refusal with another code is not counted, and the expected conflict count of 1 below
        // then fails.
        if (std::string_view(denied.code()) == "identity_revision_conflict") ++conflicts;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), 1);
  // One row and one audit entry: the losing call left neither behind.
  EXPECT_EQ(counts(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

INSTANTIATE_TEST_SUITE_P(Backends, IdentityTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::identity
