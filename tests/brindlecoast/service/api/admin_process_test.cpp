// The operator's routes as an operator reaches them: the service's command
// line makes the database, `serve` runs the application, and the routes
// answer over a socket, the secrets taken from the environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "brindlecoast/standalone/server/proxy_support.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::loads;

TEST(AdminServe, InitDbThenServeAnswersTheOperatorAndTheExport) {
  const test_support::ScratchDir dir("pelmora-admin-serve-");
  const std::string token(40, 'k');
  const test_support::ScopedEnv key("PELMORA_ENCRYPTION_KEY", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s");
  const test_support::ScopedEnv admin("PELMORA_ADMIN_TOKEN", token);
  const std::string config = (dir.path() / "c.json").string();
  // Passthrough: nothing here needs the optimizer's workers.
  std::ofstream(config) << R"({"hosted":true,"database_url":"sqlite:///)" << (dir.path() / "s.db").string()
                        << R"(","durable_state_enabled":true,"public_url":"https://svc.test",)"
                        << R"("optimize":false,"optimizer_workers":0})";
  const std::string cli = test_support::built_executable("service/pelmora");
  const test_support::ProcessResult made = test_support::run_process({cli, "--config", config, "init-db"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  const std::uint16_t port = test_support::free_port();
  const std::string home = dir.path().string();
  const pid_t pid = test_support::start_process(
      {cli, "serve", "--config", config, "--port", std::to_string(port)}, (dir.path() / "serve.log").string(),
      {"HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_DATA_HOME=" + home, "PELMORA_HOME=" + home});
  ASSERT_GT(pid, 0);
  const bool up = test_support::wait_until([&] { return Client(port, 1000).connected(); }, std::chrono::seconds(60));
  const auto call = [&](const std::string& method, const std::string& target, const std::string& headers,
                        const std::string& body = "") {
    Client client(port);
    client.send(request_text(method, target, headers, body));
    return client.read();
  };
  const std::string operator_key = "x-pelmora-admin-key: " + token + "\r\n";
  if (up) {
    const Reply nope = call("GET", "/admin/nope", "");
    EXPECT_EQ(nope.status, 401);
    EXPECT_EQ(nope.body, R"({"error":{"type":"admin_authentication_required"}})");
    EXPECT_EQ(nope.headers.get("www-authenticate"),
              R"(Bearer resource_metadata="https://svc.test/.well-known/oauth-protected-resource")");
    const std::string tenant =
        R"({"id":"t1","policy":{"recovery_enabled":true,"memory_enabled":true,"requests_per_minute":1000}})";
    const Reply created = call("POST", "/admin/tenants", operator_key, tenant);
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(loads(created.body).at("subscription"), Json("incomplete"));
    const Reply again = call("POST", "/admin/tenants", operator_key, tenant);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":{"type":"conflict"}})");
    EXPECT_EQ(call("POST", "/admin/tenants/t1/keys", operator_key, R"({"scopes":5})").status, 400);
    EXPECT_EQ(call("PUT", "/admin/tenants/t1/policy", operator_key, R"({"policy":{},"enabled":"false"})").status, 400);
    const Reply issued = call("POST", "/admin/tenants/t1/keys", operator_key, "{}");
    ASSERT_EQ(issued.status, 201) << issued.body;
    const std::string tenant_key = loads(issued.body).at("key").as_string();
    const Reply csv = call("GET", "/pelmora/usage?format=csv", "x-pelmora-key: " + tenant_key + "\r\n");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.body.substr(0, csv.body.find('\n') + 1),
              "id,started,provider,model,status,state,input_tokens,cached_tokens,output_tokens,cost_microusd,"
              "usage_complete\r\n");
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream log(dir.path() / "serve.log");
  const std::string shown((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(up) << shown;
}

}  // namespace
