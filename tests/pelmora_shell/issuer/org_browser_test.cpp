// Organisations as two people use them from their browsers: headless
// Chromium with two profiles against build/service/pelmora-accounts on
// localhost, the invitation mailed through the fake mail provider.

#include <memory>
#include <string>

#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "support/cdp/cdp.hpp"
#include "support/fake_mail/fake_mail.hpp"
#include "support/fake_provider/test_ca.hpp"

namespace {

using namespace accounts_testing;
namespace cdp = test_support::cdp;

// Signs people in by planting a session cookie in a browser profile, so no sign-in page is
// involved. The tenants are made in SetUp, but the service is started by the test, which needs the
// mail provider's address for its settings.
class OrgBrowser : public AccountService {
 protected:
  void SetUp() override {
    AccountService::SetUp();
    const std::string cli = test_support::built_executable("service/pelmora");
    for (const char* tenant : {"g-alice", "g-bob"}) {
      auto made = test_support::run_process({cli, "--config", (dir / "c.json").string(), "tenant-create", tenant});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    std::filesystem::create_directories(dir / "tls");
    // The certificate files must exist before the fake provider is given their paths. The service
    // is later told to trust the same authority through PELMORA_CA_FILE.
    certificates = test_support::make_test_certificates(dir / "tls");
    fake = std::make_unique<test_support::FakeMail>(
        test_support::FakeMailOptions{certificates.cert_file.string(), certificates.key_file.string(), "", "", 0});
  }
  std::string token_for(const std::string& tenant, const std::string& email) const {
    // Signed with the secret the service is started with, so the service takes the token as its
    // own. It holds the tenant, the address and an expiry from exp_in(3600).
    return mint(secret, R"({"t":")" + tenant + R"(","e":")" + email + R"(","exp":)" + exp_in(3600) + "}");
  }

  // A page of its own profile, signed in, on the service's origin.
  std::string signed_in_page(cdp::Browser& browser, const std::string& token) {
    // A context of its own keeps the cookies of the two people apart within one browser.
    const std::string page = browser.open_page(browser.new_context());
    const core::Json set = browser.call(
        "Network.setCookie",
        core::Json::object({{"name", "pelmora_session"}, {"value", token}, {"url", service + "/"}, {"path", "/"},
                            {"httpOnly", true}, {"secure", true}, {"sameSite", "Lax"}})
            .as_object(),
        page);
    EXPECT_TRUE(set.find("success")->as_bool());
    // Loading a page of the service gives later scripts its origin, so fetch can use bare paths
    // and the cookie goes along. Secure works over plain http here because the host is localhost.
    browser.navigate(page, service + "/health");
    return page;
  }

  // The page's fetch of `path` on its own origin: {"status", "body"}.
  static core::Json fetch(cdp::Browser& browser, const std::string& page, const std::string& path,
                          const std::string& body = "") {
    // An empty body means a GET. A body that is already JSON text is dumped once more, which
    // quotes it as a JavaScript string literal.
    const std::string options =
        body.empty() ? "{}"
                     : "{method: 'POST', headers: {'content-type': 'application/json'}, body: " +
                           core::dumps(core::Json(body)) + "}";
    const core::Json out = browser.evaluate(
        page, "fetch(" + core::dumps(core::Json(path)) + ", " + options +
                  ").then(async r => JSON.stringify({status: r.status, body: await r.json()}))");
    // The script hands back one string made by JSON.stringify, so it is parsed here into status
    // and body.
    return core::loads(out.as_string());
  }

  test_support::TestCertificates certificates;
  std::unique_ptr<test_support::FakeMail> fake;
  // Filled by the test once the port is known; signed_in_page builds its addresses from it and
  // must not be called earlier.
  std::string service;
};

TEST_F(OrgBrowser, InvitedByMailAcceptedFromTheConsoleThenRemoved) {
  ASSERT_TRUE(start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                     "PELMORA_RESEND_API_KEY=k", "PELMORA_RESEND_API_BASE=" + fake->url(),
                     "PELMORA_CA_FILE=" + certificates.ca_file.string()}))
      << err();
  service = "http://localhost:" + std::to_string(port);
  // A second site on another port of the same host, to post from.
  const std::uint16_t q = start_other_site();
  ASSERT_NE(q, 0);

  cdp::Browser browser(dir / "chromium");
  const std::string alice = signed_in_page(browser, token_for("g-alice", "alice@example.com"));
  const std::string bob = signed_in_page(browser, token_for("g-bob", "bob@example.com"));

  const core::Json made = fetch(browser, alice, "/orgs", R"({"name":"Acme Corp"})");
  ASSERT_EQ(made.find("status")->as_int(), 200) << core::dumps(made);
  const std::string org = made.find("body")->find("id")->as_string();
  const core::Json invited = fetch(browser, alice, "/orgs/" + org + "/invite", R"({"email":"bob@example.com"})");
  ASSERT_EQ(invited.find("status")->as_int(), 200) << core::dumps(invited);
  EXPECT_TRUE(invited.find("body")->find("emailed")->as_bool());
  const auto mails = fake->mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& text = mails[0].find("text")->as_string();
  // The token runs from behind "invite=", seven characters long, to the end of its line. The
  // length check of 32 confirms that the cut fell in the right places.
  const std::size_t at = text.find("invite=") + 7;
  const std::string mailed = text.substr(at, text.find('\n', at) - at);
  ASSERT_EQ(mailed.size(), 32u) << text;

  // Bob sees the invitation beside his organisations and takes it by id.
  const core::Json listed = fetch(browser, bob, "/orgs");
  ASSERT_EQ(listed.find("status")->as_int(), 200);
  const core::JsonArray& invites = listed.find("body")->find("invites")->as_array();
  ASSERT_EQ(invites.size(), 1u) << core::dumps(listed);
  EXPECT_EQ(invites[0].find("org")->as_string(), org);
  EXPECT_EQ(invites[0].find("name")->as_string(), "Acme Corp");
  const core::Json joined = fetch(browser, bob, "/orgs/invite/accept",
                                  R"({"id":)" + core::dumps(*invites[0].find("id")) + "}");
  ASSERT_EQ(joined.find("status")->as_int(), 200) << core::dumps(joined);
  EXPECT_EQ(joined.find("body")->find("seats")->as_int(), 2);
  // The mailed link no longer opens anything.
  const core::Json stale = fetch(browser, bob, "/orgs/invite/accept", R"({"token":")" + mailed + R"("})");
  // Bob accepted by id, yet the token from the mail is spent as well: both lead to one invitation,
  // which can be taken once.
  EXPECT_EQ(stale.find("status")->as_int(), 404);
  EXPECT_EQ(core::dumps(*stale.find("body")), R"({"error":{"type":"invite_invalid_or_expired"}})");

  // Alice removes bob; his very next look is refused.
  const core::Json console = fetch(browser, alice, "/orgs/" + org);
  ASSERT_EQ(console.find("status")->as_int(), 200);
  std::string bob_row;
  for (const core::Json& member : console.find("body")->find("members")->as_array()) {
    if (member.find("email")->as_string() == "bob@example.com" && member.find("status")->as_string() == "active") {
      // The id is kept in its JSON form, so it can be put into the next body whatever type it has.
      bob_row = core::dumps(*member.find("id"));
    }
  }
  ASSERT_FALSE(bob_row.empty()) << core::dumps(console);
  const core::Json removed = fetch(browser, alice, "/orgs/" + org + "/members/remove", R"({"id":)" + bob_row + "}");
  EXPECT_EQ(removed.find("status")->as_int(), 200) << core::dumps(removed);
  // Bob's cookie is unchanged and has not expired, so the refusal has to come from his membership
  // as it stands at this request.
  const core::Json gone = fetch(browser, bob, "/orgs/" + org);
  EXPECT_EQ(gone.find("status")->as_int(), 404);
  EXPECT_EQ(core::dumps(*gone.find("body")), R"({"error":{"type":"not_a_member"}})");

  // Another site's page cannot create an organisation with bob's cookie.
  browser.navigate(bob, "http://localhost:" + std::to_string(q) + "/health");
  // Ports do not count in what makes a site, so the Lax cookie travels with this post and the
  // refusal must rest on the Origin header. With no-cors the page cannot read the answer; its
  // promise says "sent" even for a 401.
  browser.evaluate(bob, "fetch('" + service + "/orgs', {method: 'POST', credentials: 'include', mode: 'no-cors', "
                        "body: '{\"name\":\"Evil\"}'}).then(() => 'sent', e => String(e))");
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        // The status is therefore taken from the browser's own network events, which may arrive
        // after the script has returned, hence the waiting.
        for (const auto& event : browser.events("Network.responseReceived", bob)) {
          const core::Json& response = *event.find("params")->find("response");
          // Its own GETs of /orgs came before, answered 200.
          if (response.find("url")->as_string() == service + "/orgs" && response.find("status")->as_int() == 401) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30)));
  browser.navigate(bob, service + "/health");
  // Bob has been removed from Acme Corp and founded nothing himself, so an entry here would be the
  // foreign page's organisation.
  EXPECT_TRUE(fetch(browser, bob, "/orgs").find("body")->find("orgs")->as_array().empty());
}

}  // namespace
