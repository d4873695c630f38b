// The web session as a browser holds it: headless Chromium over DevTools
// against build/service/pelmora-accounts on localhost.

#include <memory>
#include <string>

#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "support/cdp/cdp.hpp"

namespace {

using namespace accounts_testing;
namespace cdp = test_support::cdp;

// The pelmora_session cookie of the jar behind `session`, if any.
std::optional<core::Json> session_cookie(cdp::Browser& browser, const std::string& session, const std::string& url) {
  const core::Json jar = browser.call("Network.getCookies", core::Json::object({{"urls", core::JsonArray{core::Json(url)}}}).as_object(), session);
  for (const auto& cookie : jar.find("cookies")->as_array()) {
    if (cookie.find("name")->as_string() == "pelmora_session") return cookie;
  }
  return std::nullopt;
}

using AccountBrowser = AccountService;

TEST_F(AccountBrowser, SignOutEverywhereFromThisSiteOnlyEndsTheCookieInEveryProfile) {
  ASSERT_TRUE(start()) << err();
  // A second site on another port of the same host, to post from.
  const std::uint16_t q = start_other_site();
  ASSERT_NE(q, 0);

  const std::string service = "http://localhost:" + std::to_string(port);
  const std::string ck = cookie();
  cdp::Browser browser(dir / "chromium");
  const std::string page = browser.open_page();
  const std::string second = browser.open_page(browser.new_context());
  for (const std::string& s : {page, second}) {
    const core::Json set = browser.call(
        "Network.setCookie",
        core::Json::object({{"name", "pelmora_session"}, {"value", ck}, {"url", service + "/"}, {"path", "/"},
                            {"httpOnly", true}, {"secure", true}, {"sameSite", "Lax"}})
            .as_object(),
        s);
    ASSERT_TRUE(set.find("success")->as_bool());
    auto held = session_cookie(browser, s, service + "/");
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->find("httpOnly")->as_bool());
    EXPECT_TRUE(held->find("secure")->as_bool());
    browser.navigate(s, service + "/auth/session");
    EXPECT_EQ(browser.evaluate(s, "document.body.innerText").as_string(), R"({"signed_in":true,"email":"a@b.c"})");
    EXPECT_EQ(browser.evaluate(s, "document.cookie").as_string(), "");  // HttpOnly: no script reads it
  }

  // From the other site: the browser sends the cookie, the service refuses.
  browser.navigate(page, "http://localhost:" + std::to_string(q) + "/health");
  browser.evaluate(page, "fetch('" + service + "/auth/logout-everywhere', {method: 'POST', credentials: 'include', mode: "
                   "'no-cors'}).then(() => 'sent', e => String(e))");
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        for (const auto& event : browser.events("Network.responseReceived", page)) {
          const core::Json& response = *event.find("params")->find("response");
          if (response.find("url")->as_string() == service + "/auth/logout-everywhere") {
            return response.find("status")->as_int() == 401;
          }
        }
        return false;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(session_cookie(browser, page, service + "/"));
  browser.navigate(page, service + "/auth/session");
  EXPECT_EQ(browser.evaluate(page, "document.body.innerText").as_string(), R"({"signed_in":true,"email":"a@b.c"})");

  // From the service's own pages: signed out here, and the cookie is gone.
  browser.navigate(page, service + "/health");
  EXPECT_EQ(browser.evaluate(page, "fetch('/auth/logout-everywhere', {method: 'POST'}).then(async r => r.status + ' ' + "
                                   "await r.text())")
                .as_string(),
            R"(200 {"ok":true})");
  EXPECT_FALSE(session_cookie(browser, page, service + "/"));

  // The other profile still holds the old cookie, which no longer counts.
  ASSERT_TRUE(session_cookie(browser, second, service + "/"));
  browser.navigate(second, service + "/auth/session?again");
  EXPECT_EQ(browser.evaluate(second, "document.body.innerText").as_string(), R"({"signed_in":false})");
}

}  // namespace
