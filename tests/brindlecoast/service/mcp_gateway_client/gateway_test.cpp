// The gateway's allowlisted look-up and its sessions against a scripted
// upstream MCP server on loopback.
#include "brindlecoast/service/mcp_gateway_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "brindlecoast/net/net_support.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/mcp_gateway_oauth.hpp"

namespace brindlecoast::service::mcp_gateway {
namespace {

using core::Json;
using durable::testing::kNow;

// An upstream that answers initialize (with a session id), tools/list and
// notifications, and logs each request's method, path and authorization.
struct FakeMcp {
  FakeMcp()
      : server([this](net::Request& request) -> net::Task<net::Response> {
          std::string body;
          while (std::optional<std::string> chunk = co_await request.body->next()) body += *chunk;
          const Json message = body.empty() ? Json() : core::loads(body);
          {
            std::lock_guard guard(lock);
            log.push_back(request.method + " " +
                          (message.is_object() ? message.at("method").as_string() : std::string()) + " " +
                          request.headers.get("authorization"));
          }
          if (request.method == "DELETE" || !message.is_object() || message.find("id") == nullptr) {
            net::Response accepted;
            accepted.status = 202;
            co_return accepted;
          }
          Json result = Json::object({{"tools", Json::array({Json::object({{"name", "echo"}})})}});
          if (message.at("method") == Json("initialize")) {
            result = Json::object({{"protocolVersion", "2025-06-18"},
                                   {"capabilities", Json::object()},
                                   {"serverInfo", Json::object({{"name", "f"}})}});
          }
          net::Response response = net::Response::json(
              200, Json::object({{"jsonrpc", "2.0"}, {"id", message.at("id")}, {"result", result}}));
          response.headers.add("mcp-session-id", "s1");
          co_return response;
        }) {}
  std::vector<std::string> entries() {
    std::lock_guard guard(lock);
    return log;
  }
  std::mutex lock;
  std::vector<std::string> log;
  net_test::RunningServer server;
};

class GatewayTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    if (!store_) return;
    tenant("local");
    url = "http://127.0.0.1:" + std::to_string(fake.server.port()) + "/mcp";
  }
  Json list(const Json& extra) {
    Json entry = Json::object({{"name", "up"}, {"url", url}, {"tenants", Json::array({"local"})},
                               {"tools", Json::array({"echo"})}});
    for (const auto& [key, value] : extra.as_object()) entry[key] = value;
    return Json::array({entry});
  }
  GatewayOptions options() {
    GatewayOptions out;
    out.environment = [this](const std::string& name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    out.clock = &clock_;
    return out;
  }
  // tools/list through one session; the refusal code, or "" and the names.
  std::string listed(Gateway& gateway, const std::optional<std::string>& tenant = std::string("local"),
                     bool fail_in_body = false) {
    std::string out;
    net::EventLoop loop(2);
    loop.run([&]() -> net::Task<void> {
      try {
        const Json& server = gateway._server(tenant, "up");
        Json tools = co_await gateway._session(server, tenant, [&](mcp_client::Client& client) -> net::Task<Json> {
          Json answer = co_await client.request("tools/list");
          if (fail_in_body) throw core::InvalidValue("body failed");
          co_return answer;
        });
        out = "=" + tools.at("tools").as_array().at(0).at("name").as_string();
      } catch (const storage::Denied& denied) {
        out = denied.code();
      } catch (const core::InvalidValue& error) {
        out = error.what();
      }
    }());
    return out;
  }

  FakeMcp fake;
  std::string url;
  std::map<std::string, std::string> env;
};

TEST_P(GatewayTest, OnlyAllowlistedTenantsFindAnUpstream) {
  Json servers = list(Json::object());
  servers.as_array().push_back(Json::object({{"name", "docs"}, {"url", "http://127.0.0.1:9/other"},
                                             {"tenants", Json::array({"other"})}, {"tools", Json::array()}}));
  Gateway gateway(servers, options());
  EXPECT_EQ(gateway._server(std::string("local"), "up").at("url"), Json(url));
  EXPECT_EQ(gateway._server(std::string("other"), "docs").at("url"), Json("http://127.0.0.1:9/other"));
  // An unknown name and a tenant outside the allowlist look the same.
  for (const auto& [tenant, name] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::string("local"), "UP"}, {std::string("loc"), "up"}, {std::nullopt, "up"}, {std::string("local"), "u"},
           {std::string("local"), "docs"}, {std::string("other"), "up"}}) {
    EXPECT_DENIED(gateway._server(tenant, name), "upstream_not_found", 404);
  }
  EXPECT_THROW(Gateway(Json::array({Json::object({{"name", "Bad"}})})), core::InvalidValue);
}

TEST_P(GatewayTest, SessionsCarryTheStaticTokenReadAnewAndAlwaysEndWithADelete) {
  Gateway gateway(list(Json::object({{"token_env", "PELMORA_MCP_UP"}})), options());
  EXPECT_EQ(listed(gateway), "upstream_credential_unavailable");
  env["PELMORA_MCP_UP"] = "";
  EXPECT_EQ(listed(gateway), "upstream_credential_unavailable");
  EXPECT_TRUE(fake.entries().empty());
  env["PELMORA_MCP_UP"] = "tok";
  EXPECT_EQ(listed(gateway), "=echo");
  EXPECT_EQ(fake.entries(), (std::vector<std::string>{"POST initialize Bearer tok",
                                                      "POST notifications/initialized Bearer tok",
                                                      "POST tools/list Bearer tok", "DELETE  Bearer tok"}));
  env["PELMORA_MCP_UP"] = "tok2";
  EXPECT_EQ(listed(gateway, std::string("local"), true), "body failed");
  EXPECT_EQ(fake.entries().back(), "DELETE  Bearer tok2");
  // No credential configured: no header at all.
  Gateway open(list(Json::object()), options());
  EXPECT_EQ(listed(open), "=echo");
  EXPECT_EQ(fake.entries().back(), "DELETE  ");
}

TEST_P(GatewayTest, ManagedOAuthSessionsUseTheVaultsToken) {
  const Json servers =
      list(Json::object({{"oauth", Json::object({{"token_url", "http://127.0.0.1:1/token"}})}}));
  Gateway without(servers, options());
  EXPECT_EQ(listed(without), "upstream_oauth_not_configured");
  GatewayOptions with_vault = options();
  with_vault.oauth_vault = &oauth_vault::of(store());
  Gateway gateway(servers, with_vault);
  EXPECT_EQ(listed(gateway, std::nullopt), "upstream_not_found");
  EXPECT_EQ(listed(gateway), "upstream_oauth_enrollment_required");
  EXPECT_TRUE(fake.entries().empty());
  oauth_vault::of(store()).write(
      "local", oauth::credential_scope(servers.as_array().at(0)),
      Json::object({{"tokens", Json::object({{"access_token", "vault-token"}, {"token_type", "Bearer"}})},
                    {"client", Json::object({{"client_id", "c"}})},
                    {"issued_at", kNow},
                    {"refresh_state", "ready"}}),
      0);
  EXPECT_EQ(listed(gateway), "=echo");
  EXPECT_EQ(fake.entries().front(), "POST initialize Bearer vault-token");
}

INSTANTIATE_TEST_SUITE_P(Backends, GatewayTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::mcp_gateway
