// Linking a desktop from the console as a browser does it: headless Chromium
// signed in on the service's origin, over DevTools.

#include <string>

#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "support/cdp/cdp.hpp"

namespace {

using namespace accounts_testing;
namespace cdp = test_support::cdp;

// Runs the device link as two parties: start_link and poll speak for the desktop over plain HTTP,
// while page_fetch makes a real Chromium page call the console's routes, so that the browser
// itself attaches cookie and origin. start_link keeps the device code in `device`, and poll sends
// whatever is there, so a poll always concerns the link started last. The test first approves,
// collects and revokes from the service's own origin, then repeats the approval from a page on
// another port, which must leave the new link pending.
class DeviceLinkBrowser : public AccountService {
 protected:
  std::string start_link() {
    const Reply reply = http(port, "POST", "/device/start", {"content-type: application/json"}, R"({"device":"box"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const core::Json record = core::strict_loads(reply.body);
    device = record.at("device_code").as_string();
    return record.at("user_code").as_string();
  }
  std::string poll() {
    return http(port, "POST", "/device/poll", {"content-type: application/json"},
                core::dumps(core::Json::object({{"device_code", device}})))
        .body;
  }
  // A same-origin fetch from the page, answered as "status body".
  std::string page_fetch(cdp::Browser& browser, const std::string& page, const std::string& path,
                         const std::string& body) {
    // The body is dumped as a JSON string, which is also a valid JavaScript literal, so quotes
    // inside it cannot end the script's string early.
    return browser
        .evaluate(page, "fetch('" + path + "', {method: 'POST', headers: {'content-type': 'application/json'}, body: " +
                            core::dumps(core::Json(body)) + "}).then(async r => r.status + ' ' + await r.text())")
        .as_string();
  }
  std::string device;
};

TEST_F(DeviceLinkBrowser, TheConsoleApprovesATypedCodeAndAnotherSiteCannot) {
  ASSERT_TRUE(start()) << err();
  const std::uint16_t q = start_other_site();
  ASSERT_NE(q, 0);

  const std::string service = "http://localhost:" + std::to_string(port);
  cdp::Browser browser(dir / "chromium");
  const std::string page = browser.open_page();
  // Page script cannot write an HttpOnly cookie, so DevTools puts the session straight into the
  // browser's jar.
  const core::Json set = browser.call(
      "Network.setCookie",
      core::Json::object({{"name", "pelmora_session"}, {"value", cookie()}, {"url", service + "/"}, {"path", "/"},
                          {"httpOnly", true}, {"secure", true}, {"sameSite", "Lax"}})
          .as_object(),
      page);
  ASSERT_TRUE(set.find("success")->as_bool());
  // page_fetch uses relative paths, so the page must already be on the service's origin.
  browser.navigate(page, service + "/health");

  std::string typed = start_link();
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string code = core::dumps(core::Json::object({{"user_code", typed}}));
  const std::string shown = page_fetch(browser, page, "/device/lookup", code);
  EXPECT_TRUE(shown.starts_with(R"(200 {"device":"box","ip":"127.0.0.1","age":)")) << shown;
  EXPECT_EQ(page_fetch(browser, page, "/device/approve", code), R"(200 {"ok":true})");
  const core::Json delivered = core::strict_loads(poll());
  ASSERT_EQ(delivered.at("status").as_string(), "approved");
  // The first poll consumed the link, so the key is handed out once.
  EXPECT_EQ(poll(), R"({"status":"expired"})");
  const std::string id = core::sha256_hex(delivered.at("key").as_string()).substr(0, 16);
  const std::string listed =
      browser.evaluate(page, "fetch('/account/keys').then(r => r.json()).then(j => j.keys.map(k => k.id).join())")
          .as_string();
  EXPECT_EQ(listed, id);
  EXPECT_EQ(page_fetch(browser, page, "/account/keys/revoke", R"({"id":")" + id + R"("})"), R"(200 {"revoked":true})");

  // From a page of another origin the browser sends the cookie along, and
  // the service refuses: the link stays pending.
  std::string again = start_link();
  browser.navigate(page, "http://localhost:" + std::to_string(q) + "/health");
  // Ports do not separate sites, so even a Lax cookie travels here and only the origin differs.
  // The inner dumps builds the JSON body, the outer one its JavaScript literal. A no-cors answer
  // is opaque to the page, hence the status is read from DevTools events below.
  browser.evaluate(page, "fetch('" + service + "/device/approve', {method: 'POST', credentials: 'include', mode: "
                         "'no-cors', body: " + core::dumps(core::Json(core::dumps(core::Json::object({{"user_code", again}})))) +
                         "}).then(() => 'sent', e => String(e))");
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        for (const auto& event : browser.events("Network.responseReceived", page)) {
          const core::Json& response = *event.find("params")->find("response");
          // The page's own approval earlier answered 200; this one must be refused.
          if (response.find("url")->as_string() == service + "/device/approve" &&
              response.find("status")->as_int() == 401) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(poll(), R"({"status":"pending"})");
}

}  // namespace
