// The OAuth credential vault: sealed, revisioned credentials and the refresh
// lease kept in them, on every backend.
#include "brindlecoast/service/oauth_vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"

namespace brindlecoast::service::oauth_vault {
namespace {

using core::Json;
using durable::testing::kNow;

// The vault takes 64 lowercase hex digits as a server key. The refused writes below show the
// bounds: 63 characters, an upper-case letter and a 'g' each fail the scope check.
const std::string kServer(64, 'a');

class OAuthVaultTest : public durable::testing::DurableTest {
 protected:
  // Writes need an enabled tenant, so "a" is made before each test body. store_ can be empty after
  // the base setup, and the guard keeps tenant() from running without a store.
  void SetUp() override {
    DurableTest::SetUp();
    if (store_) tenant("a");
  }
  OAuthVault& vault() { return oauth_vault::of(store()); }

  // An enrolled record: tokens issued at `issued`, lasting `expires_in`.
  static Json enrolment(const Json& expires_in, const Json& client = Json::object({{"client_id", "c"}}),
                        double issued = kNow, const char* refresh = "r0") {
    // A null expires_in or refresh leaves the member out instead of storing null. The first gives
    // a token that does not run out, the second a record that cannot be refreshed.
    Json tokens = Json::object({{"access_token", "a0"}, {"token_type", "Bearer"}});
    if (!expires_in.is_null()) tokens["expires_in"] = expires_in;
    if (refresh != nullptr) tokens["refresh_token"] = refresh;
    return Json::object({{"tokens", tokens}, {"client", client}, {"issued_at", issued}, {"refresh_state", "ready"}});
  }
  // Each call reads and opens the row again, so it shows what is stored and not what a test last
  // wrote. The optional is dereferenced unchecked: a record must exist before stored() or
  // revision() is used.
  Json stored() { return vault().read("a", kServer)->value; }
  std::int64_t revision() { return vault().read("a", kServer)->revision; }
  std::int64_t audits() {
    return count("audit", "action = 'oauth.credentials_updated'");
  }
};

TEST_P(OAuthVaultTest, WritesCompareAndSwapOnTheRevisionAndSealEachRowToItsColumns) {
  // A missing row is an empty result, not an error.
  EXPECT_FALSE(vault().read("a", kServer).has_value());
  const Json record = Json::object({{"tokens", Json::object({{"access_token", "t\u00e9"}})}, {"z", 1}});
  // The last argument is the revision the caller believes is current, with 0 for no row yet. The
  // return value is the new revision, to be passed to the next write.
  EXPECT_EQ(vault().write("a", kServer, record, 0), 1);
  // The row is now at 1. Both a stale 0 and a 2 that lies ahead are refused, so only the exact
  // current revision is accepted.
  EXPECT_DENIED(vault().write("a", kServer, record, 0), "credential_revision_conflict", 409);
  EXPECT_DENIED(vault().write("a", kServer, record, 2), "credential_revision_conflict", 409);
  const std::string first = rows("SELECT ciphertext FROM pelmora_oauth_credentials").at(0).at(0).as_bytes();
  clock_.set_wall(kNow + 5);
  EXPECT_EQ(vault().write("a", kServer, record, 1), 2);
  std::vector<sql::Row> row = rows("SELECT ciphertext, revision, updated FROM pelmora_oauth_credentials");
  ASSERT_EQ(row.size(), 1u);
  // The same record sealed at revision 2 must not give the bytes it gave at revision 1, so equal
  // contents cannot be seen by comparing rows.
  EXPECT_NE(row[0].at(0).as_bytes(), first);
  EXPECT_EQ(row[0].at(2).as_double(), kNow + 5);
  // No token text reaches the table in the clear.
  EXPECT_EQ(row[0].at(0).as_bytes().find("access_token"), std::string::npos);
  std::optional<StoredCredential> read = vault().read("a", kServer);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->revision, 2);
  EXPECT_TRUE(read->value.identical(record)) << core::dumps(read->value);
  EXPECT_EQ(vault().write("a", kServer, record, 2), 3);

  // One audit row per accepted write, naming the key and revision only.
  std::vector<sql::Row> audit = rows("SELECT details FROM audit WHERE action = 'oauth.credentials_updated'");
  // Five writes were tried and two refused. Three rows show that a refused write leaves no audit
  // entry behind.
  ASSERT_EQ(audit.size(), 3u);
  std::set<std::int64_t> revisions;
  for (const sql::Row& r : audit) {
    const Json details = core::loads(r.at(0).as_text());
    // The member count is checked as well as the names, so a token or any other extra detail added
    // to the audit row fails here.
    EXPECT_EQ(details.as_object().size(), 2u);
    EXPECT_EQ(details.at("server"), Json(kServer));
    revisions.insert(details.at("revision").as_int());
  }
  EXPECT_EQ(revisions, (std::set<std::int64_t>{1, 2, 3}));

  // A revision changed by hand, or a row moved to another server, no longer
  // opens.
  exec("UPDATE pelmora_oauth_credentials SET revision = 4");
  // The revision column is part of what the row is sealed to. This row was sealed with revision 3,
  // so opening it with 4 fails even though the ciphertext itself was not touched.
  EXPECT_DENIED(vault().read("a", kServer), "stored_content_unavailable", 503);
  // The revision goes back to 3 so that the server is the only column that differs from the
  // sealing. The failure then comes from the moved row alone.
  exec("UPDATE pelmora_oauth_credentials SET revision = 3, server = :s", {{"s", std::string(64, 'b')}});
  EXPECT_DENIED(vault().read("a", std::string(64, 'b')), "stored_content_unavailable", 503);
}

TEST_P(OAuthVaultTest, BadWritesAreRefusedBeforeAnyDatabaseWork) {
  tenant("off", Json::object());
  // This tenant exists but is disabled, so a write that gets as far as the tenant check is denied
  // with tenant_inactive.
  exec("UPDATE tenants SET enabled = :f WHERE id = 'off'", {{"f", false}});
  const Json record = Json::object();
  struct Case {
    std::string server;
    Json value;
    Json expected;
    const char* message;
  };
  // The expected revision is passed as Json so that its type can be checked: true and 1.0 are
  // refused although they could convert to 1. The value must be an object, so an array fails with
  // the same message.
  const std::vector<Case> cases = {
      {std::string(63, 'a'), record, 0, "invalid credential scope"},
      {std::string(63, 'a') + "A", record, 0, "invalid credential scope"},
      {std::string(63, 'a') + "g", record, 0, "invalid credential scope"},
      {kServer, Json::array({1}), 0, "invalid credential revision or value"},
      {kServer, record, true, "invalid credential revision or value"},
      {kServer, record, -1, "invalid credential revision or value"},
      {kServer, record, 1.5, "invalid credential revision or value"},
      {kServer, record, 1.0, "invalid credential revision or value"},
  };
  for (const Case& c : cases) {
    // Getting the same InvalidValue for the disabled tenant as for the enabled one proves the
    // order: arguments are checked before the tenant is looked at.
    for (const char* who : {"a", "off"}) {
      try {
        vault().write(who, c.server, c.value, c.expected);
        // Reached only when write() returns. An exception of another type, such as a denial for
        // the disabled tenant, is not caught here and fails the test too.
        ADD_FAILURE() << c.message << " accepted";
      } catch (const core::InvalidValue& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
  // The size limit counts UTF-8 bytes of the wire form: {"p":"..."} is 8
  // bytes around the text.
  const Json exact = Json::object({{"p", std::string(65'526, 'x') + "\u00e9"}});
  // 8 bytes of frame, 65,526 of 'x' and 2 for the accented letter make 65,536. Counting characters
  // would give 65,535, so the test tells the two ways of counting apart.
  ASSERT_EQ(core::dumps(exact).size(), 65'536u);
  EXPECT_EQ(vault().write("a", kServer, exact, 0), 1);
  try {
    // One more 'x' makes 65,537 bytes. The expected revision 1 is the right one, so only the size
    // can be the reason for the refusal.
    vault().write("a", kServer, Json::object({{"p", std::string(65'527, 'x') + "\u00e9"}}), 1);
    ADD_FAILURE() << "over the size limit";
  } catch (const core::InvalidValue& error) {
    EXPECT_STREQ(error.what(), "credential size limit");
  }
  // With valid arguments the disabled tenant is finally reached, and the error changes from
  // InvalidValue to a denial.
  EXPECT_DENIED(vault().write("off", kServer, record, 0), "tenant_inactive", 403);
  // Of all the writes in this test only the one exactly at the size limit was accepted.
  EXPECT_EQ(audits(), 1);
}

TEST_P(OAuthVaultTest, ClaimsHandOutValidTokensAndOneLeaseWhenExpired) {
  EXPECT_DENIED(claim_refresh(vault(), "a", kServer, kNow), "upstream_oauth_enrollment_required", 503);
  // Issued at kNow for 3600 seconds, so the token ends at kNow + 3600. The claim times below are
  // measured against that.
  vault().write("a", kServer, enrolment(3600), 0);
  // Valid while more than 30 s are left.
  EXPECT_TRUE(claim_refresh(vault(), "a", kServer, kNow + 3569).identical(Json::object({{"access_token", "a0"}})));
  // Handing out a token that is still valid must not write. Otherwise each reader would raise the
  // revision and make other writers conflict.
  EXPECT_EQ(revision(), 1);
  // Exactly 30 s are left here, which is no longer more than 30, so this claim gets a lease where
  // the one a second earlier got the token.
  Json ticket = claim_refresh(vault(), "a", kServer, kNow + 3570);
  ASSERT_TRUE(ticket.find("lease") != nullptr) << core::dumps(ticket);
  const std::string lease = ticket.at("lease").as_string();
  EXPECT_EQ(lease.size(), 32u);
  EXPECT_EQ(lease.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The ticket carries the old tokens and the client record, so the lease holder can do the
  // refresh without reading the vault again.
  EXPECT_EQ(ticket.at("tokens").at("refresh_token"), Json("r0"));
  EXPECT_EQ(ticket.at("client").at("client_id"), Json("c"));
  EXPECT_EQ(stored().at("refresh_state"), Json("pending"));
  // A lease lasts 30 s from the claim: 3570 + 30 = 3600. That this is also the end of the token is
  // a coincidence of the numbers.
  EXPECT_EQ(stored().at("refresh_lease").at("expires"), Json(kNow + 3600.0));
  EXPECT_EQ(revision(), 2);
  // Others wait while the lease runs.
  EXPECT_TRUE(claim_refresh(vault(), "a", kServer, kNow + 3599.5).identical(Json::object({{"busy", true}})));
  EXPECT_EQ(revision(), 2);

  // The holder stores a token without a refresh token: the old one stays.
  clock_.set_wall(kNow + 4000);
  // No time is passed in: issued_at comes from the store's clock, just set to kNow + 4000. That is
  // past the lease's end at kNow + 3600, which does not stop the holder from finishing.
  finish_refresh(vault(), "a", kServer, lease, Json::object({{"access_token", "a1"}, {"token_type", "bearer"},
                                                              {"expires_in", 60}, {"unknown", 1}}));
  Json after = stored();
  // The response is normalised before it is stored: "bearer" becomes "Bearer" and the unknown
  // member is dropped. The old refresh token is then carried over, since without it the next
  // refresh would need a new enrolment.
  EXPECT_TRUE(after.at("tokens").identical(Json::object(
      {{"access_token", "a1"}, {"token_type", "Bearer"}, {"expires_in", 60}, {"refresh_token", "r0"}})))
      << core::dumps(after);
  EXPECT_EQ(after.at("issued_at"), Json(kNow + 4000));
  EXPECT_EQ(after.at("refresh_state"), Json("ready"));
  EXPECT_EQ(after.find("refresh_lease"), nullptr);
  EXPECT_EQ(revision(), 3);
  // The lease is gone: finishing again conflicts and changes nothing.
  EXPECT_DENIED(finish_refresh(vault(), "a", kServer, lease), "upstream_oauth_refresh_conflict", 409);
  EXPECT_EQ(revision(), 3);

  // A new refresh token replaces the old one.
  const std::string second = claim_refresh(vault(), "a", kServer, kNow + 4031).at("lease").as_string();
  EXPECT_NE(second, lease);
  // A lease is running, but under another id. The first holder must not be able to end the second
  // holder's lease.
  EXPECT_DENIED(finish_refresh(vault(), "a", kServer, lease), "upstream_oauth_refresh_conflict", 409);
  finish_refresh(vault(), "a", kServer, second, Json::object({{"access_token", "a2"}, {"refresh_token", "r1"}}));
  EXPECT_EQ(stored().at("tokens").at("refresh_token"), Json("r1"));
  // No expires_in: valid at any time, without a write.
  EXPECT_TRUE(claim_refresh(vault(), "a", kServer, kNow + 1e9).identical(Json::object({{"access_token", "a2"}})));
  // The five revisions are the enrolment, then a lease and a finish for each of the two refreshes.
  EXPECT_EQ(revision(), 5);
}

TEST_P(OAuthVaultTest, AnExpiredLeaseOrAFailedRefreshMarksTheCredentialForReenrolment) {
  vault().write("a", kServer, enrolment(1), 0);
  // The token ended at kNow + 1, so this claim leases until kNow + 40.
  const std::string lease = claim_refresh(vault(), "a", kServer, kNow + 10).at("lease").as_string();
  // Expiry equal to now counts as expired.
  EXPECT_TRUE(claim_refresh(vault(), "a", kServer, kNow + 40).identical(Json::object({{"reauth_required", true}})));
  EXPECT_EQ(stored().at("refresh_state"), Json("reauth_required"));
  // The lease id stays in the record after the lease has run out. Removing it here would make the
  // late finish below impossible.
  EXPECT_EQ(stored().at("refresh_lease").at("id"), Json(lease));
  // The claim that finds the expired lease reports reauth_required in its ticket and stores that
  // state. Claims after it meet the stored state and are denied.
  EXPECT_DENIED(claim_refresh(vault(), "a", kServer, kNow + 41), "upstream_oauth_reauthentication_required", 503);
  // The late holder can still finish: its lease id alone decides.
  finish_refresh(vault(), "a", kServer, lease, Json::object({{"access_token", "a1"}}));
  EXPECT_EQ(stored().at("refresh_state"), Json("ready"));

  // A failed refresh: reauth_required and no lease.
  vault().write("a", kServer, enrolment(1), revision());  // re-enrolment replaces the record whole
  const std::string third = claim_refresh(vault(), "a", kServer, kNow + 100).at("lease").as_string();
  // Without a token argument the call reports a failed refresh. The lease is removed as well, so
  // this id cannot finish later.
  finish_refresh(vault(), "a", kServer, third);
  EXPECT_EQ(stored().at("refresh_state"), Json("reauth_required"));
  EXPECT_EQ(stored().find("refresh_lease"), nullptr);

  // A refresh that consumed no grant hands the lease back: the old tokens
  // stay and the next claim leases again.
  vault().write("a", kServer, enrolment(1), revision());
  const std::string unsent = claim_refresh(vault(), "a", kServer, kNow + 100).at("lease").as_string();
  // Releasing checks the lease id just as finishing does, so a caller without the lease cannot
  // free it for others.
  EXPECT_DENIED(release_refresh(vault(), "a", kServer, "0"), "upstream_oauth_refresh_conflict", 409);
  release_refresh(vault(), "a", kServer, unsent);
  EXPECT_EQ(stored().at("refresh_state"), Json("ready"));
  EXPECT_EQ(stored().find("refresh_lease"), nullptr);
  EXPECT_EQ(stored().at("tokens").at("refresh_token"), Json("r0"));
  // The state is ready but the token is still expired, so a claim one second later gets a new
  // lease at once, not "busy".
  EXPECT_NE(claim_refresh(vault(), "a", kServer, kNow + 101).find("lease"), nullptr);

  // A token that is no token record rolls back and leaves the lease.
  vault().write("a", kServer, enrolment(1), revision());
  const std::string fourth = claim_refresh(vault(), "a", kServer, kNow + 100).at("lease").as_string();
  const std::int64_t before = revision();
  // The lifetime must be an integer, so the double 3600.0 is refused even though its value is
  // whole.
  EXPECT_THROW(finish_refresh(vault(), "a", kServer, fourth, Json::object({{"access_token", "x"}, {"expires_in", 3600.0}})),
               core::InvalidValue);
  EXPECT_EQ(revision(), before);
  // The lease survives the refused response, so its holder can still finish with a proper one or
  // release it.
  EXPECT_EQ(stored().at("refresh_lease").at("id"), Json(fourth));
}

TEST_P(OAuthVaultTest, ClaimsRefuseRecordsThatCannotRefresh) {
  struct Case {
    Json record;
    const char* code;
  };
  // These expired records lack a refresh token, lack a usable client_id, lack the secret their
  // method needs, or name an unsupported method. An empty string counts as missing, and
  // private_key_jwt is refused even with a secret present.
  const std::vector<Case> cases = {
      {enrolment(1, Json::object({{"client_id", "c"}}), kNow, nullptr), "upstream_oauth_enrollment_required"},
      {enrolment(1, Json::object({{"client_id", ""}})), "upstream_oauth_enrollment_required"},
      {enrolment(1, Json::object({{"client_id", "c"}, {"token_endpoint_auth_method", "client_secret_basic"}})),
       "upstream_oauth_client_secret_missing"},
      {enrolment(1, Json::object({{"client_id", "c"}, {"token_endpoint_auth_method", "client_secret_post"},
                                  {"client_secret", ""}})),
       "upstream_oauth_client_secret_missing"},
      {enrolment(1, Json::object({{"client_id", "c"}, {"token_endpoint_auth_method", "private_key_jwt"},
                                  {"client_secret", "s"}})),
       "upstream_oauth_auth_method_unsupported"},
  };
  std::int64_t rev = 0;
  for (const Case& c : cases) {
    // Each record replaces the one before it, so the returned revision is kept as the expected one
    // for the next round.
    rev = vault().write("a", kServer, c.record, rev);
    EXPECT_DENIED(claim_refresh(vault(), "a", kServer, kNow + 100), c.code, 503);
    // The refusal comes before a lease is stored. A lease written here would block the credential
    // for a refresh that cannot happen.
    EXPECT_EQ(revision(), rev) << c.code;
  }
  rev = vault().write(
      "a", kServer,
      enrolment(1, Json::object({{"client_id", "c"}, {"token_endpoint_auth_method", "client_secret_basic"},
                                 {"client_secret", "s"}})),
      rev);
  // The counterpart to the cases above: the same method with its secret present does get a lease.
  EXPECT_NE(claim_refresh(vault(), "a", kServer, kNow + 100).find("lease"), nullptr);
}

TEST(OAuthTokenRecord, AcceptsOnlyTheTokenResponseForm) {
  EXPECT_TRUE(token_record(Json::object({{"refresh_token", nullptr}, {"expires_in", 10}, {"access_token", "t"},
                                         {"token_type", "BEARER"}, {"scope", "s"}, {"x", 1}}))
                  .identical(Json::object({{"access_token", "t"}, {"token_type", "Bearer"}, {"expires_in", 10},
                                           {"scope", "s"}})));
  // The wrong types include a double, a bool and a numeric string for expires_in. None of them is
  // converted.
  for (const Json& bad : {Json::array(), Json::object(), Json::object({{"access_token", 1}}),
                          Json::object({{"access_token", "t"}, {"token_type", "mac"}}),
                          Json::object({{"access_token", "t"}, {"expires_in", 3600.0}}),
                          Json::object({{"access_token", "t"}, {"expires_in", true}}),
                          Json::object({{"access_token", "t"}, {"expires_in", "3600"}}),
                          Json::object({{"access_token", "t"}, {"refresh_token", 5}})}) {
    EXPECT_THROW(token_record(bad), core::InvalidValue) << core::dumps(bad);
  }
  // This is the text a row is sealed to: a format tag, tenant, server and revision. As a JSON
  // array the fields stay apart, so no two different sets of columns give the same text.
  EXPECT_EQ(aad("acme", "k", 2), "[\"oauth.v1\",\"acme\",\"k\",2]");
}

// Many callers claiming an expired token at once, each on its own store when
// the database has more than one: exactly one lease is handed out.
TEST_P(OAuthVaultTest, ConcurrentClaimsGrantOneLease) {
  if (memory()) GTEST_SKIP() << "one connection";
  vault().write("a", kServer, enrolment(1), 0);
  std::vector<std::unique_ptr<storage::Store>> stores;
  // Four stores serve sixteen threads, four threads to each. That races callers on one store as
  // well as callers on different stores.
  for (int i = 0; i < 4; ++i) stores.push_back(open_store());
  std::atomic<int> leases = 0;
  std::atomic<int> busy = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // All threads claim at the same time value, so the winner's lease, which ends at kNow + 130,
      // looks expired to none of the others. A claim that loses the race must answer busy and not
      // throw, since an exception leaving a thread ends the process.
      Json ticket = claim_refresh(oauth_vault::of(*stores[i % stores.size()]), "a", kServer, kNow + 100);
      if (ticket.find("lease") != nullptr) ++leases;
      if (ticket.find("busy") != nullptr) ++busy;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(leases.load(), 1);
  EXPECT_EQ(busy.load(), 15);
  // One revision for the enrolment and one for the single lease. The fifteen busy answers wrote
  // nothing.
  EXPECT_EQ(revision(), 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, OAuthVaultTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::oauth_vault
