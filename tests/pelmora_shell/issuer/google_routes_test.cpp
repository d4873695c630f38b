// The Google sign-in routes through build/service/pelmora-accounts, with
// Google's key set served over TLS by a fake on loopback.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "accounts_fixture.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/webauth.hpp"
#include "support/cdp/cdp.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/signing_key.hpp"
#include "support/fake_provider/test_ca.hpp"

namespace {

using namespace accounts_testing;
using core::Json;
namespace sql = brindlecoast::service::sql;
using fs_path = std::filesystem::path;

// Tests Google sign-in end to end: a token is signed here or minted by the fake's command, posted
// to the service as JSON or as a form, and checked by the service against a key set it fetches
// over TLS from a fake provider. GoogleSignIn runs that provider inside the test and changes its
// answers through `mode`, while FakeGoogleProcess runs it as a separate process steered by a file.
// Results are read from the reply, its cookies, the database and the number of key fetches. Since
// a service process keeps fetched keys, the order of sign-ins within a test decides when a fetch
// happens. One key pair is shared by the signer and the served key set.
const test_support::SigningKey& google_key() {
  static const test_support::SigningKey key("gk1", "RS256");
  return key;
}

std::string now_plus(int seconds) { return exp_in(seconds); }

// Builds a token whose claims the service should accept, expiring 600 seconds from now. Passing
// `header` lets a test name another algorithm or key identifier while the claims stay good, so a
// refusal can only come from the header.
std::string token(const std::string& sub, const std::string& email, Json header = Json()) {
  return google_key().sign(Json::object({{"iss", "https://accounts.google.com"},
                                         {"aud", "cid"},
                                         {"exp", std::stoll(now_plus(600))},
                                         {"email", email},
                                         {"email_verified", true},
                                         {"sub", sub}}),
                           header);
}

// Differs from token() only in the nonce claim, which the id_token form is checked against.
std::string token_with_nonce(const std::string& sub, const std::string& email, const std::string& nonce) {
  return google_key().sign(Json::object({{"iss", "https://accounts.google.com"},
                                         {"aud", "cid"},
                                         {"exp", std::stoll(now_plus(600))},
                                         {"email", email},
                                         {"email_verified", true},
                                         {"sub", sub},
                                         {"nonce", nonce}}));
}

// Keeps the order in which the service sent the cookies; several tests index into the result and
// so fix that order.
std::vector<std::string> set_cookies(const Reply& reply) {
  std::vector<std::string> out;
  for (const auto& [name, value] : reply.headers)
    if (name == "set-cookie") out.push_back(value);
  return out;
}

// For "pelmora_session=abc; Max-Age=1" the name has 15 characters and the semicolon is at 19, so
// 19 - 15 - 1 = 3 characters are taken: "abc". A cookie that is missing and one that is cleared
// both give an empty string.
std::string cookie_value(const Reply& reply, const std::string& name) {
  for (const auto& line : set_cookies(reply)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1, line.find(';') - name.size() - 1);
  }
  return "";
}

// Adds a TLS key server to the account fixture. SetUp prepares it but does not start the service,
// so a test can create tenants or leave out the client identifier first and then call
// start(environment()).
class GoogleSignIn : public AccountService {
 protected:
  void SetUp() override {
    AccountService::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before more is built on it.
    if (HasFatalFailure() || IsSkipped()) return;
    std::filesystem::create_directories(dir / "tls");
    certificates = test_support::make_test_certificates(dir / "tls");
    test_support::FakeProviderOptions options;
    options.cert_file = certificates.cert_file.string();
    options.key_file = certificates.key_file.string();
    google.emplace(options);
    // Runs when the service asks for a page, while the test itself may be changing `mode`, hence
    // the atomic load. The mode is read anew for each request, so a change takes effect from the
    // next fetch on.
    google->respond([this](const test_support::RecordedRequest& request) -> std::optional<test_support::FakeReply> {
      if (request.target != "/certs") return std::nullopt;
      switch (mode.load()) {
        case Mode::Hanging: {
          test_support::FakeReply reply;
          reply.silence = true;
          return reply;
        }
        case Mode::NotJson: {
          test_support::FakeReply reply;
          reply.chunks.push_back({"<html>", 0});
          return reply;
        }
        case Mode::NotObject:
          return test_support::FakeReply::json(200, Json::array({}));
        // Removes the modulus from an otherwise good RSA key, which leaves valid JSON of the right
        // shape that still cannot verify anything.
        case Mode::KeyWithoutN: {
          Json jwk = google_key().jwk();
          jwk.as_object().erase("n");
          return test_support::FakeReply::json(200, Json::object({{"keys", Json::array({jwk})}}));
        }
        default:
          return test_support::FakeReply::json(200, Json::object({{"keys", Json::array({google_key().jwk()})}}));
      }
    });
  }

  // Points the service at the fake key server and at the test authority that signed its
  // certificate. With `with_client` false only the client identifier is missing, so everything
  // else is ready for a fetch.
  std::vector<std::string> environment(bool with_client = true) {
    std::vector<std::string> env = {"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                                    "PELMORA_GOOGLE_CERTS_URL=" + google->url() + "/certs",
                                    "PELMORA_CA_FILE=" + certificates.ca_file.string()};
    if (with_client) env.push_back("PELMORA_GOOGLE_CLIENT_ID=cid");
    return env;
  }

  Reply post_json(const std::string& credential, std::vector<std::string> headers = {}) {
    headers.push_back("content-type: application/json");
    return http(port, "POST", "/auth/google", headers, core::dumps(Json::object({{"credential", credential}})));
  }
  // The body goes out as given, so callers must pass it already form-encoded.
  Reply post_form(const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("content-type: application/x-www-form-urlencoded");
    return http(port, "POST", "/auth/google", headers, body);
  }

  // Returns the first column of each row and reads it as text, which is why callers cast their
  // counts to TEXT.
  std::vector<std::string> query(const std::string& sql_text) {
    sql::Engine engine(url);
    auto c = engine.connect();
    std::vector<std::string> out;
    for (const auto& row : c->execute(sql_text).rows) out.push_back(row.at(0).as_text());
    // Replacing the checkout gives up the connection before the engine is disposed of; otherwise
    // it would still be held at that point.
    c = sql::Checkout();
    engine.dispose();
    return out;
  }

  // Works on the database through the configuration file, so it needs no running service and can
  // prepare accounts before start().
  std::string cli(std::vector<std::string> args) {
    args.insert(args.begin(), {test_support::built_executable("service/pelmora"), "--config", (dir / "c.json").string()});
    auto run = test_support::run_process(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  // Keys is the normal case. The others make the key server stay silent, send a page that is no
  // JSON, send an array instead of an object, or send a key without its modulus.
  enum class Mode { Keys, Hanging, NotJson, NotObject, KeyWithoutN };
  std::atomic<Mode> mode{Mode::Keys};
  test_support::TestCertificates certificates;
  // Declared last and therefore destroyed first, so the handler that reads `mode` goes away before
  // `mode` does.
  std::optional<test_support::FakeProvider> google;
};

TEST_F(GoogleSignIn, JsonSignInCreatesTheAccountAndSetsTheSession) {
  ASSERT_TRUE(start(environment())) << err();
  // The address has spaces around it and mixed case; the reply below shows it trimmed and in lower
  // case.
  const std::string credential = token("s1", " Alice@Example.COM ");
  const Reply first = post_json(credential);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body,
            R"({"tenant":"g-fe89712f8c85ab4af0e90e151d348ce0","email":"alice@example.com","subscription":"incomplete"})");
  EXPECT_EQ(first.header("cache-control"), "no-store");
  const auto lines = set_cookies(first);
  ASSERT_EQ(lines.size(), 3u);
  // Sign-in also clears the nonce and the sign-in reference, so neither is left over for a later
  // attempt. The three cookies are checked in the order they are sent.
  EXPECT_EQ(lines[0], "pelmora_nonce=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; SameSite=lax; Path=/");
  EXPECT_EQ(lines[1].rfind("pelmora_ref_signin=; Max-Age=0;", 0), 0u);
  EXPECT_EQ(lines[2].rfind("pelmora_session=", 0), 0u);
  EXPECT_NE(lines[2].find("; Max-Age=2592000; HttpOnly; Secure; SameSite=lax; Path=/"), std::string::npos);
  EXPECT_EQ(query("SELECT action FROM audit WHERE tenant = 'g-fe89712f8c85ab4af0e90e151d348ce0' ORDER BY created"),
            (std::vector<std::string>{"tenant.created", "account.signup"}));

  const std::size_t audits = query("SELECT id FROM audit").size();
  // The same subject with another address must reach the same tenant and add no audit rows: the
  // account is found by Google's subject, not by email.
  const Reply again = post_json(token("s1", "other@example.com"));
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("g-fe89712f8c85ab4af0e90e151d348ce0"), std::string::npos);
  EXPECT_EQ(query("SELECT id FROM audit").size(), audits);

  const Reply session = http(port, "GET", "/auth/session", {"cookie: pelmora_session=" + cookie_value(first, "pelmora_session")});
  EXPECT_EQ(session.body, R"({"signed_in":true,"email":"alice@example.com"})");
  // Two sign-ins but one fetch: the second was verified with the key set already held.
  EXPECT_EQ(google->requests().size(), 1u);
  // Neither the token nor the cookie reaches standard error or the database.
  const std::string signature = credential.substr(credential.rfind('.') + 1);
  const std::string session_cookie = cookie_value(first, "pelmora_session");
  const std::string session_signature = session_cookie.substr(session_cookie.rfind('.') + 1);
  std::string stored;
  // Recent writes may still be in the write-ahead log, so it is read along with the main file.
  for (const char* file : {"a.db", "a.db-wal"}) {
    if (std::filesystem::exists(dir / file)) stored += test_support::read_file((dir / file).string());
  }
  // Without stored bytes the searches below would pass and prove nothing.
  ASSERT_FALSE(stored.empty());
  for (const std::string& secret_part : {signature, session_signature}) {
    EXPECT_EQ(err().find(secret_part), std::string::npos);
    EXPECT_EQ(stored.find(secret_part), std::string::npos);
  }
}

TEST_F(GoogleSignIn, RefusedTokensAndRequests) {
  ASSERT_TRUE(start(environment())) << err();
  // Refused for its algorithm alone, before any key is looked up; the count of zero requests below
  // shows that.
  const Reply hs = post_json(token("s1", "a@b.c", Json::object({{"alg", "HS256"}, {"kid", "gk1"}})));
  EXPECT_EQ(hs.status, 401);
  EXPECT_EQ(hs.body, R"({"error":{"type":"unexpected_algorithm"}})");
  EXPECT_EQ(hs.header("cache-control"), "no-store");
  EXPECT_EQ(google->requests().size(), 0u);

  const std::string zz = token("s1", "a@b.c", Json::object({{"alg", "RS256"}, {"kid", "zz"}}));
  EXPECT_EQ(post_json(zz).body, R"({"error":{"type":"unknown_signing_key"}})");
  const std::size_t fetched = google->requests().size();
  EXPECT_GE(fetched, 1u);
  EXPECT_LE(fetched, 2u);  // the first fill, then at most one forced refresh
  // Repeating the unknown key identifier causes no further fetch, so a client cannot make the
  // service call the key server with each bad token.
  EXPECT_EQ(post_json(zz).body, R"({"error":{"type":"unknown_signing_key"}})");
  EXPECT_EQ(google->requests().size(), fetched);

  const Reply plain = http(port, "POST", "/auth/google", {"content-type: text/plain"}, "x");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, R"({"error":{"type":"unsupported_media_type"}})");
  EXPECT_FALSE(plain.header("cache-control"));
  EXPECT_EQ(http(port, "POST", "/auth/google", {"content-type: multipart/form-data; boundary=x"}, "x").status, 415);
  EXPECT_EQ(post_json("", {}).body, R"({"error":{"type":"credential_required"}})");
  // One character more than 16 KiB is rejected with 422, before the credential is examined as a
  // token.
  EXPECT_EQ(post_json(std::string(16385, 'a')).status, 422);
  // The media type matches whatever its case and parameters. The error about the token proves that
  // the body was read as JSON, where a mismatch would have given 415.
  EXPECT_EQ(http(port, "POST", "/auth/google", {"content-type: Application/JSON; charset=utf-8"},
                 R"({"credential":"x"})").body,
            R"({"error":{"type":"malformed_token"}})");

  // The two forms fail differently: an id_token form without its nonce cookie redirects the
  // browser to the app, while a credential form without the double-submit token gets a plain 400.
  const Reply nonce_form = post_form("id_token=x");
  EXPECT_EQ(nonce_form.status, 303);
  EXPECT_EQ(nonce_form.header("location"), "/app.html?auth=failed");
  const Reply csrf = post_form("credential=x");
  EXPECT_EQ(csrf.status, 400);
  EXPECT_EQ(csrf.body, R"({"error":{"type":"csrf_check_failed"}})");
  // A form over 64 KiB reads as an empty form.
  EXPECT_EQ(post_form("g_csrf_token=t&credential=" + std::string(70000, 'a'), {"cookie: g_csrf_token=t"}).status, 400);

  // Without the link cookie the key in the body does not matter: there is no pending identity to
  // bind it to.
  const Reply link = http(port, "POST", "/auth/google/link", {}, R"({"key":"x"})");
  EXPECT_EQ(link.status, 401);
  EXPECT_EQ(link.body, R"({"error":{"type":"identity_link_expired"}})");
}

// The missing client identifier must stop both ways of signing in before the key server is
// contacted: JSON with an error code, the form with a redirect.
TEST_F(GoogleSignIn, WithoutAClientIdNothingIsFetched) {
  ASSERT_TRUE(start(environment(false))) << err();
  const Reply reply = post_json(token("s1", "a@b.c"));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":{"type":"google_login_not_configured"}})");
  EXPECT_EQ(post_form("g_csrf_token=t&credential=x", {"cookie: g_csrf_token=t"}).header("location"),
            "/app.html?auth=failed");
  EXPECT_EQ(google->requests().size(), 0u);
}

TEST_F(GoogleSignIn, LegacyAccountIsLinkedWithItsKey) {
  // The tenant name used below is derived from the address. Checking it first makes a change of
  // that derivation fail here, not as a puzzling sign-in result later.
  ASSERT_EQ(pelmora_shell::webauth::tenant_for_email("bob@example.com"), "g-5ff860bf1190");
  // The tenant exists before the first Google sign-in with its address, and that is what makes the
  // account a legacy one.
  cli({"tenant-create", "g-5ff860bf1190"});
  const std::string key = core::strict_loads(cli({"key-create", "g-5ff860bf1190"})).at("key").as_string();
  const std::string other_key = core::strict_loads(cli({"key-create", kTenant})).at("key").as_string();
  ASSERT_TRUE(start(environment())) << err();

  const Reply refused = post_json(token("s2", "bob@example.com"));
  // Matching the address is not enough to take over an existing account: the caller must also show
  // one of its keys.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":{"type":"legacy_account_link_required"}})");
  const auto lines = set_cookies(refused);
  // The only cookie set is the link cookie, which lasts 300 seconds; there is no session yet.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("; Max-Age=300; HttpOnly; Secure; SameSite=lax; Path=/"), std::string::npos);
  const std::string link = "cookie: pelmora_google_link=" + cookie_value(refused, "pelmora_google_link");
  // The link token is no session.
  EXPECT_EQ(http(port, "GET", "/auth/session", {"cookie: pelmora_session=" + cookie_value(refused, "pelmora_google_link")}).body,
            R"({"signed_in":false})");

  // A key of 513 characters is treated as if none had been sent, and the link cookie stays usable
  // for the next tries.
  EXPECT_EQ(http(port, "POST", "/auth/google/link", {link}, R"({"key":")" + std::string(513, 'k') + R"("})").body,
            R"({"error":{"type":"connect_key_required"}})");
  // This key is valid but belongs to another tenant, so it must not bind this identity. The
  // refusal sets no cookies, which leaves the link cookie good for the right key.
  const Reply wrong = http(port, "POST", "/auth/google/link", {link}, R"({"key":")" + other_key + R"("})");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, R"({"error":{"type":"identity_link_denied"}})");
  EXPECT_TRUE(set_cookies(wrong).empty());

  const Reply linked = http(port, "POST", "/auth/google/link", {link}, R"({"key":")" + key + R"("})");
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, R"({"ok":true,"next":"/app.html"})");
  const auto after = set_cookies(linked);
  ASSERT_EQ(after.size(), 4u);
  // The session comes first; the link, return and nonce cookies are then cleared, so the finished
  // flow leaves nothing to be used again.
  EXPECT_EQ(after[0].rfind("pelmora_session=", 0), 0u);
  EXPECT_EQ(after[1].rfind("pelmora_google_link=; Max-Age=0", 0), 0u);
  EXPECT_EQ(after[2].rfind("pelmora_return=; Max-Age=0", 0), 0u);
  EXPECT_EQ(after[3].rfind("pelmora_nonce=; Max-Age=0", 0), 0u);

  // With the binding stored, the sign-in that was refused before now reaches the legacy tenant
  // directly, without a key.
  const Reply again = post_json(token("s2", "bob@example.com"));
  EXPECT_NE(again.body.find(R"("tenant":"g-5ff860bf1190")"), std::string::npos) << again.body;
}

TEST_F(GoogleSignIn, SignupReferenceAndFormRedirects) {
  ASSERT_TRUE(start(environment())) << err();
  const Reply reply = post_json(token("s3", "carol@example.com"), {"cookie: pelmora_ref=r-x-2; pelmora_ref_signin=r-y-1"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Both reference cookies were sent and the general one is stored, not the one written for
  // sign-in.
  EXPECT_EQ(query("SELECT ref FROM pelmora_signup_refs"), (std::vector<std::string>{"r-x-2"}));
  const auto lines = set_cookies(reply);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("pelmora_ref_signin=; Max-Age=0", 0) == 0; }));

  // The double-submit form lands on the return path, never a hostile one.
  const std::pair<std::string, std::string> returns[] = {
      {"/settings?tab=1", "/settings?tab=1"}, {"//evil", "/app.html"},          {"/%2F%2Fevil", "/app.html"},
      {"/\\evil", "/app.html"},               {"https://evil", "/app.html"},    {"/%0d%0aSet-Cookie:x", "/app.html"},
      {"/" + std::string(2048, 'a'), "/app.html"}, {"/caf%C3%A9", "/caf%C3%A9"}};
  for (const auto& [given, expected] : returns) {
    // The token can stand in the form unescaped, because a compact signed token uses only letters,
    // digits, "-", "_" and dots.
    const Reply form = post_form("g_csrf_token=t&credential=" + token("s3", "carol@example.com"),
                                 {"cookie: g_csrf_token=t; pelmora_return=" + given});
    EXPECT_EQ(form.status, 303) << given;
    EXPECT_EQ(form.header("location"), expected) << given;
    const auto form_lines = set_cookies(form);
    ASSERT_EQ(form_lines.size(), 4u);
    // The return cookie is cleared first, so a stored path serves one sign-in only, and the
    // session comes last of the four.
    EXPECT_EQ(form_lines[0].rfind("pelmora_return=; Max-Age=0", 0), 0u);
    EXPECT_EQ(form_lines[3].rfind("pelmora_session=", 0), 0u);
  }
  // The nonce form checks the nonce claim against the cookie.
  const Reply nonce = post_form("id_token=" + token("s3", "carol@example.com"), {"cookie: pelmora_nonce=n1"});
  EXPECT_EQ(nonce.header("location"), "/app.html?auth=failed");
}

namespace cdp = test_support::cdp;

// The cookie `name` of the jar behind `session` for `url`, if any.
std::optional<Json> browser_cookie(cdp::Browser& browser, const std::string& session, const std::string& url,
                                   const std::string& name) {
  // Asks DevTools and not document.cookie, because the session cookie is HttpOnly and page script
  // would not see it.
  const Json jar = browser.call("Network.getCookies", Json::object({{"urls", core::JsonArray{Json(url)}}}).as_object(), session);
  for (const auto& cookie : jar.find("cookies")->as_array()) {
    if (cookie.find("name")->as_string() == name) return cookie;
  }
  return std::nullopt;
}

// Waits until the page's document is `url`, fully loaded.
bool lands_on(cdp::Browser& browser, const std::string& session, const std::string& url) {
  return test_support::wait_until(
      [&] {
        try {
          // State and address are read in one expression, so both belong to the same document. The
          // address must match in full, query included.
          const Json state = browser.evaluate(session, "document.readyState + ' ' + location.href");
          return state.is_string() && state.as_string() == "complete " + url;
        } catch (const cdp::CdpError&) {
          return false;  // between documents
        }
      },
      std::chrono::seconds(60));
}

// A script for a page of the sign-in site: writes its cookies (for the whole
// host, whatever the port) and posts a form of `fields` to `action`.
std::string post_from_page(const std::vector<std::string>& cookies, const std::string& action,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string script;
  // JSON strings serve as JavaScript literals here, so values with quotes or backslashes cannot
  // break the script.
  for (const auto& c : cookies) script += "document.cookie = " + core::dumps(Json(c + "; path=/")) + ";";
  script += "const f = document.createElement('form'); f.method = 'POST'; f.action = " + core::dumps(Json(action)) + ";";
  for (const auto& [name, value] : fields) {
    // The braces give each input a scope of its own; otherwise the second `const i` would be a
    // redeclaration.
    script += "{ const i = document.createElement('input'); i.type = 'hidden'; i.name = " + core::dumps(Json(name)) +
              "; i.value = " + core::dumps(Json(value)) + "; f.appendChild(i); }";
  }
  // The submit is put off to the next turn of the event loop, so the script can return 'posted'
  // before the navigation destroys its context.
  script += "document.body.appendChild(f); setTimeout(() => f.submit(), 0); 'posted'";
  return script;
}

// The sign-in as a browser makes it: a page of another site on localhost
// writes Google's double-submit cookie (or the nonce), the return path and
// the sign-in reference, and posts the form to the service.
TEST_F(GoogleSignIn, BrowserSignsInThroughTheFormsAndLinksALegacyAccount) {
  // The legacy tenant and its key are created before the service starts and are used only in the
  // last of the three blocks.
  cli({"tenant-create", "g-5ff860bf1190"});
  const std::string legacy_key = core::strict_loads(cli({"key-create", "g-5ff860bf1190"})).at("key").as_string();
  ASSERT_TRUE(start(environment())) << err();
  test_support::FakeProvider site;
  // Serves one plain page, which exists so that the form is posted from an origin other than the
  // service's.
  site.respond([](const test_support::RecordedRequest& request) -> std::optional<test_support::FakeReply> {
    if (request.target != "/signin") return std::nullopt;
    test_support::FakeReply reply;
    reply.headers.push_back({"content-type", "text/html; charset=utf-8"});
    reply.chunks.push_back({"<!doctype html><html><body>Sign in</body></html>", 0});
    return reply;
  });
  const std::string service = "http://localhost:" + std::to_string(port);
  const std::string signin = "http://localhost:" + std::to_string(site.port()) + "/signin";
  cdp::Browser browser(dir / "chromium");

  // The double-submit form lands on the return path with the session.
  {
    // A fresh context has an empty cookie jar, so a session from one block cannot make another one
    // pass.
    const std::string page = browser.open_page(browser.new_context());
    browser.navigate(page, signin);
    browser.evaluate(page, post_from_page({"g_csrf_token=t1", "pelmora_return=/settings?tab=1", "pelmora_ref_signin=r-y-1"},
                                          service + "/auth/google",
                                          {{"g_csrf_token", "t1"}, {"credential", token("s1", "alice@example.com")}}));
    ASSERT_TRUE(lands_on(browser, page, service + "/settings?tab=1"));
    const auto session = browser_cookie(browser, page, service + "/", "pelmora_session");
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->find("httpOnly")->as_bool());
    EXPECT_TRUE(session->find("secure")->as_bool());
    EXPECT_EQ(session->find("sameSite")->as_string(), "Lax");
    EXPECT_EQ(session->find("path")->as_string(), "/");
    const double expires = session->find("expires")->as_double();
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // 2,592,000 seconds are 30 days. The 120 seconds of tolerance cover the time between setting
    // the cookie and reading it.
    EXPECT_NEAR(expires - now, 2'592'000.0, 120.0);
    EXPECT_FALSE(browser_cookie(browser, page, service + "/", "pelmora_ref_signin"));
    EXPECT_FALSE(browser_cookie(browser, page, service + "/", "pelmora_return"));
    // The browser holds the cookie, as seen above, yet page script cannot read it.
    EXPECT_EQ(browser.evaluate(page, "document.cookie.includes('pelmora_session')").as_bool(), false);
    browser.navigate(page, service + "/auth/session");
    EXPECT_EQ(browser.evaluate(page, "document.body.innerText").as_string(),
              R"({"signed_in":true,"email":"alice@example.com"})");
  }

  // The nonce form: a token for another nonce fails, the cookie's own signs in.
  {
    const std::string page = browser.open_page(browser.new_context());
    browser.navigate(page, signin);
    // The cookie says n1 and the token n2. Signature and claims are otherwise fine, so the failed
    // landing comes from the nonce alone.
    browser.evaluate(page, post_from_page({"pelmora_nonce=n1"}, service + "/auth/google",
                                          {{"id_token", token_with_nonce("s3", "carol@example.com", "n2")}}));
    ASSERT_TRUE(lands_on(browser, page, service + "/app.html?auth=failed"));
    EXPECT_FALSE(browser_cookie(browser, page, service + "/", "pelmora_session"));
    browser.navigate(page, signin);
    // The nonce cookie is written again for the second try, and this token carries the same value.
    // The return path is honoured for this form as well.
    browser.evaluate(page, post_from_page({"pelmora_nonce=n1", "pelmora_return=/billing"}, service + "/auth/google",
                                          {{"id_token", token_with_nonce("s3", "carol@example.com", "n1")}}));
    ASSERT_TRUE(lands_on(browser, page, service + "/billing"));
    EXPECT_TRUE(browser_cookie(browser, page, service + "/", "pelmora_session"));
    EXPECT_FALSE(browser_cookie(browser, page, service + "/", "pelmora_nonce"));
  }

  // A legacy account: the form leaves the short link cookie, and the
  // service's page posts the account's key to bind it.
  {
    const std::string page = browser.open_page(browser.new_context());
    browser.navigate(page, signin);
    browser.evaluate(page, post_from_page({"g_csrf_token=t2"}, service + "/auth/google",
                                          {{"g_csrf_token", "t2"}, {"credential", token("s2", "bob@example.com")}}));
    // Where the JSON route answers 409, the form redirects with the reason in the query, since a
    // browser is waiting for a page.
    ASSERT_TRUE(lands_on(browser, page, service + "/app.html?auth=legacy_account_link_required"));
    ASSERT_TRUE(browser_cookie(browser, page, service + "/", "pelmora_google_link"));
    EXPECT_FALSE(browser_cookie(browser, page, service + "/", "pelmora_session"));
    // The fetch runs on the service's own page, so the browser sends the HttpOnly link cookie by
    // itself; the script supplies only the key.
    EXPECT_EQ(browser
                  .evaluate(page, "fetch('/auth/google/link', {method: 'POST', headers: {'content-type': "
                                  "'application/json'}, body: JSON.stringify({key: " +
                                      core::dumps(Json(legacy_key)) + "})}).then(async r => r.status + ' ' + await r.text())")
                  .as_string(),
              R"(200 {"ok":true,"next":"/app.html"})");
    EXPECT_FALSE(browser_cookie(browser, page, service + "/", "pelmora_google_link"));
    browser.navigate(page, service + "/auth/session");
    EXPECT_EQ(browser.evaluate(page, "document.body.innerText").as_string(),
              R"({"signed_in":true,"email":"bob@example.com"})");
  }
  // Signing in and linking left exactly one binding for the tenant.
  EXPECT_EQ(query("SELECT CAST(COUNT(*) AS TEXT) FROM pelmora_google_subjects WHERE tenant = 'g-5ff860bf1190'"),
            (std::vector<std::string>{"1"}));
}

// Two service processes on one SQLite file, the first sign-ins of one
// subject split between them: one tenant, one binding, every answer that
// tenant.
TEST_F(GoogleSignIn, ConcurrentFirstSignInsFromTwoProcessesMakeOneTenant) {
  ASSERT_TRUE(start(environment())) << err();
  // The second start() overwrites `port` and `pid`, so the first process's values are saved here.
  // The test needs them to address that process and to end it itself.
  const std::uint16_t first = port;
  const pid_t first_pid = pid;
  ASSERT_TRUE(start(environment())) << err();
  const std::uint16_t second = port;
  const std::string credential = token("s20", "dana@example.com");
  std::vector<std::future<Reply>> answers;
  for (int i = 0; i < 20; ++i) {
    // launch::async gives each request its own thread; a deferred call would run only at get(),
    // one after the other. Odd numbers go to the first process and even ones to the second, ten
    // each.
    answers.push_back(std::async(std::launch::async, [&, i] {
      return http(i % 2 ? first : second, "POST", "/auth/google", {"content-type: application/json"},
                  core::dumps(Json::object({{"credential", credential}})));
    }));
  }
  std::vector<std::string> tenants;
  for (auto& answer : answers) {
    const Reply reply = answer.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    tenants.push_back(core::strict_loads(reply.body).at("tenant").as_string());
  }
  ::kill(first_pid, SIGTERM);
  ::waitpid(first_pid, nullptr, 0);
  // Counts the answers equal to the first one: 20 of 20 means that no request was given another
  // tenant.
  EXPECT_EQ(std::count(tenants.begin(), tenants.end(), tenants.front()), 20);
  EXPECT_EQ(query("SELECT CAST(COUNT(*) AS TEXT) FROM pelmora_google_subjects"), (std::vector<std::string>{"1"}));
  // The fixture's own tenant is left out, so what remains is what the sign-ins created.
  EXPECT_EQ(query("SELECT id FROM tenants WHERE id <> '" + std::string(kTenant) + "'"),
            (std::vector<std::string>{tenants.front()}));
  // The audit trail must agree: a losing request may not leave a record of a tenant that was never
  // kept.
  EXPECT_EQ(query("SELECT CAST(COUNT(*) AS TEXT) FROM audit WHERE action = 'tenant.created' AND tenant = '" +
                  tenants.front() + "'"),
            (std::vector<std::string>{"1"}));
}

// The service killed while first sign-ins are under way: whatever was
// committed holds a tenant with its binding, never one without the other.
TEST_F(GoogleSignIn, KilledDuringFirstSignInsLeavesNoTenantWithoutItsBinding) {
  ASSERT_TRUE(start(environment())) << err();
  std::atomic<int> answered{0};
  std::vector<std::future<void>> running;
  for (int i = 0; i < 40; ++i) {
    // Each request has a subject and address of its own, so each one creates a tenant. Those cut
    // off by the kill do not return 200 and are not counted.
    running.push_back(std::async(std::launch::async, [&, i] {
      const Reply reply = post_json(token("k" + std::to_string(i), "k" + std::to_string(i) + "@example.com"));
      if (reply.status == 200) ++answered;
    }));
  }
  // Waiting for three answers makes sure that something has been committed, while other requests
  // may still be under way when the signal comes.
  ASSERT_TRUE(test_support::wait_until([&] { return answered.load() >= 3; }, std::chrono::seconds(30)));
  // SIGKILL cannot be caught, so the service gets no chance to tidy up. A death by signal 9 is
  // reported as 128 + 9 = 137.
  EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
  // All requests must have ended before `answered` is compared, or the count could still grow.
  for (auto& r : running) r.get();
  EXPECT_GE(answered.load(), 3);
  // Checked in both directions: no tenant without a binding here, no binding without a tenant in
  // the next query.
  EXPECT_EQ(query("SELECT id FROM tenants t WHERE id <> '" + std::string(kTenant) +
                  "' AND NOT EXISTS (SELECT 1 FROM pelmora_google_subjects g WHERE g.tenant = t.id)"),
            std::vector<std::string>{});
  EXPECT_EQ(query("SELECT tenant FROM pelmora_google_subjects g WHERE NOT EXISTS (SELECT 1 FROM tenants t WHERE t.id = g.tenant)"),
            std::vector<std::string>{});
  // Every sign-in answered before the kill is in the file.
  EXPECT_GE(std::stoi(query("SELECT CAST(COUNT(*) AS TEXT) FROM pelmora_google_subjects").at(0)), answered.load());
}

// Resident memory of a process, in KiB.
long resident_kib(pid_t process) {
  // In "VmRSS:   51200 kB" the label takes six characters; stol skips the blanks, stops at the
  // unit and returns 51200. If the line is absent the result is -1, which the caller's check for a
  // positive start value catches.
  const std::string status = test_support::read_file("/proc/" + std::to_string(process) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A chunked body of 1 GiB to each sign-in route: the service reads no more
// than its limit, keeps its memory, and goes on answering.
TEST_F(GoogleSignIn, GigabyteChunkedBodiesLeaveMemoryFlat) {
  ASSERT_TRUE(start(environment())) << err();
  ASSERT_EQ(post_json(token("s1", "a@b.c")).status, 200);  // the key set and the store are warm
  // Measured after the first sign-in, so memory for the key set and the database is not counted as
  // growth.
  const long before = resident_kib(pid);
  ASSERT_GT(before, 0);
  long most = before;
  // One chunk in HTTP framing: the size in hex, the data, and a line break after each. 1 MiB is
  // 1,048,576 bytes, so the first line reads "100000". It is built once and sent again and again.
  const std::string chunk = [] {
    std::string piece(1 << 20, 'a');
    std::ostringstream framed;
    framed << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    return framed.str();
  }();
  // Two routes with two media types each make four rounds, so the JSON and the form reader are
  // both tried on each route.
  for (const std::string target : {"/auth/google", "/auth/google/link"}) {
    for (const std::string type : {"application/json", "application/x-www-form-urlencoded"}) {
      const int fd = connect_to(port);
      ASSERT_GE(fd, 0);
      const std::string head = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: " + type +
                               "\r\ntransfer-encoding: chunked\r\n\r\n";
      // MSG_NOSIGNAL turns a write to a closed connection into an error; the default signal would
      // end the test program.
      ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
      // 1024 chunks of 1 MiB make the 1 GiB. A short or failed send ends the loop early, which is
      // the expected course once the service has closed.
      for (int i = 0; i < 1024; ++i) {
        // The service stops reading at its limit, answers and closes.
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
        // Sampled at every 32nd chunk, so a rise during the upload is seen even if the memory is
        // given back afterwards.
        if (i % 32 == 0) most = std::max(most, resident_kib(pid));
      }
      (void)!::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      // Reads until the service closes or the connection fails, so the next measurement is taken
      // after it has dealt with the request.
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
      most = std::max(most, resident_kib(pid));
      EXPECT_EQ(http(port, "GET", "/health").status, 200) << target << " " << type;
    }
  }
  // 4 GiB offered in all; growth far below one of them.
  EXPECT_LT(most - before, 64 * 1024) << before << " KiB at the start, " << most << " at most";
  EXPECT_EQ(post_json(token("s1", "a@b.c")).status, 200);
}

TEST_F(GoogleSignIn, FaultyKeyServersFailTheRequestUncoded) {
  ASSERT_TRUE(start(environment())) << err();
  // A key server that never answers holds up only that sign-in.
  mode = Mode::Hanging;
  // Taken before the request is sent, so the time measured at the end covers the whole wait for
  // the key server.
  const auto began = std::chrono::steady_clock::now();
  // Patient: the answer comes once the fetch's 10 s run out, later on a
  // loaded machine.
  auto pending = std::async(std::launch::async, [&] {
    return http(port, "POST", "/auth/google", {"content-type: application/json"},
                core::dumps(Json::object({{"credential", token("s1", "a@b.c")}})), 60);
  });
  // Goes on only when the key fetch has arrived at the fake. Otherwise the health checks could run
  // before the service was waiting at all.
  ASSERT_TRUE(google->wait_for_requests(1, 60000));
  EXPECT_EQ(http(port, "GET", "/health").status, 200);
  // These requests must not queue behind the sign-in that is stuck.
  EXPECT_EQ(http(port, "GET", "/auth/session").status, 200);
  // Both answered while the sign-in still waited on the key server.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const Reply hung = pending.get();
  EXPECT_EQ(hung.status, 500);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(9));  // the fetch's own time-out ended it

  // The cache stays empty through each fault, so each fetches again.
  mode = Mode::NotJson;
  // A body that is no JSON has an error code of its own, whereas the two faults in the loop below
  // end in a plain 500.
  EXPECT_EQ(post_json(token("s1", "a@b.c")).body, R"({"error":{"type":"malformed_signing_keys"}})");
  for (Mode faulty : {Mode::NotObject, Mode::KeyWithoutN}) {
    mode = faulty;
    const Reply reply = post_json(token("s1", "a@b.c"));
    EXPECT_EQ(reply.status, 500) << reply.body;
    // A failed sign-in sets no cookies at all, so nothing is left behind in the browser.
    EXPECT_TRUE(set_cookies(reply).empty());
  }
  // One fetch for the silent server and one for each of the three bad answers: 1 + 1 + 2 = 4. A
  // cached failure would make the number smaller.
  EXPECT_EQ(google->requests().size(), 4u);
}

// The same service against fake-google as a process of its own, tokens
// minted by its mint command.
class FakeGoogleProcess : public AccountService {
 protected:
  void SetUp() override {
    AccountService::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The fake keeps its certificates, its request log and its mode file in this folder, so tests
    // steer and observe it through files.
    folder = dir / "google";
    const std::string log = (dir / "fake-google.log").string();
    google_pid = test_support::start_process({test_support::built_executable("tests/fake-google"), "serve", "--dir",
                                              folder.string()},
                                             log);
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          const std::string text = test_support::read_file(log);
          const std::size_t at = text.find("port ");
          // Waits for the end of the line as well, since the log may be read while it is being
          // written: "port 51" could be the start of "port 51234".
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          google_port = std::stoi(text.substr(at + 5));
          return true;
        },
        std::chrono::seconds(60)));
  }
  void TearDown() override {
    // The service is stopped first, so its key server does not disappear while it is still
    // running.
    AccountService::TearDown();
    // If SetUp ended early the value is still -1, and kill() with -1 would signal every process
    // the user may reach.
    if (google_pid > 0) {
      ::kill(google_pid, SIGTERM);
      ::waitpid(google_pid, nullptr, 0);
    }
  }
  // Runs the mint command on the same folder the server uses, so tokens are signed with keys from
  // its set. Only the first line of the output is returned, without the line break.
  std::string mint(std::vector<std::string> args) {
    args.insert(args.begin(), {test_support::built_executable("tests/fake-google"), "mint", "--dir", folder.string()});
    auto run = test_support::run_process(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }
  // The fake logs one line for each request, so the number of line breaks is the number of
  // requests. The log grows over the whole test; compare with an earlier count to see new ones.
  std::size_t fetches() {
    const std::string text = test_support::read_file((folder / "requests.jsonl").string());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  Reply post(const std::string& credential) {
    return http(port, "POST", "/auth/google", {"content-type: application/json"},
                core::dumps(Json::object({{"credential", credential}})));
  }

  fs_path folder;
  pid_t google_pid = -1;
  int google_port = 0;
};

TEST_F(FakeGoogleProcess, SignsInAndFollowsARotatedKeySet) {
  // The certificate file lies in the folder that the fake filled when it started, and SetUp has
  // already waited for its port, so both can be handed to the service.
  ASSERT_TRUE(start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret, "PELMORA_GOOGLE_CLIENT_ID=cid",
                     "PELMORA_GOOGLE_CERTS_URL=https://127.0.0.1:" + std::to_string(google_port) + "/certs",
                     "PELMORA_CA_FILE=" + (folder / "tls" / "ca.pem").string()}))
      << err();
  const Reply first = post(mint({"--sub", "s1", "--email", " Alice@Example.COM ", "--aud", "cid"}));
  EXPECT_EQ(first.status, 200) << first.body << err();
  EXPECT_EQ(first.body,
            R"({"tenant":"g-fe89712f8c85ab4af0e90e151d348ce0","email":"alice@example.com","subscription":"incomplete"})");
  // The first sign-in finds no keys held and fetches them once.
  EXPECT_EQ(fetches(), 1u);

  EXPECT_EQ(post(mint({"--header", R"({"alg":"HS256"})"})).body, R"({"error":{"type":"unexpected_algorithm"}})");
  EXPECT_EQ(post(mint({"--bad-signature"})).body, R"({"error":{"type":"bad_signature"}})");
  // Neither a wrong algorithm nor a bad signature is a reason to fetch again: the first needs no
  // key, and for the second the key is already known.
  EXPECT_EQ(fetches(), 1u);

  // Google rotates its keys: the first token naming the new key forces one
  // refresh and verifies.
  test_support::write_file(folder / "mode", "rotated");
  // The service still holds the old set, so "k2" is unknown to it until the refresh. That the
  // sign-in succeeds shows that the refresh and the check happen within the same request.
  EXPECT_EQ(post(mint({"--key", "k2", "--sub", "s9", "--email", "new@example.com"})).status, 200);
  EXPECT_EQ(fetches(), 2u);
  // Another unknown identifier right after the refresh is refused without a third fetch.
  EXPECT_EQ(post(mint({"--kid", "zz"})).body, R"({"error":{"type":"unknown_signing_key"}})");
  EXPECT_EQ(fetches(), 2u);
}

// The key server's other modes, served by the fake's process and met by a
// fresh service each (the key cache is the process's): a slow answer still
// signs in, an empty set knows no key, a page that is no JSON is refused by
// its code, and a server that never answers fails that sign-in uncoded while
// the service answers everything else.
TEST_F(FakeGoogleProcess, KeyServerModesReachTheSignInAsTheirFailures) {
  const std::vector<std::string> environment = {
      "PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret, "PELMORA_GOOGLE_CLIENT_ID=cid",
      "PELMORA_GOOGLE_CERTS_URL=https://127.0.0.1:" + std::to_string(google_port) + "/certs",
      "PELMORA_CA_FILE=" + (folder / "tls" / "ca.pem").string()};
  const std::string credential = mint({"--sub", "s5", "--email", "eve@example.com", "--aud", "cid"});
  // Writes the mode before the restart, so that the new process, which starts without keys, makes
  // its first fetch in that mode. start() may pick a new port, and post() reads `port` at each
  // call.
  const auto in_mode = [&](const std::string& mode) {
    test_support::write_file(folder / "mode", mode);
    stop();
    EXPECT_TRUE(start(environment)) << err();
  };

  in_mode("slow");
  EXPECT_EQ(post(credential).status, 200);
  in_mode("empty");
  // The token is the one that has just signed in, so the refusal is due to the empty key set and
  // not to the token.
  EXPECT_EQ(post(credential).body, R"({"error":{"type":"unknown_signing_key"}})");
  in_mode("not-json");
  const Reply page = post(credential);
  // This fault is answered with 401 and a code, unlike the silent server below, which ends in 500.
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(page.body, R"({"error":{"type":"malformed_signing_keys"}})");

  in_mode("hanging");
  // The log already holds the fetches of the earlier modes, so only a rise above this number shows
  // that the new request has reached the key server.
  const std::size_t before = fetches();
  // A raw socket lets the test send the request, check other routes and read the answer later, all
  // on one thread.
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // Allows 30 seconds of silence on the socket, since the answer comes only when the service gives
  // up on the key server.
  timeval patient{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
  const std::string body = core::dumps(Json::object({{"credential", credential}}));
  const std::string request = "POST /auth/google HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n"
                              "content-type: application/json\r\ncontent-length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Makes sure that the sign-in is already waiting on the key server before the other routes are
  // tried.
  ASSERT_TRUE(test_support::wait_until([&] { return fetches() > before; }, std::chrono::seconds(60)));
  EXPECT_EQ(http(port, "GET", "/health").status, 200);
  EXPECT_EQ(http(port, "GET", "/auth/session").body, R"({"signed_in":false})");
  const Reply hung = read_reply(fd, false);
  ::close(fd);
  EXPECT_EQ(hung.status, 500) << hung.body;
  // An unreachable key server must not be reported as a fault of the token.
  EXPECT_EQ(hung.body.find("unknown_signing_key"), std::string::npos);
  sql::Engine engine(url);
  // The one binding comes from the slow mode's sign-in; the failures after it added nothing.
  EXPECT_EQ(engine.connect()->execute("SELECT COUNT(*) FROM pelmora_google_subjects").scalar().as_int(), 1);
  engine.dispose();
}

}  // namespace
