// The hosted service as an operator runs it: `pelmora --config C init-db`,
// then `pelmora serve`, driven over HTTP and from a headless browser. No
// path under /pelmora/ reaches the provider, whatever its method.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <random>

#include "brindlecoast/service/api/api_support.hpp"
#include "support/cdp/cdp.hpp"
#include "support/process.hpp"

namespace {

using namespace api_test;
using brindlecoast::core::loads;

const char* const kEncryptionKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s";
const char* const kAdminToken = "operator-token-for-tests-0123456789abcdef";

class HostedService : public ::testing::Test {
 protected:
  void SetUp() override {
    const Json config = Json::object({{"hosted", true},
                                      {"database_url", "sqlite:///" + (dir / "s.db").string()},
                                      {"durable_state_enabled", true},
                                      {"public_url", "https://svc.test"},
                                      {"anthropic_url", fake.url()},
                                      {"openai_url", fake.url()},
                                      {"optimize", false},
                                      {"optimizer_warmup_ms", 0}});
    const std::string file = (dir / "c.json").string();
    test_support::write_file(file, brindlecoast::core::dumps(config));
    const std::string cli = test_support::built_executable("service/pelmora");
    const std::vector<std::string> environment = {std::string("PELMORA_ENCRYPTION_KEY=") + kEncryptionKey,
                                                  std::string("PELMORA_ADMIN_TOKEN=") + kAdminToken};
    std::vector<std::string> init = {"/usr/bin/env"};
    init.insert(init.end(), environment.begin(), environment.end());
    init.insert(init.end(), {cli, "--config", file, "init-db"});
    const test_support::ProcessResult made = test_support::run_process(init);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // On a port it picks and names once it listens.
    pid = test_support::start_process({cli, "serve", "--config", file, "--port", "0"}, (dir / "serve.log").string(),
                                      environment);
    port = test_support::listening_port((dir / "serve.log").string(), pid).value_or(0);
    ASSERT_NE(port, 0) << test_support::read_file(dir / "serve.log");
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Reply call(const std::string& method, const std::string& target, const std::string& headers = "") {
    Client client(port, 30000);
    client.send(request_text(method, target, headers));
    return client.read(method == "HEAD");
  }

  test_support::ScratchDir dir{"pelmora-hosted-"};
  test_support::FakeProvider fake;
  std::uint16_t port = 0;
  pid_t pid = -1;
};

TEST_F(HostedService, AnswersItsPublicRoutesAndRefusalsAsOperatorsSeeThem) {
  Reply reply = call("GET", "/admin/nope");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":{"type":"admin_authentication_required"}})");
  EXPECT_EQ(reply.headers.get("www-authenticate"),
            "Bearer resource_metadata=\"https://svc.test/.well-known/oauth-protected-resource\"");

  reply = call("GET", "/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(reply.status, 200);
  const Json document = loads(reply.body);
  EXPECT_EQ(document.at("resource").as_string(), "https://svc.test/mcp");
  EXPECT_EQ(brindlecoast::core::dumps(document.at("authorization_servers")), "[]");

  reply = call("DELETE", "/pelmora/a/b/c");
  EXPECT_EQ(reply.status, 404);
  EXPECT_FALSE(reply.headers.find("cache-control"));

  reply = call("GET", "/dashboard/index.htmx");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");

  reply = call("GET", "/dashboard");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("/dashboard/app.js"), std::string::npos);
  // A guarded route without credentials: its refusal, nothing recorded.
  EXPECT_EQ(call("GET", "/pelmora/capabilities").status, 401);
}

// Methods and paths under /pelmora/ drawn at random (a fixed seed): each is
// answered by the service itself, never forwarded.
TEST_F(HostedService, NoMethodOrPathUnderPelmoraReachesTheProvider) {
  std::mt19937 random(20261220);
  const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "PROPFIND",
                                            "TRACE", "BREW"};
  const std::string alphabet = "abcv1/._-~%20XZ09";
  for (int i = 0; i < 300; ++i) {
    std::string path = "/pelmora/";
    const int length = static_cast<int>(random() % 24);
    for (int j = 0; j < length; ++j) path += alphabet[random() % alphabet.size()];
    // Percent signs followed by something other than two digits stay as
    // they are; dot segments are refused before any route.
    const std::string method = methods[random() % methods.size()];
    const Reply reply = call(method, path, "x-pelmora-key: nobody\r\n");
    EXPECT_GE(reply.status, 400) << method << " " << path;
    EXPECT_LT(reply.status, 500) << method << " " << path;
  }
  // Paths that resemble the real routes, with every method.
  for (const std::string path : {"/pelmora/v1/identity", "/pelmora/v1/", "/pelmora/usage", "/pelmora/compress",
                                 "/pelmora/originals/x", "/pelmora/memory/1", "/pelmora/", "/pelmora/v1/messages"}) {
    for (const std::string& method : methods) {
      const Reply reply = call(method, path);
      EXPECT_GE(reply.status, 400) << method << " " << path;
      EXPECT_LT(reply.status, 500) << method << " " << path;
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

// The dashboard page in a real browser: its script and style load and run
// under its own security policy, which nothing on the page breaks.
TEST_F(HostedService, TheDashboardLoadsInABrowserWithinItsSecurityPolicy) {
  namespace cdp = test_support::cdp;
  cdp::Browser browser(dir / "chromium");
  const std::string page = browser.open_page();
  browser.call("Page.addScriptToEvaluateOnNewDocument",
               brindlecoast::core::JsonObject{
                   {"source", Json("window.__violations = [];"
                                   "document.addEventListener('securitypolicyviolation',"
                                   " e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));")}},
               page);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  browser.navigate(page, base + "/dashboard");
  EXPECT_EQ(browser.evaluate(page, "document.title").as_string(), "Pelmora usage");
  // The style sheet applied: the key row is laid out as a flex box.
  EXPECT_EQ(browser.evaluate(page, "getComputedStyle(document.querySelector('.key')).display").as_string(), "flex");
  // The script runs: asking without a key says so; with a key the service
  // does not know, the page shows the refusal it fetched.
  browser.evaluate(page, "document.getElementById('show').click()");
  EXPECT_EQ(browser.evaluate(page, "document.getElementById('status').textContent").as_string(),
            "Enter an API key first.");
  browser.evaluate(page, "document.getElementById('key').value = 'pk_unknown'; document.getElementById('show').click()");
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return browser.evaluate(page, "document.getElementById('status').textContent").as_string().starts_with(
            "Refused: ");
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(browser.evaluate(page, "JSON.stringify(window.__violations)").as_string(), "[]");
}

}  // namespace
