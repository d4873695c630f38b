// The proxy's upstream tools at "/mcp/", driven by the pinned SDK's client
// against fake-mcp: the allowlists, the token from the environment, the
// catalog cache, the argument check, and the control plane's two read tools.

#include <gtest/gtest.h>

#include <cstdlib>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/control/catalogs.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "proxy_support.hpp"
#include "support/fake_mcp/fake_mcp.hpp"
#include "support/mcp_call.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
namespace control = brindlecoast::service::control;
namespace durable = brindlecoast::service::durable;

// The token variable of the test's upstream, set or unset for one scope.
class TokenVariable {
 public:
  // A null value removes the variable, so a token left in the environment of the test run cannot
  // reach the proxy. Any other value replaces what was there.
  explicit TokenVariable(const char* value) {
    if (value != nullptr) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  // The variable is removed, not put back to an earlier value. Two live objects would therefore
  // disturb each other: the end of the inner one would also clear the outer one's token.
  ~TokenVariable() { ::unsetenv(kName); }
  static constexpr const char* kName = "PELMORA_MCP_GATEWAY_TEST";
};

class McpGateway : public ::testing::Test {
 protected:
  // The configuration callback reads fake.url() while the proxy is being built, so the fake must
  // already exist by then.
  McpGateway()
      : proxy([this](config::Config& c) {
          c.mcp_enabled = true;
          c.durable_state_enabled = true;
          c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'm'), true);
          // One upstream, open to the tenant "local" and with "echo" as its only allowed tool.
          // token_env holds the name of the variable and not the token, which lets a test set or
          // clear the token after the proxy has started.
          c.mcp_upstreams = Json::array({Json::object({{"name", "up"},
                                                       {"url", fake.url()},
                                                       {"tenants", Json::array({"local"})},
                                                       {"tools", Json::array({"echo"})},
                                                       {"token_env", TokenVariable::kName}})});
        }) {}

  // One mcp-call run of `lines`; its answers.
  std::vector<Json> calls(const std::vector<Json>& lines) {
    std::string input;
    for (const Json& line : lines) input += dumps(line) + "\n";
    // All lines go through a single client run, and the answers are matched to the calls by
    // position.
    test_support::ProcessResult run =
        test_support::mcp_call({"--url", "http://127.0.0.1:" + std::to_string(proxy.port()) + "/mcp/"}, input);
    // EXPECT is used because the ASSERT macros cannot return from a function that has a return
    // value. When answers are missing, the callers' at() throws instead of reading past the end.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Json> out = test_support::answers(run);
    EXPECT_EQ(out.size(), lines.size()) << run.out;
    return out;
  }
  static Json call(const std::string& tool, const Json& args) {
    return Json::object({{"call", Json(tool)}, {"args", args}});
  }
  // The refusal code a tool error carries, or "" for a result.
  static std::string refusal(const Json& answer) {
    // The whole content array is returned as JSON text, so callers search it for the code rather
    // than compare it.
    if (!answer.at("isError").as_bool()) return "";
    return dumps(answer.at("content"));
  }

  // Must stay declared before the proxy: members are built in this order and destroyed in reverse,
  // so the upstream outlives the proxy that calls it.
  test_support::FakeMcp fake;
  Proxy proxy;
};

// Runs first without a token and then with one against the same proxy, and finally reads the
// fake's log to see which calls got through.
TEST_F(McpGateway, UpstreamToolsPassTheGatewaysChecks) {
  {
    TokenVariable unset(nullptr);
    const std::vector<Json> answers = calls({Json::object({{"list", true}}), call("discover_upstream", Json::object({{"server_name", "up"}}))});
    std::vector<std::string> names;
    for (const Json& tool : answers.at(0).at("tools").as_array()) names.push_back(tool.at("name").as_string());
    // Only the last five names are compared, in order, so the tools listed before them may change
    // without breaking this test.
    EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
              (std::vector<std::string>{"discover_upstream", "call_upstream", "read_upstream_resource",
                                        "resource_retrieve", "tool_discover"}));
    EXPECT_NE(refusal(answers.at(1)).find("upstream_credential_unavailable"), std::string::npos) << dumps(answers[1]);
    // Neither the listing nor the refused call contacted the upstream: without a token the refusal
    // comes before any request.
    EXPECT_TRUE(fake.requests().empty());
  }
  TokenVariable token("tok");
  // The order matters. Two equal discoveries test the cache, then come an unknown upstream, a name
  // without the "__" separator, a tool outside the allowlist, arguments that lack "x", and one
  // call that passes every check.
  const std::vector<Json> answers = calls({
      call("discover_upstream", Json::object({{"server_name", "up"}})),
      call("discover_upstream", Json::object({{"server_name", "up"}})),
      call("discover_upstream", Json::object({{"server_name", "other"}})),
      call("call_upstream", Json::object({{"namespaced_tool", "upecho"}, {"arguments", Json::object()}})),
      call("call_upstream", Json::object({{"namespaced_tool", "up__other"}, {"arguments", Json::object()}})),
      call("call_upstream", Json::object({{"namespaced_tool", "up__echo"}, {"arguments", Json::object()}})),
      call("call_upstream", Json::object({{"namespaced_tool", "up__echo"}, {"arguments", Json::object({{"x", 1}})}})),
  });
  const Json& catalog = answers.at(0).at("structuredContent");
  EXPECT_EQ(catalog.at("tools").as_array().size(), 1u);
  // The name joins upstream and tool with "__": "up" and "echo" become "up__echo".
  EXPECT_EQ(catalog.at("tools").at(0).at("name"), Json("up__echo"));
  EXPECT_EQ(catalog.at("upstream"), Json("up"));
  EXPECT_EQ(catalog.at("instructions_trusted"), Json(false));
  EXPECT_EQ(answers.at(1).at("structuredContent"), catalog);
  EXPECT_NE(refusal(answers.at(2)).find("upstream_not_found"), std::string::npos);
  EXPECT_NE(refusal(answers.at(3)).find("invalid_upstream_call"), std::string::npos);
  EXPECT_NE(refusal(answers.at(4)).find("tool_not_allowed"), std::string::npos);
  EXPECT_NE(refusal(answers.at(5)).find("tool_arguments_invalid"), std::string::npos);
  EXPECT_EQ(refusal(answers.at(6)), "");
  // The echoed arguments are JSON inside a text string, so their quotes appear escaped once the
  // answer is dumped again.
  EXPECT_NE(dumps(answers.at(6)).find(R"({\"x\":1})"), std::string::npos) << dumps(answers[6]);

  // One listing for all of it, each session with the bearer and a DELETE.
  EXPECT_EQ(fake.count("tools/list"), 1u);
  // Four call_upstream calls were made, but the three refused ones never reached the upstream as a
  // tool call.
  EXPECT_EQ(fake.count("tools/call"), 1u);
  std::size_t deletes = 0;
  for (const test_support::LoggedRequest& request : fake.requests()) {
    EXPECT_EQ(request.authorization, "Bearer tok");
    deletes += request.method == "DELETE" ? 1 : 0;
    // The upstream sees its own tool name, without the "up__" prefix.
    if (request.rpc_method == "tools/call") EXPECT_NE(request.body.find(R"("name":"echo")"), std::string::npos);
  }
  // One session for the listing and one for the call.
  EXPECT_EQ(deletes, 2u);
}

TEST_F(McpGateway, RecordToolsReadTheControlPlane) {
  // The owner of an MCP client that sends no credential headers.
  const std::string owner = durable::principal({});
  // Records are kept per tenant and owner, so the test must write under the same owner that the
  // client's calls resolve to.
  control::ControlPlane& plane = control::of(proxy.app->context().store());
  plane.resource("local", owner, Json("doc"), Json("first text"));
  // This write names revision 1 and makes revision 2 current. A later read that asks for revision
  // 1 is refused instead of being given the newer text.
  plane.resource("local", owner, Json("doc"), Json("second text"), Json(1));
  control::catalog(plane, "local", owner, Json("tools"),
                   Json::array({Json::object({{"name", "weather"}, {"inputSchema", Json::object()}})}));
  // The two discoveries differ only in the limit: 101 is refused, while leaving it out is
  // accepted.
  const std::vector<Json> answers = calls({
      call("resource_retrieve", Json::object({{"resource_id", "doc"}, {"revision", 1}})),
      call("resource_retrieve", Json::object({{"resource_id", "doc"}, {"revision", 2}})),
      call("tool_discover", Json::object({{"catalog_id", "tools"}, {"query", "weather"}, {"limit", 101}})),
      call("tool_discover", Json::object({{"catalog_id", "tools"}, {"query", "weather"}})),
  });
  EXPECT_NE(refusal(answers.at(0)).find("resource_revision_changed"), std::string::npos) << dumps(answers[0]);
  EXPECT_EQ(answers.at(1).at("structuredContent").at("data_base64"),
            Json(brindlecoast::core::base64_encode("second text")));
  EXPECT_NE(refusal(answers.at(2)).find("invalid_limit"), std::string::npos) << dumps(answers[2]);
  const Json& found = answers.at(3).at("structuredContent");
  EXPECT_EQ(found.at("tools").at(0).at("name"), Json("weather"));
  EXPECT_EQ(found.at("execution"), Json("client_must_implement_advertised_tools"));
}

}  // namespace
