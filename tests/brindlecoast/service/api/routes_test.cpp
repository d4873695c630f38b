// The service API's route table inside the proxy application: what each
// public route answers, which route a path and method reach, and that no
// path under /pelmora/ ever goes to a provider.
#include <gtest/gtest.h>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/service/api/api_support.hpp"
#include "brindlecoast/service/api/public_routes.hpp"

namespace {

using namespace api_test;
using brindlecoast::core::loads;

// The literals join into one header value that is compared as a whole, so a reordered directive or
// a changed space fails the dashboard test just as a missing directive does.
const char* const kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

// Reads a file from the package data directory that a default host resolves to. Expected bodies
// therefore come from the installed files themselves, and editing an asset needs no change here.
std::string installed(const std::string& name) {
  api::Host host;
  return brindlecoast::core::read_file((api::package_data(host) / name).string());
}

// The cases mix unknown paths, bare prefixes with a trailing slash, and real routes asked with the
// wrong method, such as GET on compress, which takes POST. A wrong method gets the same 404 as an
// unknown path, with no Allow header to tell them apart.
TEST(ServiceRoutes, EveryOtherPathUnderPelmoraIsNotFoundAndNeverForwarded) {
  Proxy proxy;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DELETE", "/pelmora/a/b/c"}, {"DELETE", "/pelmora/"},          {"GET", "/pelmora/"},
      {"GET", "/pelmora/compress"}, {"GET", "/pelmora/v1/identity"},  {"PUT", "/pelmora/v1/identity"},
      {"POST", "/pelmora/usage"},   {"OPTIONS", "/pelmora/usage"},    {"PATCH", "/pelmora/capabilities"},
      {"POST", "/pelmora/status"},  {"HEAD", "/pelmora/x/y/z/w/v/u"}, {"GET", "/pelmora/originals/a/b"},
      {"GET", "/pelmora/v1/"},      {"POST", "/pelmora/dashboard"},
  };
  for (const auto& [method, path] : cases) {
    const Reply reply = proxy.call(method, path);
    EXPECT_EQ(reply.status, 404) << method << " " << path;
    // An answer to HEAD carries no body to compare.
    if (method != "HEAD") {
      EXPECT_EQ(reply.body, R"({"error":{"type":"not_found"}})") << method << " " << path;
    }
    EXPECT_FALSE(reply.headers.find("cache-control")) << method << " " << path;
    EXPECT_FALSE(reply.headers.find("allow")) << method << " " << path;
  }
  // Checked before the status call below, so both checks cover just the refused calls: nothing
  // went to the fake provider and no request row was written.
  EXPECT_TRUE(proxy.fake.requests().empty());
  EXPECT_TRUE(proxy.rows("SELECT id FROM requests").empty());
  // The proxy's own status route comes first.
  const Reply status = proxy.call("GET", "/pelmora/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(loads(status.body).is_object());
}

TEST(ServiceRoutes, MetadataNamesTheMcpResourceOnBothPaths) {
  struct Case {
    std::string public_url, issuer, document;
  };
  const std::vector<Case> cases = {
      {"https://svc.test", "",
       R"({"resource":"https://svc.test/mcp","authorization_servers":[],"scopes_supported":["tools","memory","usage","feedback"],"bearer_methods_supported":["header"]})"},
      {"https://svc.test//", "https://id.test",
       R"({"resource":"https://svc.test/mcp","authorization_servers":["https://id.test"],"scopes_supported":["tools","memory","usage","feedback"],"bearer_methods_supported":["header"]})"},
      {"https://svc.test/base/", "",
       R"({"resource":"https://svc.test/base/mcp","authorization_servers":[],"scopes_supported":["tools","memory","usage","feedback"],"bearer_methods_supported":["header"]})"},
  };
  for (const Case& c : cases) {
    // The settings go in when the proxy is built, so each case needs its own.
    Proxy proxy([&](config::Config& config) {
      config.public_url = c.public_url;
      // The issuer, key set URL and audience are set together or left at their defaults together.
      if (!c.issuer.empty()) {
        config.oidc_issuer = c.issuer;
        config.oidc_jwks_url = c.issuer + "/jwks";
        config.oidc_audience = "pelmora";
      }
    });
    for (const std::string path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
      const Reply reply = proxy.call("GET", path);
      EXPECT_EQ(reply.status, 200) << path;
      EXPECT_EQ(reply.body, c.document) << c.public_url << " " << path;
      EXPECT_FALSE(reply.headers.find("cache-control"));
    }
  }
}

TEST(ServiceRoutes, TheDashboardAnswersItsThreeAssetsOnly) {
  Proxy proxy;
  // Request path, file under the installed dashboard directory, and content type. The first two
  // paths serve the same file.
  const std::vector<std::tuple<std::string, std::string, std::string>> assets = {
      {"/dashboard", "index.html", "text/html; charset=utf-8"},
      {"/dashboard/index.html", "index.html", "text/html; charset=utf-8"},
      {"/dashboard/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/dashboard/style.css", "style.css", "text/css; charset=utf-8"},
  };
  for (const auto& [path, file, type] : assets) {
    // HEAD must give the same status and headers as GET; the body is compared for GET alone.
    for (const std::string method : {"GET", "HEAD"}) {
      const Reply reply = proxy.call(method, path);
      EXPECT_EQ(reply.status, 200) << method << " " << path;
      if (method == "GET") {
        EXPECT_EQ(reply.body, installed("dashboard/" + file)) << path;
      }
      EXPECT_EQ(reply.headers.get("content-type"), type) << path;
      EXPECT_EQ(reply.headers.get("content-security-policy"), kPolicy) << path;
      EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff") << path;
      EXPECT_EQ(reply.headers.get("referrer-policy"), "no-referrer") << path;
      EXPECT_EQ(reply.headers.get("cache-control"), "no-store") << path;
    }
  }
  // Any other name, however close, is the application's refusal.
  // A name that climbs out ("%2e%2e") never reaches the route: the
  // application refuses such a path on every route before any of them runs.
  for (const std::string path : {"/dashboard/index.htmx", "/dashboard/Index.html", "/dashboard/app.js.map",
                                 "/dashboard/%2e%2e", "/dashboard/capabilities.json"}) {
    const Reply reply = proxy.call("GET", path);
    // The one path of the five that is refused with 400 and not 404.
    const bool climbs = path == "/dashboard/%2e%2e";
    EXPECT_EQ(reply.status, climbs ? 400 : 404) << path;
    EXPECT_EQ(reply.body, climbs ? R"({"error":{"type":"invalid_request"}})" : R"({"error":{"type":"not_found"}})")
        << path;
    // Refusals under the dashboard keep the no-store and nosniff headers, but the content security
    // policy goes out with the assets alone.
    EXPECT_EQ(reply.headers.get("cache-control"), "no-store") << path;
    EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff") << path;
    EXPECT_FALSE(reply.headers.find("content-security-policy")) << path;
  }
  EXPECT_TRUE(proxy.fake.requests().empty());
}

TEST(ServiceRoutes, CapabilitiesAreGuardedAndReadOnEveryRequest) {
  test_support::ScratchDir data("pelmora-data-");
  // The directory stays empty, which is what makes the dashboard request near the end fail.
  std::filesystem::create_directories(data / "dashboard");
  // "b" stands before "a" so that an answer with sorted members would not match.
  test_support::write_file(data / "capabilities.json", R"({"b":1,"a":[true]})");
  ApiServer server({.package_data = data.path()});
  Reply reply = server.call("GET", "/pelmora/capabilities");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"b":1,"a":[true]})");
  // Checked in the guard and once more by the endpoint.
  EXPECT_EQ(server.scopes(), (std::vector<std::string>{"usage", "usage"}));
  EXPECT_EQ(server.call("HEAD", "/pelmora/capabilities").status, 200);
  // A changed file counts at once; one that is no JSON is invalid input,
  // one that is gone a server error; both settle 500.
  test_support::write_file(data / "capabilities.json", R"(["changed"])");
  EXPECT_EQ(server.call("GET", "/pelmora/capabilities").body, R"(["changed"])");
  // Broken JSON is answered with 400 although its usage record says 500, so the client's status
  // and the recorded one differ here.
  test_support::write_file(data / "capabilities.json", "{no");
  reply = server.call("GET", "/pelmora/capabilities");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":{"type":"invalid_request"}})");
  std::filesystem::remove(data / "capabilities.json");
  EXPECT_EQ(server.call("GET", "/pelmora/capabilities").status, 500);
  // A dashboard asset missing from the installation is a server error too.
  EXPECT_EQ(server.call("GET", "/dashboard").status, 500);
  // Without credentials: the refusal, and nothing recorded.
  EXPECT_EQ(server.call("GET", "/pelmora/capabilities", "").status, 401);
  // In order: the first GET, the HEAD, the GET of the changed file, the broken file and the
  // removed file. The failed dashboard request and the call without credentials add no entry.
  EXPECT_EQ(server.records(), (std::vector<std::string>{"capabilities|200", "capabilities|200", "capabilities|200",
                                                        "capabilities|500", "capabilities|500"}));
}

// Complements the scratch-file test above by using the document that is really installed.
TEST(ServiceRoutes, TheInstalledCapabilitiesDocumentIsOneJsonObject) {
  const Json document = loads(installed("capabilities.json"));
  ASSERT_TRUE(document.is_object());
  Proxy proxy;
  const Reply reply = proxy.call("GET", "/pelmora/capabilities", "x-pelmora-key: a\r\n");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Compares parsed values, so spacing in the installed file does not matter.
  EXPECT_EQ(loads(reply.body), document);
  // The proxy is fresh and has had one call, so exactly one row shows that the request was
  // recorded once, not once per scope check.
  EXPECT_EQ(proxy.rows("SELECT model, status, provider FROM requests").size(), 1u);
}

}  // namespace
