// The operator console from a browser holding the operator's cookie: a page
// of another loopback origin can neither post a form to an action nor get a
// JSON fetch past the browser's preflight.

#include <memory>
#include <string>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "support/cdp/cdp.hpp"

namespace {

using namespace accounts_testing;
namespace cdp = test_support::cdp;

class OperatorBrowser : public AccountService {
 protected:
  std::int64_t grants() {
    brindlecoast::service::storage::Store store(url, "", false, "", brindlecoast::service::storage_modules());
    auto c = store.engine().connect();
    return c->execute("SELECT COUNT(*) FROM audit WHERE action = 'admin.grant'").scalar().as_int();
  }
};

TEST_F(OperatorBrowser, AnotherOriginCannotActWithTheOperatorsCookie) {
  ASSERT_TRUE(start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                     "PELMORA_ADMIN_EMAILS= Op@X.com ,,", "PELMORA_NOTICES=off"}))
      << err();
  const std::uint16_t q =
      start_other_site({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret, "PELMORA_NOTICES=off"});
  ASSERT_NE(q, 0);

  const std::string service = "http://localhost:" + std::to_string(port);
  const std::string operator_cookie =
      mint(secret, R"({"t":")" + std::string(kTenant) + R"(","e":"Op@X.com","exp":)" + exp_in(3600) + "}");
  cdp::Browser browser(dir / "chromium");
  const std::string page = browser.open_page();
  const core::Json set = browser.call(
      "Network.setCookie",
      core::Json::object({{"name", "pelmora_session"}, {"value", operator_cookie}, {"url", service + "/"},
                          {"path", "/"}, {"httpOnly", true}, {"secure", true}, {"sameSite", "Lax"}})
          .as_object(),
      page);
  ASSERT_TRUE(set.find("success")->as_bool());
  // The cookie works from the console's own origin.
  browser.navigate(page, service + "/admin/api/me");
  EXPECT_EQ(browser.evaluate(page, "document.body.innerText").as_string(), R"({"email":"op@x.com"})");

  const std::string body = R"({"tenant":")" + std::string(kTenant) + R"(","product":"payg"})";
  browser.navigate(page, "http://localhost:" + std::to_string(q) + "/health");
  // A JSON fetch needs a preflight, which the service never grants.
  EXPECT_EQ(browser
                .evaluate(page, "fetch('" + service + "/admin/api/grant', {method: 'POST', credentials: 'include', "
                                "headers: {'content-type': 'application/json'}, body: '" + body +
                                "'}).then(r => 'answered ' + r.status, e => 'refused')")
                .as_string(),
            "refused");
  // A form posts text/plain without asking; the guard refuses it.
  browser.evaluate(page,
                   "(() => { const f = document.createElement('form'); f.method = 'POST'; f.enctype = 'text/plain'; "
                   "f.action = '" + service + "/admin/api/grant'; const i = document.createElement('input'); "
                   "i.name = '{\"tenant\":\"" + std::string(kTenant) + "\",\"product\":\"payg\",\"x\":\"'; "
                   "i.value = '\"}'; f.appendChild(i); document.body.appendChild(f); f.submit(); return 'sent'; })()");
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        for (const auto& event : browser.events("Network.responseReceived", page)) {
          const core::Json& response = *event.find("params")->find("response");
          // The fetch's refused preflight may come first.
          if (response.find("url")->as_string() == service + "/admin/api/grant" &&
              response.find("status")->as_int() == 403) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(grants(), 0);
}

}  // namespace
